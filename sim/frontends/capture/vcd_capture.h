// A logic-analyzer capture of the board's lines as a Value Change Dump (IEEE 1364), written
// as the run goes: one 1-bit wire per line, times in nanoseconds since reset.
//
//   $timescale 1 ns $end
//   $scope module velmora $end
//   $var wire 1 ! CAN_RX $end ...
//   #3000000000
//   $dumpvars 1! 1" ... $end
//   #3000104000
//   0!
//
// The capture takes the drives the board reports (sim/core/line_observer.h), keeps the few
// that are not final yet, combines the drivers of each line (the I2C lines are open drain)
// and writes each change of a line once, in time order, over the window [from, until]. It
// holds only the drives between the last written time and the present, never the capture.
#ifndef VELMORA_SIM_VCD_CAPTURE_H
#define VELMORA_SIM_VCD_CAPTURE_H

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "sim/core/clock.h"
#include "sim/core/line_observer.h"

namespace sim {

// The name of a line in the capture ("CAN_RX", ...) and the pin or source it shows.
const char* capture_name(Line line);
const char* capture_pin(Line line);

class VcdCapture : public LineObserver {
 public:
  // Writes to `out` (kept open by the caller) the changes in [from, until]. `settled_before`
  // tells the time before which no drive can still come (Board::lines_settled_before).
  VcdCapture(std::FILE* out, Time from, Time until, std::function<Time()> settled_before);
  ~VcdCapture() override;
  VcdCapture(const VcdCapture&) = delete;
  VcdCapture& operator=(const VcdCapture&) = delete;

  void drive(Driver driver, Time at, bool high) override;

  // Writes what is left up to `until` and the closing time stamp. False if a write failed
  // (then, or at any time before).
  bool finish();

  std::uint64_t bytes_written() const { return bytes_; }
  std::uint64_t changes_written() const { return changes_; }

 private:
  struct Drive {
    Time at;
    bool high;
  };
  struct Queue {
    std::vector<Drive> drives;
    std::size_t head = 0;
    bool empty() const { return head == drives.size(); }
  };

  void flush(Time before);
  void start(Time at);
  void put_time(Time t);
  void put_change(Line line, bool high);
  void put(const char* s, std::size_t n);
  void put(const std::string& s) { put(s.data(), s.size()); }
  // Room for `n` more bytes at the end of the buffer.
  char* room(std::size_t n) {
    if (used_ + n > buffer_.size()) write_out();
    return buffer_.data() + used_;
  }
  void write_out();

  std::FILE* out_;
  Time from_, until_;
  std::function<Time()> settled_before_;

  std::array<Queue, kDriverCount> queues_{};
  std::array<Time, kDriverCount> head_time_{};  // time of each queue's first drive, kNever if empty
  std::array<bool, kDriverCount> driver_level_{};
  std::array<unsigned, kLineCount> pulling_low_{};  // drivers of each line that hold it low
  std::array<bool, kLineCount> line_level_{};
  std::size_t since_flush_ = 0;
  bool started_ = false;  // the header's initial values are out
  bool done_ = false;     // past `until`
  bool failed_ = false;
  Time last_time_ = 0;
  // Time stamps come close together: the digits above the microseconds are kept.
  Time cached_millis_ = kNever;
  char millis_text_[24] = {};
  std::size_t millis_length_ = 0;

  std::vector<char> buffer_;
  std::size_t used_ = 0;
  std::uint64_t bytes_ = 0;
  std::uint64_t changes_ = 0;
};

}  // namespace sim

#endif
