// What velmora-sim gives after a run: the output files the options name, the fault report
// and the summary on standard error, and the progress line while it runs.
#ifndef VELMORA_SIM_RUN_REPORT_H
#define VELMORA_SIM_RUN_REPORT_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/instrument/instrument.h"
#include "sim/instrument/run_options.h"
#include "tools/cli.h"

namespace sim {

// A progress line on standard error for a run that takes longer than a second.
class Progress {
 public:
  Progress(bool enabled, Time end, std::uint64_t frames) : enabled_(enabled), end_(end), frames_(frames) {}
  void update(Time now, std::uint64_t frames_on_bus);
  // Clears the line.
  void done();

 private:
  bool enabled_;
  Time end_;
  std::uint64_t frames_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_ = start_;
  bool shown_ = false;
};

// A file written as the run goes, in large blocks ("-": standard output). The first failure
// is kept and reported by close().
class OutputFile {
 public:
  explicit OutputFile(std::string path) : path_(std::move(path)) {}
  ~OutputFile();
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Creates (or empties) the file; on failure returns the system's reason.
  cli::Refusal open();
  void write(std::string_view bytes);
  void put(char byte) {
    buffer_.push_back(byte);
    if (buffer_.size() >= kBlock) drain();
  }
  // Writes what is buffered and closes the file; returns the first failure's reason.
  cli::Refusal close();
  const std::string& path() const { return path_; }

 private:
  static constexpr std::size_t kBlock = 1 << 16;
  void drain();

  std::string path_;
  std::FILE* file_ = nullptr;
  std::string buffer_;
  int error_ = 0;
};

// The outputs the options ask for, written as the run produces them, so that the program keeps
// none of them: the trace (--trace, trace.bin in --out) byte by byte, the I2C log (--i2c-log,
// i2c.log in --out) line by line, every picture into --png-dir and --out when it is taken.
// --png, the final picture, is written by close().
class OutputFiles : public RunOutputs {
 public:
  OutputFiles(const cli::Program& program, const RunOptions& o);
  // Opens the files; reports each that cannot be written and returns false after any.
  bool open();
  void trace_byte(std::uint8_t byte) override;
  void i2c_line(const std::string& line) override;
  void picture(const Picture& picture) override;
  // Closes the files and writes --png from the instrument's final picture. Reports each
  // failure ("velmora-sim: cannot write 'x': reason") and returns false after any.
  bool close(const Instrument& instrument);
  // Pictures written into the folders.
  std::size_t pictures() const { return pictures_; }

 private:
  bool write_picture(const std::string& path, const Framebuffer& image);

  const cli::Program& program_;
  const RunOptions& options_;
  std::vector<std::unique_ptr<OutputFile>> traces_;
  std::vector<std::unique_ptr<OutputFile>> i2c_logs_;
  std::vector<std::string> picture_dirs_;
  std::size_t pictures_ = 0;
  bool ok_ = true;
};

// Reports what stopped the firmware and the wrong register accesses of the run, whatever -q
// says; returns true when there was anything to report (the run failed).
bool report_faults(const cli::Program& program, const std::optional<std::string>& stopped, const Bus& bus);

// Reports a run that ended with the firmware still repeating a command of its display
// transport, whatever -q says: expected when a scheduled display fault lasts past the end,
// else a failure. Returns true for the failure.
bool report_display_transport(const cli::Program& program, const RunSummary& s);

// The summary: virtual and wall time, CAN frames, trace, display, key, heap.
void print_summary(const RunSummary& s, const Carrier& carrier, double wall_seconds);

}  // namespace sim

#endif
