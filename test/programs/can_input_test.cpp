// velmora-sim's CAN input as real logs and real inputs are: lines without a frame for this bus
// skipped and counted, malformed lines reported where they are and the run finished with
// status 1, one bus per run, ASC logs read like candump logs, long gaps shortened; and inputs
// that are not files (folders, endless devices, a closed standard input, a FIFO) ending with a
// reason, never a crash.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "sim/instrument/instrument.h"
#include "test/support/program.h"
#include "test/support/work_files.h"

namespace {

namespace fs = std::filesystem;

const std::string kSim = std::string(VELMORA_BINARY_DIR) + "/sim/velmora-sim";

using test_support::ProgramResult;
using test_support::run_program;

fs::path work_dir(const std::string& name) { return test_support::work_area("velmora_can_input").fresh(name); }

using test_support::read_file;
using test_support::write_file;


// Trace records (identifier high, low, length, data, 0D 0A) as "160:2A00", in order.
std::vector<std::string> trace_records(const std::string& bytes) {
  std::vector<std::string> records;
  std::size_t pos = 0;
  while (pos + 5 <= bytes.size()) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i])); };
    const std::size_t length = byte(pos + 2);
    if (pos + 3 + length + 2 > bytes.size()) break;
    char text[64];
    int n = std::snprintf(text, sizeof text, "%03X:", byte(pos) << 8 | byte(pos + 1));
    for (std::size_t i = 0; i < length; ++i) n += std::snprintf(text + n, sizeof text - n, "%02X", byte(pos + 3 + i));
    records.emplace_back(text, static_cast<std::size_t>(n));
    pos += 3 + length + 2;
  }
  return records;
}

const char* const kTwoBuses =
    "(1.000000) can0 160#2A00\n"
    "(1.050000) can1 050#E803\n"
    "(1.100000) can0 160#2B00\n"
    "(1.150000) can1 050#E903\n";

struct Case {
  const char* name;
  const char* log;                  // written to bus.log
  std::vector<std::string> args;    // besides --can bus.log --trace trace.bin --until 4.5
  int status;
  std::vector<std::string> messages;  // on standard error, in order; "@" is the work folder
  std::vector<std::string> records;   // traced; empty with `no_run`
  bool no_run = false;                // stopped before the run: no trace written
};

TEST(CanInput, RealLogLinesAreSkippedCountedAndReportedAsTheCaseDemands) {
  const Case cases[] = {
      {"CAN FD, error frames, comments and blank lines",
       "# logged on the bench\n"
       "(1.000000) can0 160#2A00\n"
       "\n"
       "(1.050000) can0 123##1112233\n"
       "(1.060000) can0 123##3\n"
       "(1.070000) can0 20000004#0004000000000000 R\n"
       "DROPCOUNT: dropped 2 CAN frame(s) on 'can0' socket (total drops 2)\n"
       "(1.100000) can0 050#E803\n",
       {},
       0,
       {"@/bus.log:4:21: a CAN FD frame ('##'), which this bus does not carry (skipped; lines of this kind are counted",
        "@/bus.log:6:17: an error frame (class 4), which is no frame on the bus",
        "@/bus.log:7:1: the logger notes frames it dropped",
        "  CAN log lines skipped: 2 CAN FD, 1 error frame, 1 note, 1 comment, 1 blank\n"},
       {"160:2A00", "050:E803"}},
      {"a malformed line is reported where it is, the run finishes with status 1",
       "(1.000000) can0 160#2A00\n"
       "\n"
       "(1.100000) can0 160#2Z00\n"
       "(1.200000) can0 050#E803\n",
       {},
       1,
       {"@/bus.log:3:22: bad hex digit 'Z' in the data (line skipped)\n",
        "@/bus.log: 1 line was malformed or out of time order and skipped (--strict stops at the first)\n",
        "  CAN log lines skipped: 1 malformed, 1 blank\n"},
       {"160:2A00", "050:E803"}},
      {"--strict stops before the run at the first malformed line",
       "(1.000000) can0 160#2A00\n(1.100000) can0 160#2Z00\n(1.200000) can0 050#E803\n",
       {"--strict"},
       1,
       {"velmora-sim: @/bus.log:2:22: bad hex digit 'Z' in the data\n"},
       {},
       true},
      {"two interfaces without --can-iface stop before the run with the interfaces found",
       kTwoBuses,
       {},
       1,
       {"velmora-sim: @/bus.log: the log has frames from 2 interfaces: can0 (2 frames), can1 (2 frames); choose one "
        "with --can-iface NAME\n"},
       {},
       true},
      {"--can-iface chooses one",
       kTwoBuses,
       {"--can-iface", "can1"},
       0,
       {"  CAN log lines skipped: 2 from other interfaces\n"},
       {"050:E803", "050:E903"}},
      {"--can-iface naming no interface of the log",
       kTwoBuses,
       {"--can-iface", "vcan0"},
       1,
       {"velmora-sim: @/bus.log: the log has no frames from vcan0, only from can0 (2 frames), can1 (2 frames)\n"},
       {},
       true},
      {"an ASC log as velmora-trace writes it",
       "date Thu Jan 01 12:00:00.000 AM 1970\n"
       "base hex  timestamps absolute\n"
       "internal events logged\n"
       "// version 9.0.0\n"
       "Begin Triggerblock Thu Jan 01 12:00:00.000 AM 1970\n"
       "   0.000000 Start of measurement\n"
       "   0.000000 1  160             Rx   d 2 2A 00\n"
       "   0.100000 1  50              Rx   d 2 E8 03\n"
       "End TriggerBlock\n",
       {},
       0,
       {},
       {"160:2A00", "050:E803"}},
      {"an ASC log as a CAN tool exports it",
       "date Tue Nov 14 22:13:20 2023\n"
       "base hex  timestamps relative\n"
       "no internal events logged\n"
       "   0.000284 1  160             Rx   d 2 2A 00\n"
       "   0.050000 1  ErrorFrame\n"
       "   0.050000 1  50              Rx   d 2 E8 03  Length = 228000 BitCount = 118 ID = 80\n"
       "   0.100000 1  12345678x       Rx   d 2 0D 0A\n",
       {},
       0,
       {"@/bus.log:5:16: an error frame, which is no frame on the bus", "  CAN log lines skipped: 1 error frame\n"},
       {"160:2A00", "050:E803"}},  // the extended frame passes no filter of the firmware
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = work_dir("tolerant");
    write_file(dir / "bus.log", c.log);
    std::vector<std::string> args = {"--can", (dir / "bus.log").string(), "--trace", (dir / "trace.bin").string(),
                                     "--until", "4.5"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProgramResult run = run_program(kSim, args);
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, c.status) << run.err;
    std::size_t from = 0;
    for (std::string message : c.messages) {
      const std::size_t at = message.find('@');
      if (at != std::string::npos) message.replace(at, 1, dir.string());
      const std::size_t found = run.err.find(message, from);
      EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << message << "\nin:\n" << run.err;
      if (found != std::string::npos) from = found + message.size();
    }
    if (c.no_run) {
      EXPECT_FALSE(fs::exists(dir / "trace.bin"));
      EXPECT_EQ(run.err.find("s virtual in"), std::string::npos) << run.err;
    } else {
      EXPECT_EQ(trace_records(read_file(dir / "trace.bin")), c.records);
    }
  }
}

// A stream cannot be known whole before the run: the first frame of a second interface stops
// the run there, with the frames before it run and the outputs written.
TEST(CanInput, ASecondInterfaceInAStreamStopsTheRunThere) {
  const fs::path dir = work_dir("stream");
  // Standard input through a pipe, as from candump -L.
  const ProgramResult run = run_program(
      "/bin/sh", {"-c", "cat | exec \"$0\" \"$@\"", kSim, "--can", "-", "--can-start", "2.0", "--trace", (dir / "trace.bin").string()},
      kTwoBuses);
  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("velmora-sim: the run stopped: <stdin>:2: a frame from a second interface, can1, after those "
                         "from can0: the log is of several buses; choose one with --can-iface NAME\n"),
            std::string::npos)
      << run.err;
  // The second frame was read as the first went on the bus at 2.0 s; the run ended as at the
  // end of a log, 2.0 s later, with the first frame handled.
  EXPECT_NE(run.err.find("velmora-sim: 4.000000 s virtual"), std::string::npos) << run.err;
  EXPECT_EQ(trace_records(read_file(dir / "trace.bin")), std::vector<std::string>{"160:2A00"});
}

// A gap of a year in a log would take the run days: it is reported, and --max-gap shortens it.
TEST(CanInput, ALongGapIsReportedAndMaxGapShortensIt) {
  const fs::path dir = work_dir("gap");
  write_file(dir / "gap.log",
             "(1700000000.000000) can0 160#2A00\n"
             "(1731536000.000000) can0 160#2B00\n"
             "(1731536000.100000) can0 050#E803\n");
  const ProgramResult shortened = run_program(
      kSim, {"--can", (dir / "gap.log").string(), "--max-gap", "1", "--trace", (dir / "trace.bin").string()});
  ASSERT_TRUE(shortened.exited) << shortened.err;
  EXPECT_EQ(shortened.status, 0) << shortened.err;
  EXPECT_NE(shortened.err.find(dir.string() + "/gap.log:2: a gap of 31536000.000000 s (365.0 days) in the log before "
                                               "this frame, shortened to 1.000000 s (--max-gap)\n"),
            std::string::npos)
      << shortened.err;
  // 3.0 s, then 1.0 s instead of a year, then 0.1 s; the run ends 2.0 s after the last frame.
  EXPECT_NE(shortened.err.find("velmora-sim: 6.100000 s virtual"), std::string::npos) << shortened.err;
  EXPECT_EQ(trace_records(read_file(dir / "trace.bin")), (std::vector<std::string>{"160:2A00", "160:2B00", "050:E803"}));

  const ProgramResult as_logged = run_program(kSim, {"--can", (dir / "gap.log").string(), "--until", "5", "-q"});
  ASSERT_TRUE(as_logged.exited) << as_logged.err;
  EXPECT_EQ(as_logged.status, 0) << as_logged.err;
  EXPECT_NE(as_logged.err.find("gap.log:2: a gap of 31536000.000000 s (365.0 days) in the log before this frame: the "
                               "run spends it in virtual time (--max-gap SECONDS shortens it)\n"),
            std::string::npos)
      << as_logged.err;
}

// Runs velmora-sim with its standard input closed.
ProgramResult run_with_stdin_closed(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-c", "exec \"$0\" \"$@\" <&-", kSim};
  all.insert(all.end(), args.begin(), args.end());
  return run_program("/bin/sh", all);
}

TEST(CanInput, InputsThatAreNotFilesEndWithTheirReasonNeverACrash) {
  const fs::path dir = work_dir("not-files");
  const std::string folder = dir.string();
  struct NotAFile {
    const char* name;
    std::vector<std::string> args;
    bool stdin_closed;
    std::string message;
  };
  const NotAFile cases[] = {
      {"--can folder", {"--can", folder}, false, "velmora-sim: " + folder + ": cannot read the file: Is a directory\n"},
      {"--keys folder", {"--keys", folder}, false, "velmora-sim: " + folder + ": Is a directory\n"},
      {"--image folder", {"--image", folder}, false, "velmora-sim: --image: " + folder + ": cannot read the file: Is a directory\n"},
      {"--can /dev/zero", {"--can", "/dev/zero"}, false,
       "velmora-sim: the run stopped: /dev/zero:1:1: not a CAN log: expected a candump line such as "
       "\"(1700000000.123456) can0 160#2A00\" or an ASC header, found byte 0x00\n"},
      {"--keys /dev/zero", {"--keys", "/dev/zero"}, false,
       "velmora-sim: /dev/zero: longer than 1048576 bytes, more than this input can be\n"},
      {"--image /dev/zero", {"--image", "/dev/zero"}, false, "velmora-sim: --image: /dev/zero: not an ELF file\n"},
      {"--can - closed", {"--can", "-"}, true, "velmora-sim: <stdin>: cannot read the file: standard input is closed\n"},
      {"--keys - closed", {"--keys", "-"}, true, "velmora-sim: <stdin>: standard input is closed\n"},
      {"--image - closed", {"--image", "-"}, true, "velmora-sim: --image: <stdin>: standard input is closed\n"},
  };
  for (const NotAFile& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--until", "1", "-q"});
    const ProgramResult run = c.stdin_closed ? run_with_stdin_closed(args) : run_program(kSim, args);
    ASSERT_TRUE(run.exited) << "ended by a signal:\n" << run.err;
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, c.message);
  }
}

// A FIFO is read as its writer writes, and its writer closing is the end of the log.
TEST(CanInput, AFifoWhoseWriterClosesIsTheEndOfTheLog) {
  const fs::path dir = work_dir("fifo");
  const fs::path fifo = dir / "bus.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&fifo] {
    std::ofstream out(fifo, std::ios::binary);  // opens once the program reads
    out << "(1.000000) can0 160#2A00\n" << std::flush;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    out << "(1.200000) can0 050#E803\n";
  });
  const ProgramResult run = run_program(kSim, {"--can", fifo.string(), "--trace", (dir / "trace.bin").string(), "-q"});
  writer.join();
  ASSERT_TRUE(run.exited) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(trace_records(read_file(dir / "trace.bin")), (std::vector<std::string>{"160:2A00", "050:E803"}));
}

}  // namespace

namespace {

// A log long enough for its first pass to be shared out among threads: `lines` frames 2 ms
// apart, line `at` (1-based) replaced by `planted` when given.
std::string long_log(int lines, int at = 0, const std::string& planted = "") {
  std::string log;
  log.reserve(static_cast<std::size_t>(lines) * 32);
  for (int i = 1; i <= lines; ++i) {
    if (i == at) {
      log += planted + "\n";
      continue;
    }
    char line[64];
    std::snprintf(line, sizeof line, "(%d.%06d) can0 7%02X#0102\n", 100 + i / 500, (i % 500) * 2000, i % 256);
    log += line;
  }
  return log;
}

TEST(CanInput, ALongFileIsCountedAndItsFaultsReportedAsLineByLine) {
  const fs::path dir = work_dir("long");
  constexpr int kLines = 100'000;  // 3 MB: shared out as soon as two processors may be used
  struct Planted {
    const char* what;
    int at;
    std::string planted;
    int status;
    std::vector<std::string> err;
  };
  const Planted cases[] = {
      {"a plain log", 0, "", 0,
       {"velmora-sim: 204.998000 s virtual", "CAN frames: 100000 in the log, 100000 on the bus"}},
      {"a malformed line halfway", kLines / 2, "(200.000000) can0 7#01", 1,
       {"@/long.log:50000:19: identifier must have 3 hex digits (standard) or 8 (extended), not 1 (line skipped)\n",
        "CAN frames: 99999 in the log", "  CAN log lines skipped: 1 malformed\n"}},
      {"a stamp going backwards halfway", kLines / 2, "(100.000000) can0 123#", 1,
       {"@/long.log:50000: time stamp goes backwards (earlier than the line before) (line skipped)\n",
        "  CAN log lines skipped: 1 back in time\n"}},
      {"a frame of a second bus near the end", kLines - 3, "(299.995000) can1 123#", 1,
       {"velmora-sim: @/long.log: the log has frames from 2 interfaces: can0 (99999 frames), can1 (1 frame); choose "
        "one with --can-iface NAME\n"}},
  };
  for (const Planted& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(dir / "long.log", long_log(kLines, c.at, c.planted));
    const ProgramResult run = run_program(kSim, {"--can", (dir / "long.log").string()});
    ASSERT_TRUE(run.exited) << run.err;
    EXPECT_EQ(run.status, c.status) << run.err;
    for (std::string expected : c.err) {
      if (const std::size_t at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, dir.string());
      EXPECT_NE(run.err.find(expected), std::string::npos) << "expected: " << expected << "\n" << run.err;
    }
  }
}

}  // namespace
