// Text forms of traced frames: a candump log, a Vector ASC log and a table with the
// quantities each frame carries. Times are microseconds (since the epoch, or since
// whatever start the caller counts from).
#ifndef VELMORA_TOOLS_FRAME_WRITERS_H
#define VELMORA_TOOLS_FRAME_WRITERS_H

#include <cstdint>
#include <string>

#include "tools/trace_reader.h"

namespace tools {

class FrameWriter {
 public:
  virtual ~FrameWriter() = default;
  // Appends the text for one frame (and whatever must come before the first one) to out.
  virtual void frame(const TraceFrame& frame, std::uint64_t time_us, std::string& out) = 0;
  // Appends what closes the log.
  virtual void end(std::string& out) { (void)out; }
};

// candump log lines: "(0000000012.345678) can0 160#2A00", identifier as three upper-case hex
// digits, data in upper-case hex without separators, no comment lines.
class CandumpWriter final : public FrameWriter {
 public:
  explicit CandumpWriter(std::string iface = "can0") : iface_(std::move(iface)) {}
  void frame(const TraceFrame& frame, std::uint64_t time_us, std::string& out) override;

 private:
  std::string iface_;
};

// Vector ASC: the header "date ..." / "base hex  timestamps absolute" / "internal events
// logged" / "// version 9.0.0", a trigger block opened at the same date with "Start of
// measurement", one line per frame on channel 1 in the layout log2asc writes, with times
// counted from the first frame, and "End TriggerBlock". The date is the first frame's time
// in UTC; a log without frames is dated empty_log_time_us.
class AscWriter final : public FrameWriter {
 public:
  explicit AscWriter(std::uint64_t empty_log_time_us = 0) : empty_log_time_us_(empty_log_time_us) {}
  void frame(const TraceFrame& frame, std::uint64_t time_us, std::string& out) override;
  void end(std::string& out) override;

 private:
  void header(std::uint64_t time_us, std::string& out);
  bool started_ = false;
  std::uint64_t first_us_ = 0;
  std::uint64_t empty_log_time_us_;
};

// One line per frame: time, identifier, length, data bytes and the quantities the
// instrument reads from them, e.g.
// "          0.001128  160   2  2A 00                    MotorSpeed=42 km/h"
class TableWriter final : public FrameWriter {
 public:
  void frame(const TraceFrame& frame, std::uint64_t time_us, std::string& out) override;

 private:
  bool started_ = false;
};

// "Tue Nov 14 10:13:20.000 PM 2023": the date form of ASC headers, in UTC.
std::string asc_date(std::uint64_t time_us);

// The quantities of a frame as "Name=value unit" items separated by spaces, from the
// message table; "-" for an identifier the instrument does not decode.
std::string decode_quantities(const TraceFrame& frame);

}  // namespace tools

#endif
