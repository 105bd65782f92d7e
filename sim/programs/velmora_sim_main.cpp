// velmora-sim: the virtual instrument. Runs the firmware from reset on the virtual board,
// puts the frames of a candump log on its CAN bus, presses the menu key when asked, and
// writes what the instrument gave: the serial trace, the I2C exchanges with the display
// module and pictures of the screen.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/scenario/candump.h"
#include "sim/carriers/host/heap.h"
#include "sim/carriers/host/host_carrier.h"
#include "sim/instrument/instrument.h"
#include "sim/display_module/png_writer.h"
#include "sim/scenario/scenario.h"
#include "sim/frontends/live/live_session.h"
#include "sim/frontends/live/live_window.h"
#include "sim/frontends/live/serial_out.h"
#ifndef VELMORA_WITH_EMULATOR
#define VELMORA_WITH_EMULATOR 0
#endif
#if VELMORA_WITH_EMULATOR
#include "sim/carriers/emu/emulator_carrier.h"  // emulator carrier: --image, --metrics
#include "sim/carriers/emu/velmora_profile.h"
#endif

namespace {

const char* const kUsage =
    "usage: velmora-sim [options]\n"
    "\n"
    "Runs the instrument's firmware from reset on the virtual board and replays vehicle data\n"
    "from a CAN log. Times are virtual seconds after reset, with up to 9 decimals.\n"
    "\n"
    "Inputs:\n"
    "  --can FILE            candump log to put on the CAN bus (\"-\" = standard input; a FIFO\n"
    "                        may be named), read as a stream; lines\n"
    "                        like \"(1700000000.123456) can0 160#2A00\"\n"
    "  --can-start SECONDS   when the log's first frame is on the bus; the others keep their\n"
    "                        spacing (default 3.0, after the firmware's start-up, which ends\n"
    "                        at about 1.3 s; earlier frames wait in the receive FIFO); \"log\"\n"
    "                        puts each frame at its own time stamp, read as seconds after reset\n"
    "                        (as --candump writes them)\n"
    "  --press SECONDS[:HOLD]  press the menu key at SECONDS for HOLD seconds (default 0.2);\n"
    "                        repeatable\n"
    "  --keys FILE           key script: one press per line, \"SECONDS\", \"SECONDS HOLD\" or\n"
    "                        \"SECONDS:HOLD\"; '#' starts a comment\n"
    "  --display-fault SECONDS:KIND[:ARG]  make the display module misbehave at SECONDS; KIND is\n"
    "                        refuse[:FRAMES] (answer the next FRAMES frames, default 1, with\n"
    "                        0x15), noack:DURATION (leave its address unacknowledged) or\n"
    "                        busy:DURATION (hold the bus); repeatable\n"
    "  --until SECONDS       end of the run (default: 2.0 s after the last frame, key release,\n"
    "                        fault or snapshot, and at least 5.0 s)\n"
    "  --can-time log|arrival  when a frame of the log goes on the bus: at its time stamp (log,\n"
    "                        the default for files) or when its line arrives (arrival, the\n"
    "                        default for pipes and FIFOs with --live; needs --live)\n"
    "  --image FILE          run this firmware image (velmora.elf) in the CPU emulator instead\n"
    "                        of the host build (only when this program is built with the emulator)\n"
    "  --metrics FILE        with --image: what the run measured (instructions, stack high-water\n"
    "                        mark, heap peak, instructions per handler run, interrupt hold-offs),\n"
    "                        as JSON\n"
    "\n"
    "Outputs:\n"
    "  --trace FILE          the serial trace: the bytes that left USART1, exactly as on the wire\n"
    "                        (\"-\": to standard output as they leave, flushed)\n"
    "  --serial-pty          open a pseudo-terminal that carries USART1's transmit line as it\n"
    "                        talks, and print its path (\"serial on /dev/pts/N\")\n"
    "  --candump FILE        the frames the CAN controller received, at their virtual time of\n"
    "                        reception, as a candump log (replay: --can FILE --can-start log)\n"
    "  --i2c-log FILE        one line per I2C exchange with the display module: the virtual time\n"
    "                        of its START in seconds, the frame bytes in lower-case hex, \"->\" and\n"
    "                        the answer (\"--\" if none), e.g. \"1.250001 11 01 0c 1e -> 06\"\n"
    "  --png FILE            a picture of the screen at the end of the run\n"
    "  --png-dir DIR         a picture after every page drawing (0001-tacho.png at start-up,\n"
    "                        0002-cells.png after the first press, ...), one per snapshot\n"
    "                        (snapshot-SECONDS.png) and final.png at the end\n"
    "  --snapshot SECONDS    also take a picture of the screen at SECONDS; repeatable\n"
    "  --out DIR             write trace.bin, i2c.log and all pictures (as --png-dir) into DIR\n"
    "  -q, --quiet           no summary on standard error\n"
    "\n"
    "Live:\n"
    "  --live                show the screen in a window, virtual time paced to the wall clock;\n"
    "                        Space, Enter or a mouse button in it hold the menu key; Esc, q or\n"
    "                        closing the window ends the run (outputs written). CAN lines from a\n"
    "                        pipe or FIFO are taken as they arrive, and its end does not end the run\n"
    "  --scale N             window pixels per screen pixel (default 2, 1 to 8)\n"
    "  --speed F|max         virtual seconds per wall second (default 1); max: unpaced\n"
    "  -h, --help            show this text\n"
    "\n"
    "Pictures are 480 x 272 RGB PNG files. A summary goes to standard error: virtual time,\n"
    "frames received, traced, decoded and lost to FIFO overruns, display exchanges and\n"
    "repeats, heap peak. When standard error is a terminal, a run that takes longer than a\n"
    "second shows its progress. Exit status: 0 on success, 1 for unreadable or malformed\n"
    "inputs and unwritable outputs, 2 for a wrong command line.\n";

struct Options {
  std::optional<std::string> can;
  std::optional<sim::Time> can_start;
  bool can_start_log = false;  // --can-start log: the stamps are virtual times after reset
  std::vector<sim::KeyPress> presses;
  std::vector<std::string> key_files;
  std::vector<sim::DisplayFault> faults;
  std::vector<sim::Time> snapshots;
  std::optional<sim::Time> until;
  std::optional<std::string> image;
  std::optional<std::string> metrics;  // emulator carrier
  std::optional<std::string> trace;
  std::optional<std::string> i2c_log;
  std::optional<std::string> png;
  std::optional<std::string> png_dir;
  std::optional<std::string> out;
  bool quiet = false;
  bool help = false;
  // Live
  bool live = false;
  int scale = 2;
  std::optional<double> speed = 1.0;  // empty: --speed max
  std::optional<bool> arrival_time;   // --can-time
  bool serial_pty = false;
  std::optional<std::string> candump;

  bool keys_from_stdin() const {
    for (const std::string& f : key_files) {
      if (f == "-") return true;
    }
    return false;
  }
};

struct UsageError {
  std::string message;
};

// Reads the command line; on a mistake returns its description.
std::optional<UsageError> parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::optional<std::string> inline_value;
    if (arg.rfind("--", 0) == 0) {
      const std::size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        inline_value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
      }
    }
    auto value = [&](std::string& v) -> std::optional<UsageError> {
      if (inline_value) {
        v = *inline_value;
        return std::nullopt;
      }
      if (i + 1 >= argc) return UsageError{"option " + arg + " needs a value"};
      v = argv[++i];
      return std::nullopt;
    };
    auto seconds = [&](std::optional<sim::Time>& t) -> std::optional<UsageError> {
      std::string v;
      if (auto e = value(v)) return e;
      t = sim::parse_seconds(v);
      if (!t) return UsageError{"option " + arg + ": '" + v + "' is not a time in seconds"};
      return std::nullopt;
    };
    auto text = [&](std::optional<std::string>& s) -> std::optional<UsageError> {
      std::string v;
      if (auto e = value(v)) return e;
      if (v.empty()) return UsageError{"option " + arg + " needs a non-empty value"};
      s = v;
      return std::nullopt;
    };

    std::optional<UsageError> error;
    if (arg == "-h" || arg == "--help") {
      o.help = true;
    } else if (arg == "-q" || arg == "--quiet") {
      o.quiet = true;
    } else if (arg == "--can") {
      error = text(o.can);
    } else if (arg == "--can-start") {
      std::string v;
      error = value(v);
      if (!error && v == "log") {
        o.can_start_log = true;
      } else if (!error) {
        o.can_start = sim::parse_seconds(v);
        if (!o.can_start) error = UsageError{"option --can-start: '" + v + "' is not a time in seconds or 'log'"};
      }
    } else if (arg == "--press") {
      std::string v;
      error = value(v);
      if (!error) {
        const auto press = sim::parse_press(v);
        if (!press || press->hold == 0) {
          error = UsageError{"option --press: '" + v + "' is not SECONDS or SECONDS:HOLD with a hold above 0"};
        } else {
          o.presses.push_back(*press);
        }
      }
    } else if (arg == "--keys") {
      std::optional<std::string> file;
      error = text(file);
      if (file) o.key_files.push_back(*file);
    } else if (arg == "--display-fault") {
      std::string v;
      error = value(v);
      if (!error) {
        std::string why;
        const auto fault = sim::parse_display_fault(v, why);
        if (!fault) {
          error = UsageError{"option --display-fault: '" + v + "': " + why};
        } else {
          o.faults.push_back(*fault);
        }
      }
    } else if (arg == "--snapshot") {
      std::optional<sim::Time> t;
      error = seconds(t);
      if (t) o.snapshots.push_back(*t);
    } else if (arg == "--until") {
      error = seconds(o.until);
      if (!error && *o.until == 0) error = UsageError{"option --until: the run must last longer than 0 s"};
    } else if (arg == "--live") {
      o.live = true;
    } else if (arg == "--serial-pty") {
      o.serial_pty = true;
    } else if (arg == "--candump") {
      error = text(o.candump);
    } else if (arg == "--scale") {
      std::string v;
      error = value(v);
      if (!error) {
        if (v.size() != 1 || v[0] < '1' || v[0] > '8') {
          error = UsageError{"option --scale: '" + v + "' is not a whole number from 1 to 8"};
        } else {
          o.scale = v[0] - '0';
        }
      }
    } else if (arg == "--speed") {
      std::string v;
      error = value(v);
      if (!error && v == "max") {
        o.speed.reset();
      } else if (!error) {
        char* end = nullptr;
        const double f = std::strtod(v.c_str(), &end);
        if (v.empty() || end == nullptr || *end != '\0' || !(f > 0) || f > 1e6) {
          error = UsageError{"option --speed: '" + v + "' is not a speed above 0 or 'max'"};
        } else {
          o.speed = f;
        }
      }
    } else if (arg == "--can-time") {
      std::string v;
      error = value(v);
      if (!error && (v == "log" || v == "arrival")) {
        o.arrival_time = v == "arrival";
      } else if (!error) {
        error = UsageError{"option --can-time: '" + v + "' is neither 'log' nor 'arrival'"};
      }
    } else if (arg == "--image") {
      error = text(o.image);
    } else if (arg == "--metrics") {  // emulator carrier
      error = text(o.metrics);
    } else if (arg == "--trace") {
      error = text(o.trace);
    } else if (arg == "--i2c-log") {
      error = text(o.i2c_log);
    } else if (arg == "--png") {
      error = text(o.png);
    } else if (arg == "--png-dir") {
      error = text(o.png_dir);
    } else if (arg == "--out") {
      error = text(o.out);
    } else {
      error = UsageError{"unknown option '" + std::string(argv[i]) + "'"};
    }
    if (!error && inline_value &&
        (arg == "-h" || arg == "--help" || arg == "-q" || arg == "--quiet" || arg == "--live" || arg == "--serial-pty")) {
      error = UsageError{"option " + arg + " takes no value"};
    }
    if (error) return error;
  }
  if (o.metrics && !o.image) return UsageError{"option --metrics needs --image"};  // emulator carrier
  if (o.arrival_time && *o.arrival_time && !o.live) return UsageError{"option --can-time arrival needs --live"};
  if (!o.live && (o.scale != 2 || !o.speed || *o.speed != 1.0)) {
    return UsageError{"options --scale and --speed need --live"};
  }
  if (o.can && *o.can == "-" && o.keys_from_stdin()) return UsageError{"--can - and --keys - cannot both read standard input"};
  return std::nullopt;
}

// Reports the first skipped line of each kind of a CAN stream.
void report_skipped_line(const sim::InputError& error) {
  std::cerr << "velmora-sim: " << error.to_string() << " (skipped; further lines of this kind, "
            << sim::input_fault_name(error.kind) << ", are skipped and counted)\n";
}

// Opens the CAN log as a stream of frames. A regular file is read through once first, so
// that a fault in it stops the run before it starts and the run's end is known; a pipe or
// FIFO is taken as it comes, its bad lines skipped and reported.
std::optional<std::string> open_can_log(const Options& o, sim::Scenario& scenario, std::shared_ptr<sim::CandumpSchedule>& out) {
  std::string why;
  // A live run opens a FIFO without waiting for its writer: the window comes first.
  std::unique_ptr<sim::LineReader> lines = sim::LineReader::open(*o.can, why, !o.live);
  const std::string label = *o.can == "-" ? "<stdin>" : *o.can;
  if (!lines) return label + ": cannot read the file: " + why;
  const std::optional<sim::Time> start =
      o.can_start_log ? std::nullopt : std::optional<sim::Time>(o.can_start.value_or(sim::Scenario::kDefaultCanStart));
  if (!lines->is_stream()) {
    sim::CandumpReader whole(std::move(lines));
    const sim::CandumpExtent extent = sim::scan_candump(whole);
    if (extent.error) return extent.error->to_string();
    if (extent.frames > 0) {
      scenario.can_stream_last = start ? *start + (extent.last_stamp - extent.first_stamp) : extent.last_stamp;
    } else {
      scenario.can_stream_last = 0;
    }
    lines = whole.release();
    if (!lines->rewind()) return label + ": cannot read the file a second time";
  }
  const bool polled = o.live && lines->is_stream();
  // A named FIFO may be opened again by a new writer; a pipe on standard input ends for good.
  if (polled && lines->is_fifo() && *o.can != "-") lines->set_reopenable(true);
  auto stream = std::make_shared<sim::CandumpSchedule>(std::make_unique<sim::CandumpReader>(std::move(lines)), start, polled);
  stream->on_fault(report_skipped_line);
  out = stream;
  scenario.can_stream = std::move(stream);
  return std::nullopt;
}

// Builds the scenario from the options and the files they name; errors name file and line.
std::optional<std::string> build_scenario(const Options& o, sim::Scenario& scenario,
                                          std::shared_ptr<sim::CandumpSchedule>& can) {
  if (o.can) {
    if (auto e = open_can_log(o, scenario, can)) return e;
  }
  for (const std::string& file : o.key_files) {
    std::string text;
    if (!sim::read_input_file(file, text)) return (file == "-" ? std::string("<stdin>") : file) + ": cannot read the file";
    if (auto e = sim::parse_key_script(text, file == "-" ? "<stdin>" : file, scenario.presses)) return e->to_string();
  }
  scenario.presses.insert(scenario.presses.end(), o.presses.begin(), o.presses.end());
  scenario.display_faults = o.faults;
  scenario.snapshots = o.snapshots;
  scenario.until = o.until;
  return scenario.finish();
}

// --- carriers --------------------------------------------------------------------------------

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

// The carrier for the run: the host build, or the emulator running a firmware image.
std::unique_ptr<sim::Carrier> make_carrier(const Options& o, sim::Board& board, std::string& error) {
  if (o.image) {
#if VELMORA_WITH_EMULATOR
    // The emulator carrier: loads *o.image and runs it on `board`.
    std::unique_ptr<sim::Carrier> emulator = sim::EmulatorCarrier::load(board, *o.image, error, sim::velmora_profile());
    if (!emulator) error = "--image: " + error;
    return emulator;
#else
    error = "--image " + *o.image + ": this velmora-sim is built without the emulator carrier";
    return nullptr;
#endif
  }
  return std::make_unique<HostBuildCarrier>(board);
}

// --- progress and outputs ------------------------------------------------------------------

class Progress {
 public:
  Progress(bool enabled, sim::Time end) : enabled_(enabled), end_(end) {}

  void update(sim::Time now, std::uint64_t frames_on_bus) {
    if (!enabled_) return;
    const auto wall = std::chrono::steady_clock::now();
    if (wall - start_ < std::chrono::seconds(1) || wall - last_ < std::chrono::milliseconds(200)) return;
    last_ = wall;
    shown_ = true;
    if (end_ == sim::kNever) {
      // A stream: neither its end nor its number of frames is known yet.
      std::fprintf(stderr, "\rvelmora-sim: %.1f s virtual, %llu frames replayed ", static_cast<double>(now) / 1e9,
                   static_cast<unsigned long long>(frames_on_bus));
    } else {
      std::fprintf(stderr, "\rvelmora-sim: %.1f of %.1f s virtual, %llu frames replayed ", static_cast<double>(now) / 1e9,
                   static_cast<double>(end_) / 1e9, static_cast<unsigned long long>(frames_on_bus));
    }
    std::fflush(stderr);
  }
  void done() {
    if (shown_) std::fputs("\r\033[K", stderr);
  }

 private:
  bool enabled_;
  sim::Time end_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_ = start_;
  bool shown_ = false;
};

bool make_directory(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return std::filesystem::is_directory(dir, ec);
}

// Writes every picture of the run into `dir`; returns the number written or reports a failure.
std::optional<std::size_t> write_pictures(const std::string& dir, const sim::Instrument& instrument, std::string& failed) {
  std::vector<const sim::Picture*> pictures;
  for (const sim::Picture& p : instrument.page_pictures()) pictures.push_back(&p);
  for (const sim::Picture& p : instrument.snapshots()) pictures.push_back(&p);
  if (instrument.final_picture()) pictures.push_back(&*instrument.final_picture());
  for (const sim::Picture* p : pictures) {
    const std::string path = (std::filesystem::path(dir) / (p->name + ".png")).string();
    if (!sim::write_png(p->image, path)) {
      failed = path;
      return std::nullopt;
    }
  }
  return pictures.size();
}

void print_summary(const sim::RunSummary& s, const sim::Carrier& carrier, double wall_seconds) {
  const double virtual_seconds = static_cast<double>(s.virtual_time) / 1e9;
  std::fprintf(stderr, "velmora-sim: %.6f s virtual in %.2f s (%.0fx), %s\n", virtual_seconds, wall_seconds,
               wall_seconds > 0 ? virtual_seconds / wall_seconds : 0.0, carrier.name());
  std::fprintf(stderr,
               "  CAN frames: %llu in the log, %llu on the bus, %llu received, %llu traced, %llu decoded, "
               "%llu lost to FIFO overrun",
               static_cast<unsigned long long>(s.frames_scheduled), static_cast<unsigned long long>(s.frames_on_bus),
               static_cast<unsigned long long>(s.frames_received), static_cast<unsigned long long>(s.frames_traced),
               static_cast<unsigned long long>(s.frames_decoded), static_cast<unsigned long long>(s.frames_lost));
  if (s.frames_not_ready > 0) {
    std::fprintf(stderr, ", %llu before the CAN controller ran", static_cast<unsigned long long>(s.frames_not_ready));
  }
  std::fprintf(stderr, "\n  serial trace: %llu bytes\n", static_cast<unsigned long long>(s.trace_bytes));
  std::fprintf(stderr, "  display: %llu exchanges, %llu accepted, %llu repeated\n",
               static_cast<unsigned long long>(s.display_exchanges), static_cast<unsigned long long>(s.display_accepted),
               static_cast<unsigned long long>(s.display_repeats));
  std::fprintf(stderr, "  key: %llu presses, %llu page switches", static_cast<unsigned long long>(s.key_presses),
               static_cast<unsigned long long>(s.page_switches));
  if (s.startup_done) {
    std::fprintf(stderr, "; start-up drawing done at %s s", sim::format_seconds(*s.startup_done).c_str());
  } else {
    std::fprintf(stderr, "; start-up drawing not finished");
  }
  std::fprintf(stderr, "\n");
  if (const auto peak = carrier.heap_peak()) {
    std::fprintf(stderr, "  heap peak: %zu of %zu bytes\n", *peak, sim::Heap::kSize);
  }
  if (s.unknown_commands > 0 || s.malformed_commands > 0) {
    std::fprintf(stderr, "  warning: the display module found %llu unknown and %llu malformed commands\n",
                 static_cast<unsigned long long>(s.unknown_commands),
                 static_cast<unsigned long long>(s.malformed_commands));
  }
  if (s.access_faults > 0) {
    std::fprintf(stderr, "  warning: the board saw %llu wrong register accesses\n",
                 static_cast<unsigned long long>(s.access_faults));
  }
}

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
  Options options;
  if (auto error = parse_options(argc, argv, options)) {
    std::cerr << "velmora-sim: " << error->message << " (see velmora-sim --help)\n";
    return 2;
  }
  if (options.help) {
    std::cout << kUsage;
    return 0;
  }
  // A reader of an output that goes away is reported as such, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);

  // The window first: without a display, stop before anything else.
  std::unique_ptr<sim::LiveWindow> window;
  if (options.live) {
    std::string why;
    window = sim::LiveWindow::open(options.scale, why);
    if (!window) {
      std::cerr << "velmora-sim: --live: " << why << "\n";
      return 1;
    }
  }

  sim::Scenario scenario;
  std::shared_ptr<sim::CandumpSchedule> can;
  if (auto error = build_scenario(options, scenario, can)) {
    std::cerr << "velmora-sim: " << *error << "\n";
    return 1;
  }
  // Output directories are made before the run, so that a mistake costs no run time.
  for (const auto& dir : {options.out, options.png_dir}) {
    if (dir && !make_directory(*dir)) {
      std::cerr << "velmora-sim: cannot make the directory " << *dir << "\n";
      return 1;
    }
  }

  // The outputs go out as the run goes, so that a run of any length holds no more than its
  // counts and pictures: the trace to its files, standard output and the pseudo-terminal, the
  // I2C log line by line.
  const bool trace_to_stdout = options.trace && *options.trace == "-";
  std::vector<std::unique_ptr<sim::SerialOut>> trace_outs;
  sim::SerialOut* stdout_trace = nullptr;
  std::vector<std::string> trace_files;
  if (options.trace && !trace_to_stdout) trace_files.push_back(*options.trace);
  if (options.out) trace_files.push_back((std::filesystem::path(*options.out) / "trace.bin").string());
  for (const std::string& path : trace_files) {
    std::string why;
    trace_outs.push_back(sim::SerialOut::to_file(path, why));
    if (!trace_outs.back()) {
      std::cerr << "velmora-sim: cannot write " << path << ": " << why << "\n";
      return 1;
    }
  }
  if (trace_to_stdout) {
    trace_outs.push_back(sim::SerialOut::to_fd(STDOUT_FILENO, "standard output"));
    stdout_trace = trace_outs.back().get();
  }
  std::unique_ptr<sim::SerialOut> pty;
  if (options.serial_pty) {
    std::string why;
    pty = sim::SerialOut::pseudo_terminal(why);
    if (!pty) {
      std::cerr << "velmora-sim: --serial-pty: " << why << "\n";
      return 1;
    }
    note("serial on " + pty->name());
  }
  std::vector<std::string> i2c_files;
  if (options.i2c_log) i2c_files.push_back(*options.i2c_log);
  if (options.out) i2c_files.push_back((std::filesystem::path(*options.out) / "i2c.log").string());
  std::vector<std::unique_ptr<std::ofstream>> i2c_logs;
  for (const std::string& path : i2c_files) {
    i2c_logs.push_back(std::make_unique<std::ofstream>(path, std::ios::binary));
    if (!*i2c_logs.back()) {
      std::cerr << "velmora-sim: cannot write " << path << "\n";
      return 1;
    }
  }
  std::unique_ptr<CandumpRecorder> recorder;
  if (options.candump) {
    recorder = std::make_unique<CandumpRecorder>(*options.candump);
    if (!recorder->ok()) {
      std::cerr << "velmora-sim: cannot write " << *options.candump << "\n";
      return 1;
    }
  }

  sim::Instrument instrument(std::move(scenario));
  instrument.keep_history(false);
  instrument.board().on_serial([&trace_outs, &pty](const sim::SerialByte& b) {
    for (auto& out : trace_outs) out->put(b.value);
    if (pty) pty->put(b.value);
  });
  instrument.on_exchange([&i2c_logs](const sim::DisplayExchange& e) {
    if (i2c_logs.empty()) return;
    const std::string line = sim::Instrument::i2c_log_line(e);
    for (auto& log : i2c_logs) *log << line << '\n';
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

  std::string carrier_error;
  std::unique_ptr<sim::Carrier> carrier = make_carrier(options, instrument.board(), carrier_error);
  if (!carrier) {
    std::cerr << "velmora-sim: " << carrier_error << "\n";
    return options.image && VELMORA_WITH_EMULATOR ? 1 : 2;  // an unreadable image is a bad input
  }

  // A live run lasts until it is ended (or --until); the carrier's end lies beyond any.
  constexpr sim::Time kLiveEnd = 1'000'000'000ull * 1'000'000'000ull;
  const sim::Time end = instrument.end_time() == sim::kNever && options.live ? kLiveEnd : instrument.end_time();
  Progress progress(!options.live && isatty(STDERR_FILENO) != 0, end);
  instrument.on_progress([&progress](sim::Time now, std::uint64_t frames) { progress.update(now, frames); });
  const auto wall_start = std::chrono::steady_clock::now();
  const std::optional<std::string> stopped = carrier->run(end);
  instrument.finish();
  if (session) session->finish();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
  progress.done();

  int status = 0;
  auto failed = [&status](const std::string& what) {
    std::cerr << "velmora-sim: cannot write " << what << "\n";
    status = 1;
  };
  for (auto& out : trace_outs) {
    if (!out->flush()) {
      std::cerr << "velmora-sim: " << out->failure() << "\n";
      status = 1;
    }
  }
  for (std::size_t i = 0; i < i2c_logs.size(); ++i) {
    if (!i2c_logs[i]->flush()) failed(i2c_files[i]);
  }
  if (options.png && !sim::write_png(instrument.final_picture()->image, *options.png)) failed(*options.png);
  if (recorder && !recorder->close()) failed(*options.candump);
  std::size_t pictures = 0;
  for (const auto& dir : {options.png_dir, options.out}) {
    if (!dir) continue;
    std::string path;
    const auto written = write_pictures(*dir, instrument, path);
    if (!written) {
      failed(path);
    } else {
      pictures += *written;
    }
  }
#if VELMORA_WITH_EMULATOR
  // Emulator carrier: the run's measurements.
  const auto* emulator = dynamic_cast<const sim::EmulatorCarrier*>(carrier.get());
  if (emulator != nullptr && options.metrics) {
    std::ofstream file(*options.metrics, std::ios::binary);
    sim::write_metrics_json(file, emulator->metrics(), instrument.board().clock().now());
    if (!file.flush()) failed(*options.metrics);
  }
#endif

  if (stopped) std::cerr << "velmora-sim: warning: " << *stopped << "\n";
  if (session && session->ended_by()) {
    note("run ended at " + sim::format_seconds(instrument.board().clock().now()) + " s: " + *session->ended_by() +
         " (as --until " + sim::format_seconds(instrument.board().clock().now()) + ")");
    if (session->failed()) status = 1;
  }
  if (can && can->skipped() > 0) {
    std::string kinds;
    for (sim::InputFault kind : {sim::InputFault::malformed, sim::InputFault::fd_frame, sim::InputFault::error_frame,
                                 sim::InputFault::backwards}) {
      if (can->skipped(kind) == 0) continue;
      kinds += (kinds.empty() ? "" : ", ") + std::to_string(can->skipped(kind)) + " " + sim::input_fault_name(kind) +
               (can->skipped(kind) == 1 ? "" : "s");
    }
    note("CAN lines skipped: " + kinds);
  }
  if (!options.quiet) {
    print_summary(instrument.summary(), *carrier, wall);
#if VELMORA_WITH_EMULATOR
    if (emulator != nullptr) sim::write_metrics_summary(std::cerr, emulator->metrics());  // emulator carrier
#endif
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
  return status;
}
