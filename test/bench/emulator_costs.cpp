// What the firmware image costs in core cycles, measured in the emulator carrier (one cycle per
// instruction; the skipped passes of waits count as the instructions they stand for):
//
//   CanFrameThatDrawsNothing     fan speeds (0x130, 8 data bytes) on the drive page
//   CanCellFrameUnchanged        cell voltages (0x030, 8 data bytes) on the drive page, the same
//                                values again: pack voltage and power are converted, nothing drawn
//   DisplayExchanges             every exchange of the start-up drawing and of a cell page drawing
//
//   build/host/test/bench_emulator_costs
//
// The CAN counters: instructions of one handler run (the median run), serial (of these, in
// trace_byte, USART_SendData and USART_GetFlagStatus: sending the trace and waiting for it),
// beyond_serial (the rest: receive, copy, decode, conversions), trace_cycles (the record's
// bytes at 115200 baud in 72 MHz cycles) and beyond_percent (beyond_serial of trace_cycles;
// target 5 % or less for the frame that draws nothing).
//
// The exchange counters: exchanges, bus_us (mean time the exchange's bits take at 40 kHz:
// START, address, frame bytes, STOP, then START, address, answer, STOP), overhead_percent_max
// and _mean (the exchange's time from its first START to its last STOP, less its bits and the
// firmware's pause before the read, as a share of the bits' time; target 3 % or less), pause_us
// (mean pause between the write and the read phase) and gap_us (mean time between an
// exchange's end and the next one's START within a drawing: framing, heap, interrupt channels).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "sim/carriers/emu/emulator_carrier.h"
#include "sim/carriers/emu/velmora_profile.h"
#include "sim/chip/i2c.h"
#include "sim/instrument/instrument.h"
#include "sim/scenario/scenario.h"
#include "test/support/can_frames.h"

namespace {

constexpr double kCoreHz = 72e6;
constexpr double kCyclesPerSerialByte = 10.0 * kCoreHz / 115200.0;  // 6250
constexpr double kBitNs = 25000.0;                                   // 40 kHz

using support::standard;

struct Run {
  std::unique_ptr<sim::Instrument> instrument;
  std::unique_ptr<sim::EmulatorCarrier> carrier;
  std::vector<sim::I2cTransfer> transfers;
  double wall_s = 0;
  std::string failure;
};

Run run(sim::Scenario scenario) {
  Run r;
  r.instrument = std::make_unique<sim::Instrument>(std::move(scenario));
  sim::EmulatorCarrier::Options options;
  options.profile_functions = true;
  r.carrier = sim::EmulatorCarrier::load(r.instrument->board(), VELMORA_IMAGE_PATH, r.failure, sim::velmora_profile(), options);
  if (!r.carrier) return r;
  r.instrument->board().on_i2c_transfer([&r](const sim::I2cTransfer& t) { r.transfers.push_back(t); });
  const auto start = std::chrono::steady_clock::now();
  if (auto stop = r.carrier->run(r.instrument->end_time())) r.failure = *stop;
  r.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.instrument->finish();
  return r;
}

// Runs the scenario once per benchmark iteration, timing the emulated run only; `r` keeps the
// last run. False (the benchmark marked skipped) when a run failed.
bool run_iterations(benchmark::State& state, const sim::Scenario& scenario, Run& r) {
  for (auto _ : state) {
    r = run(scenario);
    if (!r.failure.empty()) {
      state.SkipWithError(r.failure.c_str());
      return false;
    }
    state.SetIterationTime(r.wall_s);
  }
  return true;
}

// One kind of CAN frame, 50 times, 0.1 s apart from 3 s on, after the same frame once at 2.9 s.
void frame_costs(benchmark::State& state, const sim::CanFrame& f, std::size_t record_bytes) {
  sim::Scenario scenario;
  for (int i = 0; i <= 50; ++i) scenario.frames.push_back({sim::seconds(2.9 + 0.1 * i), f, 0});
  scenario.until = sim::seconds(8.2);
  scenario.finish();
  Run r;
  if (!run_iterations(state, scenario, r)) return;
  char kind[24];
  std::snprintf(kind, sizeof kind, "frame 0x%03x", f.id);
  const sim::EmulatorMetrics& m = r.carrier->metrics();
  const auto it = m.handler_runs.find(kind);
  if (it == m.handler_runs.end()) {
    state.SkipWithError("no handler run of that kind");
    return;
  }
  double serial = 0;
  for (const auto& fn : r.carrier->function_profile(kind)) {
    if (fn.function == "(anonymous namespace)::trace_byte" || fn.function == "USART_SendData" ||
        fn.function == "USART_GetFlagStatus") {
      serial += static_cast<double>(fn.executed + fn.skipped);
    }
  }
  serial /= static_cast<double>(it->second.runs);  // every run sends the same record
  const double total = static_cast<double>(it->second.median);
  const double trace_cycles = static_cast<double>(record_bytes) * kCyclesPerSerialByte;
  state.counters["runs"] = static_cast<double>(it->second.runs);
  state.counters["instructions"] = total;
  state.counters["min"] = static_cast<double>(it->second.min);
  state.counters["max"] = static_cast<double>(it->second.max);
  state.counters["serial"] = serial;
  state.counters["beyond_serial"] = total - serial;
  state.counters["trace_cycles"] = trace_cycles;
  state.counters["beyond_percent"] = 100.0 * (total - serial) / trace_cycles;
}

void CanFrameThatDrawsNothing(benchmark::State& state) {
  frame_costs(state, standard(0x130, {0xE8, 0x03, 0xD0, 0x07, 0xB8, 0x0B, 0xA0, 0x0F}), 13);
}
BENCHMARK(CanFrameThatDrawsNothing)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void CanCellFrameUnchanged(benchmark::State& state) {
  frame_costs(state, standard(0x030, {0xE8, 0x0D, 0x74, 0x0E, 0x00, 0x0F, 0x8C, 0x0A}), 13);
}
BENCHMARK(CanCellFrameUnchanged)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void DisplayExchanges(benchmark::State& state) {
  sim::Scenario scenario;
  scenario.presses.push_back({sim::seconds(2.0), sim::seconds(0.2)});
  scenario.until = sim::seconds(4.0);
  scenario.finish();
  Run r;
  if (!run_iterations(state, scenario, r)) return;
  // Exchanges: a write transfer to 0x08 followed by the read of its answer.
  std::size_t count = 0;
  double bus_total = 0, overhead_max = 0, overhead_total = 0, pause_total = 0, gap_total = 0;
  std::size_t gaps = 0;
  const sim::I2cTransfer* previous_read = nullptr;
  for (std::size_t i = 0; i + 1 < r.transfers.size(); ++i) {
    const sim::I2cTransfer& w = r.transfers[i];
    const sim::I2cTransfer& rd = r.transfers[i + 1];
    if (w.address_byte != 0x10 || rd.address_byte != 0x11) continue;
    const double bits = 9.0 * static_cast<double>(w.data.size()) + 30.0;
    const double bus = bits * kBitNs;
    const double span = static_cast<double>(rd.end - w.start);
    const double pause = static_cast<double>(rd.start - w.end) - kBitNs;
    const double overhead = (span - pause - bus) / bus;
    ++count;
    bus_total += bus;
    overhead_total += overhead;
    overhead_max = std::max(overhead_max, overhead);
    pause_total += pause;
    if (previous_read != nullptr) {
      const double gap = static_cast<double>(w.start - previous_read->end) - kBitNs;
      if (gap < 1e6) {  // within one drawing
        gap_total += gap;
        ++gaps;
      }
    }
    previous_read = &rd;
    ++i;
  }
  if (count == 0) {
    state.SkipWithError("no exchanges");
    return;
  }
  const double n = static_cast<double>(count);
  state.counters["exchanges"] = n;
  state.counters["bus_us"] = bus_total / n / 1000.0;
  state.counters["overhead_percent_max"] = 100.0 * overhead_max;
  state.counters["overhead_percent_mean"] = 100.0 * overhead_total / n;
  state.counters["pause_us"] = pause_total / n / 1000.0;
  state.counters["gap_us"] = gaps > 0 ? gap_total / static_cast<double>(gaps) / 1000.0 : 0.0;
}
BENCHMARK(DisplayExchanges)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
