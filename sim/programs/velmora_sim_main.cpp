// velmora-sim: the virtual instrument. Runs the firmware from reset on the virtual board,
// puts the frames of a candump log on its CAN bus, presses the menu key when asked, and
// writes what the instrument gave: the serial trace, the I2C exchanges with the display
// module and pictures of the screen. The command line is sim/instrument/run_options.h,
// the outputs and reports sim/instrument/run_report.h. With --gdb a debugger holds the run
// of the image (sim/frontends/gdb/), and `monitor reset` starts the board again.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/carriers/host/host_carrier.h"
#include "sim/frontends/capture/vcd_capture.h"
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
#include "sim/frontends/gdb/carrier_target.h"  // --gdb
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
  if (auto error = sim::build_scenario(options, scenario)) return program.fail(*error);
  for (const auto& dir : {options.out, options.png_dir}) {
    if (!dir) continue;
    if (auto why = cli::make_folder(*dir)) return program.fail("cannot make the folder '" + *dir + "'", *why);
  }

  const sim::Time run_end = scenario.end_time();
  if (options.vcd_window && options.vcd_window->second > run_end) {
    return program.usage_error("--vcd-window: the window ends at " + sim::format_seconds(options.vcd_window->second) +
                               " s, after the end of the run at " + sim::format_seconds(run_end) + " s");
  }

#if VELMORA_WITH_EMULATOR
  // The debugger's server: bound before the run, so that a port in use costs no run time.
  std::unique_ptr<sim::gdb::GdbServer> server;
  std::unique_ptr<sim::gdb::CarrierTarget> debugger;
  if (options.gdb) {
    const auto address = sim::gdb::parse_listen_address(*options.gdb);
    if (!address) return program.usage_error("--gdb: '" + *options.gdb + "' is not [ADDRESS:]PORT");
    std::string why;
    server = sim::gdb::GdbServer::listen(*address, why);
    if (!server) return program.fail("--gdb", why);
    std::cerr << "waiting for gdb on " << server->where() << std::endl;
    if (!server->accept(why)) return program.fail("--gdb", why);
    debugger = std::make_unique<sim::gdb::CarrierTarget>(*server);
  }
  // After `monitor reset`: the flash as the debugger left it (the file's image, with its
  // symbols, when unchanged; else the image its `load` wrote).
  std::optional<std::vector<std::uint8_t>> original_flash, flash;
#endif

  // One run, or with a debugger's `monitor reset` several, each from power-on and begun anew.
#if VELMORA_WITH_EMULATOR
  const bool may_run_again = debugger != nullptr;  // a debugger's reset starts the scenario anew
#else
  const bool may_run_again = false;
#endif
  for (;;) {
    // The scenario's frames are held once: copied only for a run that may be begun again.
    sim::Instrument instrument(may_run_again ? sim::Scenario(scenario) : std::move(scenario));
    // The outputs go to their files as the run makes them; the instrument keeps only counts
    // (and the screen), so a run of any length runs in the same memory.
    sim::OutputFiles outputs(program, options);
    if (!outputs.open()) return cli::kFailure;
    instrument.keep_history(false);
    instrument.add_outputs(outputs);
    std::unique_ptr<sim::Carrier> carrier;
#if VELMORA_WITH_EMULATOR
    sim::EmulatorCarrier* emulator = nullptr;
    if (options.image) {
      std::string error;
      std::unique_ptr<sim::EmulatorCarrier> loaded;
      if (flash) {
        loaded = std::make_unique<sim::EmulatorCarrier>(instrument.board(),
                                                        sim::gdb::flash_image(*flash, sim::EmulatorCarrier::kFlashBase),
                                                        sim::EmulatorCarrier::default_profile());
      } else {
        loaded = sim::EmulatorCarrier::load(instrument.board(), *options.image == "-" ? "/dev/stdin" : *options.image,
                                            error, sim::velmora_profile());
      }
      if (!loaded) return program.fail("--image", error);
      emulator = loaded.get();
      carrier = std::move(loaded);
      if (debugger) {
        if (!original_flash) original_flash = emulator->flash_contents();
        debugger->bind(*emulator, instrument);
      }
    }
    auto next_flash = [&]() -> std::optional<std::vector<std::uint8_t>> {
      std::vector<std::uint8_t> now = emulator->flash_contents();
      if (now == *original_flash) return std::nullopt;
      return now;
    };
#endif
    if (!carrier) carrier = std::make_unique<HostBuildCarrier>(instrument.board());
    // The logic capture's file is opened before the run and written as it goes.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> vcd_file(nullptr, std::fclose);
    std::unique_ptr<sim::VcdCapture> capture;
    if (options.vcd) {
      std::FILE* file = *options.vcd == "-" ? stdout : std::fopen(options.vcd->c_str(), "wb");
      if (file == nullptr) return program.fail("cannot write " + cli::quoted_output(*options.vcd), std::strerror(errno));
      if (file != stdout) vcd_file.reset(file);
      const auto [from, until] = options.vcd_window.value_or(std::make_pair(sim::Time{0}, run_end));
      sim::Board& board = instrument.board();
      capture = std::make_unique<sim::VcdCapture>(file, from, until, [&board] { return board.lines_settled_before(); });
      board.observe_lines(capture.get());
    }

    sim::Progress progress(isatty(STDERR_FILENO) != 0 && !options.gdb, instrument.end_time(), instrument.scenario().frames.size());
    instrument.on_progress([&progress](sim::Time now, std::uint64_t frames) { progress.update(now, frames); });
    const auto wall_start = std::chrono::steady_clock::now();
    const std::optional<std::string> stopped = carrier->run(instrument.end_time());
#if VELMORA_WITH_EMULATOR
    if (emulator != nullptr && emulator->reset_requested()) {
      flash = next_flash();
      continue;
    }
#endif
    instrument.finish();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    progress.done();

    bool capture_ok = true;
    if (capture) {
      instrument.board().observe_lines(nullptr);
      capture_ok = capture->finish();
      if (vcd_file && std::fclose(vcd_file.release()) != 0) capture_ok = false;
      if (!capture_ok) program.report("cannot write " + cli::quoted_output(*options.vcd));
    }
    bool ok = outputs.close(instrument) && capture_ok;
    const std::size_t pictures = outputs.pictures();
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
    const bool faulted = sim::report_faults(program, stopped, instrument.board().bus());
    const sim::RunSummary summary = instrument.summary();
    const bool stuck_in_transport = sim::report_display_transport(program, summary);
    if (!options.quiet) {
      sim::print_summary(summary, *carrier, wall);
#if VELMORA_WITH_EMULATOR
      if (emulator != nullptr) sim::write_metrics_summary(std::cerr, emulator->metrics());
#endif
      if (pictures > 0) std::fprintf(stderr, "  pictures: %zu written\n", pictures);
    }
#if VELMORA_WITH_EMULATOR
    // The debugger is told the program exited, and may start the board again.
    if (debugger && emulator != nullptr && debugger->exited()) {
      flash = next_flash();
      continue;
    }
#endif
    return ok && !faulted && !stuck_in_transport ? cli::kSuccess : cli::kFailure;
  }
}
