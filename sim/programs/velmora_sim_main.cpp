// velmora-sim: the virtual instrument. Runs the firmware from reset on the virtual board,
// puts the frames of a candump log on its CAN bus, presses the menu key when asked, and
// writes what the instrument gave: the serial trace, the I2C exchanges with the display
// module and pictures of the screen. The command line is sim/instrument/run_options.h,
// the outputs and reports sim/instrument/run_report.h.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/carriers/host/host_carrier.h"
#include "sim/instrument/instrument.h"
#include "sim/instrument/run_options.h"
#include "sim/instrument/run_report.h"
#include "tools/cli.h"
#ifndef VELMORA_WITH_EMULATOR
#define VELMORA_WITH_EMULATOR 0
#endif
#if VELMORA_WITH_EMULATOR
#include "sim/carriers/emu/emulator_carrier.h"  // emulator carrier: --image, --metrics
#include "sim/carriers/emu/velmora_profile.h"
#endif

namespace {

// The host build of the firmware, linked into this program.
class HostBuildCarrier : public sim::Carrier {
 public:
  explicit HostBuildCarrier(sim::Board& board) : board_(board), carrier_(board) {}
  const char* name() const override { return "host build"; }
  std::optional<std::string> run(sim::Time until) override {
    const sim::RunResult result = carrier_.run_main(until);
    if (result.fault_irq >= 0) {
      return "the firmware stopped in the default handler of interrupt " + std::to_string(result.fault_irq);
    }
    if (result.main_returned) return "the firmware's main returned";
    return std::nullopt;
  }
  std::optional<std::size_t> heap_peak() const override { return board_.heap().peak_arena_in_use(); }

 private:
  sim::Board& board_;
  sim::HostCarrier carrier_;
};

}  // namespace

int main(int argc, char** argv) {
  const cli::Program program("velmora-sim", sim::kRunUsage);
  sim::RunOptions options;
  std::vector<std::string> operands;
  if (auto status = program.parse(argc, argv, sim::run_option_table(options), operands)) return *status;
  if (!operands.empty()) return program.usage_error("unexpected argument '" + operands.front() + "'");
  cli::Paths paths;
  if (auto refusal = sim::check_run_options(options, paths)) return program.usage_error(*refusal);
#if !VELMORA_WITH_EMULATOR
  if (options.image) return program.usage_error("--image: this velmora-sim is built without the emulator carrier");
#endif
  // Everything that can be found out before the run is, so that a mistake costs no run time.
  if (auto failure = paths.check_outputs()) return program.fail(failure->what, failure->why);
  sim::Scenario scenario;
  sim::CanInput can;
  if (auto error = sim::build_scenario(options, scenario, can)) return program.fail(*error);
  for (const auto& dir : {options.out, options.png_dir}) {
    if (!dir) continue;
    if (auto why = cli::make_folder(*dir)) return program.fail("cannot make the folder '" + *dir + "'", *why);
  }

  sim::Instrument instrument(std::move(scenario));
  std::unique_ptr<sim::Carrier> carrier;
#if VELMORA_WITH_EMULATOR
  const sim::EmulatorCarrier* emulator = nullptr;
  if (options.image) {
    if (*options.image == "-" && fcntl(STDIN_FILENO, F_GETFD) < 0) {
      return program.fail("--image: <stdin>", "standard input is closed");
    }
    std::string error;
    auto loaded = sim::EmulatorCarrier::load(instrument.board(), *options.image == "-" ? "/dev/stdin" : *options.image,
                                             error, sim::velmora_profile());
    if (!loaded) return program.fail("--image", error);
    emulator = loaded.get();
    carrier = std::move(loaded);
  }
#endif
  if (!carrier) carrier = std::make_unique<HostBuildCarrier>(instrument.board());

  sim::Progress progress(isatty(STDERR_FILENO) != 0, instrument.end_time(), instrument.scenario().frames.size());
  instrument.on_progress([&progress](sim::Time now, std::uint64_t frames) { progress.update(now, frames); });
  const auto wall_start = std::chrono::steady_clock::now();
  const std::optional<std::string> stopped = carrier->run(instrument.end_time());
  instrument.finish();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  progress.done();

  std::size_t pictures = 0;
  bool ok = sim::write_run_outputs(program, options, instrument, pictures);
#if VELMORA_WITH_EMULATOR
  if (emulator != nullptr && options.metrics) {
    std::ostringstream json;
    sim::write_metrics_json(json, emulator->metrics(), instrument.board().clock().now());
    if (auto why = cli::write_all(*options.metrics, json.str())) {
      program.report("cannot write " + cli::quoted_output(*options.metrics), *why);
      ok = false;
    }
  }
#endif
  const bool faulted = sim::report_faults(program, stopped, instrument.board().bus().faults());
  sim::RunSummary summary = instrument.summary();
  if (can.schedule) summary.can_log = can.counts();
  const bool bad_log = sim::report_can_log(program, can);
  const bool stuck_in_transport = sim::report_display_transport(program, summary);
  if (!options.quiet) {
    sim::print_summary(summary, *carrier, wall);
#if VELMORA_WITH_EMULATOR
    if (emulator != nullptr) sim::write_metrics_summary(std::cerr, emulator->metrics());
#endif
    if (pictures > 0) std::fprintf(stderr, "  pictures: %zu written\n", pictures);
  }
  return ok && !faulted && !stuck_in_transport && !bad_log ? cli::kSuccess : cli::kFailure;
}
