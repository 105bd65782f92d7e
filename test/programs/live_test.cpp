// velmora-sim with the world outside: the window under a virtual X server driven like a
// person would (xdotool, a screenshot), CAN lines fed through a pipe while the run goes, the
// trace read from standard output and from the pseudo-terminal, the frames the controller
// received written and replayed, and what ends a live run (a reader gone, a FIFO removed).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/display_module/png_writer.h"
#include "test/support/patterns.h"
#include "test/support/program.h"
#include "test/support/work_files.h"

namespace {

// gcc says so with __SANITIZE_ADDRESS__, clang only through __has_feature.
#if defined(__has_feature)
#define VELMORA_UNDER_CLANG_ASAN __has_feature(address_sanitizer)
#else
#define VELMORA_UNDER_CLANG_ASAN 0
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kSim = std::string(VELMORA_BINARY_DIR) + "/sim/velmora-sim";
const std::string kTrace = std::string(VELMORA_BINARY_DIR) + "/tools/velmora-trace";

using test_support::read_file;
using test_support::write_file;

fs::path fresh_directory(const std::string& name) { return test_support::work_area("velmora_live_test").fresh(name); }

bool on_path(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A program running beside the test: its standard input and output are pipes the test holds
// (when asked for), standard error goes to a file; the environment gets `env` on top.
class Running {
 public:
  Running(const std::vector<std::string>& args, const fs::path& err, bool pipe_in, bool pipe_out,
          const std::vector<std::string>& env = {}, const std::string& out_file = "") {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    if (pipe_in) {
      EXPECT_EQ(::pipe(in), 0);
    }
    if (pipe_out) {
      EXPECT_EQ(::pipe(out), 0);
    }
    std::vector<std::string> all = args;
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
      if (pipe_in) {
        ::dup2(in[0], 0);
        ::close(in[1]);
      } else {
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
      }
      if (pipe_out) {
        ::dup2(out[1], 1);
        ::close(out[0]);
      } else if (!out_file.empty()) {
        const int f = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(f, 1);
      }
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(e, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (pipe_in) {
      ::close(in[0]);
      in_ = in[1];
    }
    if (pipe_out) {
      ::close(out[1]);
      out_ = out[0];
    }
  }
  ~Running() {
    close_in();
    close_out();
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  void write(const std::string& text) const { ASSERT_EQ(::write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  void close_in() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void close_out() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
  }
  // Reads standard output until `bytes` have come in all or `timeout` has passed.
  std::string read_until(std::size_t bytes, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (got_.size() < bytes && std::chrono::steady_clock::now() < until) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(out_, buffer, sizeof buffer);
      if (n <= 0) break;
      got_.append(buffer, static_cast<std::size_t>(n));
    }
    return got_;
  }
  void signal(int sig) const { ::kill(pid_, sig); }
  // Waits for the end for at most `timeout`, then kills the program (exit status -3).
  int wait_within(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= until) {
        ::kill(pid_, SIGKILL);
        wait();
        return -3;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Waits for the end; the exit status, or -1 after a signal. `usage` gets its resources.
  int wait(rusage* usage = nullptr) {
    int status = 0;
    rusage u{};
    if (::wait4(pid_, &status, 0, &u) != pid_) return -2;
    waited_ = true;
    if (usage != nullptr) *usage = u;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  bool waited_ = false;
  std::string got_;
};

// One trace record: id high, id low, length, data, CR LF.
std::string record(unsigned id, const std::string& data) {
  std::string r{static_cast<char>(id >> 8), static_cast<char>(id & 0xFF), static_cast<char>(data.size())};
  return r + data + "\r\n";
}

std::optional<std::string> match(const std::string& text, const std::string& pattern) {
  const auto groups = test_support::Pattern(pattern).search(text);
  if (!groups) return std::nullopt;
  return (*groups)[1];
}

// Frames after start-up: speed, a cell's values, an unknown identifier.
const char* const kShortLog =
    "(1700000000.000000) can0 160#2A00\n"
    "(1700000000.100000) can0 050#CB000000\n"
    "(1700000000.200000) can0 030#E80D740E000F8C0A\n"
    "(1700000000.300000) can0 7FF#\n";

// --- the window ------------------------------------------------------------------------------

// Driven under Xvfb as a person would: the key pressed with the mouse, a screenshot, Esc.
const char* const kDriveScript = R"(set -u
"$SIM" --live --speed 4 --can "$DIR/drive.log" --trace "$DIR/live.bin" --i2c-log "$DIR/live.log" \
  --png "$DIR/live.png" 2> "$DIR/live.err" &
sim=$!
fail() { echo "$1" >&2; kill $sim 2>/dev/null; exit 1; }
wid=$(timeout 10 xdotool search --sync --onlyvisible --name '^velmora' | head -1)
[ -n "$wid" ] || fail "no window"
# The title says the virtual time: wait for the given second.
wait_for() {
  for i in $(seq 400); do
    t=$(xdotool getwindowname "$wid" 2>/dev/null | sed -n 's/^velmora - \([0-9.]*\) s.*/\1/p')
    [ -n "$t" ] && awk -v t="$t" -v w="$1" 'BEGIN { exit !(t >= w) }' && return 0
    sleep 0.05
  done
  fail "virtual time did not reach $1"
}
wait_for 5
xdotool mousemove --window "$wid" 200 200 mousedown 1
sleep 0.15
xdotool mouseup 1
wait_for 10
import -window "$wid" "$DIR/shot.png" || fail "no screenshot"
xdotool windowfocus --sync "$wid" key Escape
wait $sim
echo "exit $?" > "$DIR/live.exit"
)";

TEST(LiveWindow, AKeyPressedInTheWindowRunsAsTheSamePressGivenToABatchRunAndTheWindowShowsTheScreen) {
  if (!on_path("xvfb-run") || !on_path("xdotool") || !on_path("import")) {
    GTEST_SKIP() << "xvfb-run, xdotool or ImageMagick's import is not installed (scripts/setup installs them)";
  }
  const fs::path dir = fresh_directory("window");
  write_file(dir / "drive.log", kShortLog);
  write_file(dir / "drive.sh", kDriveScript);
  const std::string command = "SIM='" + kSim + "' DIR='" + dir.string() + "' xvfb-run -a -s '-screen 0 1280x800x24' sh '" +
                              (dir / "drive.sh").string() + "' 2> '" + (dir / "script.err").string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << read_file(dir / "script.err") << read_file(dir / "live.err");
  EXPECT_EQ(read_file(dir / "live.exit"), "exit 0\n") << read_file(dir / "live.err");

  const std::string err = read_file(dir / "live.err");
  const auto press = match(err, R"(key released at [0-9.]+ s \(as --press ([0-9.]+:[0-9.]+)\))");
  const auto end = match(err, R"(run ended at ([0-9.]+) s: the window was closed)");
  ASSERT_TRUE(press && end) << err;
  EXPECT_NE(err.find("1 presses, 1 page switches"), std::string::npos) << err;

  const test_support::ProgramResult batch = test_support::run_program(
      kSim, {"--can", (dir / "drive.log").string(), "--press", *press, "--until", *end, "--trace", (dir / "batch.bin").string(),
             "--i2c-log", (dir / "batch.log").string(), "--png", (dir / "batch.png").string()});
  ASSERT_EQ(batch.status, 0) << batch.err;
  EXPECT_NE(batch.err.find("1 presses, 1 page switches"), std::string::npos) << batch.err;
  EXPECT_EQ(read_file(dir / "live.bin"), read_file(dir / "batch.bin"));
  EXPECT_FALSE(read_file(dir / "live.bin").empty());
  EXPECT_EQ(read_file(dir / "live.log"), read_file(dir / "batch.log"));
  EXPECT_EQ(read_file(dir / "live.png"), read_file(dir / "batch.png"));

  // The window shows the screen of that moment, each pixel a 2 x 2 square.
  const auto shot = sim::read_png((dir / "shot.png").string());
  const auto screen = sim::read_png((dir / "batch.png").string());
  ASSERT_TRUE(shot && screen);
  ASSERT_EQ(shot->width(), 2 * screen->width());
  ASSERT_EQ(shot->height(), 2 * screen->height());
  std::size_t differing = 0;
  for (int y = 0; y < shot->height(); ++y) {
    for (int x = 0; x < shot->width(); ++x) {
      if (shot->at(x, y) != screen->at(x / 2, y / 2)) ++differing;
    }
  }
  EXPECT_EQ(differing, 0u);
}

TEST(LiveWindow, WithoutADisplayTheRunStopsBeforeItStarts) {
  const fs::path dir = fresh_directory("no_display");
  const std::string command = "env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER '" + kSim + "' --live --trace '" +
                              (dir / "t.bin").string() + "' 2> '" + (dir / "err").string() + "'";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(read_file(dir / "err"),
            "velmora-sim: --live: no display to open the window on (DISPLAY and WAYLAND_DISPLAY are unset; "
            "SDL_VIDEODRIVER=offscreen runs without one)\n");
  EXPECT_FALSE(fs::exists(dir / "t.bin"));
}

// A live run unpaced to its end gives what the batch run gives, for both carriers.
TEST(LiveWindow, AnUnpacedLiveRunGivesTheBatchRunsOutputs) {
  const fs::path dir = fresh_directory("unpaced");
  write_file(dir / "drive.log", kShortLog);
  std::vector<std::vector<std::string>> carriers = {{}};
  if (fs::exists(VELMORA_IMAGE_PATH)) carriers.push_back({"--image", VELMORA_IMAGE_PATH});
  for (const auto& carrier : carriers) {
    SCOPED_TRACE(carrier.empty() ? "host build" : "image");
    std::vector<std::string> common = {"--can", (dir / "drive.log").string(), "--press", "4.5:0.3", "--until", "8"};
    common.insert(common.end(), carrier.begin(), carrier.end());
    std::vector<std::string> live = common;
    for (const char* a : {"--live", "--speed", "max", "--trace"}) live.push_back(a);
    live.push_back((dir / "live.bin").string());
    live.push_back("--i2c-log");
    live.push_back((dir / "live.log").string());
    std::vector<std::string> batch = common;
    for (const std::string& a : {std::string("--trace"), (dir / "batch.bin").string(), std::string("--i2c-log"),
                                 (dir / "batch.log").string()}) {
      batch.push_back(a);
    }
    ::setenv("SDL_VIDEODRIVER", "offscreen", 1);
    const auto l = test_support::run_program(kSim, live);
    ::unsetenv("SDL_VIDEODRIVER");
    const auto b = test_support::run_program(kSim, batch);
    ASSERT_EQ(l.status, 0) << l.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(read_file(dir / "live.bin"), read_file(dir / "batch.bin"));
    EXPECT_EQ(read_file(dir / "live.log"), read_file(dir / "batch.log"));
    EXPECT_NE(read_file(dir / "live.log").find(" -> 06"), std::string::npos);
  }
}

// --- CAN as it arrives -----------------------------------------------------------------------

// Wall time for the firmware's start-up (1.35 s virtual) at --speed 4, with room to spare.
constexpr auto kStartUp = 600ms;

struct StreamCase {
  const char* name;
  std::vector<std::string> args;
  bool live;
};

// Each line written into the pipe gives its record on standard output while the writer still
// holds the pipe open: in a batch run once the next line has come (the run must know when
// the next frame is due), in a live run as soon as it is on the bus.
TEST(CanStream, LinesWrittenIntoThePipeGiveTheirRecordsBeforeTheWriterCloses) {
  const StreamCase cases[] = {
      {"batch", {"--can", "-", "--trace", "-", "-q"}, false},
      {"live", {"--live", "--speed", "4", "--can", "-", "--trace", "-", "-q"}, true},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = fresh_directory(std::string("stream_") + c.name);
    std::vector<std::string> args = {kSim};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Running sim(args, dir / "err", true, true, {"SDL_VIDEODRIVER=offscreen"});
    // A frame that arrives before the firmware has set up the CAN controller is not received.
    if (c.live) std::this_thread::sleep_for(kStartUp);
    std::string expected;
    for (unsigned k = 0; k < 4; ++k) {
      sim.write("(1700000000." + std::to_string(k) + "00000) can0 160#2A0" + std::to_string(k) + "\n");
      std::this_thread::sleep_for(100ms);
      if (c.live || k > 0) {
        // Batch: the record of the line before; live: the record of this line.
        const unsigned n = c.live ? k : k - 1;
        expected += record(0x160, std::string{0x2A, static_cast<char>(n)});
        EXPECT_EQ(sim.read_until(expected.size(), 10s), expected) << read_file(dir / "err");
      }
    }
    if (c.live) {
      sim.close_in();
      std::this_thread::sleep_for(100ms);
      sim.signal(SIGTERM);  // the end of input did not end it
    } else {
      sim.close_in();
      expected += record(0x160, std::string{0x2A, 3});
    }
    EXPECT_EQ(sim.read_until(expected.size() + 1, 10s), expected);
    EXPECT_EQ(sim.wait(), 0) << read_file(dir / "err");
  }
}

// Bad lines in a live stream are reported once per kind, with their line, and skipped.
TEST(CanStream, BadLinesInALiveStreamAreReportedOncePerKindAndSkipped) {
  const fs::path dir = fresh_directory("bad_lines");
  Running sim({kSim, "--live", "--speed", "4", "--can", "-", "--trace", "-", "-q"}, dir / "err", true, true,
              {"SDL_VIDEODRIVER=offscreen"});
  std::this_thread::sleep_for(kStartUp);
  sim.write(
      "(1.0) can0 160#2A01\n"
      "(1.1) can0 16O#2A01\n"
      "(1.2) can0 123##1\n"
      "garbage\n"
      "(1.3) can0 20000004#0000\n"
      "(1.4) can0 123##0\n"
      "(1.5) can0 160#2A02\n");
  const std::string expected = record(0x160, std::string{0x2A, 1}) + record(0x160, std::string{0x2A, 2});
  EXPECT_EQ(sim.read_until(expected.size(), 10s), expected);
  sim.signal(SIGTERM);
  // The malformed lines make the run a failure once it has ended, as in a batch run.
  EXPECT_EQ(sim.wait(), 1);
  const std::string err = read_file(dir / "err");
  EXPECT_NE(err.find("<stdin>:2:14: bad hex digit 'O' in the identifier (skipped;"), std::string::npos) << err;
  EXPECT_NE(err.find("<stdin>:3:16: a CAN FD frame"), std::string::npos) << err;
  EXPECT_NE(err.find("<stdin>:5:12: an error frame"), std::string::npos) << err;
  EXPECT_EQ(err.find("<stdin>:4:"), std::string::npos) << "a second malformed line is not reported\n" << err;
  EXPECT_EQ(err.find("<stdin>:6:"), std::string::npos) << "a second CAN FD line is not reported\n" << err;
  EXPECT_NE(err.find("<stdin>: 2 lines were malformed or out of time order and skipped"), std::string::npos) << err;
  EXPECT_NE(err.find("run ended at"), std::string::npos) << err;
}

// However long the stream, the run holds its counts, not the trace or the exchanges.
TEST(CanStream, MemoryStaysFlatOverALongStream) {
#if defined(__SANITIZE_ADDRESS__) || VELMORA_UNDER_CLANG_ASAN
  GTEST_SKIP() << "under AddressSanitizer freed memory stays in its quarantine: the peak says nothing of the program";
#endif
  const fs::path dir = fresh_directory("memory");
  auto peak_rss_kib = [&dir](unsigned lines) {
    Running sim({kSim, "--can", "-", "--trace", (dir / "t.bin").string(), "--i2c-log", (dir / "i.log").string(), "-q"},
                dir / "err", true, false);
    std::string block;
    const char* frames[] = {"160#2A00", "050#CB000000", "030#E80D740E000F8C0A", "020#000000000000"};
    for (unsigned i = 0; i < lines; ++i) {
      char line[64];
      const unsigned long long us = 1700000000000000ull + 1000ull * i;
      std::snprintf(line, sizeof line, "(%010llu.%06llu) can0 %s\n", us / 1000000, us % 1000000, frames[i % 4]);
      block += line;
      if (block.size() > 60000) {
        sim.write(block);
        block.clear();
      }
    }
    sim.write(block);
    sim.close_in();
    rusage usage{};
    EXPECT_EQ(sim.wait(&usage), 0) << read_file(dir / "err");
    return usage.ru_maxrss;
  };
  const long short_run = peak_rss_kib(5'000);
  const long long_run = peak_rss_kib(100'000);
  // 95,000 more frames held as trace bytes and exchanges take about 10 MiB more.
  const std::size_t trace_bytes = fs::file_size(dir / "t.bin");
  EXPECT_GT(trace_bytes, 250000u);
  EXPECT_LT(long_run - short_run, 4 * 1024) << short_run << " KiB for the short stream, " << long_run << " KiB for the long one";
}

// --- the serial port --------------------------------------------------------------------------

TEST(SerialOut, TheTraceToolReadsEveryRecordFromThePseudoTerminal) {
  if (!fs::exists(kTrace)) GTEST_SKIP() << "velmora-trace is not built";
  const fs::path dir = fresh_directory("pty");
  const fs::path log = fs::path(VELMORA_SOURCE_DIR) / "scenarios" / "drive.log";
  Running sim({kSim, "--live", "--speed", "max", "--serial-pty", "--can", log.string(), "--until", "40", "--trace",
               (dir / "t.bin").string()},
              dir / "err", false, false, {"SDL_VIDEODRIVER=offscreen"});
  std::optional<std::string> pty;
  for (int i = 0; i < 400 && !pty; ++i) {
    pty = match(read_file(dir / "err"), "serial on (/dev/pts/[0-9]+)");
    if (!pty) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(pty) << read_file(dir / "err");
  // Not --follow: the reader ends when the run hangs up the terminal, which it does only after
  // the reader has taken every byte the run left in it.
  Running reader({kTrace, "--device", *pty}, dir / "reader.err", false, false, {}, (dir / "read.log").string());
  EXPECT_EQ(sim.wait(), 0) << read_file(dir / "err");
  const test_support::ProgramResult file = test_support::run_program(kTrace, {(dir / "t.bin").string()});
  const auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
  EXPECT_EQ(reader.wait_within(30s), 0) << read_file(dir / "reader.err");
  const std::string read = read_file(dir / "read.log");
  EXPECT_GT(lines(file.out), 1000);
  EXPECT_EQ(lines(read), lines(file.out)) << read_file(dir / "reader.err");
  // The frames are those of the trace file (the stamps differ: arrival against wire time).
  const test_support::Pattern stamp(R"(^\([0-9.]+\) )", true);
  EXPECT_EQ(stamp.replace(read, ""), stamp.replace(file.out, ""));
  EXPECT_EQ(read_file(dir / "err").find("dropped"), std::string::npos);
}

TEST(SerialOut, AReaderThatGoesAwayEndsTheRunWithTheReasonAndTheOtherOutputsWritten) {
  const fs::path dir = fresh_directory("reader_gone");
  const fs::path log = fs::path(VELMORA_SOURCE_DIR) / "scenarios" / "drive.log";
  Running sim({kSim, "--can", log.string(), "--trace", "-", "--i2c-log", (dir / "i.log").string()}, dir / "err", false, true);
  EXPECT_FALSE(sim.read_until(7, 10s).empty());
  sim.close_out();
  EXPECT_EQ(sim.wait(), 1);
  const std::string err = read_file(dir / "err");
  EXPECT_NE(err.find("s: the reader of standard output went away"), std::string::npos) << err;
  EXPECT_NE(err.find("CAN frames:"), std::string::npos) << "the summary is printed\n" << err;
  EXPECT_NE(read_file(dir / "i.log").find(" -> 06\n"), std::string::npos);
}

// --- the frames the controller received --------------------------------------------------------

TEST(Candump, TheReceivedFramesReplayIntoTheSameTrace) {
  const fs::path dir = fresh_directory("candump");
  write_file(dir / "in.log",
             "(100.000000) can0 160#2A00\n"
             "(100.010000) can0 12345678#DEADBEEF\n"
             "(100.020000) can0 123#R3\n"
             "(100.030000) can0 00000456#R\n"
             "(100.040000) can0 050#1122334455667788_C\n"
             "(100.050000) can0 1ABCDEF0#0102030405060708_9\n"
             "(100.050100) can0 7FF#\n"
             "(100.050200) can0 7FE#\n"
             "(100.050300) can0 7FD#\n"
             "(100.050400) can0 7FC#\n"
             "(100.070000) can0 030#E80D740E000F8C0A_F\n");
  const auto first = test_support::run_program(kSim, {"--can", (dir / "in.log").string(), "--candump", (dir / "rx.log").string(),
                                                      "--trace", (dir / "t1.bin").string()});
  ASSERT_EQ(first.status, 0) << first.err;
  // Every frame the controller accepted from the bus, in its own form, at the time it was
  // offered to the bus and in that order (the four frames 100 us apart wait behind the
  // extended one and then take turns by identifier); those the firmware's filter keeps out
  // (extended and remote) and those lost to the full receive FIFO too, since they held the
  // bus and the FIFO as in the first run.
  EXPECT_EQ(read_file(dir / "rx.log"), "(0000000003.000000) can0 160#2A00\n"
                                           "(0000000003.010000) can0 12345678#DEADBEEF\n"
                                           "(0000000003.020000) can0 123#R3\n"
                                           "(0000000003.030000) can0 00000456#R\n"
                                           "(0000000003.040000) can0 050#1122334455667788_C\n"
                                           "(0000000003.050000) can0 1ABCDEF0#0102030405060708_9\n"
                                           "(0000000003.050100) can0 7FF#\n"
                                           "(0000000003.050200) can0 7FE#\n"
                                           "(0000000003.050300) can0 7FD#\n"
                                           "(0000000003.050400) can0 7FC#\n"
                                           "(0000000003.070000) can0 030#E80D740E000F8C0A_F\n");
  EXPECT_NE(first.err.find("not accepted by the filter"), std::string::npos) << first.err;
  const auto replay = test_support::run_program(kSim, {"--can", (dir / "rx.log").string(), "--can-start", "log", "--trace",
                                                       (dir / "t2.bin").string(), "-q"});
  ASSERT_EQ(replay.status, 0) << replay.err;
  EXPECT_EQ(read_file(dir / "t1.bin"), read_file(dir / "t2.bin"));
  EXPECT_GT(read_file(dir / "t1.bin").size(), 40u);
}

// --- the end of a live run ----------------------------------------------------------------------

TEST(LiveEnd, AFifoThatIsRemovedEndsTheRunAndANewWriterIsTaken) {
  const fs::path dir = fresh_directory("fifo");
  const fs::path fifo = dir / "can";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Running sim({kSim, "--live", "--speed", "4", "--can", fifo.string(), "--trace", "-", "--i2c-log", (dir / "i.log").string()},
              dir / "err", false, true, {"SDL_VIDEODRIVER=offscreen"});
  std::this_thread::sleep_for(kStartUp);
  std::string expected;
  for (int writer = 0; writer < 2; ++writer) {
    // Each writer opens the FIFO, writes a line and goes.
    std::ofstream(fifo) << "(5.0) can0 160#2A0" << writer << "\n";
    expected += record(0x160, std::string{0x2A, static_cast<char>(writer)});
    EXPECT_EQ(sim.read_until(expected.size(), 10s), expected) << read_file(dir / "err");
  }
  fs::remove(fifo);
  EXPECT_EQ(sim.wait(), 1);
  const std::string err = read_file(dir / "err");
  EXPECT_NE(err.find("s: " + fifo.string() + ": cannot read the input: the FIFO " + fifo.string() + " has gone"),
            std::string::npos)
      << err;
  EXPECT_FALSE(read_file(dir / "i.log").empty());
}

}  // namespace
