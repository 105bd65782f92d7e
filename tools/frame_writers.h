// Text forms of traced frames: a candump log, a Vector ASC log and a table with the
// quantities each frame carries. Times are microseconds (since the epoch, or since
// whatever start the caller counts from).
//
// The writers put their lines into a TextBuffer, one block that the caller writes out when it
// is large; a line is composed in place from precomputed pieces (digit pairs, hex pairs, the
// names and units of each message), so no line goes through printf.
#ifndef VELMORA_TOOLS_FRAME_WRITERS_H
#define VELMORA_TOOLS_FRAME_WRITERS_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "tools/trace_reader.h"

namespace tools {

// A block of text that grows as lines are added: room(n) gives space for n more characters,
// commit(end) keeps what was written up to end.
class TextBuffer {
 public:
  explicit TextBuffer(std::size_t capacity = 1u << 16) { reserve(capacity); }

  char* room(std::size_t n) {
    if (capacity_ - size_ < n) reserve(2 * (size_ + n));
    return data_.get() + size_;
  }
  void commit(char* end) { size_ = static_cast<std::size_t>(end - data_.get()); }
  void append(std::string_view text);

  std::string_view view() const { return {data_.get(), size_}; }
  std::string str() const { return std::string(view()); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }

 private:
  void reserve(std::size_t capacity);

  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

class FrameWriter {
 public:
  virtual ~FrameWriter() = default;
  // Appends the text for one record (and whatever must come before the first one) to out.
  virtual void frame(const TraceRecord& record, std::uint64_t time_us, TextBuffer& out) = 0;
  // Appends what closes the log.
  virtual void end(TextBuffer& out) { (void)out; }
  // A writer in the same state, that goes on as this one would (for formatting on threads).
  virtual std::unique_ptr<FrameWriter> clone() const = 0;
};

// The seconds part of a time as a writer shows it, rendered once per second of the log.
class SecondsCache {
 public:
  // Writes `before`, the seconds right-aligned in width characters (padded with pad) and '.'
  // at p, rendering them only when they differ from the last; the buffer at p must have
  // room for sizeof text_ characters.
  char* put(char* p, std::uint64_t seconds, std::size_t width, char pad, std::string_view before) {
    if (seconds != seconds_ || size_ == 0) return render(p, seconds, width, pad, before);
    std::memcpy(p, text_, sizeof text_);
    return p + size_;
  }

 private:
  char* render(char* p, std::uint64_t seconds, std::size_t width, char pad, std::string_view before);

  std::uint64_t seconds_ = ~std::uint64_t{0};
  std::size_t size_ = 0;
  char text_[32] = {};
};

// candump log lines: "(0000000012.345678) can0 160#2A00", identifier as three upper-case hex
// digits, data in upper-case hex without separators, no comment lines.
class CandumpWriter final : public FrameWriter {
 public:
  std::unique_ptr<FrameWriter> clone() const override { return std::make_unique<CandumpWriter>(*this); }
  explicit CandumpWriter(const std::string& iface = "can0");
  void frame(const TraceRecord& record, std::uint64_t time_us, TextBuffer& out) override;

 private:
  std::string tail_;  // what follows the time: ") IFACE "
  char short_tail_[32] = {};  // the same, copied with one fixed-size move when it fits
  SecondsCache seconds_;
};

// Vector ASC: the header "date ..." / "base hex  timestamps absolute" / "internal events
// logged" / "// version 9.0.0", a trigger block opened at the same date with "Start of
// measurement", one line per frame on channel 1 in the layout log2asc writes, with times
// counted from the first frame, and "End TriggerBlock". The date is the first frame's time
// in UTC; a log without frames is dated empty_log_time_us.
class AscWriter final : public FrameWriter {
 public:
  std::unique_ptr<FrameWriter> clone() const override { return std::make_unique<AscWriter>(*this); }
  explicit AscWriter(std::uint64_t empty_log_time_us = 0) : empty_log_time_us_(empty_log_time_us) {}
  void frame(const TraceRecord& record, std::uint64_t time_us, TextBuffer& out) override;
  void end(TextBuffer& out) override;

 private:
  void header(std::uint64_t time_us, TextBuffer& out);
  bool started_ = false;
  std::uint64_t first_us_ = 0;
  std::uint64_t empty_log_time_us_;
  SecondsCache seconds_;
};

// One line per frame: time, the record's offset in the stream, identifier, length, data bytes
// and the quantities the instrument reads from them, e.g.
// "          0.001128           7  160   2  2A 00                    MotorSpeed=42 km/h"
class TableWriter final : public FrameWriter {
 public:
  std::unique_ptr<FrameWriter> clone() const override { return std::make_unique<TableWriter>(*this); }
  void frame(const TraceRecord& record, std::uint64_t time_us, TextBuffer& out) override;

 private:
  bool started_ = false;
  SecondsCache seconds_;
};

// "Tue Nov 14 10:13:20.000 PM 2023": the date form of ASC headers, in UTC.
std::string asc_date(std::uint64_t time_us);

// The quantities of a frame as "Name=value unit" items separated by spaces, from the
// message table; "-" for an identifier the instrument does not decode.
std::string decode_quantities(const TraceFrame& frame);

}  // namespace tools

#endif
