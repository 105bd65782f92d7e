// gen-drive-log: writes the sample drive, a candump log of a three-minute drive of the
// vehicle, as the instrument would see it on its CAN bus. The output is the same on every
// run (no randomness beyond a fixed pseudo-random sequence), so scenarios/drive.log can be
// made again at any time:
//
//   gen-drive-log -o scenarios/drive.log
//
// The drive (times from the first line):
//   0-4 s     standing, relay open; it closes at 1.5 s (identifier 0x000 word 0 = 1)
//   4-20 s    accelerating to 50 km/h          60-100 s  cruising at 90 km/h
//   20-40 s   cruising at 50 km/h              100-115 s braking to 60 km/h (regeneration)
//   40-60 s   accelerating to 90 km/h          115-135 s cruising at 60 km/h
//   135-150 s braking to a stop (regeneration) 150-180 s standing; the relay opens at 172 s
//
// Quantities: motor speed (0x160, km/h), pack current (0x050 word 0, hundredths of an ampere,
// following the throttle and below zero while regenerating; word 1, the current low, is 0),
// the 24 cell voltages (0x030-0x032, 0x040-0x042, millivolts, 3.4 to 4.0 V: each cell has
// its own offset, and all sag under load, rise while regenerating and drift down with the
// charge used), 25 temperatures (0x080-0x082, 0x090-0x092 and 0x100, tenths of a degree,
// warming with the current), the bypass flags of the balancer (0x110, 0x120, bit n set while
// cell n+1 of the group rests above 3.88 V), the accelerator (0x150, percent), fan speeds
// (0x130, rpm), and the error and warning words (0x010, 0x020, all 0).
//
// Rates: the speed every 100 ms, the current every 200 ms, the accelerator every 500 ms and
// every other identifier once a second, spread over the second so that no two frames meet
// on the bus. That keeps the bus light enough for the instrument: the trace costs about
// 1.1 ms per 8-byte frame and every redraw several milliseconds.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "sim/core/can_frame.h"
#include "sim/scenario/candump.h"
#include "tools/cli.h"

namespace {

constexpr double kDuration = 180.0;         // seconds of log
constexpr std::uint64_t kEpoch = 1700000000;  // time stamp of the first tick, seconds
constexpr int kCells = 24;
constexpr int kTemperatures = 25;

const char* const kUsage =
    "usage: gen-drive-log [-o FILE]\n"
    "\n"
    "Writes the sample drive as a candump log (\"(1700000000.000000) can0 160#2A00\"), to\n"
    "standard output or to FILE. The output is the same on every run; it is the file\n"
    "scenarios/drive.log:\n"
    "\n"
    "  gen-drive-log > scenarios/drive.log\n"
    "\n"
    "The drive lasts 180 s: standing with the relay closing at 1.5 s, up to 50 km/h, cruising,\n"
    "up to 90 km/h, cruising, braking to 60 km/h and to a stop with regeneration, standing;\n"
    "the relay opens at 172 s.\n"
    "\n"
    "Identifiers and rates:\n"
    "  0x160 motor speed, km/h                               every 100 ms\n"
    "  0x050 pack current, 0.01 A, negative while braking     every 200 ms\n"
    "  0x150 accelerator, percent                             every 500 ms\n"
    "  0x030-0x032, 0x040-0x042 cell voltages 1-24, mV        every 1 s\n"
    "  0x080-0x082, 0x090-0x092, 0x100 temperatures, 0.1 C    every 1 s\n"
    "  0x110, 0x120 bypass flags of cells 1-6 and 13-18       every 1 s\n"
    "  0x000 relay state, 0x130 fan speeds, 0x010 errors, 0x020 warnings  every 1 s\n"
    "Frames are spread over each 100 ms so that no two meet on the bus.\n"
    "\n"
    "Options:\n"
    "  -o, --output FILE  write to FILE instead of standard output (\"-\", the default)\n"
    "  -h, --help         show this text\n"
    "      --version      show the program's version\n"
    "\n"
    "Exit status: 0 success; 1 an unwritable output; 2 a wrong command line.\n";

// A fixed pseudo-random sequence (64-bit LCG) for the small wobble of the values.
class Wobble {
 public:
  // -1.0 .. 1.0
  double next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state_ >> 11) / static_cast<double>(1ull << 52) - 1.0;
  }

 private:
  std::uint64_t state_ = 0x5EED5EED5EED5EEDull;
};

// Speed target in km/h at time t: straight lines between these points.
double target_speed(double t) {
  struct Point {
    double t;
    double v;
  };
  static const Point kProfile[] = {{0, 0},    {4, 0},    {20, 50},  {40, 50},  {60, 90},   {100, 90},
                                   {115, 60}, {135, 60}, {150, 0},  {180, 0}};
  const std::size_t n = sizeof kProfile / sizeof kProfile[0];
  if (t <= kProfile[0].t) return kProfile[0].v;
  for (std::size_t i = 1; i < n; ++i) {
    if (t <= kProfile[i].t) {
      const Point& a = kProfile[i - 1];
      const Point& b = kProfile[i];
      return a.v + (b.v - a.v) * (t - a.t) / (b.t - a.t);
    }
  }
  return kProfile[n - 1].v;
}

struct Vehicle {
  bool relay = false;
  double speed = 0;         // km/h
  double current = 0;       // A, positive when drawing
  double accelerator = 0;   // percent
  double used_ah = 0;       // charge taken from the pack
  double cells[kCells] = {};      // terminal voltage, V
  double rest[kCells] = {};       // voltage without load, V
  double temperatures[kTemperatures] = {};
  double heat = 0;          // temperature rise, K
};

// Per-cell offsets of the rest voltage and the temperature: fixed, so every cell keeps its
// own character through the drive.
double cell_offset(int i) { return 0.006 * static_cast<double>((i * 7) % 11) - 0.03; }
double temperature_offset(int i) { return 0.3 * static_cast<double>((i * 5) % 9) - 1.2; }

void step(Vehicle& v, double t, double dt, Wobble& wobble) {
  v.relay = t >= 1.5 && t < 172.0;
  const double previous = v.speed;
  v.speed = v.relay ? target_speed(t) : 0.0;
  const double accel = (v.speed - previous) / dt;  // km/h per second

  // Current: auxiliaries, rolling and air drag, and the push (or the regeneration).
  double current = 1.5;
  if (v.speed > 0.0 || accel != 0.0) {
    current += 0.45 * v.speed + 0.0045 * v.speed * v.speed;
    current += accel >= 0.0 ? 26.0 * accel : 48.0 * accel;
  }
  current += 1.5 * wobble.next();
  v.current = std::clamp(current, -85.0, 210.0);
  v.accelerator = std::clamp(accel > 0.0 ? 20.0 + 22.0 * accel : (v.speed > 0.0 ? 18.0 + 0.1 * v.speed : 0.0), 0.0, 100.0);
  if (accel < 0.0) v.accelerator = 0.0;

  v.used_ah += v.current * dt / 3600.0;
  v.heat += dt * (v.current * v.current * 1.2e-5 - v.heat * 0.002);

  const double resistance = 0.0016;  // ohms per cell
  for (int i = 0; i < kCells; ++i) {
    v.rest[i] = 3.86 + cell_offset(i) - 0.02 * v.used_ah;
    v.cells[i] = std::clamp(v.rest[i] - resistance * v.current + 0.0008 * wobble.next(), 3.40, 4.00);
  }
  for (int i = 0; i < kTemperatures; ++i) {
    v.temperatures[i] = 22.0 + temperature_offset(i) + v.heat * (1.0 + 0.02 * i) + 0.05 * wobble.next();
  }
}

void put_word(sim::CanFrame& f, int k, int value) {
  const auto w = static_cast<std::uint16_t>(static_cast<std::int16_t>(value));
  f.data[static_cast<std::size_t>(2 * k)] = static_cast<std::uint8_t>(w & 0xFF);
  f.data[static_cast<std::size_t>(2 * k + 1)] = static_cast<std::uint8_t>(w >> 8);
}

sim::CanFrame words(std::uint32_t id, std::initializer_list<int> values) {
  sim::CanFrame f;
  f.id = id;
  int k = 0;
  for (int value : values) put_word(f, k++, value);
  f.dlc = static_cast<std::uint8_t>(2 * k);
  return f;
}

int millis(double volts) { return static_cast<int>(std::lround(volts * 1000.0)); }
int tenths(double value) { return static_cast<int>(std::lround(value * 10.0)); }

sim::CanFrame cell_frame(const Vehicle& v, std::uint32_t id, int first) {
  return words(id, {millis(v.cells[first]), millis(v.cells[first + 1]), millis(v.cells[first + 2]),
                    millis(v.cells[first + 3])});
}
sim::CanFrame temperature_frame(const Vehicle& v, std::uint32_t id, int first) {
  return words(id, {tenths(v.temperatures[first]), tenths(v.temperatures[first + 1]),
                    tenths(v.temperatures[first + 2]), tenths(v.temperatures[first + 3])});
}
sim::CanFrame bypass_frame(const Vehicle& v, std::uint32_t id, int first) {
  int flags = 0;
  for (int b = 0; b < 6; ++b) {
    if (v.rest[first + b] > 3.88 || v.cells[first + b] > 3.95) flags |= 1 << b;
  }
  return words(id, {flags});
}

// The frame of the once-a-second group sent in slot `slot` (0..29) of a second, if any.
bool slow_frame(const Vehicle& v, int slot, sim::CanFrame& f) {
  switch (slot) {
    case 0: f = words(0x000, {v.relay ? 1 : 0}); return true;
    case 1: f = cell_frame(v, 0x030, 0); return true;
    case 3: f = cell_frame(v, 0x031, 4); return true;
    case 4: f = cell_frame(v, 0x032, 8); return true;
    case 6: f = cell_frame(v, 0x040, 12); return true;
    case 7: f = cell_frame(v, 0x041, 16); return true;
    case 9: f = cell_frame(v, 0x042, 20); return true;
    case 10: f = temperature_frame(v, 0x080, 0); return true;
    case 12: f = temperature_frame(v, 0x081, 4); return true;
    case 13: f = temperature_frame(v, 0x082, 8); return true;
    case 15: f = temperature_frame(v, 0x090, 12); return true;
    case 16: f = temperature_frame(v, 0x091, 16); return true;
    case 18: f = temperature_frame(v, 0x092, 20); return true;
    case 19: f = words(0x100, {tenths(v.temperatures[24])}); return true;
    case 21: f = bypass_frame(v, 0x110, 0); return true;
    case 22: f = bypass_frame(v, 0x120, 12); return true;
    case 24: {
      const int rpm = 900 + static_cast<int>(v.heat * 300.0);
      f = v.relay ? words(0x130, {rpm, rpm + 40, rpm - 30, rpm + 10}) : words(0x130, {0, 0, 0, 0});
      return true;
    }
    case 25: f = words(0x010, {0, 0, 0}); return true;
    case 27: f = words(0x020, {0, 0, 0}); return true;
    default: return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const cli::Program program("gen-drive-log", kUsage);
  std::string output = "-";
  std::vector<std::string> operands;
  if (auto status = program.parse(argc, argv, {cli::text('o', "output", "FILE", output)}, operands)) return *status;
  if (!operands.empty()) return program.usage_error("unexpected argument '" + operands.front() + "'");
  cli::Paths paths;
  if (auto r = paths.output("--output", output)) return program.usage_error(*r);
  if (auto failure = paths.check_outputs()) return program.fail(failure->what, failure->why);

  std::ostringstream out;
  Vehicle vehicle;
  Wobble wobble;
  const double tick = 0.1;
  const int ticks = static_cast<int>(kDuration / tick);
  const std::uint64_t epoch_ns = kEpoch * 1'000'000'000ull;
  for (int k = 0; k < ticks; ++k) {
    const double t = k * tick;
    step(vehicle, t, tick, wobble);
    // Each 100 ms tick: speed at +0 ms, current at +20 ms (every other tick), and three slots
    // at +40, +60 and +80 ms for the accelerator and the once-a-second frames. A jitter of up
    // to 2 ms keeps the spacing from looking machine-made.
    std::vector<std::pair<int, sim::CanFrame>> frames;  // offset in microseconds, frame
    frames.emplace_back(0, words(0x160, {static_cast<int>(std::lround(vehicle.speed))}));
    if (k % 2 == 0) frames.emplace_back(20000, words(0x050, {static_cast<int>(std::lround(vehicle.current * 100.0)), 0}));
    const int tick_in_second = k % 10;
    for (int s = 0; s < 3; ++s) {
      const int offset = 40000 + 20000 * s;
      sim::CanFrame f;
      if (s == 2 && tick_in_second % 5 == 0) {
        frames.emplace_back(offset, words(0x150, {static_cast<int>(std::lround(vehicle.accelerator))}));
      } else if (slow_frame(vehicle, tick_in_second * 3 + s, f)) {
        frames.emplace_back(offset, f);
      }
    }
    for (const auto& [offset, frame] : frames) {
      const auto jitter = static_cast<std::uint64_t>((wobble.next() + 1.0) * 1000.0);  // 0..2 ms, in us
      const std::uint64_t ns = epoch_ns + static_cast<std::uint64_t>(k) * 100'000'000ull +
                               (static_cast<std::uint64_t>(offset) + jitter) * 1000ull;
      out << sim::format_candump_line(ns, "can0", frame) << '\n';
    }
  }
  if (auto why = cli::write_all(output, out.str())) return program.fail("cannot write " + cli::quoted_output(output), *why);
  return cli::kSuccess;
}
