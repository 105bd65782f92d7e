// The logic capture read by decoders nobody here wrote: velmora-sim --vcd on a short scenario
// (standard, extended and remote frames, length codes 0 to 15, a key press, a display that
// holds the bus and then refuses two frames), on the host build and on the firmware image,
// decoded by sigrok-cli's can, uart and i2c decoders and held against the run's own logs.
//
// Identifiers whose seven high bits are all recessive (0x7F0 to 0x7FF) are not allowed on the
// bus, and the decoder says so, so the scenario has none.
//
// What the installed can decoder does with classic frames it reads wrongly: it takes the data
// length of a length code of 9 to 15 from the CAN FD table (12 to 64 bytes) and gives a remote
// frame as many data bytes as its length code says. Such a frame's identifier, kind, length
// code and real data are still read; its tail is not, so the scenario leaves room after it.
// The decoder never checks the CRC itself: the test compares the CRC it read with the one
// the frame must carry.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/board/can_wire.h"
#include "sim/core/can_frame.h"
#include "test/support/program.h"
#include "test/support/work_files.h"

namespace {

namespace fs = std::filesystem;
using test_support::run_program;

const std::string kSim = std::string(VELMORA_BINARY_DIR) + "/sim/velmora-sim";
#ifdef VELMORA_IMAGE_PATH
const std::string kImage = VELMORA_IMAGE_PATH;
#else
const std::string kImage;
#endif

using test_support::read_file;

std::optional<std::string> find_sigrok() {
  std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin");
  std::string dir;
  while (std::getline(path, dir, ':')) {
    const fs::path candidate = fs::path(dir) / "sigrok-cli";
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

fs::path work_root() { return test_support::work_area("velmora_capture_test").root(); }

// --- the scenario ------------------------------------------------------------------------

struct LogFrame {
  const char* text;  // as in the candump log
  sim::CanFrame frame;
};

sim::CanFrame make(std::uint32_t id, bool extended, bool remote, std::uint8_t dlc, std::vector<std::uint8_t> data) {
  sim::CanFrame f;
  f.id = id;
  f.extended = extended;
  f.remote = remote;
  f.dlc = dlc;
  std::copy(data.begin(), data.end(), f.data.begin());
  return f;
}

const std::vector<std::uint8_t> k8 = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

const std::vector<LogFrame>& scenario_frames() {
  static const std::vector<LogFrame> frames = {
      {"160#2A00", make(0x160, false, false, 2, {0x2A, 0x00})},
      {"050#10270000", make(0x050, false, false, 4, {0x10, 0x27, 0x00, 0x00})},
      {"123#", make(0x123, false, false, 0, {})},
      {"7A1#01", make(0x7A1, false, false, 1, {0x01})},
      {"7A2#0102", make(0x7A2, false, false, 2, {1, 2})},
      {"7A3#010203", make(0x7A3, false, false, 3, {1, 2, 3})},
      {"7A4#01020304", make(0x7A4, false, false, 4, {1, 2, 3, 4})},
      {"7A5#0102030405", make(0x7A5, false, false, 5, {1, 2, 3, 4, 5})},
      {"7A6#010203040506", make(0x7A6, false, false, 6, {1, 2, 3, 4, 5, 6})},
      {"7A7#01020304050607", make(0x7A7, false, false, 7, {1, 2, 3, 4, 5, 6, 7})},
      {"7A8#0102030405060708", make(0x7A8, false, false, 8, {1, 2, 3, 4, 5, 6, 7, 8})},
      {"7A9#1122334455667788_9", make(0x7A9, false, false, 9, k8)},
      {"7AA#1122334455667788_A", make(0x7AA, false, false, 10, k8)},
      {"7AB#1122334455667788_B", make(0x7AB, false, false, 11, k8)},
      {"7AC#1122334455667788_C", make(0x7AC, false, false, 12, k8)},
      {"7AD#1122334455667788_D", make(0x7AD, false, false, 13, k8)},
      {"7AE#1122334455667788_E", make(0x7AE, false, false, 14, k8)},
      {"7AF#FFFFFFFFFFFFFFFF_F", make(0x7AF, false, false, 15, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {"12345678#0102", make(0x12345678, true, false, 2, {1, 2})},
      {"1FBFFFFF#0000000000000000", make(0x1FBFFFFF, true, false, 8, {0, 0, 0, 0, 0, 0, 0, 0})},
      {"00000ABC#R", make(0xABC, true, true, 0, {})},
      {"18FF50E5#R3", make(0x18FF50E5, true, true, 3, {})},
      {"7EF#R", make(0x7EF, false, true, 0, {})},
      {"321#R2", make(0x321, false, true, 2, {})},
      {"000#01", make(0x000, false, false, 1, {0x01})},
  };
  return frames;
}

// The first frame (a motor speed for the screen) comes while the display module holds SDA low
// (busy from 1.90 s for 0.73 s): the firmware's transport times out every 50 ms and clears the
// bus by hand. The others follow 20 ms apart once the bus is free; then a key press draws the
// cell page, and two of its frames are refused and repeated.
constexpr double kHoldFrom = 1.90, kHoldFor = 0.73;
const std::vector<std::string> kScenarioArgs = {
    "--can-start", "2.0",    "--press", "3.3", "--display-fault", "1.90:busy:0.73", "--display-fault", "3.35:refuse:2",
    "--until",     "4.3"};

std::string candump_log() {
  std::string log;
  long long micros = 0;
  for (std::size_t i = 0; i < scenario_frames().size(); ++i) {
    char line[96];
    std::snprintf(line, sizeof line, "(%010lld.%06lld) can0 %s\n", 1700000000LL + micros / 1000000, micros % 1000000,
                  scenario_frames()[i].text);
    log += line;
    micros += i == 0 ? 700000 : 20000;
  }
  return log;
}

// --- a run and its decoding ---------------------------------------------------------------

struct SimRun {
  fs::path dir;
  int status = -1;
  std::string err;
  std::string trace, i2c_log;
};

// Runs the scenario on the host build (image empty) or the image, into `name`.
SimRun run_scenario(const std::string& name, const std::string& image, bool capture) {
  SimRun r;
  r.dir = work_root() / name;
  fs::remove_all(r.dir);
  fs::create_directories(r.dir);
  {
    std::ofstream(r.dir / "cap.log", std::ios::binary) << candump_log();
  }
  std::vector<std::string> args = {"--can", (r.dir / "cap.log").string(), "--out", r.dir.string(), "-q"};
  args.insert(args.end(), kScenarioArgs.begin(), kScenarioArgs.end());
  if (!image.empty()) args.insert(args.end(), {"--image", image});
  if (capture) args.insert(args.end(), {"--vcd", (r.dir / "cap.vcd").string()});
  const test_support::ProgramResult p = run_program(kSim, args);
  r.status = p.exited ? p.status : -1;
  r.err = p.err;
  r.trace = read_file(r.dir / "trace.bin");
  r.i2c_log = read_file(r.dir / "i2c.log");
  return r;
}

struct Annotation {
  std::string text;
};

// The annotations of one decoder on a capture, in the decoder's order. The capture's 1 ns
// becomes 4 MHz (32 samples per CAN bit, 34 per UART bit), or 20 MHz for the I2C lines: the
// firmware's by-hand clock pulses while it clears the bus last only about 60 ns.
std::vector<Annotation> decode(const std::string& sigrok, const fs::path& vcd, const std::string& decoder,
                               const std::string& classes, const char* input = "vcd:downsample=250") {
  const test_support::ProgramResult p =
      run_program(sigrok, {"-I", input, "-i", vcd.string(), "-P", decoder, "-A", classes});
  EXPECT_TRUE(p.exited && p.status == 0) << p.err;
  std::vector<Annotation> out;
  std::istringstream lines(p.out);
  std::string line;
  while (std::getline(lines, line)) {
    // "can-1: Start of frame"
    const std::size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    out.push_back({line.substr(colon + 2)});
  }
  return out;
}

bool starts(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

std::uint32_t number_after(const std::string& s, const std::string& prefix, int base) {
  return static_cast<std::uint32_t>(std::stoul(s.substr(prefix.size()), nullptr, base));
}

// --- reading the capture itself -------------------------------------------------------------

std::uint64_t seconds(double s) { return static_cast<std::uint64_t>(std::llround(s * 1e9)); }

struct Vcd {
  std::string timescale;
  std::vector<std::string> names;  // in the order of their $var
  std::map<std::string, bool> initial;
  std::map<std::string, std::vector<std::pair<std::uint64_t, bool>>> changes;  // after the initial values
  std::uint64_t first = 0, last = 0;  // first and last time stamp
  bool times_increase = true;
};

Vcd read_vcd(const std::string& text) {
  Vcd v;
  std::map<char, std::string> by_code;
  std::istringstream in(text);
  std::string line;
  bool in_dumpvars = false, seen_time = false;
  std::uint64_t now = 0;
  while (std::getline(in, line)) {
    if (starts(line, "$timescale ")) v.timescale = line.substr(11, line.size() - 16);
    if (starts(line, "$var wire 1 ")) {
      std::istringstream words(line.substr(12));
      std::string code, name;
      words >> code >> name;
      by_code[code[0]] = name;
      v.names.push_back(name);
    } else if (line == "$dumpvars") {
      in_dumpvars = true;
    } else if (line == "$end") {
      in_dumpvars = false;
    } else if (!line.empty() && line[0] == '#') {
      const std::uint64_t t = std::stoull(line.substr(1));
      if (seen_time && t <= now) v.times_increase = false;
      if (!seen_time) v.first = t;
      seen_time = true;
      now = v.last = t;
    } else if (line.size() == 2 && (line[0] == '0' || line[0] == '1') && by_code.count(line[1]) != 0) {
      const std::string& name = by_code[line[1]];
      if (in_dumpvars) {
        v.initial[name] = line[0] == '1';
      } else {
        v.changes[name].emplace_back(now, line[0] == '1');
      }
    }
  }
  return v;
}

// --- the can decoder ---------------------------------------------------------------------

struct DecodedFrame {
  std::uint32_t id = 0;
  bool extended = false, remote = false;
  unsigned dlc = 0;
  std::vector<std::uint8_t> data;
  std::optional<std::uint16_t> crc;
  bool acked = false;
  std::vector<std::string> warnings;
};

std::vector<DecodedFrame> can_frames(const std::vector<Annotation>& annotations) {
  static const char* const kFields[] = {"Start of frame", "Identifier extension bit", "Reserved bit",
                                        "Remote transmission request", "Substitute remote request",
                                        "Extended Identifier", "CRC delimiter: ", "ACK delimiter: ",
                                        "End of frame"};
  std::vector<DecodedFrame> frames;
  for (const Annotation& a : annotations) {
    const std::string& t = a.text;
    if (t == "Start of frame") frames.emplace_back();
    if (frames.empty()) continue;
    DecodedFrame& f = frames.back();
    if (starts(t, "Identifier: ")) {
      f.id = number_after(t, "Identifier: ", 10);
    } else if (starts(t, "Full Identifier: ")) {
      f.id = number_after(t, "Full Identifier: ", 10);
    } else if (t == "Identifier extension bit: extended frame") {
      f.extended = true;
    } else if (t == "Remote transmission request: remote frame") {
      f.remote = true;
    } else if (starts(t, "Data length code: ")) {
      f.dlc = number_after(t, "Data length code: ", 10);
    } else if (starts(t, "Data byte ")) {
      f.data.push_back(static_cast<std::uint8_t>(std::stoul(t.substr(t.find("0x") + 2), nullptr, 16)));
    } else if (starts(t, "CRC-15 sequence: 0x")) {
      f.crc = static_cast<std::uint16_t>(number_after(t, "CRC-15 sequence: 0x", 16));
    } else if (starts(t, "ACK slot: ")) {
      f.acked = t == "ACK slot: ACK";
    } else if (std::none_of(std::begin(kFields), std::end(kFields), [&t](const char* p) { return starts(t, p); })) {
      f.warnings.push_back(t);
    }
  }
  return frames;
}

// --- the i2c decoder -----------------------------------------------------------------------

struct DecodedTransfer {
  bool stopped = false;
  bool has_address = false;
  std::uint8_t address = 0;  // 7-bit
  bool read = false;
  bool address_acked = false;
  std::vector<std::uint8_t> bytes;
  std::vector<bool> acked;
};

std::vector<DecodedTransfer> i2c_transfers(const std::vector<Annotation>& annotations) {
  std::vector<DecodedTransfer> out;
  DecodedTransfer* open = nullptr;
  for (const Annotation& a : annotations) {
    const std::string& t = a.text;
    if (t == "Start" || t == "Start repeat") {
      out.push_back({});
      open = &out.back();
    } else if (open == nullptr) {
      continue;
    } else if (t == "Stop") {
      open->stopped = true;
      open = nullptr;
    } else if (starts(t, "Address write: ") || starts(t, "Address read: ")) {
      open->has_address = true;
      open->read = starts(t, "Address read: ");
      open->address = static_cast<std::uint8_t>(std::stoul(t.substr(t.find(": ") + 2), nullptr, 16));
    } else if (starts(t, "Data write: ") || starts(t, "Data read: ")) {
      open->bytes.push_back(static_cast<std::uint8_t>(std::stoul(t.substr(t.find(": ") + 2), nullptr, 16)));
    } else if (t == "ACK" || t == "NACK") {
      if (open->bytes.empty()) {
        open->address_acked = t == "ACK";
      } else {
        open->acked.push_back(t == "ACK");
      }
    }
  }
  return out;
}

// An exchange as the I2C log writes it: "11 01 0c 1e -> 06".
struct Exchange {
  std::string frame;
  std::string answer;
  bool operator==(const Exchange& o) const { return frame == o.frame && answer == o.answer; }
};
std::ostream& operator<<(std::ostream& os, const Exchange& e) { return os << e.frame << " -> " << e.answer; }

// The attempts of the I2C log that went out on the bus; `unsent` counts the attempts whose
// START never went out ("2.050994 -> timeout": the bus was held).
std::vector<Exchange> logged_exchanges(const std::string& log, std::size_t& unsent) {
  std::vector<Exchange> out;
  unsent = 0;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t time_end = line.find(' ');
    const std::size_t arrow = line.find(" -> ");
    const std::string frame = arrow > time_end ? line.substr(time_end + 1, arrow - time_end - 1) : "";
    const std::string answer = line.substr(arrow + 4);
    if (frame.empty() && answer == "timeout") {
      ++unsent;
      continue;
    }
    out.push_back({frame, answer});
  }
  return out;
}

std::string hex_bytes(const std::vector<std::uint8_t>& bytes) {
  std::string s;
  char b[4];
  for (std::uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%s%02x", s.empty() ? "" : " ", v);
    s += b;
  }
  return s;
}

// --- the checks ----------------------------------------------------------------------------

struct Carrier {
  const char* name;
  bool image;
};

class CaptureReadBySigrok : public ::testing::TestWithParam<Carrier> {
 protected:
  static void SetUpTestSuite() {
    sigrok_ = find_sigrok();
    for (bool image : {false, true}) {
      if (image && kImage.empty()) continue;
      runs_[image] = run_scenario(image ? "image" : "host", image ? kImage : "", true);
    }
  }

  void SetUp() override {
    if (!sigrok_) GTEST_SKIP() << "sigrok-cli is not installed (scripts/setup installs it)";
    if (GetParam().image && kImage.empty()) GTEST_SKIP() << "built without the emulator carrier";
    run_ = &runs_.at(GetParam().image);
    ASSERT_EQ(run_->status, 0) << run_->err;
  }

  fs::path vcd() const { return run_->dir / "cap.vcd"; }

  static std::optional<std::string> sigrok_;
  static std::map<bool, SimRun> runs_;
  const SimRun* run_ = nullptr;
};

std::optional<std::string> CaptureReadBySigrok::sigrok_;
std::map<bool, SimRun> CaptureReadBySigrok::runs_;

TEST_P(CaptureReadBySigrok, CanDecoderReadsEveryFrameOfTheScenarioInOrder) {
  const std::vector<DecodedFrame> got =
      can_frames(decode(*sigrok_, vcd(), "can:can_rx=CAN_RX:nominal_bitrate=125000", "can=fields:warnings"));
  const std::vector<LogFrame>& want = scenario_frames();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].text);
    const sim::CanFrame& w = want[i].frame;
    const DecodedFrame& g = got[i];
    EXPECT_EQ(g.id, w.id);
    EXPECT_EQ(g.extended, w.extended);
    EXPECT_EQ(g.remote, w.remote);
    EXPECT_EQ(g.dlc, w.dlc);
    const std::size_t bytes = w.remote ? 0 : std::min<std::size_t>(w.dlc, 8);
    ASSERT_GE(g.data.size(), bytes);
    EXPECT_EQ(std::vector<std::uint8_t>(g.data.begin(), g.data.begin() + static_cast<std::ptrdiff_t>(bytes)),
              std::vector<std::uint8_t>(w.data.begin(), w.data.begin() + static_cast<std::ptrdiff_t>(bytes)));
    // Frames the decoder reads to their end: every field in place, the CRC the frame must
    // carry, the controller's acknowledge, no warning.
    const bool read_to_the_end = (!w.remote && w.dlc <= 8) || (w.remote && w.dlc == 0);
    if (read_to_the_end) {
      EXPECT_EQ(g.data.size(), bytes);
      EXPECT_EQ(g.crc, sim::encode_can_frame(w).crc);
      EXPECT_TRUE(g.acked);
      EXPECT_EQ(g.warnings, std::vector<std::string>{});
    } else if (w.dlc > 8 && !w.remote) {
      EXPECT_EQ(g.warnings, std::vector<std::string>{"Data length code (DLC) > 8 is not allowed"});
    }
  }
}

TEST_P(CaptureReadBySigrok, UartDecoderReadsExactlyTheSerialTrace) {
  std::string got;
  for (const Annotation& a : decode(*sigrok_, vcd(), "uart:rx=USART1_TX:baudrate=115200", "uart=rx-data:rx-warnings")) {
    ASSERT_EQ(a.text.size(), 2u) << "not a data byte: " << a.text;
    got += static_cast<char>(std::stoul(a.text, nullptr, 16));
  }
  ASSERT_FALSE(run_->trace.empty());
  EXPECT_EQ(hex_bytes({got.begin(), got.end()}), hex_bytes({run_->trace.begin(), run_->trace.end()}));
}

TEST_P(CaptureReadBySigrok, I2cDecoderReadsExactlyTheExchangesOfTheLogAndTheHeldLine) {
  const std::vector<DecodedTransfer> transfers =
      i2c_transfers(decode(*sigrok_, vcd(), "i2c:scl=I2C1_SCL:sda=I2C1_SDA", "i2c=addr-data:warnings",
                           "vcd:downsample=50:compress=20000"));
  std::vector<Exchange> got;
  std::vector<const DecodedTransfer*> others;
  for (const DecodedTransfer& t : transfers) {
    if (!t.has_address || t.address != 0x08) {
      others.push_back(&t);
      continue;
    }
    ASSERT_TRUE(t.address_acked) << "exchange " << got.size();
    ASSERT_TRUE(t.stopped) << "exchange " << got.size() << " without its STOP";
    if (!t.read) {
      // The module acknowledges every byte of a frame.
      EXPECT_EQ(t.acked, std::vector<bool>(t.bytes.size(), true)) << "exchange " << got.size();
      got.push_back({hex_bytes(t.bytes), "--"});
    } else {
      // One answer byte, which the firmware does not acknowledge (its last read).
      ASSERT_EQ(t.bytes.size(), 1u) << "exchange " << got.size();
      EXPECT_EQ(t.acked, std::vector<bool>{false});
      if (got.empty() || got.back().answer != "--") got.push_back({"", "--"});
      got.back().answer = hex_bytes(t.bytes);
    }
  }
  std::size_t unsent = 0;
  const std::vector<Exchange> want = logged_exchanges(run_->i2c_log, unsent);
  EXPECT_EQ(got, want);
  EXPECT_EQ(std::count_if(want.begin(), want.end(), [](const Exchange& e) { return e.answer == "15"; }), 2)
      << "the two refused frames";

  // The held line: SDA falls while SCL is high when the module takes it (a START to the
  // decoder), the firmware's by-hand clock pulses (one per time-out, every 50 ms) read as
  // all-zero bits, and SDA rises with SCL high when the module lets go (a STOP).
  ASSERT_EQ(others.size(), 1u);
  const DecodedTransfer& held = *others[0];
  EXPECT_TRUE(held.stopped);
  EXPECT_FALSE(held.read);
  EXPECT_EQ(held.address, 0x00);
  EXPECT_EQ(held.bytes, std::vector<std::uint8_t>(held.bytes.size(), 0x00));
  const Vcd capture = read_vcd(read_file(vcd()));
  const auto& sda = capture.changes.at("I2C1_SDA");
  const auto from = std::find(sda.begin(), sda.end(), std::make_pair(seconds(kHoldFrom), false));
  ASSERT_NE(from, sda.end()) << "SDA does not fall when the module takes it";
  ASSERT_NE(from + 1, sda.end());
  EXPECT_EQ(from[1], std::make_pair(seconds(kHoldFrom + kHoldFor), true)) << "SDA stays low until the module lets go";
  const auto& scl = capture.changes.at("I2C1_SCL");
  const auto pulses = std::count_if(scl.begin(), scl.end(), [](const auto& c) {
    return !c.second && c.first > seconds(kHoldFrom) && c.first < seconds(kHoldFrom + kHoldFor);
  });
  // The first frame comes at 2.0 s; the transport gives up every 50 ms until the bus is free,
  // each time logging an attempt that never got its START out.
  EXPECT_EQ(unsent, static_cast<std::size_t>((kHoldFrom + kHoldFor - 2.0) / 0.05));
  EXPECT_EQ(static_cast<std::size_t>(pulses), unsent) << "one by-hand pulse per time-out";
}

TEST_P(CaptureReadBySigrok, CaptureLeavesTheRunsOutputsUnchanged) {
  const SimRun without = run_scenario(std::string(GetParam().name) + "-without", GetParam().image ? kImage : "", false);
  ASSERT_EQ(without.status, 0) << without.err;
  EXPECT_EQ(without.trace, run_->trace);
  EXPECT_EQ(without.i2c_log, run_->i2c_log);
  EXPECT_EQ(read_file(without.dir / "final.png"), read_file(run_->dir / "final.png"));
}

TEST_P(CaptureReadBySigrok, KeyAndHandlerLinesShowThePressAndEveryHandlerRun) {
  const Vcd capture = read_vcd(read_file(vcd()));
  EXPECT_EQ(capture.timescale, "1 ns");
  EXPECT_EQ(capture.names, (std::vector<std::string>{"CAN_RX", "USART1_TX", "I2C1_SCL", "I2C1_SDA", "KEY",
                                                      "CAN_RX0_ISR", "TIM2_ISR"}));
  EXPECT_TRUE(capture.times_increase);
  EXPECT_EQ(capture.first, 0u);
  EXPECT_EQ(capture.last, seconds(4.3));
  EXPECT_EQ(capture.initial.at("KEY"), true);
  EXPECT_EQ(capture.initial.at("CAN_RX0_ISR"), false);
  // The press: low at 3.3 s for the default 0.2 s.
  EXPECT_EQ(capture.changes.at("KEY"), (std::vector<std::pair<std::uint64_t, bool>>{{seconds(3.3), false},
                                                                                    {seconds(3.5), true}}));
  // One CAN handler run per frame taken from the FIFO: one trace record each (the records of
  // this scenario are whole, 5 bytes plus the data).
  const auto& can_isr = capture.changes.at("CAN_RX0_ISR");
  const auto runs = std::count_if(can_isr.begin(), can_isr.end(), [](const auto& c) { return c.second; });
  std::size_t records = 0;
  for (std::size_t pos = 0; pos + 3 <= run_->trace.size(); ++records) {
    pos += 5 + std::min<std::size_t>(static_cast<std::uint8_t>(run_->trace[pos + 2]), 8);
  }
  EXPECT_EQ(static_cast<std::size_t>(runs), records);
  // The timer handler runs every 10 ms once the channels are on (about 290 periods here),
  // except while a handler or the transport holds it off (the held bus takes 0.63 s, the cell
  // page's drawing about half a second); it never overlaps the CAN handler.
  const auto& tim_isr = capture.changes.at("TIM2_ISR");
  std::vector<std::uint64_t> starts;
  for (const auto& c : tim_isr) {
    if (c.second) starts.push_back(c.first);
  }
  ASSERT_GT(starts.size(), 100u);
  std::size_t on_the_period = 0;
  for (std::size_t i = 1; i < starts.size(); ++i) on_the_period += starts[i] - starts[i - 1] == 10000000u;
  EXPECT_GT(on_the_period, starts.size() / 2);
  std::vector<std::pair<std::uint64_t, int>> edges;  // +1 rise, -1 fall, of both handler lines
  for (const auto* line : {&can_isr, &tim_isr}) {
    for (const auto& c : *line) edges.emplace_back(c.first, c.second ? 1 : -1);
  }
  std::sort(edges.begin(), edges.end());
  int running = 0;
  for (const auto& e : edges) {
    running += e.second;
    ASSERT_LE(running, 1) << "two handlers at " << e.first << " ns";
  }
}

INSTANTIATE_TEST_SUITE_P(Carriers, CaptureReadBySigrok,
                         ::testing::Values(Carrier{"host", false}, Carrier{"image", true}),
                         [](const ::testing::TestParamInfo<Carrier>& param) {
                           return std::string(param.param.image ? "FirmwareImage" : "HostBuild");
                         });

}  // namespace

namespace {

// --- the capture file: window, standard output, refusals -------------------------------------

class CaptureFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { whole_ = run_scenario("file-whole", "", true); }
  static SimRun whole_;

  test_support::ProgramResult sim(std::vector<std::string> extra) {
    const fs::path dir = work_root() / "file";
    fs::create_directories(dir);
    {
      std::ofstream(dir / "cap.log", std::ios::binary) << candump_log();
    }
    std::vector<std::string> args = {"--can", (dir / "cap.log").string(), "-q"};
    args.insert(args.end(), kScenarioArgs.begin(), kScenarioArgs.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return run_program(kSim, args);
  }
};
SimRun CaptureFile::whole_;

TEST_F(CaptureFile, AWindowHoldsExactlyTheChangesBetweenItsEndsAndTheLevelsAtItsStart) {
  ASSERT_EQ(whole_.status, 0) << whole_.err;
  const Vcd whole = read_vcd(read_file(whole_.dir / "cap.vcd"));
  const fs::path windowed = work_root() / "file" / "window.vcd";
  fs::create_directories(windowed.parent_path());
  const auto p = sim({"--vcd", windowed.string(), "--vcd-window", "3.30001:3.4"});
  ASSERT_TRUE(p.exited && p.status == 0) << p.err;
  const Vcd part = read_vcd(read_file(windowed));
  const std::uint64_t from = seconds(3.30001), until = seconds(3.4);
  EXPECT_EQ(part.first, from);
  EXPECT_EQ(part.last, until);
  EXPECT_TRUE(part.times_increase);
  for (const std::string& name : whole.names) {
    SCOPED_TRACE(name);
    bool level = whole.initial.at(name);
    std::vector<std::pair<std::uint64_t, bool>> inside;
    for (const auto& [t, high] : whole.changes.count(name) != 0 ? whole.changes.at(name) : decltype(inside){}) {
      if (t <= from) level = high;
      if (t > from && t <= until) inside.emplace_back(t, high);
    }
    EXPECT_EQ(part.initial.at(name), level);
    const auto got = part.changes.count(name) != 0 ? part.changes.at(name) : decltype(inside){};
    EXPECT_EQ(got, inside);
  }
  EXPECT_EQ(part.initial.at("KEY"), false) << "the key is held at the window's start";
}

TEST_F(CaptureFile, DashWritesTheSameCaptureToStandardOutput) {
  ASSERT_EQ(whole_.status, 0) << whole_.err;
  const auto p = sim({"--vcd", "-"});
  ASSERT_TRUE(p.exited && p.status == 0) << p.err;
  EXPECT_TRUE(p.out == read_file(whole_.dir / "cap.vcd")) << "the captures differ";
}

TEST_F(CaptureFile, BadWindowsAndUnwritableFilesAreRefusedBeforeTheRun) {
  const fs::path dir = work_root() / "refused";
  fs::create_directories(dir);
  const std::string file = (dir / "cap.vcd").string();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    const char* says;
  } cases[] = {
      {"window past the end of the run", {"--vcd", file, "--vcd-window", "4:4.5"}, 2, "after the end of the run"},
      {"FROM after UNTIL", {"--vcd", file, "--vcd-window", "3:2"}, 2, "FROM must come before UNTIL"},
      {"empty window", {"--vcd", file, "--vcd-window", "3:3"}, 2, "FROM must come before UNTIL"},
      {"not a window", {"--vcd", file, "--vcd-window", "3"}, 2, "is not FROM:UNTIL"},
      {"window without a capture", {"--vcd-window", "1:2"}, 2, "needs --vcd"},
      {"unwritable file", {"--vcd", (dir / "no" / "such" / "dir.vcd").string()}, 1, "cannot write"},
      {"a directory", {"--vcd", dir.string()}, 1, "cannot write"},
  };
  const fs::path trace = dir / "trace.bin";  // written after the run
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--trace", trace.string()});
    const auto p = sim(args);
    EXPECT_TRUE(p.exited);
    EXPECT_EQ(p.status, c.status);
    EXPECT_NE(p.err.find(c.says), std::string::npos) << p.err;
    EXPECT_FALSE(fs::exists(file)) << "no capture is written";
    EXPECT_FALSE(fs::exists(trace)) << "the run did not start";
  }
}

}  // namespace
