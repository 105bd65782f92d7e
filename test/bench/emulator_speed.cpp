// How fast the firmware image runs in the emulator carrier: reset to the idle loop, and the
// sample drive (scenarios/drive.log with scenarios/drive.keys) against the host build on the
// same scenario. The host build runs in a fresh child process per run (its statics start at
// zero there); the image runs in this process, each run on a new board and carrier. Times are
// taken around the carrier's run only.
//
//   build/host/test/bench_emulator_speed [--benchmark_repetitions=3]
//
// Counters: virtual_s (virtual seconds run), ratio (virtual seconds per real second), and for
// BootToIdle idle_s (virtual time the idle loop was first reached) and instructions.
// SampleDriveImage's host_ratio is the host build's ratio on the same scenario, measured in
// the same benchmark run, and of_host the image's ratio as a fraction of it (target: 0.2 or
// more).
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>

#include "sim/scenario/candump.h"
#include "sim/carriers/host/child_run.h"
#include "sim/carriers/emu/emulator_carrier.h"
#include "sim/carriers/emu/velmora_profile.h"
#include "sim/carriers/host/host_carrier.h"
#include "sim/instrument/instrument.h"
#include "sim/scenario/scenario.h"

namespace {

const std::string kSource = VELMORA_SOURCE_DIR;

std::optional<sim::Scenario> sample_drive(std::string& failure) {
  sim::Scenario scenario;
  const sim::CandumpLog log = sim::read_candump_file(kSource + "/scenarios/drive.log");
  if (log.error) {
    failure = log.error->to_string();
    return std::nullopt;
  }
  scenario.add_can_log(log.records, sim::Scenario::kDefaultCanStart, "drive.log");
  std::string keys;
  if (!sim::read_input_file(kSource + "/scenarios/drive.keys", keys)) {
    failure = "drive.keys unreadable";
    return std::nullopt;
  }
  if (auto e = sim::parse_key_script(keys, "drive.keys", scenario.presses)) {
    failure = e->to_string();
    return std::nullopt;
  }
  if (auto e = scenario.finish()) {
    failure = *e;
    return std::nullopt;
  }
  return scenario;
}

struct Measured {
  double virtual_s = 0;
  double wall_s = 0;
  double idle_s = 0;
  double instructions = 0;
};

bool run_image(const sim::Scenario& scenario, Measured& m, std::string& failure) {
  sim::Instrument instrument(scenario);
  std::unique_ptr<sim::EmulatorCarrier> carrier =
      sim::EmulatorCarrier::load(instrument.board(), VELMORA_IMAGE_PATH, failure, sim::velmora_profile());
  if (!carrier) return false;
  const auto start = std::chrono::steady_clock::now();
  const std::optional<std::string> stop = carrier->run(instrument.end_time());
  m.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (stop) {
    failure = *stop;
    return false;
  }
  m.virtual_s = static_cast<double>(instrument.board().clock().now()) / 1e9;
  const sim::EmulatorMetrics& metrics = carrier->metrics();
  m.idle_s = metrics.idle_at ? static_cast<double>(*metrics.idle_at) / 1e9 : 0.0;
  m.instructions = static_cast<double>(metrics.instructions);
  return true;
}

bool run_host(const sim::Scenario& scenario, Measured& m, std::string& failure) {
  const auto body = [&scenario]() -> std::string {
    sim::Instrument instrument(scenario);
    sim::HostCarrier carrier(instrument.board());
    const auto start = std::chrono::steady_clock::now();
    carrier.run_main(instrument.end_time());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::ostringstream out;
    out << static_cast<double>(instrument.board().clock().now()) / 1e9 << ' ' << wall;
    return out.str();
  };
  const std::optional<std::string> result = sim::run_in_child(body, &failure);
  if (!result) return false;
  std::istringstream in(*result);
  in >> m.virtual_s >> m.wall_s;
  return static_cast<bool>(in);
}

// Reset until the idle loop after start-up (about 1.82 s of virtual time): the 2^24-pass delay
// loop, the drive page's drawing, NVIC_Configuration. Target: within 10 s of real time.
void BootToIdle(benchmark::State& state) {
  sim::Scenario scenario;
  scenario.until = sim::seconds(1.9);
  scenario.finish();
  Measured last;
  for (auto _ : state) {
    std::string failure;
    if (!run_image(scenario, last, failure)) {
      state.SkipWithError(failure.c_str());
      return;
    }
    state.SetIterationTime(last.wall_s);
  }
  state.counters["virtual_s"] = last.virtual_s;
  state.counters["idle_s"] = last.idle_s;
  state.counters["instructions"] = last.instructions;
  state.counters["ratio"] = last.virtual_s / last.wall_s;
}
BENCHMARK(BootToIdle)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void SampleDriveImage(benchmark::State& state) {
  std::string failure;
  const std::optional<sim::Scenario> scenario = sample_drive(failure);
  if (!scenario) {
    state.SkipWithError(failure.c_str());
    return;
  }
  double image_virtual = 0, image_wall = 0, host_virtual = 0, host_wall = 0;
  for (auto _ : state) {
    Measured image, host;
    if (!run_image(*scenario, image, failure) || !run_host(*scenario, host, failure)) {
      state.SkipWithError(failure.c_str());
      return;
    }
    state.SetIterationTime(image.wall_s);
    image_virtual += image.virtual_s;
    image_wall += image.wall_s;
    host_virtual += host.virtual_s;
    host_wall += host.wall_s;
  }
  const double image_ratio = image_virtual / image_wall;
  const double host_ratio = host_virtual / host_wall;
  state.counters["virtual_s"] = image_virtual / static_cast<double>(state.iterations());
  state.counters["ratio"] = image_ratio;
  state.counters["host_ratio"] = host_ratio;
  state.counters["host_wall_s"] = host_wall / static_cast<double>(state.iterations());
  state.counters["of_host"] = image_ratio / host_ratio;
}
BENCHMARK(SampleDriveImage)->UseManualTime()->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
