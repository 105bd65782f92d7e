// The velmora-trace program, run as a user runs it: on files, on standard input and on a
// serial device (a pseudo-terminal stands in for the instrument's serial port).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
                {"              time  id  len  data                     quantities",
                 "          0.000000  160   2  2A 00                    MotorSpeed=42 km/h",
                 "          0.000607  110   1  21                       BypassCell01=1 BypassCell02=0 BypassCell03=0 "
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
                           "--follow", "-h, --help", "115200", "SIGTERM", "Exit status", "0 ", "1 ", "2 "}) {
    EXPECT_NE(std::string::npos, r.out.find(text)) << text;
  }
  EXPECT_EQ(r.out, run({"-h"}).out);
}

// The program reading a pseudo-terminal, as it reads the instrument's serial port.
class DeviceRun : public ::testing::Test {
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
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  void start(const std::vector<std::string>& args) {
    int out[2];
    int err[2];
    ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
    ASSERT_EQ(0, pipe2(err, O_CLOEXEC));
    std::vector<char*> argv = argv_of(args);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      dup2(open("/dev/null", O_RDONLY | O_CLOEXEC), 0);
      execv(kProgram.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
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

  int wait_for_exit() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    char buf[4096];
    for (ssize_t n; (n = read(out_, buf, sizeof buf)) > 0;) out_text_.append(buf, static_cast<std::size_t>(n));
    for (ssize_t n; (n = read(err_, buf, sizeof buf)) > 0;) err_text_.append(buf, static_cast<std::size_t>(n));
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The candump lines without their reception times, which come from the clock.
  static std::vector<std::string> frames_of(const std::string& text) {
    static const std::regex line(R"(\(\d{10}\.\d{6}\) (.*))");
    std::vector<std::string> frames;
    for (const std::string& l : lines_of(text)) {
      std::smatch m;
      frames.push_back(std::regex_match(l, m, line) ? m[1].str() : "bad line: " + l);
    }
    return frames;
  }

  int master_ = -1;
  int slave_ = -1;
  std::string device_;
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_text_;
  std::string err_text_;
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

}  // namespace
