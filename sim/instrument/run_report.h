// What velmora-sim gives after a run: the output files the options name, the fault report
// and the summary on standard error, and the progress line while it runs.
#ifndef VELMORA_SIM_RUN_REPORT_H
#define VELMORA_SIM_RUN_REPORT_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/instrument/instrument.h"
#include "sim/instrument/run_options.h"
#include "tools/cli.h"

namespace sim {

// A progress line on standard error for a run that takes longer than a second.
class Progress {
 public:
  // `end` is kNever while the run's end is not known (a stream).
  Progress(bool enabled, Time end) : enabled_(enabled), end_(end) {}
  void update(Time now, std::uint64_t frames_on_bus);
  // Clears the line.
  void done();

 private:
  bool enabled_;
  Time end_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_ = start_;
  bool shown_ = false;
  std::uint64_t calls_ = 0;
};

// Writes each picture into the folders the options name (--png-dir, --out) as it is taken, so
// that a run keeps none. Each failure is reported ("velmora-sim: cannot write 'x': reason").
class PictureFiles {
 public:
  PictureFiles(const cli::Program& program, const RunOptions& o);
  void write(const Picture& picture);
  std::size_t written() const { return written_; }
  bool ok() const { return ok_; }

 private:
  const cli::Program& program_;
  std::vector<std::string> dirs_;
  std::size_t written_ = 0;
  bool ok_ = true;
};

// Writes the trace, the I2C log and the pictures the options ask for. Each failure is
// reported ("velmora-sim: cannot write 'x': reason"); returns false after any. Counts the
// pictures written into `pictures`.
// With `streamed` the trace and the I2C log went out as the run went (their files are not
// written again). The pictures are those the instrument kept: without its history only the
// final one, the others having gone to PictureFiles when they were taken.
bool write_run_outputs(const cli::Program& program, const RunOptions& o, const Instrument& instrument,
                       std::size_t& pictures, bool streamed = false);

// Reports what stopped the firmware and the wrong register accesses of the run, whatever -q
// says; returns true when there was anything to report (the run failed).
bool report_faults(const cli::Program& program, const std::optional<std::string>& stopped, const Bus& bus);

// Reports what spoils the CAN log, whatever -q says: a fault that stopped the reading (and the
// run), and the malformed lines skipped. Returns true when there was any (the run failed).
bool report_can_log(const cli::Program& program, const CanInput& can);

// Reports a run that ended with the firmware still repeating a command of its display
// transport, whatever -q says: expected when a scheduled display fault lasts past the end,
// else a failure. Returns true for the failure.
bool report_display_transport(const cli::Program& program, const RunSummary& s);

// The summary: virtual and wall time, CAN frames, trace, display, key, heap.
void print_summary(const RunSummary& s, const Carrier& carrier, double wall_seconds);

}  // namespace sim

#endif
