// How fast the virtual instrument runs: virtual seconds per real second for the sample drive
// (scenarios/drive.log with the key script scenarios/drive.keys, as the main job runs it),
// and for the start-up alone. Each run starts from reset in a fresh child process; the time
// is taken inside the child around the carrier's run and reported as the iteration time.
//
//   build/host/test/bench_sim_speed [--benchmark_repetitions=3]
//
// Counters: virtual_s (virtual seconds run), ratio (virtual seconds per real second),
// frames (frames put on the bus), exchanges (I2C exchanges with the display module).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "sim/scenario/candump.h"
#include "sim/carriers/host/host_carrier.h"
#include "sim/instrument/instrument.h"
#include "sim/scenario/scenario.h"
#include "test/support/child_record.h"

namespace {

const std::string kSource = VELMORA_SOURCE_DIR;

struct Measured {
  double virtual_s = 0;
  double wall_s = 0;
  double frames = 0;
  double exchanges = 0;
  std::string error;  // what went wrong in the child, if anything

  template <typename Self, typename Visit>
  static void fields(Self& self, Visit&& visit) {
    visit(self.virtual_s, self.wall_s, self.frames, self.exchanges, self.error);
  }
};

// Builds the scenario (as velmora-sim does), runs it in a child and brings the figures back.
bool measure(bool with_drive, std::optional<sim::Time> until, Measured& m, std::string& failure) {
  const std::function<Measured()> body = [with_drive, until]() -> Measured {
    sim::Scenario scenario;
    if (with_drive) {
      const sim::CandumpLog log = sim::read_candump_file(kSource + "/scenarios/drive.log");
      if (log.error) return support::failed_record<Measured>(log.error->to_string());
      scenario.add_can_log(log.records, sim::Scenario::kDefaultCanStart, "drive.log");
      std::string keys;
      if (!sim::read_input_file(kSource + "/scenarios/drive.keys", keys)) return support::failed_record<Measured>("drive.keys unreadable");
      if (auto e = sim::parse_key_script(keys, "drive.keys", scenario.presses)) return support::failed_record<Measured>(e->to_string());
    }
    scenario.until = until;
    if (auto e = scenario.finish()) return support::failed_record<Measured>(*e);

    sim::Instrument instrument(std::move(scenario));
    sim::HostCarrier carrier(instrument.board());
    const auto start = std::chrono::steady_clock::now();
    carrier.run_main(instrument.end_time());
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    instrument.finish();
    const sim::RunSummary s = instrument.summary();
    Measured run;
    run.virtual_s = static_cast<double>(s.virtual_time) / 1e9;
    run.wall_s = wall;
    run.frames = static_cast<double>(s.frames_on_bus);
    run.exchanges = static_cast<double>(s.display_exchanges);
    return run;
  };
  const std::optional<Measured> result = support::run_for_record<Measured>(body, &failure);
  if (!result) return false;
  if (!result->error.empty()) {
    failure = result->error;
    return false;
  }
  m = *result;
  return true;
}

void report(benchmark::State& state, bool with_drive, std::optional<sim::Time> until) {
  Measured total;
  for (auto _ : state) {
    Measured m;
    std::string failure;
    if (!measure(with_drive, until, m, failure)) {
      state.SkipWithError(failure.c_str());
      return;
    }
    state.SetIterationTime(m.wall_s);
    total.virtual_s += m.virtual_s;
    total.wall_s += m.wall_s;
    total.frames = m.frames;
    total.exchanges = m.exchanges;
  }
  state.counters["virtual_s"] = total.virtual_s / static_cast<double>(state.iterations());
  state.counters["ratio"] = total.wall_s > 0 ? total.virtual_s / total.wall_s : 0.0;
  state.counters["frames"] = total.frames;
  state.counters["exchanges"] = total.exchanges;
}

// The sample drive with its key script, to its default end (2 s after the last frame).
void SampleDrive(benchmark::State& state) { report(state, true, std::nullopt); }
BENCHMARK(SampleDrive)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

// Reset to the end of the start-up drawing (about 1.35 s), no frames: the start-up delay loop
// and the drive page's first drawing.
void StartUp(benchmark::State& state) { report(state, false, sim::seconds(1.4)); }
BENCHMARK(StartUp)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
