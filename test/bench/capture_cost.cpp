// What the logic capture costs: the sample drive (scenarios/drive.log with drive.keys) on the
// host build, once without a capture and once with the whole run captured to a file, as
// velmora-sim --vcd does. Each run starts from reset in a fresh child process; the time is
// taken inside the child around the carrier's run and the capture's last write.
//
//   build/host/test/bench_capture_cost [--benchmark_repetitions=3]
//
// Counters: virtual_s, bytes (the capture's size), mb_per_minute (megabytes per virtual
// minute), changes (value changes written). Compare the times of the two benchmarks: the
// capture should cost at most as much again as the run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "sim/carriers/host/host_carrier.h"
#include "sim/frontends/capture/vcd_capture.h"
#include "sim/instrument/instrument.h"
#include "sim/scenario/candump.h"
#include "sim/scenario/scenario.h"
#include "test/support/child_record.h"

namespace {

const std::string kSource = VELMORA_SOURCE_DIR;

struct Measured {
  double virtual_s = 0, wall_s = 0, bytes = 0, changes = 0;
  std::string error;  // what went wrong in the child, if anything

  template <typename Self, typename Visit>
  static void fields(Self& self, Visit&& visit) {
    visit(self.virtual_s, self.wall_s, self.bytes, self.changes, self.error);
  }
};

bool measure(bool capture, Measured& m, std::string& failure) {
  const std::function<Measured()> body = [capture]() -> Measured {
    sim::Scenario scenario;
    const sim::CandumpLog log = sim::read_candump_file(kSource + "/scenarios/drive.log");
    if (log.error) return support::failed_record<Measured>(log.error->to_string());
    scenario.add_can_log(log.records, sim::Scenario::kDefaultCanStart, "drive.log");
    std::string keys;
    if (!sim::read_input_file(kSource + "/scenarios/drive.keys", keys)) return support::failed_record<Measured>("drive.keys unreadable");
    if (auto e = sim::parse_key_script(keys, "drive.keys", scenario.presses)) return support::failed_record<Measured>(e->to_string());
    if (auto e = scenario.finish()) return support::failed_record<Measured>(*e);

    sim::Instrument instrument(std::move(scenario));
    sim::Board& board = instrument.board();
    sim::HostCarrier carrier(board);
    const std::string path = "/tmp/velmora_capture_cost_" + std::to_string(getpid()) + ".vcd";
    std::FILE* file = capture ? std::fopen(path.c_str(), "wb") : nullptr;
    if (capture && file == nullptr) return support::failed_record<Measured>("cannot write " + path);
    std::optional<sim::VcdCapture> vcd;
    if (capture) {
      vcd.emplace(file, 0, instrument.end_time(), [&board] { return board.lines_settled_before(); });
      board.observe_lines(&*vcd);
    }
    const auto start = std::chrono::steady_clock::now();
    carrier.run_main(instrument.end_time());
    if (vcd && !vcd->finish()) return support::failed_record<Measured>("writing " + path);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    Measured run;
    run.virtual_s = static_cast<double>(board.clock().now()) / 1e9;
    run.wall_s = wall;
    run.bytes = static_cast<double>(vcd ? vcd->bytes_written() : 0);
    run.changes = static_cast<double>(vcd ? vcd->changes_written() : 0);
    if (file != nullptr) {
      std::fclose(file);
      std::remove(path.c_str());
    }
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

void report(benchmark::State& state, bool capture) {
  Measured m;
  for (auto _ : state) {
    std::string failure;
    if (!measure(capture, m, failure)) {
      state.SkipWithError(failure.c_str());
      return;
    }
    state.SetIterationTime(m.wall_s);
  }
  state.counters["virtual_s"] = m.virtual_s;
  state.counters["bytes"] = m.bytes;
  state.counters["mb_per_minute"] = m.virtual_s > 0 ? m.bytes / 1e6 / (m.virtual_s / 60) : 0.0;
  state.counters["changes"] = m.changes;
}

void SampleDriveWithoutCapture(benchmark::State& state) { report(state, false); }
BENCHMARK(SampleDriveWithoutCapture)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void SampleDriveCapturedWhole(benchmark::State& state) { report(state, true); }
BENCHMARK(SampleDriveCapturedWhole)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
