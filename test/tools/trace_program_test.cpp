// The velmora-trace program, run as a user runs it: on files, on standard input and on a
// serial device (a pseudo-terminal stands in for the instrument's serial port).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/scenario/candump.h"
#include "test/support/patterns.h"
#include "tools/frame_writers.h"
#include "tools/trace_reader.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

const std::string kProgram = std::string(VELMORA_BINARY_DIR) + "/tools/velmora-trace";

tools::TraceFrame make_frame(std::uint16_t id, const Bytes& data) {
  tools::TraceFrame f;
  f.id = id;
  f.length = static_cast<std::uint8_t>(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) f.data[i] = data[i];
  return f;
}

Bytes encode(const std::vector<tools::TraceFrame>& frames) {
  Bytes out;
  for (const tools::TraceFrame& f : frames) tools::append_trace_record(out, f);
  return out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A temporary file removed at the end of the test.
class TempFile {
 public:
  explicit TempFile(const Bytes& content = {}) {
    char name[] = "/tmp/velmora_trace_test_XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    if (!content.empty()) {
      EXPECT_EQ(static_cast<ssize_t>(content.size()), write(fd, content.data(), content.size()));
    }
    close(fd);
    path_ = name;
  }
  ~TempFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string path_;
};

std::vector<char*> argv_of(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(kProgram.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs the program to its end with the given bytes on standard input.
Outcome run(const std::vector<std::string>& args, const Bytes& input = {}) {
  TempFile in(input);
  TempFile out;
  TempFile err;
  std::vector<char*> argv = argv_of(args);
  const pid_t pid = fork();
  if (pid == 0) {
    const int i = open(in.path().c_str(), O_RDONLY | O_CLOEXEC);
    const int o = open(out.path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    const int e = open(err.path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    dup2(i, 0);
    dup2(o, 1);
    dup2(e, 2);
    execv(kProgram.c_str(), argv.data());
    _exit(127);
  }
  Outcome result;
  int status = 0;
  waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = out.text();
  result.err = err.text();
  return result;
}

TEST(VelmoraTrace, TraceFileBecomesCandumpLinesStampedWithTheWireTimeFromTheStart) {
  const TempFile trace(encode({make_frame(0x160, {0x2A, 0x00}),
                               make_frame(0x030, {0xE8, 0x0D, 0x74, 0x0E, 0x00, 0x0F, 0x8C, 0x0A}),
                               make_frame(0x7FF, {})}));
  // Records begin at bytes 0, 7 and 20; a byte takes 10 bits at 115200 baud (86.8 us).
  const Outcome r = run({"--start", "1700000000.5", "-i", "vcan0", trace.path()});
  EXPECT_EQ(0, r.exit_code);
  EXPECT_EQ(std::vector<std::string>({"(1700000000.500000) vcan0 160#2A00",
                                      "(1700000000.500607) vcan0 030#E80D740E000F8C0A",
                                      "(1700000000.501736) vcan0 7FF#"}),
            lines_of(r.out));
  EXPECT_EQ("velmora-trace: 3 records, 0 bytes skipped, 0 damaged records\n", r.err);
}

TEST(VelmoraTrace, DamageOnStandardInputIsSummarisedAndExitsWithOne) {
  Bytes input = encode({make_frame(0x160, {0x2A, 0x00})});
  input.insert(input.end(), {0xEE, 0xEE, 0xEE});
  const Bytes tail = encode({make_frame(0x000, {0x01})});
  input.insert(input.end(), tail.begin(), tail.end());
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-"}, std::vector<std::string>{}}) {
    const Outcome r = run(args, input);
    EXPECT_EQ(1, r.exit_code);
    EXPECT_EQ(std::vector<std::string>({"(0000000000.000000) can0 160#2A00", "(0000000000.000868) can0 000#01"}),
              lines_of(r.out));
    EXPECT_EQ("velmora-trace: 2 records, 3 bytes skipped, 1 damaged records\n", r.err);
  }
}

TEST(VelmoraTrace, AscAndTableFormatsWriteTheirLayouts) {
  const TempFile trace(encode({make_frame(0x160, {0x2A, 0x00}), make_frame(0x110, {0x21})}));
  const Outcome asc = run({"-f", "asc", "--start", "1700000000", trace.path()});
  EXPECT_EQ(0, asc.exit_code);
  EXPECT_EQ(std::vector<std::string>({"date Tue Nov 14 10:13:20.000 PM 2023", "base hex  timestamps absolute",
                                      "internal events logged", "// version 9.0.0",
                                      "Begin Triggerblock Tue Nov 14 10:13:20.000 PM 2023",
                                      "   0.000000 Start of measurement",
                                      "   0.000000 1  160             Rx   d 2 2A 00",
                                      "   0.000607 1  110             Rx   d 1 21", "End TriggerBlock"}),
            lines_of(asc.out));
  const Outcome table = run({"--format", "table", trace.path()});
  EXPECT_EQ(0, table.exit_code);
  EXPECT_EQ(std::vector<std::string>(
                {"              time      offset  id  len  data                     quantities",
                 "          0.000000           0  160   2  2A 00                    MotorSpeed=42 km/h",
                 "          0.000607           7  110   1  21                       BypassCell01=1 BypassCell02=0 BypassCell03=0 "
                 "BypassCell04=0 BypassCell05=0 BypassCell06=1"}),
            lines_of(table.out));
}

TEST(VelmoraTrace, UsageErrorsExitWithTwoInputErrorsWithOneAndNothingOnStdout) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {{"-f", "bogus"}, 2},
      {{"-f"}, 2},
      {{"--nope"}, 2},
      {{"--follow"}, 2},
      {{"--device", "/dev/null", "trace.bin"}, 2},
      {{"--device", "/dev/ttyS0", "--start", "5"}, 2},
      {{"--start", "12.3456789"}, 2},
      {{"--start", "x"}, 2},
      {{"--stamp", "bogus"}, 2},
      {{"--stamp", "arrival", "--start", "5"}, 2},
      {{"one.bin", "two.bin"}, 2},
      {{"/nonexistent/trace.bin"}, 1},
      {{"/tmp"}, 1},
      {{"--device", "/nonexistent/tty"}, 1},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    const Outcome r = run(c.args);
    EXPECT_EQ(c.status, r.exit_code);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(0u, r.err.rfind("velmora-trace: ", 0)) << r.err;
  }
}

TEST(VelmoraTrace, HelpNamesEveryOptionAndTheExitStatus) {
  const Outcome r = run({"--help"});
  EXPECT_EQ(0, r.exit_code);
  for (const char* text : {"-f, --format", "candump", "asc", "table", "-i, --interface", "--start", "--device",
                           "--follow", "--stamp", "wire", "arrival", "-h, --help", "115200", "SIGTERM", "Exit status", "0 ", "1 ", "2 "}) {
    EXPECT_NE(std::string::npos, r.out.find(text)) << text;
  }
  EXPECT_EQ(r.out, run({"-h"}).out);
}

// The program running beside the test, its output read as it comes.
class ProgramRun : public ::testing::Test {
 protected:
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  // Starts the program; its standard input is `in` (a descriptor of the test's) or /dev/null.
  void start(const std::vector<std::string>& args, int in = -1) {
    int out[2];
    int err[2];
    ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
    ASSERT_EQ(0, pipe2(err, O_CLOEXEC));
    std::vector<char*> argv = argv_of(args);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      dup2(in >= 0 ? in : open("/dev/null", O_RDONLY | O_CLOEXEC), 0);
      execv(kProgram.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }

  // Waits for the program to end by itself within `limit`; false if it did not (it is then
  // killed). The limit only guards against a program that hangs.
  bool ended_within(std::chrono::seconds limit, int* exit_code) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      drain_output();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    drain_output();
    *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }

  // Reads what the pipes hold without waiting.
  void drain_output() {
    for (int fd : {out_, err_}) {
      for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 0) <= 0) break;
        char buf[65536];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        (fd == out_ ? out_text_ : err_text_).append(buf, static_cast<std::size_t>(n));
      }
    }
  }

  // Output lines as they come, until `count` lines are there (the deadline only guards
  // against a program that hangs).
  std::string read_lines(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (static_cast<std::size_t>(std::count(out_text_.begin(), out_text_.end(), '\n')) < count &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd pfd{out_, POLLIN, 0};
      if (poll(&pfd, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) break;
      out_text_.append(buf, static_cast<std::size_t>(n));
    }
    return out_text_;
  }

  // The program's exit status; a program still running after 30 s is killed (and the test
  // fails on its status) so that a lost stop cannot hold the test run.
  int wait_for_exit() {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the program did not end; killed";
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    char buf[4096];
    for (ssize_t n; (n = read(out_, buf, sizeof buf)) > 0;) out_text_.append(buf, static_cast<std::size_t>(n));
    for (ssize_t n; (n = read(err_, buf, sizeof buf)) > 0;) err_text_.append(buf, static_cast<std::size_t>(n));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The candump lines without their reception times, which come from the clock.
  static std::vector<std::string> frames_of(const std::string& text) {
    static const test_support::Pattern line(R"(\(\d{10}\.\d{6}\) (.*))");
    std::vector<std::string> frames;
    for (const std::string& l : lines_of(text)) {
      const auto groups = line.match(l);
      frames.push_back(groups ? (*groups)[1] : "bad line: " + l);
    }
    return frames;
  }

  // The candump lines' times, in microseconds.
  static std::vector<std::int64_t> stamps_of(const std::string& text) {
    std::vector<std::int64_t> stamps;
    for (const std::string& l : lines_of(text)) {
      long long seconds = 0;
      long long micros = 0;
      if (std::sscanf(l.c_str(), "(%lld.%lld)", &seconds, &micros) == 2) stamps.push_back(seconds * 1'000'000 + micros);
    }
    return stamps;
  }

  static std::int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_text_;
  std::string err_text_;
};

// The program reading a pseudo-terminal, as it reads the instrument's serial port.
class DeviceRun : public ProgramRun {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, openpty(&master_, &slave_, nullptr, nullptr, nullptr));
    // The program must hold neither end of the test's own descriptors, or closing the
    // master would not hang the line up.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    device_ = ttyname(slave_);
  }

  void TearDown() override {
    ProgramRun::TearDown();
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }

  // The program has set the line up as the trace needs it: raw, 115200 baud, 8N1. Bytes
  // sent before that would pass through the terminal's line editing.
  bool wait_for_raw_line() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      termios tio{};
      if (tcgetattr(slave_, &tio) == 0 && (tio.c_lflag & ICANON) == 0 && cfgetispeed(&tio) == B115200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  void send(const Bytes& bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(master_, bytes.data(), bytes.size()));
  }

  int master_ = -1;
  int slave_ = -1;
  std::string device_;
};

// Data bytes that a terminal left in its normal mode would act on: CR, LF, interrupt,
// end of file, XON, XOFF, erase.
const std::vector<tools::TraceFrame> kLineBytes = {
    make_frame(0x160, {0x2A, 0x01}),
    make_frame(0x030, {0x0D, 0x0A, 0x03, 0x04, 0x11, 0x13, 0x7F, 0x0D}),
    make_frame(0x7FF, {}),
    make_frame(0x110, {0x3F, 0x00}),
};
TEST_F(DeviceRun, DeviceIsReadRawAt115200BaudUntilItHangsUp) {
  start({"--device", device_});
  ASSERT_TRUE(wait_for_raw_line());
  send(encode(kLineBytes));
  read_lines(kLineBytes.size());
  termios tio{};
  ASSERT_EQ(0, tcgetattr(slave_, &tio));
  EXPECT_EQ(static_cast<speed_t>(B115200), cfgetispeed(&tio));
  EXPECT_EQ(static_cast<tcflag_t>(CS8), tio.c_cflag & (CSIZE | PARENB | CSTOPB));
  EXPECT_EQ(0u, tio.c_iflag & (ICRNL | IXON | ISTRIP));
  EXPECT_EQ(0u, tio.c_lflag & (ICANON | ISIG | ECHO));
  close(master_);  // the other end goes away: the device hangs up
  master_ = -1;
  EXPECT_EQ(0, wait_for_exit());
  EXPECT_EQ(std::vector<std::string>({"can0 160#2A01", "can0 030#0D0A030411137F0D", "can0 7FF#", "can0 110#3F00"}),
            frames_of(out_text_));
  EXPECT_EQ("velmora-trace: 4 records, 0 bytes skipped, 0 damaged records\n", err_text_);
}

TEST_F(DeviceRun, FollowReadsFromInsideARecordUntilSigterm) {
  start({"--device", device_, "--follow", "-i", "can1"});
  ASSERT_TRUE(wait_for_raw_line());
  // Opened while the instrument was sending: the first record arrives without its first byte.
  Bytes bytes = encode(kLineBytes);
  bytes.erase(bytes.begin());
  send(bytes);
  read_lines(kLineBytes.size() - 1);
  send(encode({make_frame(0x000, {0x01})}));
  read_lines(kLineBytes.size());
  ASSERT_EQ(0, kill(pid_, SIGTERM));
  EXPECT_EQ(1, wait_for_exit());
  EXPECT_EQ(std::vector<std::string>({"can1 030#0D0A030411137F0D", "can1 7FF#", "can1 110#3F00", "can1 000#01"}),
            frames_of(out_text_));
  EXPECT_EQ("velmora-trace: 4 records, 6 bytes skipped, 1 damaged records\n", err_text_);
}

// Input that is always ready (/dev/zero never ends and never forms a record): a stop
// request ends the program at once, with its output closed and its summary written.
TEST_F(ProgramRun, StopSignalEndsReadingOfAlwaysReadyInput) {
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(signal));
    out_text_.clear();
    err_text_.clear();
    start({"-f", "asc", "/dev/zero"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // well into reading
    ASSERT_EQ(0, kill(pid_, signal));
    int exit_code = -1;
    ASSERT_TRUE(ended_within(std::chrono::seconds(20), &exit_code)) << "still reading after the signal";
    close(out_);
    close(err_);
    out_ = err_ = -1;
    EXPECT_EQ(1, exit_code);  // every byte read was skipped: damage
    EXPECT_EQ(0u, out_text_.rfind("date ", 0)) << out_text_;
    EXPECT_NE(std::string::npos, out_text_.find("End TriggerBlock\n")) << out_text_;
    static const test_support::Pattern summary(R"(velmora-trace: 0 records, [1-9][0-9]* bytes skipped, 1 damaged records\n)");
    EXPECT_TRUE(summary.match(err_text_).has_value()) << err_text_;
  }
}

// A pipe on standard input is decoded as it arrives: each record is written out before the
// next is sent, stamped with its arrival on the host's clock.
TEST_F(ProgramRun, PipeOnStandardInputIsDecodedAsItArrivesWithArrivalStamps) {
  int in[2];
  ASSERT_EQ(0, pipe2(in, O_CLOEXEC));
  start({"-"}, in[0]);
  close(in[0]);
  const std::int64_t before = now_us();
  const std::vector<tools::TraceFrame> frames = {make_frame(0x160, {0x2A, 0x00}), make_frame(0x000, {0x01}),
                                                 make_frame(0x110, {0x21})};
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i != 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Bytes record = encode({frames[i]});
    ASSERT_EQ(static_cast<ssize_t>(record.size()), write(in[1], record.data(), record.size()));
    read_lines(i + 1);
    ASSERT_EQ(i + 1, lines_of(out_text_).size()) << "record " << i << " not written before the next was sent";
  }
  close(in[1]);
  EXPECT_EQ(0, wait_for_exit());
  EXPECT_EQ(std::vector<std::string>({"can0 160#2A00", "can0 000#01", "can0 110#21"}), frames_of(out_text_));
  const std::vector<std::int64_t> stamps = stamps_of(out_text_);
  ASSERT_EQ(3u, stamps.size());
  EXPECT_GE(stamps[0], before - 1'000'000);
  EXPECT_LE(stamps[2], now_us());
  for (std::size_t i = 1; i < stamps.size(); ++i) {
    // The sender paused 300 ms between records; the bound above only guards a stalled run.
    EXPECT_GE(stamps[i] - stamps[i - 1], 250'000) << i;
    EXPECT_LT(stamps[i] - stamps[i - 1], 10'000'000) << i;
  }
}

// Following a pseudo-terminal, records are stamped with their arrival, so the candump
// output is a log with the true spacing: read back as velmora-sim reads a log, the frames are
// as far apart as they were sent.
TEST_F(DeviceRun, FollowedDeviceGivesALogWithTheArrivalSpacing) {
  start({"--device", device_, "--follow"});
  ASSERT_TRUE(wait_for_raw_line());
  const std::vector<tools::TraceFrame> frames = {make_frame(0x030, {0xE8, 0x0D, 0x74, 0x0E}),
                                                 make_frame(0x160, {0x2A, 0x00}), make_frame(0x7FF, {})};
  const int pauses_ms[] = {0, 200, 500};
  for (std::size_t i = 0; i < frames.size(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pauses_ms[i]));
    send(encode({frames[i]}));
    read_lines(i + 1);
  }
  ASSERT_EQ(0, kill(pid_, SIGINT));
  EXPECT_EQ(0, wait_for_exit());
  const sim::CandumpLog log = sim::parse_candump(out_text_, "follow.log");
  ASSERT_FALSE(log.error.has_value()) << log.error->to_string();
  ASSERT_EQ(3u, log.records.size());
  for (std::size_t i = 1; i < log.records.size(); ++i) {
    const std::int64_t gap_us = static_cast<std::int64_t>(log.records[i].time_ns - log.records[i - 1].time_ns) / 1000;
    EXPECT_GE(gap_us, pauses_ms[i] * 1000 - 50'000) << i;
    EXPECT_LT(gap_us, pauses_ms[i] * 1000 + 5'000'000) << i;  // guards a stalled run only
  }
  EXPECT_EQ(std::vector<std::string>({"can0 030#E80D740E", "can0 160#2A00", "can0 7FF#"}), frames_of(out_text_));
}

// A FIFO given as the device is read as it is, without terminal settings, until its writer
// closes it.
TEST_F(ProgramRun, FifoAsDeviceIsReadUntilItsWriterCloses) {
  const std::string fifo = "/tmp/velmora_trace_fifo_" + std::to_string(getpid());
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  start({"--device", fifo});
  const int w = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the program to open it
  ASSERT_GE(w, 0);
  const Bytes bytes = encode(kLineBytes);
  ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(w, bytes.data(), bytes.size()));
  close(w);
  EXPECT_EQ(0, wait_for_exit());
  unlink(fifo.c_str());
  EXPECT_EQ(std::vector<std::string>({"can0 160#2A01", "can0 030#0D0A030411137F0D", "can0 7FF#", "can0 110#3F00"}),
            frames_of(out_text_));
}

// A long file is formatted on several threads; in every format the output must be what the
// writer gives record by record, in order, for a clean file and for one with damage here and
// there (records handed on alone between runs of records in step), from a given start time.
TEST(VelmoraTrace, LongFileInEveryFormatIsTheWritersOutputInOrder) {
  std::mt19937 rng(11);
  Bytes clean;
  for (int i = 0; i < 60000; ++i) {
    Bytes data(rng() % 9);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    tools::append_trace_record(clean, make_frame(static_cast<std::uint16_t>(rng() % 0x180), data));
  }
  Bytes damaged = clean;
  for (int i = 0; i < 200; ++i) {
    const auto at = damaged.begin() + static_cast<std::ptrdiff_t>(rng() % damaged.size());
    if (i % 2 == 0) {
      *at = static_cast<std::uint8_t>(*at ^ 0x5A);
    } else {
      damaged.erase(at);
    }
  }
  const std::pair<const char*, std::function<std::unique_ptr<tools::FrameWriter>()>> formats[] = {
      {"candump", [] { return std::make_unique<tools::CandumpWriter>(); }},
      {"asc", [] { return std::make_unique<tools::AscWriter>(); }},
      {"table", [] { return std::make_unique<tools::TableWriter>(); }},
  };
  struct Case {
    const char* name;
    const Bytes& bytes;
    const char* start;
    std::uint64_t start_us;
    int exit_code;
  };
  const Case cases[] = {{"clean", clean, "0", 0, 0},
                        {"damaged, from a start time", damaged, "1700000000.25", 1'700'000'000'250'000, 1}};
  for (const Case& c : cases) {
    const TempFile trace(c.bytes);
    for (const auto& [format, make_writer] : formats) {
      SCOPED_TRACE(std::string(c.name) + ", " + format);
      tools::TraceReader reader;
      const std::unique_ptr<tools::FrameWriter> writer = make_writer();
      tools::TextBuffer expected;
      auto sink = [&](const tools::TraceRecord& r) {
        writer->frame(r, c.start_us + r.offset * 3125u / 36u, expected);
      };
      reader.feed(c.bytes.data(), c.bytes.size(), sink);
      reader.finish(sink);
      writer->end(expected);
      const Outcome r = run({"-f", format, "--start", c.start, trace.path()});
      EXPECT_EQ(c.exit_code, r.exit_code);
      EXPECT_EQ(expected.size(), r.out.size());
      EXPECT_TRUE(r.out == expected.view()) << "the program's output differs from the writer's";
    }
  }
}

}  // namespace
