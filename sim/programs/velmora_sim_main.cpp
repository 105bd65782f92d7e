// velmora-sim: the virtual instrument. Runs the firmware from reset on the virtual board,
// puts the frames of a candump log on its CAN bus, presses the menu key when asked, and
// writes what the instrument gave: the serial trace, the I2C exchanges with the display
// module and pictures of the screen. The command line is sim/instrument/run_options.h,
// the outputs and reports sim/instrument/run_report.h. With --gdb a debugger holds the run
// of the image (sim/frontends/gdb/), and `monitor reset` starts the board again.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/carriers/emu/emulator_carrier.h"
#include "sim/carriers/emu/velmora_profile.h"
#include "sim/carriers/host/host_build_carrier.h"
#include "sim/frontends/gdb/carrier_target.h"
#include "sim/frontends/live/live_session.h"
#include "sim/frontends/live/live_window.h"
#include "sim/frontends/live/serial_out.h"
#include "sim/frontends/capture/vcd_capture.h"
#include "sim/instrument/instrument.h"
#include "sim/instrument/run_options.h"
#include "sim/instrument/run_report.h"
#include "tools/cli.h"

namespace {

// The frames the CAN controller received, as a candump log, written as they come.
class CandumpRecorder {
 public:
  explicit CandumpRecorder(const std::string& path) : file_(path, std::ios::binary) {}
  bool ok() const { return static_cast<bool>(file_); }
  void received(sim::Time at, const sim::CanFrame& frame) { file_ << sim::format_candump_line(at, "can0", frame) << '\n'; }
  bool close() { return static_cast<bool>(file_.flush()); }

 private:
  std::ofstream file_;
};

void note(const std::string& text) {
  std::fprintf(stderr, "velmora-sim: %s\n", text.c_str());
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  const cli::Program program("velmora-sim", sim::kRunUsage);
  sim::RunOptions options;
  std::vector<std::string> operands;
  if (auto status = program.parse(argc, argv, sim::run_option_table(options), operands)) return *status;
  if (!operands.empty()) return program.usage_error("unexpected argument '" + operands.front() + "'");
  cli::Paths paths;
  if (auto refusal = sim::check_run_options(options, paths)) return program.usage_error(*refusal);
  // A reader of an output that goes away is reported as such, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  // Everything that can be found out before the run is, so that a mistake costs no run time.
  if (auto failure = paths.check_outputs()) return program.fail(failure->what, failure->why);
  // The window first: without a display, stop before anything else.
  std::unique_ptr<sim::LiveWindow> window;
  if (options.live) {
    std::string why;
    window = sim::LiveWindow::open(options.scale, why);
    if (!window) return program.fail("--live", why);
  }
  sim::Scenario scenario;
  sim::CanInput can_input;
  if (auto error = sim::build_scenario(options, scenario, can_input)) return program.fail(*error);
  std::shared_ptr<sim::CandumpSchedule> can = can_input.schedule;
  for (const auto& dir : {options.out, options.png_dir}) {
    if (!dir) continue;
    if (auto why = cli::make_folder(*dir)) return program.fail("cannot make the folder '" + *dir + "'", *why);
  }

  const sim::Time run_end = scenario.end_time();
  if (options.vcd_window && options.vcd_window->second > run_end) {
    return program.usage_error("--vcd-window: the window ends at " + sim::format_seconds(options.vcd_window->second) +
                               " s, after the end of the run at " + sim::format_seconds(run_end) + " s");
  }

  // The trace goes out as the run goes: to its files, standard output and the pseudo-terminal;
  // the I2C log line by line, as each attempt is over; the frames the controller accepted.
  // Files are made anew for each run (a debugger's `monitor reset` begins one).
  std::vector<std::string> trace_files;
  if (options.trace && *options.trace != "-") trace_files.push_back(*options.trace);
  if (options.out) trace_files.push_back((std::filesystem::path(*options.out) / "trace.bin").string());
  std::vector<std::string> i2c_files;
  if (options.i2c_log) i2c_files.push_back(*options.i2c_log);
  if (options.out) i2c_files.push_back((std::filesystem::path(*options.out) / "i2c.log").string());
  std::vector<std::unique_ptr<sim::SerialOut>> trace_outs;
  std::vector<std::unique_ptr<std::ofstream>> i2c_logs;
  std::vector<std::ostream*> i2c_outs;
  std::unique_ptr<CandumpRecorder> recorder;
  const auto open_files = [&]() -> std::optional<int> {
    trace_outs.clear();
    i2c_logs.clear();
    i2c_outs.clear();
    for (const std::string& path : trace_files) {
      std::string why;
      trace_outs.push_back(sim::SerialOut::to_file(path, why));
      if (!trace_outs.back()) return program.fail("cannot write " + cli::quoted_output(path), why);
    }
    for (const std::string& path : i2c_files) {
      if (path == "-") {
        i2c_outs.push_back(&std::cout);
        continue;
      }
      i2c_logs.push_back(std::make_unique<std::ofstream>(path, std::ios::binary));
      if (!*i2c_logs.back()) return program.fail("cannot write " + cli::quoted_output(path), cli::last_error());
      i2c_outs.push_back(i2c_logs.back().get());
    }
    if (options.candump) {
      recorder = std::make_unique<CandumpRecorder>(*options.candump);
      if (!recorder->ok()) return program.fail("cannot write " + cli::quoted_output(*options.candump), cli::last_error());
    }
    return std::nullopt;
  };
  if (auto failed = open_files()) return *failed;
  std::unique_ptr<sim::SerialOut> stdout_out;
  sim::SerialOut* stdout_trace = nullptr;
  if (options.trace && *options.trace == "-") {
    stdout_out = sim::SerialOut::to_fd(STDOUT_FILENO, "standard output");
    stdout_trace = stdout_out.get();
  }
  std::unique_ptr<sim::SerialOut> pty;
  if (options.serial_pty) {
    std::string why;
    pty = sim::SerialOut::pseudo_terminal(why);
    if (!pty) return program.fail("--serial-pty", why);
    note("serial on " + pty->name());
  }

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

  // One run, or with a debugger's `monitor reset` several, each from power-on and begun anew.
  for (bool again = false;; again = true) {
    if (again) {
      // The CAN log is read anew (a pipe goes on where it was), the output files made anew.
      scenario = sim::Scenario{};
      can_input = sim::CanInput{};
      if (auto error = sim::build_scenario(options, scenario, can_input)) return program.fail(*error);
      can = can_input.schedule;
      if (auto failed = open_files()) return *failed;
    }
    sim::Instrument instrument(scenario);
    instrument.keep_history(false);
    // Pictures are written as they are taken; the final one after the run.
    sim::PictureFiles picture_files(program, options);
    instrument.on_picture([&picture_files](const sim::Picture& p) { picture_files.write(p); });
    // The I2C log's lines are only made when a log is written.
    if (!i2c_outs.empty()) {
      instrument.on_i2c_line([&i2c_outs](const std::string& line) {
        for (std::ostream* out : i2c_outs) *out << line << '\n';
      });
    }
    instrument.board().on_serial([&trace_outs, stdout_trace, &pty](const sim::SerialByte& b) {
      for (auto& out : trace_outs) out->put(b.value);
      if (stdout_trace != nullptr) stdout_trace->put(b.value);
      if (pty) pty->put(b.value);
    });
    if (options.live) {
      instrument.set_live(true);
      // Lines from a pipe or FIFO go on the bus as they arrive, unless told otherwise.
      instrument.set_arrival_time(can && can->polled() && options.arrival_time.value_or(true));
    }
    if (recorder) {
      instrument.board().on_can_received([&recorder](sim::Time at, const sim::CanFrame& f) { recorder->received(at, f); });
    }
    std::unique_ptr<sim::LiveSession> session;
    if (options.live || stdout_trace != nullptr || pty) {
      session = std::make_unique<sim::LiveSession>(instrument, std::move(window), options.live ? options.speed : std::nullopt);
      if (stdout_trace != nullptr) session->add_serial(*stdout_trace);
      if (pty) session->add_serial(*pty);
      if (can) session->watch_can(*can);
      session->on_note(note);
      // A batch run that waits for a pipe's next line sends what it has first.
      if (can && !can->polled()) {
        can->reader().lines().on_wait([stdout_trace, &pty] {
          if (stdout_trace != nullptr) stdout_trace->flush();
          if (pty) pty->flush();
        });
      }
      session->start();
    }


    std::unique_ptr<sim::Carrier> carrier;
    sim::EmulatorCarrier* emulator = nullptr;
    if (options.image) {
      if (*options.image == "-" && fcntl(STDIN_FILENO, F_GETFD) < 0) {
        return program.fail("--image: <stdin>", "standard input is closed");
      }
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
    if (!carrier) carrier = std::make_unique<sim::HostBuildCarrier>(instrument.board());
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

    // A live run lasts until it is ended (or --until); the carrier's end lies beyond any.
    constexpr sim::Time kLiveEnd = 1'000'000'000ull * 1'000'000'000ull;
    const sim::Time end = instrument.end_time() == sim::kNever && options.live ? kLiveEnd : instrument.end_time();
    sim::Progress progress(!options.live && isatty(STDERR_FILENO) != 0 && !options.gdb, end);
    instrument.on_progress([&progress](sim::Time now, std::uint64_t frames) { progress.update(now, frames); });
    const auto wall_start = std::chrono::steady_clock::now();
    const std::optional<std::string> stopped = carrier->run(end);
    if (emulator != nullptr && emulator->reset_requested()) {
      flash = next_flash();
      continue;
    }
    instrument.finish();
    if (session) session->finish();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    progress.done();

    bool capture_ok = true;
    if (capture) {
      instrument.board().observe_lines(nullptr);
      capture_ok = capture->finish();
      if (vcd_file && std::fclose(vcd_file.release()) != 0) capture_ok = false;
      if (!capture_ok) program.report("cannot write " + cli::quoted_output(*options.vcd));
    }
    std::size_t pictures = 0;
    bool ok = sim::write_run_outputs(program, options, instrument, pictures, true) && capture_ok && picture_files.ok();
    pictures += picture_files.written();
    for (auto& out : trace_outs) {
      if (!out->flush()) {
        program.report(out->failure());
        ok = false;
      }
    }
    if (stdout_trace != nullptr && !stdout_trace->flush()) {
      if (!session || !session->ended_by()) program.report(stdout_trace->failure());
      ok = false;
    }
    for (std::size_t i = 0; i < i2c_outs.size(); ++i) {
      if (!i2c_outs[i]->flush()) {
        program.report("cannot write " + cli::quoted_output(i2c_files[i]), cli::last_error());
        ok = false;
      }
    }
    if (recorder && !recorder->close()) {
      program.report("cannot write " + cli::quoted_output(*options.candump), cli::last_error());
      ok = false;
    }
    if (carrier->has_measurements() && options.metrics) {
      std::ostringstream json;
      carrier->write_measurements_json(json, instrument.board().clock().now());
      if (auto why = cli::write_all(*options.metrics, json.str())) {
        program.report("cannot write " + cli::quoted_output(*options.metrics), *why);
        ok = false;
      }
    }
    const bool faulted = sim::report_faults(program, stopped, instrument.board().bus());
    if (session && session->ended_by()) {
      const std::string at = sim::format_seconds(instrument.board().clock().now());
      note("run ended at " + at + " s: " + *session->ended_by() + " (as --until " + at + ")");
      if (session->failed()) ok = false;
    }
    sim::RunSummary summary = instrument.summary();
    if (can) summary.can_log = can_input.counts();
    const bool bad_log = sim::report_can_log(program, can_input);
    const bool stuck_in_transport = sim::report_display_transport(program, summary);
    if (!options.quiet) {
      sim::print_summary(summary, *carrier, wall);
      carrier->write_measurements_summary(std::cerr);
      if (pictures > 0) std::fprintf(stderr, "  pictures: %zu written\n", pictures);
      if (session && options.live) {
        const sim::LiveSession::Figures f = session->figures();
        std::fprintf(stderr, "  live: %llu repaints", static_cast<unsigned long long>(f.repaints));
        if (f.latencies > 0) {
          std::fprintf(stderr, "; frame arrival to screen: median %.1f ms, longest %.1f ms over %llu frames", f.latency_median_ms,
                       f.latency_max_ms, static_cast<unsigned long long>(f.latencies));
        }
        std::fprintf(stderr, "\n");
      }
      if (pty && pty->dropped() > 0) {
        std::fprintf(stderr, "  serial terminal: %llu bytes dropped while nobody read it\n",
                     static_cast<unsigned long long>(pty->dropped()));
      }
    }
    // The debugger is told the program exited, and may start the board again.
    if (debugger && emulator != nullptr && debugger->exited()) {
      flash = next_flash();
      continue;
    }
    return ok && !faulted && !stuck_in_transport && !bad_log ? cli::kSuccess : cli::kFailure;
  }
}
