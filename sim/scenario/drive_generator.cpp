#include "sim/scenario/drive_generator.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "sim/core/can_frame.h"

namespace sim {

namespace {

constexpr double kDuration = 180.0;         // seconds of log
constexpr std::uint64_t kEpoch = 1700000000;  // time stamp of the first tick, seconds
constexpr int kCells = 24;
constexpr int kTemperatures = 25;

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

void put_word(CanFrame& f, int k, int value) {
  const auto w = static_cast<std::uint16_t>(static_cast<std::int16_t>(value));
  f.data[static_cast<std::size_t>(2 * k)] = static_cast<std::uint8_t>(w & 0xFF);
  f.data[static_cast<std::size_t>(2 * k + 1)] = static_cast<std::uint8_t>(w >> 8);
}

CanFrame words(std::uint32_t id, std::initializer_list<int> values) {
  CanFrame f;
  f.id = id;
  int k = 0;
  for (int value : values) put_word(f, k++, value);
  f.dlc = static_cast<std::uint8_t>(2 * k);
  return f;
}

int millis(double volts) { return static_cast<int>(std::lround(volts * 1000.0)); }
int tenths(double value) { return static_cast<int>(std::lround(value * 10.0)); }

CanFrame cell_frame(const Vehicle& v, std::uint32_t id, int first) {
  return words(id, {millis(v.cells[first]), millis(v.cells[first + 1]), millis(v.cells[first + 2]),
                    millis(v.cells[first + 3])});
}
CanFrame temperature_frame(const Vehicle& v, std::uint32_t id, int first) {
  return words(id, {tenths(v.temperatures[first]), tenths(v.temperatures[first + 1]),
                    tenths(v.temperatures[first + 2]), tenths(v.temperatures[first + 3])});
}
CanFrame bypass_frame(const Vehicle& v, std::uint32_t id, int first) {
  int flags = 0;
  for (int b = 0; b < 6; ++b) {
    if (v.rest[first + b] > 3.88 || v.cells[first + b] > 3.95) flags |= 1 << b;
  }
  return words(id, {flags});
}

// The frame of the once-a-second group sent in slot `slot` (0..29) of a second, if any.
bool slow_frame(const Vehicle& v, int slot, CanFrame& f) {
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

std::vector<CandumpRecord> generate_sample_drive() {
  std::vector<CandumpRecord> drive;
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
    std::vector<std::pair<int, CanFrame>> frames;  // offset in microseconds, frame
    frames.emplace_back(0, words(0x160, {static_cast<int>(std::lround(vehicle.speed))}));
    if (k % 2 == 0) frames.emplace_back(20000, words(0x050, {static_cast<int>(std::lround(vehicle.current * 100.0)), 0}));
    const int tick_in_second = k % 10;
    for (int s = 0; s < 3; ++s) {
      const int offset = 40000 + 20000 * s;
      CanFrame f;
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
      CandumpRecord record;
      record.time_ns = ns;
      record.interface = "can0";
      record.frame = frame;
      record.line = drive.size() + 1;
      drive.push_back(record);
    }
  }
  return drive;
}

}  // namespace sim
