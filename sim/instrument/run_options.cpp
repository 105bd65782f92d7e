/*
 * Turns the command line into a scenario the simulator can run. run_option_table() ties option
 * names to the fields of one RunOptions and refuses values that are wrong by themselves;
 * check_run_options() then looks for options that need each other or clash; build_scenario() last
 * opens the inputs and fills the Scenario. Refusals and errors are returned as text, and an empty
 * optional means success. A CAN log in a regular file is read twice, first to find its faults and
 * then to feed the run, while a stream is read once.
 */
#include "sim/instrument/run_options.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "sim/board/can_wire.h"
#include "sim/scenario/candump.h"
#include "sim/scenario/log_survey.h"

namespace sim {

// Limits and defaults are written out here by hand and must follow the code: the range 1 to 8 of
// --scale is tested in run_option_table(), and its default 2 and the default 1 of --speed are
// compared in check_run_options().
const char* const kRunUsage =
    "usage: velmora-sim [options]\n"
    "\n"
    "Runs the instrument's firmware from reset on the virtual board and replays vehicle data\n"
    "from a CAN log. Times are virtual seconds after reset, with up to 9 decimals. Every FILE\n"
    "may be \"-\": standard input for an input, standard output for an output (one of each).\n"
    "\n"
    "Inputs:\n"
    "  --can FILE            CAN log to put on the CAN bus (a FIFO may be named), read as a\n"
    "                        stream: candump (lines like\n"
    "                        \"(1700000000.123456) can0 160#2A00\") or Vector ASC, told by its\n"
    "                        content; CAN FD, error frames, comments and blank lines are skipped\n"
    "                        and counted, a malformed line is reported and skipped (status 1)\n"
    "  --can-iface NAME      take the frames of this interface of the log (can0, ...; in ASC the\n"
    "                        channel number); needed when the log has several\n"
    "  --strict              stop at the first malformed line of the log\n"
    "  --max-gap SECONDS     shorten every gap between frames of the log to at most SECONDS; the\n"
    "                        frames after it keep their spacing (gaps above 60 s are reported)\n"
    "  --can-start SECONDS   when the log's first frame is offered to the bus; the others keep\n"
    "                        their spacing (default 3.0, after the firmware's start-up, which ends\n"
    "                        at about 1.3 s; earlier frames wait in the receive FIFO); \"log\"\n"
    "                        puts each frame at its own time stamp, read as seconds after reset\n"
    "                        (as --candump writes them)\n"
    "  --can-time WHEN       when a frame of the log goes on the bus: \"log\", at its time stamp\n"
    "                        (the default for files), or \"arrival\", when its line arrives (the\n"
    "                        default for pipes and FIFOs with --live; needs --live)\n"
    "  --press SECONDS[:HOLD]  press the menu key at SECONDS for HOLD seconds (default 0.2);\n"
    "                        repeatable\n"
    "  --keys FILE           key script: one press per line, \"SECONDS\", \"SECONDS HOLD\" or\n"
    "                        \"SECONDS:HOLD\"; '#' starts a comment; repeatable\n"
    "  --display-fault SECONDS:KIND[:ARG]  make the display module misbehave at SECONDS; KIND is\n"
    "                        refuse[:FRAMES] (answer the next FRAMES frames, default 1, with\n"
    "                        0x15), noack:DURATION (leave its address unacknowledged) or\n"
    "                        busy:DURATION (hold the bus); repeatable\n"
    "  --until SECONDS       end of the run (default: 2.0 s after the last frame, key release,\n"
    "                        fault or snapshot, and at least 5.0 s); presses, faults,\n"
    "                        snapshots and the log's start must lie before it\n"
    "  --image FILE          run this firmware image (velmora.elf) in the CPU emulator instead\n"
    "                        of the host build (only when this program is built with the emulator)\n"
    "\n"
    "Outputs:\n"
    "  --trace FILE          the serial trace: the bytes that left USART1, exactly as on the wire,\n"
    "                        written as they leave (\"-\": standard output, flushed)\n"
    "  --serial-pty          open a pseudo-terminal that carries USART1's transmit line as it\n"
    "                        talks, and print its path (\"serial on /dev/pts/N\")\n"
    "  --candump FILE        the frames the CAN controller accepted from the bus, as a candump\n"
    "                        log stamped with the virtual time each was offered to the bus\n"
    "                        (replay: --can FILE --can-start log)\n"
    "  --i2c-log FILE        one line per I2C exchange with the display module: the virtual time\n"
    "                        of its START in seconds, the frame bytes in lower-case hex, \"->\" and\n"
    "                        the answer (\"--\" if none), e.g. \"1.250001 11 01 0c 1e -> 06\"\n"
    "  --png FILE            a picture of the screen at the end of the run\n"
    "  --png-dir DIR         a picture after every page drawing (0001-tacho.png at start-up,\n"
    "                        0002-cells.png after the first press, ...), one per snapshot\n"
    "                        (snapshot-SECONDS.png) and final.png at the end\n"
    "  --snapshot SECONDS    also take a picture of the screen at SECONDS; repeatable\n"
    "  --out DIR             write trace.bin, i2c.log and all pictures (as --png-dir) into DIR\n"
    "  --vcd FILE            a logic capture of the board's lines as a Value Change Dump (1 ns):\n"
    "                        CAN_RX, USART1_TX, I2C1_SCL, I2C1_SDA, KEY, CAN_RX0_ISR, TIM2_ISR\n"
    "  --vcd-window FROM:UNTIL  capture only from FROM to UNTIL seconds (default: the whole run);\n"
    "                        the window must lie within the run\n"
    "  --metrics FILE        with --image: what the run measured (instructions, stack high-water\n"
    "                        mark, heap peak, instructions per handler run, interrupt hold-offs),\n"
    "                        as JSON\n"
    "  --gdb [ADDRESS:]PORT  with --image: a GDB server on PORT, on 127.0.0.1 unless ADDRESS is\n"
    "                        given (0: any free port). The board halts before the first\n"
    "                        instruction and waits for the debugger (\"waiting for gdb on\n"
    "                        127.0.0.1:PORT\" on standard error); time stands still while halted\n"
    "  -q, --quiet           no summary on standard error (fault reports are always shown)\n"
    "  -h, --help            show this text\n"
    "      --version         show the program's version\n"
    "\n"
    "Live:\n"
    "  --live                show the screen in a window, virtual time paced to the wall clock;\n"
    "                        Space, Enter or a mouse button in it hold the menu key; Esc, q,\n"
    "                        closing the window, SIGINT or SIGTERM end the run (outputs written).\n"
    "                        CAN lines from a pipe or FIFO are taken as they arrive, and their\n"
    "                        end does not end the run\n"
    "  --scale N             window pixels per screen pixel (default 2, 1 to 8)\n"
    "  --speed F             virtual seconds per wall second (default 1); \"max\": unpaced\n"
    "\n"
    "Output folders are made before the run; an output file whose folder is missing, or that\n"
    "is a folder, and one file named by two options stop the program before the run.\n"
    "Pictures are 480 x 272 RGB PNG files. A summary goes to standard error: virtual time,\n"
    "frames on the bus, received into FIFO 0, lost to FIFO overruns, traced and decoded,\n"
    "frames that waited for the bus and how long,\n"
    "display exchanges and repeats, heap peak. When standard error is a terminal, a run that\n"
    "takes longer than a second shows its progress.\n"
    "\n"
    "Exit status: 0 success; 1 unreadable or malformed input, unwritable output, or a run in\n"
    "which the firmware stopped on a fault or made wrong register accesses; 2 a wrong\n"
    "command line.\n";

namespace {

// The result goes into t before it is tested, so a refused value also clears what an earlier use
// of the option had stored. Once this returns nullopt, t holds a value and the callers may
// dereference it.
cli::Refusal seconds_into(const std::string& v, std::optional<Time>& t) {
  t = parse_seconds(v);
  if (!t) return "'" + v + "' is not a time in seconds";
  return std::nullopt;
}

}  // namespace

// The callbacks keep a reference to o, so o must outlive the returned table and must not be moved
// meanwhile. A callback sees only its own value, since the options may come in any order; rules
// that span several options belong in check_run_options(). Presses, faults and snapshots add up
// when repeated, while a repeated --until or --max-gap replaces the earlier value.
std::vector<cli::Option> run_option_table(RunOptions& o) {
  return {
      cli::text(0, "can", "FILE", o.can),
      cli::text(0, "can-iface", "NAME", o.can_iface),
      cli::flag(0, "strict", o.strict),
      cli::value(0, "max-gap", "SECONDS",
                 [&o](const std::string& v) -> cli::Refusal {
                   if (auto r = seconds_into(v, o.max_gap)) return r;
                   // A bound of 0 would squeeze all frames of the log onto one moment.
                   if (*o.max_gap == 0) return std::string("the longest gap must be above 0 s");
                   return std::nullopt;
                 }),
      cli::value(0, "can-start", "SECONDS",
                 [&o](const std::string& v) -> cli::Refusal {
                   if (v == "log") {
                     o.can_start_log = true;
                     // Drops a number given earlier, which check_run_options() would otherwise
                     // still compare with --until.
                     o.can_start.reset();
                     return std::nullopt;
                   }
                   return seconds_into(v, o.can_start);
                 }),
      cli::value(0, "can-time", "WHEN",
                 [&o](const std::string& v) -> cli::Refusal {
                   if (v != "log" && v != "arrival") return "'" + v + "' is neither 'log' nor 'arrival'";
                   // The field has three states: unset leaves the default to the kind of input,
                   // false is "log" and true is "arrival". An explicit "log" therefore differs
                   // from no option at all.
                   o.arrival_time = v == "arrival";
                   return std::nullopt;
                 }),
      cli::flag(0, "live", o.live),
      cli::value(0, "scale", "N",
                 [&o](const std::string& v) -> cli::Refusal {
                   // Exactly one character is taken, so "10" and "02" are refused by their length.
                   // The range test comes before the subtraction below, which turns '3' into 3.
                   if (v.size() != 1 || v[0] < '1' || v[0] > '8') return "'" + v + "' is not a whole number from 1 to 8";
                   o.scale = v[0] - '0';
                   return std::nullopt;
                 }),
      cli::value(0, "speed", "F",
                 [&o](const std::string& v) -> cli::Refusal {
                   if (v == "max") {
                     // An empty speed stands for unpaced; check_run_options() counts it as a
                     // departure from the default 1.
                     o.speed.reset();
                     return std::nullopt;
                   }
                   char* end = nullptr;
                   const double f = std::strtod(v.c_str(), &end);
                   // strtod() stops at the first character it cannot use, so "1.5x" is caught by
                   // the test for the terminating zero. Writing !(f > 0) instead of f <= 0 also
                   // refuses "nan", for which every ordered comparison is false, and the upper
                   // bound refuses "inf".
                   if (v.empty() || end == nullptr || *end != '\0' || !(f > 0) || f > 1e6) {
                     return "'" + v + "' is not a speed above 0 or 'max'";
                   }
                   o.speed = f;
                   return std::nullopt;
                 }),
      cli::flag(0, "serial-pty", o.serial_pty),
      cli::text(0, "candump", "FILE", o.candump),
      cli::value(0, "press", "SECONDS[:HOLD]",
                 [&o](const std::string& v) -> cli::Refusal {
                   const auto press = parse_press(v);
                   if (!press || press->hold == 0) return "'" + v + "' is not SECONDS or SECONDS:HOLD with a hold above 0";
                   o.presses.push_back(*press);
                   return std::nullopt;
                 }),
      cli::texts(0, "keys", "FILE", o.key_files),
      cli::value(0, "display-fault", "SECONDS:KIND[:ARG]",
                 [&o](const std::string& v) -> cli::Refusal {
                   std::string why;
                   const auto fault = parse_display_fault(v, why);
                   if (!fault) return "'" + v + "': " + why;
                   o.faults.push_back(*fault);
                   return std::nullopt;
                 }),
      cli::value(0, "snapshot", "SECONDS",
                 [&o](const std::string& v) -> cli::Refusal {
                   std::optional<Time> t;
                   if (auto r = seconds_into(v, t)) return r;
                   // The time is parsed into a local first, so a refused value leaves no entry in
                   // the list.
                   o.snapshots.push_back(*t);
                   return std::nullopt;
                 }),
      cli::value(0, "until", "SECONDS",
                 [&o](const std::string& v) -> cli::Refusal {
                   if (auto r = seconds_into(v, o.until)) return r;
                   if (*o.until == 0) return std::string("the run must last longer than 0 s");
                   return std::nullopt;
                 }),
      cli::text(0, "image", "FILE", o.image),
      cli::text(0, "metrics", "FILE", o.metrics),
      cli::text(0, "gdb", "[ADDRESS:]PORT", o.gdb),
      cli::text(0, "trace", "FILE", o.trace),
      cli::text(0, "i2c-log", "FILE", o.i2c_log),
      cli::text(0, "png", "FILE", o.png),
      cli::text(0, "png-dir", "DIR", o.png_dir),
      cli::text(0, "out", "DIR", o.out),
      cli::text(0, "vcd", "FILE", o.vcd),
      cli::value(0, "vcd-window", "FROM:UNTIL",
                 [&o](const std::string& v) -> cli::Refusal {
                   const std::size_t colon = v.find(':');
                   // Without a colon both ends stay empty, and the one test below refuses the
                   // value. "1.5:3" is cut into "1.5" and "3". Equal ends, as in "2:2", are
                   // refused as well, because the window would have no length.
                   const auto from = colon == std::string::npos ? std::nullopt : parse_seconds(v.substr(0, colon));
                   const auto until = colon == std::string::npos ? std::nullopt : parse_seconds(v.substr(colon + 1));
                   if (!from || !until) return "'" + v + "' is not FROM:UNTIL in seconds";
                   if (*from >= *until) return "'" + v + "': FROM must come before UNTIL";
                   o.vcd_window.emplace(*from, *until);
                   return std::nullopt;
                 }),
      cli::flag('q', "quiet", o.quiet),
  };
}

// Call it after the whole command line has been parsed, because it compares fields that different
// options set. The first trouble found is returned and the rest is not looked at. Combinations are
// tested before file names are handed to paths, so a refused combination leaves paths untouched.
cli::Refusal check_run_options(const RunOptions& o, cli::Paths& paths) {
  if (o.metrics && !o.image) return std::string("option --metrics needs --image");
  if (!o.can && (o.can_iface || o.strict || o.max_gap)) return std::string("options --can-iface, --strict and --max-gap need --can");
  if (o.gdb && !o.image) return std::string("option --gdb needs --image");
  if (o.arrival_time && *o.arrival_time && !o.live) return std::string("option --can-time arrival needs --live");
  // RunOptions does not record whether these options were given, so their values are compared with
  // the defaults. "--scale 2" without --live therefore passes, and "--scale 3" is refused. A
  // changed default must be changed here too.
  if (!o.live && (o.scale != 2 || !o.speed || *o.speed != 1.0)) return std::string("options --scale and --speed need --live");
  if (o.vcd_window && !o.vcd) return std::string("option --vcd-window needs --vcd");
  if (o.until) {
    // Whatever is scheduled after the end would be dropped without a word.
    const Time until = *o.until;
    const std::string end = " s lies after the end of the run (--until " + format_seconds(until) + " s)";
    // The comparisons here are strict: with --until 5, an event at exactly 5 s passes and one at
    // 5.000000001 s is refused. The default start is not tested at this point, since can_start is
    // empty unless a number was given.
    if (o.can_start && *o.can_start > until) return "--can-start " + format_seconds(*o.can_start) + end;
    // Only presses from the command line are known yet; the key scripts are read later, in
    // build_scenario().
    for (const KeyPress& p : o.presses) {
      if (p.at > until) return "--press at " + format_seconds(p.at) + end;
    }
    for (const DisplayFault& f : o.faults) {
      if (f.at > until) return "--display-fault at " + format_seconds(f.at) + end;
    }
    for (Time t : o.snapshots) {
      if (t > until) return "--snapshot at " + format_seconds(t) + end;
    }
  }
  auto input = [&paths](const char* option, const std::optional<std::string>& path) -> cli::Refusal {
    return path ? paths.input(option, *path) : std::nullopt;
  };
  auto output = [&paths](const char* option, const std::optional<std::string>& path) -> cli::Refusal {
    return path ? paths.output(option, *path) : std::nullopt;
  };
  if (auto r = input("--can", o.can)) return r;
  for (const std::string& file : o.key_files) {
    if (auto r = paths.input("--keys", file)) return r;
  }
  if (auto r = input("--image", o.image)) return r;
  if (auto r = output("--trace", o.trace)) return r;
  if (auto r = output("--i2c-log", o.i2c_log)) return r;
  if (auto r = output("--png", o.png)) return r;
  if (auto r = output("--metrics", o.metrics)) return r;
  if (auto r = output("--candump", o.candump)) return r;
  if (auto r = output("--vcd", o.vcd)) return r;
  if (o.out) {
    // The listed names are the files whose names are fixed before the run. Pictures such as
    // 0001-tacho.png are named by what the firmware draws and cannot be listed in advance. The
    // pictures' final.png appears again for --png-dir, which writes the same set.
    if (auto r = paths.output_folder("--out", *o.out, {"trace.bin", "i2c.log", "final.png"})) return "--out: " + *r;
  }
  if (o.png_dir) {
    if (auto r = paths.output_folder("--png-dir", *o.png_dir, {"final.png"})) return "--png-dir: " + *r;
  }
  return std::nullopt;
}

namespace {

// How many lines of one kind of trouble are shown one by one; the rest are counted.
constexpr std::uint64_t kShownPerKind = 10;

// Reports a skipped line or a long gap of a CAN log on standard error: every malformed line,
// backward time stamp and long gap up to kShownPerKind, the first line of each other kind.
void report_can_line(const InputError& error, std::uint64_t nth) {
  const bool each = error.kind == InputFault::malformed || error.kind == InputFault::backwards ||
                    error.kind == InputFault::long_gap;
  if (each) {
    if (nth <= kShownPerKind) {
      // A long gap is only a warning about spacing: its frame is still used, so the note about a
      // skipped line is left out.
      std::cerr << "velmora-sim: " << error.to_string() << (error.kind == InputFault::long_gap ? "" : " (line skipped)") << "\n";
    }
    // The notice waits for the 11th case: cases 1 to 10 are shown, the 11th prints this line once,
    // and the 12th onwards are silent. A log with exactly ten cases thus never announces more.
    if (nth == kShownPerKind + 1) {
      const char* what = error.kind == InputFault::malformed   ? "malformed lines"
                         : error.kind == InputFault::backwards ? "time stamps going backwards"
                                                               : "long gaps";
      std::cerr << "velmora-sim: " << error.file << ": more " << what << " follow; they are counted, not shown\n";
    }
    return;
  }
  if (nth == 1) {
    std::cerr << "velmora-sim: " << error.to_string() << " (skipped; lines of this kind are counted in the summary)\n";
  }
}

// The same for a live run, whose user watches the window: the first line of each kind only.
void report_can_line_once(const InputError& error, std::uint64_t nth) {
  if (nth != 1) return;
  std::cerr << "velmora-sim: " << error.to_string() << " (skipped; further lines of this kind are counted, not shown)\n";
}

// Gives, for example, "can0 (120 frames), can1 (1 frame)" for the messages that ask the user to
// choose another interface.
std::string interface_list(const CanLogCounts& counts) {
  std::string list;
  for (const auto& [name, frames] : counts.interfaces) {
    if (!list.empty()) list += ", ";
    list += name + " (" + std::to_string(frames) + (frames == 1 ? " frame)" : " frames)");
  }
  return list;
}

// When the log's first frame goes on the bus; none: at its own stamp.
std::optional<Time> schedule_start(const RunOptions& o) {
  // Two kinds of empty meet here. An empty o.can_start means that no number was given and becomes
  // the default start, whereas an empty result tells the schedule to keep the log's own stamps.
  // The "log" flag must therefore be asked first.
  return o.can_start_log ? std::nullopt : std::optional<Time>(o.can_start.value_or(Scenario::kDefaultCanStart));
}

// Both passes over a file are set up here, so that they apply the same start, interface,
// strictness and gap limit; a setting given to only one would make the reported counts disagree
// with the frames replayed. The schedule takes over the line reader, and a caller that needs it
// again must release it from the schedule.
std::shared_ptr<CandumpSchedule> make_schedule(const RunOptions& o, std::unique_ptr<LineReader> lines, bool polled) {
  auto schedule =
      std::make_shared<CandumpSchedule>(std::make_unique<CandumpReader>(std::move(lines)), schedule_start(o), polled);
  if (o.can_iface) schedule->choose_interface(*o.can_iface);
  schedule->set_strict(o.strict);
  schedule->set_max_gap(o.max_gap);
  return schedule;
}

// Opens the CAN log as a stream of frames. A regular file is read through once first, so
// that its faults, gaps and interfaces are reported and its troubles stop the run before it
// starts, and the run's end is known; a pipe or FIFO is taken as it comes, its lines reported
// as they arrive.
std::optional<std::string> open_can_log(const RunOptions& o, Scenario& scenario, CanInput& can) {
  std::string why;
  // A live run opens a FIFO without waiting for its writer: the window comes first.
  std::unique_ptr<LineReader> lines = LineReader::open(*o.can, why, !o.live);
  can.label = *o.can == "-" ? "<stdin>" : *o.can;
  if (!lines) return can.label + ": cannot read the file: " + why;
  if (!lines->is_stream()) {
    // A plain log (the common case: nothing to report) is surveyed on several threads; any
    // other is read line by line, which finds and reports what is wrong with it.
    SurveyOptions survey;
    survey.start = schedule_start(o);
    survey.chosen = o.can_iface;
    survey.max_gap = o.max_gap;
    std::optional<PlainSurvey> plain = survey_plain_log(*lines, survey);
    if (!plain) {
      std::shared_ptr<CandumpSchedule> scan = make_schedule(o, std::move(lines), false);
      // With no interface chosen, the pass has to take note of all of them, because the test below
      // refuses a log that has more than one.
      if (!o.can_iface) scan->survey_interfaces();
      scan->on_fault(report_can_line);
      ScheduledFrame frame;
      // The body is empty because the frames themselves are not wanted: reading them updates the
      // counts and calls the fault reporter. The loop ends at the first status other than a frame,
      // and a failure is then found in the counts.
      while (scan->next(frame) == FrameSource::Status::frame) {
      }
      plain = PlainSurvey{scan->counts(), scan->last_at()};
      // The schedule of this pass ends with the block, so the reader is taken out of it to be
      // rewound for the second pass.
      lines = scan->reader().release();
    }
    const CanLogCounts& counts = plain->counts;
    // A failure comes first, since the pass may have stopped early and the interface counts then
    // cover only part of the log.
    if (counts.failure) return counts.failure->to_string();
    if (!o.can_iface && counts.interfaces.size() > 1) {
      return can.label + ": the log has frames from " + std::to_string(counts.interfaces.size()) +
             " interfaces: " + interface_list(counts) + "; choose one with --can-iface NAME";
    }
    // A chosen interface without frames is an error only if the log has frames from others. A log
    // with no frames at all passes, and its last frame time becomes 0 below.
    if (o.can_iface && counts.frames == 0 && !counts.interfaces.empty()) {
      return can.label + ": the log has no frames from " + *o.can_iface + ", only from " + interface_list(counts);
    }
    scenario.can_stream_last = plain->last_at.value_or(0);
    can.scanned = counts;
    if (!lines->rewind()) return can.label + ": cannot read the file a second time";
    // The second pass puts the frames on the bus; what it meets was reported by the first.
    can.schedule = make_schedule(o, std::move(lines), false);
    // At most one interface can be left here, as several without a choice were refused above. The
    // second pass is bound to that one.
    if (!o.can_iface && !counts.interfaces.empty()) can.schedule->choose_interface(counts.interfaces.front().first);
    // Nothing looks at the schedule during a batch run (a live window, the serial line on
    // standard output or a pseudo-terminal and the debugger watch it): its frames can be read
    // on a thread of their own.
    if (!o.live && !o.serial_pty && !o.gdb && !(o.trace && *o.trace == "-")) {
      // From here the schedule is shared with the reading thread, so nothing else may touch it
      // until the prefetch has been stopped; CanInput::counts() does that first.
      can.prefetch = std::make_shared<FramePrefetch>(can.schedule);
      // A frame's shape on the bus, worked out ahead: the run's thread then only looks it up.
      // With a processor for each of the three, on a thread of its own beside the reading
      // one (which the reading alone then keeps about as busy as the run keeps its own).
      static_assert(CanWireFrame::kMaxBits <= 0xFF, "an ACK slot's bit fits a byte");
      can.prefetch->prepare_each(
          [](ScheduledFrame& f) { f.ack_slot = static_cast<std::uint8_t>(can_frame_shape(f.frame).ack_slot); },
          usable_processors() >= 3);
    }
  } else {
    // A stream cannot be rewound, so there is no first pass: can.scanned stays empty, the time of
    // the last frame is not set, and the interface tests made for a file do not take place. Faults
    // are reported while the run is already under way.
    const bool polled = o.live;
    // A named FIFO may be opened again by a new writer; a pipe on standard input ends for good.
    if (polled && lines->is_fifo() && *o.can != "-") lines->set_reopenable(true);
    can.schedule = make_schedule(o, std::move(lines), polled);
    can.schedule->on_fault(o.live ? report_can_line_once : report_can_line);
  }
  // The scenario sees only a FrameSource and need not know whether frames are read ahead. The
  // schedule is owned jointly with can, so its counts can still be asked for after the run.
  scenario.can_stream = can.prefetch ? std::shared_ptr<FrameSource>(can.prefetch) : can.schedule;
  return std::nullopt;
}

}  // namespace

// Needs a CAN log that build_scenario() has opened, because without a scan the schedule is
// dereferenced untested. Stopping the prefetch ends the reading ahead, so call this when the run
// needs no more frames. The reference returned points into this object or its schedule and must
// not outlive them.
const CanLogCounts& CanInput::counts() const {
  if (prefetch) prefetch->stop();  // the schedule is this thread's again
  if (scanned) {
    // A file's counts are those of its first pass, over the whole log; a failure to read it
    // on in the run comes from the second.
    // The reading ahead may have met a failure the run never came to.
    if (schedule && schedule->failure() && !scanned->failure && (!prefetch || prefetch->ended())) {
      // The failure is added to a copy, so the result of the first pass stays as it was and a
      // later call starts from it again. The copy is a member because a reference to it is
      // returned.
      merged_ = *scanned;
      merged_.failure = schedule->failure();
      return merged_;
    }
    return *scanned;
  }
  // For a stream these are the schedule's own counts, covering what has been read so far.
  return schedule->counts();
}

std::optional<std::string> build_scenario(const RunOptions& o, Scenario& scenario) {
  // For callers that do not need the log's counts. The local CanInput is gone on return, but the
  // scenario still owns the frame source through its shared pointer.
  CanInput can;
  return build_scenario(o, scenario, can);
}

// After an error the scenario may be partly filled and should be discarded: a fault in the second
// key script, for instance, is found when the CAN log is already open and the first script's
// presses are stored.
std::optional<std::string> build_scenario(const RunOptions& o, Scenario& scenario, CanInput& can) {
  if (o.can) {
    if (auto e = open_can_log(o, scenario, can)) return e;
  }
  for (const std::string& file : o.key_files) {
    const std::string label = file == "-" ? "<stdin>" : file;
    std::string text;
    // A key script is a few lines; an endless input (/dev/zero) is refused at the bound.
    if (auto why = cli::read_all(file, text, kLongestKeyScript)) return label + ": " + *why;
    if (auto e = parse_key_script(text, label, scenario.presses)) return e->to_string();
  }
  // Command-line presses go after those of the scripts, whatever their times: a script press at 10
  // s and --press 4 give the order 10, 4. Until finish() has run, nobody should take this list as
  // sorted.
  scenario.presses.insert(scenario.presses.end(), o.presses.begin(), o.presses.end());
  scenario.display_faults = o.faults;
  scenario.snapshots = o.snapshots;
  scenario.until = o.until;
  // Comes last because it must see all presses, faults, snapshots and the requested end; its
  // error, if any, is passed on as the result.
  return scenario.finish();
}

}  // namespace sim
