/*
 * Turns the results of a run into files and into text on standard error, and draws the progress
 * line while the run goes. Pictures reach the disk through write_picture() by two paths:
 * PictureFiles writes a picture when it is handed one, and write_run_outputs() writes those the
 * instrument still holds at the end. Both note a failure and go on with the next file. The report
 * functions return true for a failed run, the opposite sense of write_run_outputs(), where true
 * means that nothing failed. print_summary() only formats figures gathered earlier and has no say
 * in the exit status.
 */
#include "sim/instrument/run_report.h"

#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <vector>

#include "sim/carriers/host/heap.h"
#include "sim/display_module/png_writer.h"

namespace sim {

// The mask lets calls 1, 257, 513 and so on through, so the very first call already looks at the
// clock; 256 masks to 0 and is passed over.
void Progress::update(Time now, std::uint64_t frames_on_bus) {
  if (!enabled_) return;
  // The wall clock is looked at every 256th call only: a long log calls this for every frame.
  if ((++calls_ & 0xFFu) != 1) return;
  const auto wall = std::chrono::steady_clock::now();
  // Two limits: nothing is shown in the first second, so a short run prints no line, and later
  // lines are at least 200 ms apart. last_ starts equal to start_, so the first line waits for the
  // one-second limit alone.
  if (wall - start_ < std::chrono::seconds(1) || wall - last_ < std::chrono::milliseconds(200)) return;
  last_ = wall;
  shown_ = true;
  if (end_ == kNever) {
    // A stream: neither its end nor its number of frames is known yet.
    std::fprintf(stderr, "\rvelmora-sim: %.1f s virtual, %" PRIu64 " frames replayed ", static_cast<double>(now) / 1e9,
                 frames_on_bus);
  } else {
    // Times are in nanoseconds, so 2500000000 prints as 2.5. The carriage return takes the cursor
    // back, and each update overwrites the one before.
    std::fprintf(stderr, "\rvelmora-sim: %.1f of %.1f s virtual, %" PRIu64 " frames replayed ",
                 static_cast<double>(now) / 1e9, static_cast<double>(end_) / 1e9, frames_on_bus);
  }
  std::fflush(stderr);
}

// Erases from the start of the line to its end. When update() never drew, no escape codes are
// sent, which keeps a redirected standard error free of them.
void Progress::done() {
  if (shown_) std::fputs("\r\033[K", stderr);
}

namespace {

// Reports its own failures, so callers only count or note them. Encoding comes first: an empty
// picture is refused before anything is written to the path.
bool write_picture(const cli::Program& program, const std::string& path, const Framebuffer& image) {
  const auto png = encode_png(image);
  if (!png) {
    program.report("cannot write " + cli::quoted_output(path), "the picture is empty");
    return false;
  }
  if (auto why = cli::write_all(path, *png)) {
    program.report("cannot write " + cli::quoted_output(path), *why);
    return false;
  }
  return true;
}

std::string i2c_log_text(const Instrument& instrument) {
  std::ostringstream text;
  instrument.write_i2c_log(text);
  return text.str();
}

}  // namespace

// With both folders named, each picture is written twice; with neither, dirs_ stays empty, write()
// does nothing and ok() stays true. The program is held by reference and must outlive this object.
PictureFiles::PictureFiles(const cli::Program& program, const RunOptions& o) : program_(program) {
  for (const auto& dir : {o.png_dir, o.out}) {
    if (dir) dirs_.push_back(*dir);
  }
}

// A failure in one folder does not keep the picture from the other, and ok_ never goes back to
// true. written_ counts files, so three pictures in two folders make 6.
void PictureFiles::write(const Picture& picture) {
  for (const std::string& dir : dirs_) {
    if (write_picture(program_, (std::filesystem::path(dir) / (picture.name + ".png")).string(), picture.image)) {
      ++written_;
    } else {
      ok_ = false;
    }
  }
}

// `pictures` is set anew here, not added to, so a caller adds the count of PictureFiles after this
// call.
bool write_run_outputs(const cli::Program& program, const RunOptions& o, const Instrument& instrument,
                       std::size_t& pictures, bool streamed) {
  bool ok = true;
  auto write = [&](const std::string& path, std::string_view bytes) {
    if (auto why = cli::write_all(path, bytes)) {
      program.report("cannot write " + cli::quoted_output(path), *why);
      ok = false;
      return false;
    }
    return true;
  };
  // write_picture() has already reported the reason, so only the result is noted here.
  auto picture = [&](const std::string& path, const Framebuffer& image) {
    if (write_picture(program, path, image)) return true;
    ok = false;
    return false;
  };

  const std::vector<std::uint8_t> trace = instrument.trace();
  // The view points into `trace`, which must stay alive and unchanged until the last write below.
  const std::string_view trace_bytes(reinterpret_cast<const char*>(trace.data()), trace.size());
  // The text is made once for both --i2c-log and --out, and not at all when neither wants it or it
  // was streamed.
  const std::string i2c_log = !streamed && (o.i2c_log || o.out) ? i2c_log_text(instrument) : std::string();
  if (o.trace && !streamed) write(*o.trace, trace_bytes);
  if (o.i2c_log && !streamed) write(*o.i2c_log, i2c_log);
  // This file is not counted in `pictures`, which covers the folders only. A run without a final
  // picture writes nothing here and that is no failure.
  if (o.png && instrument.final_picture()) picture(*o.png, instrument.final_picture()->image);

  // Pointers spare a copy of each image; they hold only while the instrument keeps its pictures in
  // place.
  std::vector<const Picture*> all;
  for (const Picture& p : instrument.page_pictures()) all.push_back(&p);
  for (const Picture& p : instrument.snapshots()) all.push_back(&p);
  if (instrument.final_picture()) all.push_back(&*instrument.final_picture());
  pictures = 0;
  for (const auto& dir : {o.png_dir, o.out}) {
    if (!dir) continue;
    for (const Picture* p : all) {
      if (picture((std::filesystem::path(*dir) / (p->name + ".png")).string(), p->image)) ++pictures;
    }
  }
  if (o.out) {
    const std::filesystem::path dir(*o.out);
    if (!streamed) {
      write((dir / "trace.bin").string(), trace_bytes);
      write((dir / "i2c.log").string(), i2c_log);
    }
  }
  return ok;
}

bool report_faults(const cli::Program& program, const std::optional<std::string>& stopped, const Bus& bus) {
  if (stopped) program.report("the run stopped", *stopped);
  const std::vector<AccessFault>& access_faults = bus.faults();
  // The total is asked for separately from the list of recorded faults, so the loop below checks
  // the list's own size as well as kShown.
  const std::uint64_t n = bus.fault_count();
  if (n > 0) {
    program.report("the firmware made " + std::to_string(n) + (n == 1 ? " wrong register access" : " wrong register accesses"));
    // The first few tell where to look; the rest are most often the same access repeated.
    constexpr std::size_t kShown = 5;
    for (std::size_t i = 0; i < access_faults.size() && i < kShown; ++i) {
      const AccessFault& f = access_faults[i];
      // The width is in bytes: 4 prints as 32 bits.
      std::fprintf(stderr, "  %s of %u bits at 0x%08" PRIX32 ": %s\n", f.write ? "write" : "read", f.width * 8,
                   f.address, f.what.c_str());
    }
    // Taken from the total: 12 wrong accesses print five lines and "... and 7 more".
    if (n > kShown) std::fprintf(stderr, "  ... and %" PRIu64 " more\n", n - kShown);
  }
  return stopped.has_value() || n > 0;
}

bool report_can_log(const cli::Program& program, const CanInput& can) {
  // A run without a CAN log has nothing to spoil, and no failure.
  if (!can.schedule) return false;
  const CanLogCounts& counts = can.counts();
  bool failed = false;
  // A fatal fault and skipped lines are reported independently, so one run may give both messages.
  if (counts.failure) {
    program.report("the run stopped", counts.failure->to_string());
    failed = true;
  }
  if (const std::uint64_t n = counts.problems(); n > 0) {
    program.report(can.label, std::to_string(n) + (n == 1 ? " line was" : " lines were") +
                                  " malformed or out of time order and skipped (--strict stops at the first)");
    failed = true;
  }
  return failed;
}

bool report_display_transport(const cli::Program& program, const RunSummary& s) {
  if (!s.display_in_transport) return false;
  // The expected case is still told to the user, but returns false so that the run does not fail
  // for it.
  if (s.display_in_transport_expected) {
    program.report("the run ended with the firmware inside its display transport, as expected",
                   "the scheduled display fault lasts past the end");
    return false;
  }
  program.report("the run ended with the firmware inside its display transport",
                 "the last command was not acknowledged");
  return true;
}

void print_summary(const RunSummary& s, const Carrier& carrier, double wall_seconds) {
  const double virtual_seconds = static_cast<double>(s.virtual_time) / 1e9;
  // The factor is virtual over wall time: 180 s in 2 s prints 90x. A wall time of zero prints 0x
  // instead of dividing by zero.
  std::fprintf(stderr, "velmora-sim: %.6f s virtual in %.2f s (%.0fx), %s\n", virtual_seconds, wall_seconds,
               wall_seconds > 0 ? virtual_seconds / wall_seconds : 0.0, carrier.name());
  // The line is left open for the two optional counts; the newline that begins the CAN bus text
  // ends it.
  std::fprintf(stderr,
               "  CAN frames: %" PRIu64 " in the log, %" PRIu64 " on the bus, %" PRIu64 " received, %" PRIu64
               " lost to FIFO overrun, %" PRIu64 " traced, %" PRIu64 " decoded",
               s.frames_scheduled, s.frames_on_bus, s.frames_received, s.frames_lost, s.frames_traced,
               s.frames_decoded);
  if (s.frames_not_ready > 0) std::fprintf(stderr, ", %" PRIu64 " before the CAN controller ran", s.frames_not_ready);
  if (s.frames_filtered > 0) std::fprintf(stderr, ", %" PRIu64 " not accepted by the filter", s.frames_filtered);
  std::fprintf(stderr, "\n  CAN bus: %" PRIu64 " frames waited for the bus, longest %.3f ms, %.3f ms in all\n",
               s.frames_waited, static_cast<double>(s.bus_wait_longest) / 1e6, static_cast<double>(s.bus_wait_total) / 1e6);
  // Filled in by the caller from the CAN input; without a log these lines are left out.
  if (s.can_log) {
    const CanLogCounts& log = *s.can_log;
    const std::string skipped = log.skipped_text();
    if (!skipped.empty()) std::fprintf(stderr, "  CAN log lines skipped: %s\n", skipped.c_str());
    if (log.shortened_gaps > 0 || log.long_gaps > 0) {
      std::fprintf(stderr, "  CAN log gaps: %" PRIu64 " shortened by --max-gap, %" PRIu64
                   " above a minute run through; the longest %s, before line %zu\n",
                   log.shortened_gaps, log.long_gaps, describe_span(log.longest_gap).c_str(), log.longest_gap_line);
    }
  }
  std::fprintf(stderr, "  serial trace: %" PRIu64 " bytes\n", s.trace_bytes);
  std::fprintf(stderr, "  display: %" PRIu64 " exchanges, %" PRIu64 " accepted, %" PRIu64 " repeated\n",
               s.display_exchanges, s.display_accepted, s.display_repeats);
  std::fprintf(stderr,
               "  display link: %" PRIu64 " time-outs, %" PRIu64 " bus clears by hand, %" PRIu64
               " I2C resets, at most %" PRIu64 " attempts per command\n",
               s.display_timeouts, s.display_bus_clears, s.display_resets, s.display_max_attempts);
  std::fprintf(stderr, "  key: %" PRIu64 " presses, %" PRIu64 " page switches", s.key_presses, s.page_switches);
  if (s.startup_done) {
    std::fprintf(stderr, "; start-up drawing done at %s s", format_seconds(*s.startup_done).c_str());
  } else {
    std::fprintf(stderr, "; start-up drawing not finished");
  }
  std::fprintf(stderr, "\n");
  // Left out when the carrier has no peak to give.
  if (const auto peak = carrier.heap_peak()) std::fprintf(stderr, "  heap peak: %zu of %zu bytes\n", *peak, Heap::kSize);
  if (s.unknown_commands > 0 || s.malformed_commands > 0) {
    std::fprintf(stderr, "  warning: the display module found %" PRIu64 " unknown and %" PRIu64 " malformed commands\n",
                 s.unknown_commands, s.malformed_commands);
  }
}

}  // namespace sim
