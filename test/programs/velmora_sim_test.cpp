// velmora-sim end to end: the built program runs the firmware from reset on a short log, and
// its output files (serial trace, I2C log, pictures) are checked against the instrument's
// outputs for the same scenario, the summary against the run. Bad inputs must give a clear error and a normal exit, never a crash.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/carriers/host/host_carrier.h"
#include "sim/display_module/png_writer.h"
#include "sim/instrument/instrument.h"
#include "sim/instrument/run_options.h"
#include "sim/scenario/candump.h"
#include "sim/scenario/scenario.h"
#include "test/support/child_record.h"
#include "test/support/program.h"
#include "test/support/work_files.h"

namespace {

namespace fs = std::filesystem;

const std::string kSim = std::string(VELMORA_BINARY_DIR) + "/sim/velmora-sim";
const std::string kGenerator = std::string(VELMORA_BINARY_DIR) + "/sim/gen-drive-log";

using Child = test_support::ProgramResult;

using test_support::read_file;
using test_support::write_file;

using test_support::run_program;

fs::path fresh_directory(const std::string& name) { return test_support::work_area("velmora_sim_test").fresh(name); }

// One exchange of the I2C log, split from its text line by parse_i2c_log.
struct LogLine {
  double time = 0;
  std::string frame;   // bytes in hex, as written
  std::string answer;  // "06", "15" or "--"
};

// Splits each line at its first space and at " -> ", so the frame may itself contain spaces. For
// "2.5 3C 00 -> 06" the space is at 3 and the arrow at 9: the time is "2.5", the frame the 5
// characters from 4, "3C 00", and the answer what follows from 13, "06".
std::vector<LogLine> parse_i2c_log(const std::string& text) {
  std::vector<LogLine> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    LogLine l;
    const std::size_t space = line.find(' ');
    const std::size_t arrow = line.find(" -> ");
    if (space == std::string::npos || arrow == std::string::npos) {
      // Not fatal: the bad line is reported and left out, and the lines after it are still parsed.
      // A time that is not a number is different, as std::stod throws on it.
      ADD_FAILURE() << "not an I2C log line: " << line;
      continue;
    }
    l.time = std::stod(line.substr(0, space));
    l.frame = line.substr(space + 1, arrow - space - 1);
    l.answer = line.substr(arrow + 4);
    lines.push_back(l);
  }
  return lines;
}

// A short drive: relay, speed, current, four cells, an unknown identifier with no data, an
// extended frame, bypass flags; then, after the key press at 3.0 s, new cell voltages.
const char* const kShortLog =
    "(1700000000.000000) can0 000#0100\n"
    "(1700000000.100000) can0 160#2A00\n"
    "(1700000000.200000) can0 050#E803\n"
    "(1700000000.300000) can0 030#E80D740E000F8C0A\n"
    "(1700000000.400000) can0 7FF#\n"
    "(1700000000.500000) can0 12345678#0D0A R\n"
    "(1700000000.600000) can0 110#0500\n"
    "(1700000002.000000) can0 030#D00FD00FD00FD00F\n";

// The program is run once for the whole suite, and the tests only read what that run left behind:
// its files, its standard error and the parsed I2C log. A test that altered the files in dir_
// would disturb the others.
class VelmoraSimRun : public ::testing::Test {
 protected:
  // The times are chosen to interleave. The log's first frame is placed at 2.0 s, so the first
  // seven lie between 2.0 and 2.6 s, the snapshot at 2.95 s sees their values, the key goes down
  // at 3.0 s, and the last frame, two seconds after the first, arrives at 4.0 s on the new page,
  // before the end at 5.0 s.
  static void SetUpTestSuite() {
    dir_ = new fs::path(fresh_directory("run"));
    write_file(*dir_ / "short.log", kShortLog);
    *child_ = run_program(kSim,
                  {"--can", (*dir_ / "short.log").string(), "--can-start", "2.0", "--press", "3.0", "--until", "5.0",
                   "--trace", (*dir_ / "trace.bin").string(), "--i2c-log", (*dir_ / "i2c.log").string(), "--png",
                   (*dir_ / "end.png").string(), "--png-dir", (*dir_ / "pictures").string(), "--snapshot", "2.95",
                   "--out", (*dir_ / "out").string()});
    log_ = new std::vector<LogLine>(parse_i2c_log(read_file(*dir_ / "i2c.log")));
  }
  // Frees the path and the parsed log; the files of the run stay on disk.
  static void TearDownTestSuite() {
    delete log_;
    delete dir_;
  }
  // A failed run is reported here, with the program's own error text, in place of a string of
  // puzzling mismatches: a fatal failure in SetUp keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(child_->exited) << child_->err;
    ASSERT_EQ(child_->status, 0) << child_->err;
  }

  static fs::path* dir_;
  static Child* child_;
  static std::vector<LogLine>* log_;
};

fs::path* VelmoraSimRun::dir_ = nullptr;
// Allocated before any test runs because SetUpTestSuite assigns the result through this pointer,
// where it gives the other two a new object.
Child* VelmoraSimRun::child_ = new Child;
std::vector<LogLine>* VelmoraSimRun::log_ = nullptr;

TEST_F(VelmoraSimRun, TheTraceFileIsTheConcatenationOfTheFramesRecords) {
  // Each record is identifier high byte, low byte, length, data, CR LF. 160#2A00 thus becomes 01
  // 60 02 2A 00 0D 0A, and 7FF#, with no data, has its CR LF directly after the length 00.
  const std::vector<unsigned char> expected = {
      0x00, 0x00, 0x02, 0x01, 0x00, 0x0D, 0x0A,                                      // 000#0100
      0x01, 0x60, 0x02, 0x2A, 0x00, 0x0D, 0x0A,                                      // 160#2A00
      0x00, 0x50, 0x02, 0xE8, 0x03, 0x0D, 0x0A,                                      // 050#E803
      0x00, 0x30, 0x08, 0xE8, 0x0D, 0x74, 0x0E, 0x00, 0x0F, 0x8C, 0x0A, 0x0D, 0x0A,  // 030
      0x07, 0xFF, 0x00, 0x0D, 0x0A,                                                  // 7FF#
      // the extended frame: kept out by the acceptance filter, no record
      0x01, 0x10, 0x02, 0x05, 0x00, 0x0D, 0x0A,  // 110#0500
      0x00, 0x30, 0x08, 0xD0, 0x0F, 0xD0, 0x0F, 0xD0, 0x0F, 0xD0, 0x0F, 0x0D, 0x0A,
  };
  const std::string trace = read_file(*dir_ / "trace.bin");
  EXPECT_EQ(std::vector<unsigned char>(trace.begin(), trace.end()), expected);
  // The folder given with --out gets the same trace under its fixed name, besides the file named
  // with --trace.
  EXPECT_EQ(read_file(*dir_ / "out" / "trace.bin"), trace);
}

// What the instrument gives for the run's scenario, made in-process by the same rooms the
// program wires together: the program's files must carry exactly these outputs.
struct InstrumentOutputs {
  // picture_names and pictures run in parallel: the name at index i belongs to the bytes at index
  // i, and the final picture is the last of both.
  std::vector<std::uint8_t> trace;
  std::string i2c_log;
  std::vector<std::string> picture_names;
  std::vector<std::vector<std::uint8_t>> pictures;

  // Hands all the members to the visitor in one call. Self is deduced, so the one list serves a
  // const record as well as one being filled. A member added to the struct has to be added here
  // too, or the visitor never sees it.
  template <typename Self, typename Visit>
  static void fields(Self& self, Visit&& visit) {
    visit(self.trace, self.i2c_log, self.picture_names, self.pictures);
  }
};

// Builds by hand the scenario that SetUpTestSuite asks for on the command line; the two must be
// changed together. Problems inside the run are thrown as exceptions and come back as the failure
// text. After a failure the result is an empty record, which the caller's check for a non-empty
// trace then stops on.
InstrumentOutputs outputs_of_the_instrument() {
  std::string failure;
  const auto outputs = support::run_for_record<InstrumentOutputs>(
      [] {
        // --can short.log --can-start 2.0 --press 3.0 --until 5.0 --snapshot 2.95
        sim::Scenario scenario;
        const sim::CandumpLog log = sim::parse_candump(kShortLog, "short.log");
        if (log.error) throw std::runtime_error(log.error->to_string());
        if (auto e = scenario.add_can_log(log.records, sim::seconds(2), "short.log")) {
          throw std::runtime_error(e->to_string());
        }
        // The command line says --press 3.0 with no hold time after a colon, so the default hold
        // applies.
        scenario.presses.push_back({sim::seconds(3), sim::Scenario::kDefaultHold});
        scenario.snapshots.push_back(sim::ms(2950));
        scenario.until = sim::seconds(5);
        // Called once the log, the press, the snapshot and the end time are all in place, and
        // before the scenario is moved into the instrument.
        if (auto problem = scenario.finish()) throw std::runtime_error(*problem);

        // The scenario is moved from here on, so the end time is asked of the instrument. The
        // carrier is built on the instrument's board, which is why the instrument is declared
        // first and destroyed last.
        sim::Instrument instrument(std::move(scenario));
        sim::HostCarrier carrier(instrument.board());
        carrier.run_main(instrument.end_time());
        instrument.finish();

        InstrumentOutputs o;
        o.trace = instrument.trace();
        std::ostringstream i2c;
        instrument.write_i2c_log(i2c);
        o.i2c_log = i2c.str();
        // Adds name and pixels together, which keeps the two lists in step.
        auto add = [&o](const sim::Picture& p) {
          o.picture_names.push_back(p.name);
          o.pictures.push_back(p.image.bytes());
        };
        for (const sim::Picture& p : instrument.page_pictures()) add(p);
        for (const sim::Picture& p : instrument.snapshots()) add(p);
        // Added last on purpose: the check of the --png file takes pictures.back() as the final
        // picture.
        add(*instrument.final_picture());
        return o;
      },
      &failure);
  if (!outputs) {
    ADD_FAILURE() << "the instrument's run: " << failure;
    return {};
  }
  return *outputs;
}

TEST_F(VelmoraSimRun, ItsOutputFilesAreTheInstrumentsOutputs) {
  const InstrumentOutputs expected = outputs_of_the_instrument();
  // Without these two checks, an empty expectation would match empty output files and the test
  // would pass on nothing.
  ASSERT_FALSE(expected.trace.empty());
  ASSERT_FALSE(expected.i2c_log.empty());

  const std::string trace = read_file(*dir_ / "trace.bin");
  // Compared inside EXPECT_TRUE so that a mismatch does not print both byte sequences in full; the
  // same goes for the picture bytes below.
  EXPECT_TRUE(std::vector<std::uint8_t>(trace.begin(), trace.end()) == expected.trace);
  EXPECT_EQ(read_file(*dir_ / "i2c.log"), expected.i2c_log);
  EXPECT_EQ(read_file(*dir_ / "out" / "i2c.log"), expected.i2c_log);
  // The run asks for no display fault, so each exchange must have been answered with 06.
  for (const LogLine& l : *log_) EXPECT_EQ(l.answer, "06") << l.time << " " << l.frame;

  // A directory is listed in no particular order, so both lists are sorted first. Comparing them
  // whole catches a surplus picture as well as one that is absent.
  std::vector<std::string> written;
  for (const auto& entry : fs::directory_iterator(*dir_ / "pictures")) written.push_back(entry.path().filename().string());
  std::sort(written.begin(), written.end());
  std::vector<std::string> names;
  for (const std::string& n : expected.picture_names) names.push_back(n + ".png");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(written, names);
  // Goes by picture_names and not by the sorted copy, since only the original order matches the
  // index into pictures. The files are decoded first, so it is the pixels that must agree, not the
  // PNG encoding.
  for (std::size_t i = 0; i < expected.picture_names.size(); ++i) {
    SCOPED_TRACE(expected.picture_names[i]);
    const auto image = sim::read_png((*dir_ / "pictures" / (expected.picture_names[i] + ".png")).string());
    ASSERT_TRUE(image.has_value());
    EXPECT_TRUE(image->bytes() == expected.pictures[i]);
  }
  const auto end = sim::read_png((*dir_ / "end.png").string());
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->bytes() == expected.pictures.back()) << "--png is the final picture";
}

// Page pictures are numbered in the order drawn, and a snapshot carries its time with six
// decimals. The same names must also appear in the --out folder.
TEST_F(VelmoraSimRun, PicturesAreWrittenAfterEachPageDrawingAndAtTheEnd) {
  const fs::path pictures = *dir_ / "pictures";
  for (const char* name : {"0001-tacho.png", "0002-cells.png", "snapshot-2.950000.png", "final.png"}) {
    SCOPED_TRACE(name);
    const auto image = sim::read_png((pictures / name).string());
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width(), 480);
    EXPECT_EQ(image->height(), 272);
    EXPECT_TRUE(fs::exists(*dir_ / "out" / name));
  }
  // One press gives one page switch, hence two page pictures; a third would mean the page was
  // drawn again or switched back.
  EXPECT_FALSE(fs::exists(pictures / "0003-tacho.png"));
  const auto tacho = sim::read_png((pictures / "0001-tacho.png").string());
  const auto cells = sim::read_png((pictures / "0002-cells.png").string());
  const auto snapshot = sim::read_png((pictures / "snapshot-2.950000.png").string());
  const auto final = sim::read_png((pictures / "final.png").string());
  const auto end = sim::read_png((*dir_ / "end.png").string());
  // All five must have been read before the comparisons below dereference them.
  ASSERT_TRUE(tacho && cells && snapshot && final && end);
  EXPECT_NE(*tacho, *cells);
  EXPECT_NE(*snapshot, *tacho);  // the drive page with the frames' values drawn
  EXPECT_NE(*final, *cells);     // cell 1 redrawn after the page was complete
  EXPECT_EQ(*end, *final);
}

// The numbers follow from kShortLog. Of its 8 frames the extended one is kept out by the filter,
// leaving 7 received and traced; 7FF is an unknown identifier, leaving 6 decoded. The single
// --press gives the one page switch.
TEST_F(VelmoraSimRun, TheSummaryCountsFramesExchangesAndSwitches) {
  const std::string& err = child_->err;
  for (const char* part : {"5.000000 s virtual", "8 in the log", "7 received", "7 traced", "6 decoded",
                           "0 lost to FIFO overrun", "1 not accepted by the filter", "0 repeated", "1 presses, 1 page switches", "heap peak"}) {
    EXPECT_NE(err.find(part), std::string::npos) << part << "\n" << err;
  }
}

TEST(VelmoraSim, ALogOnStandardInputGivesTheSameTrace) {
  const fs::path dir = fresh_directory("stdin");
  // The stamps 5.0 and 5.1 are shifted to 2.0 and 2.1 s, so both frames are well past before the
  // run ends at 2.5 s.
  const Child child = run_program(kSim, {"--can", "-", "--can-start", "2.0", "--until", "2.5", "--trace", (dir / "t.bin").string(), "-q"},
                          "(5.000000) can0 160#2A00\n(5.100000) can0 7FF#\n");
  ASSERT_TRUE(child.exited);
  ASSERT_EQ(child.status, 0) << child.err;
  const std::string trace = read_file(dir / "t.bin");
  EXPECT_EQ(std::vector<unsigned char>(trace.begin(), trace.end()),
            (std::vector<unsigned char>{0x01, 0x60, 0x02, 0x2A, 0x00, 0x0D, 0x0A, 0x07, 0xFF, 0x00, 0x0D, 0x0A}));
  // With -q a successful run prints nothing, not even the summary.
  EXPECT_EQ(child.err, "");
}

struct BadRun {
  const char* name;
  std::vector<std::string> args;  // "@" is replaced by the work directory
  const char* file_name;          // written into the work directory, or nullptr
  std::string file_text;
  // In the cases below 2 stands for a command line that cannot be understood (unknown option,
  // absent or unreadable value), and 1 for options that are well formed but name a bad file, an
  // impossible scenario or an output that cannot be made.
  int status;
  const char* message;
};

TEST(VelmoraSim, BadInputsGiveAClearErrorAndANormalExit) {
  // A good first line followed by every byte value from 0 to 255. The second line therefore begins
  // with a zero byte, which gives the error at 2:1.
  const std::string binary_junk = [] {
    std::string s = "(1.000000) can0 160#2A00\n";
    for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
    return s;
  }();
  const BadRun cases[] = {
      {"malformed log line", {"--can", "@/bad.log"}, "bad.log",
       "(1.000000) can0 160#2A00\n\n(1.100000) can0 160#2Z00\n", 1, "bad.log:3:22: bad hex digit 'Z' in the data"},
      {"truncated log line", {"--can", "@/bad.log"}, "bad.log", "(1.000000) can0 160#2A00\n(1.1", 1,
       "bad.log:2:5: line ends where the time stamp should follow"},
      {"length above 8", {"--can", "@/bad.log"}, "bad.log", "(1.000000) can0 160#112233445566778899\n", 1,
       "bad.log:1:37: more than 8 data bytes"},
      {"identifier too large", {"--can", "@/bad.log"}, "bad.log", "(1.000000) can0 800#00\n", 1,
       "bad.log:1:17: standard identifier 800 is too large"},
      {"garbage bytes", {"--can", "@/bad.log"}, "bad.log", binary_junk, 1, "bad.log:2:1: expected '('"},
      {"time going backwards", {"--can", "@/bad.log"}, "bad.log", "(2.000000) can0 160#00\n(1.000000) can0 160#00\n", 1,
       "bad.log:2: time stamp goes backwards"},
      {"unreadable log", {"--can", "@/missing.log"}, nullptr, "", 1, "missing.log: cannot read the file"},
      {"bad key script", {"--keys", "@/keys.txt"}, "keys.txt", "3.0\n# next\nlater\n", 1, "keys.txt:3: expected a press"},
      {"overlapping presses", {"--press", "3", "--press", "3.1"}, nullptr, "", 1, "begins before the press at 3.000000 s"},
      {"unknown option", {"--frobnicate"}, nullptr, "", 2, "unknown option '--frobnicate'"},
      {"missing value", {"--can"}, nullptr, "", 2, "option --can needs a value"},
      {"bad time", {"--until", "soon"}, nullptr, "", 2, "option --until: 'soon' is not a time in seconds"},
      {"bad press", {"--press", "3:x"}, nullptr, "", 2, "option --press: '3:x'"},
      {"bad fault", {"--display-fault", "3:explode"}, nullptr, "", 2, "unknown display fault 'explode'"},
      {"unreadable image", {"--image", "@/velmora.elf", "--until", "1"}, nullptr, "", 1, "cannot read the file"},
      {"unwritable output", {"--out", "/proc/velmora-sim-cannot-be-here"}, nullptr, "", 1, "cannot make the folder"},
  };
  for (const BadRun& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = fresh_directory("bad");
    if (c.file_name != nullptr) write_file(dir / c.file_name, c.file_text);
    std::vector<std::string> args;
    // Taken by value, as the cases are const and the argument may be rewritten.
    for (std::string a : c.args) {
      // rfind with position 0 can match only at the start, so this tests for a leading "@":
      // "@/bad.log" becomes the work directory followed by "/bad.log", and an "@" further in is
      // left as it is.
      if (a.rfind('@', 0) == 0) a = dir.string() + a.substr(1);
      args.push_back(a);
    }
    const Child child = run_program(kSim, args);
    // A crash ends the whole test here, while a wrong status or message is noted and the remaining
    // cases still run.
    ASSERT_TRUE(child.exited) << "velmora-sim did not exit normally:\n" << child.err;
    EXPECT_EQ(child.status, c.status) << child.err;
    EXPECT_NE(child.err.find(c.message), std::string::npos) << child.err;
    // The program's name must open the error output, so nothing may be printed before the message.
    EXPECT_EQ(child.err.rfind("velmora-sim: ", 0), 0u) << child.err;
  }
}

// Every option the program takes is in its usage and in the README's option table, so that
// neither falls behind when an option is added.
TEST(VelmoraSim, EveryOptionOfTheTableIsInTheUsageAndTheReadme) {
  // The table is made for an options object, so one is needed even though just the names are read
  // here.
  sim::RunOptions options;
  const std::string readme = read_file(fs::path(VELMORA_SOURCE_DIR) / "README.md");
  ASSERT_FALSE(readme.empty());
  for (const cli::Option& o : sim::run_option_table(options)) {
    // An option with a value is looked up together with its value's name, so renaming the value in
    // the table also requires changing the usage and the README.
    const std::string spelled = "--" + o.long_name + (o.value_name.empty() ? "" : " " + o.value_name);
    EXPECT_NE(std::string(sim::kRunUsage).find(" " + spelled), std::string::npos) << spelled << " not in the usage";
    // The backticks fix both ends of the spelling, so an option is not taken as documented because
    // a longer one begins with the same letters.
    EXPECT_NE(readme.find("`" + spelled + "`"), std::string::npos) << spelled << " not in the README";
  }
}

// The generator runs without arguments and writes the log to standard output. The comparison is
// byte for byte, so a change to what it writes must come with a regenerated scenarios/drive.log,
// which the live tests also read.
TEST(GenDriveLog, TheSampleDriveIsExactlyWhatTheGeneratorWrites) {
  const fs::path dir = fresh_directory("gen");
  const Child child = run_program(kGenerator, {});
  ASSERT_TRUE(child.exited);
  ASSERT_EQ(child.status, 0) << child.err;
  const std::string sample = read_file(fs::path(VELMORA_SOURCE_DIR) / "scenarios" / "drive.log");
  ASSERT_FALSE(sample.empty());
  EXPECT_TRUE(child.out == sample) << "scenarios/drive.log differs from gen-drive-log's output";
}

}  // namespace
