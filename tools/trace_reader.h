// Reader of the instrument's serial trace: one raw record per received CAN frame.
//
// A record is: identifier bits 15-8 (0x00-0x07 for an 11-bit identifier), identifier bits
// 7-0, the length byte L (0-8), L data bytes, 0x0D, 0x0A. There is no start marker, checksum
// or escaping, and data bytes may be 0x0D 0x0A, so a record is found from its length byte
// and checked by its identifier high byte and its closing bytes.
//
// The reader takes the stream in chunks of any size (a file, a pipe, a serial device) and
// hands every record that checks to a sink. While it is in step with the stream it trusts
// the chain of lengths. When a record fails its check it loses step and looks, byte by byte,
// for the next position where a whole record checks and is followed by another record that
// checks too (or by the end of the stream); it counts the bytes it passes over.
#ifndef VELMORA_TOOLS_TRACE_READER_H
#define VELMORA_TOOLS_TRACE_READER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tools {

inline constexpr std::uint8_t kTraceIdHighMax = 0x07;  // an 11-bit identifier's bits 15-8
inline constexpr std::uint8_t kTraceDataMax = 8;
inline constexpr std::size_t kTraceRecordMin = 5;   // no data bytes
inline constexpr std::size_t kTraceRecordMax = 13;  // eight data bytes

// One CAN frame as the trace carries it.
struct TraceFrame {
  std::uint16_t id = 0;                // 11-bit standard identifier
  std::uint8_t length = 0;             // data bytes, 0..8
  std::array<std::uint8_t, 8> data{};  // bytes past the length are 0

  bool operator==(const TraceFrame& o) const { return id == o.id && length == o.length && data == o.data; }
  bool operator!=(const TraceFrame& o) const { return !(*this == o); }
};

// A frame found in the stream, with the stream position of the record's first byte.
struct TraceRecord {
  TraceFrame frame;
  std::uint64_t offset = 0;
};

struct TraceStats {
  std::uint64_t bytes = 0;            // bytes fed so far
  std::uint64_t records = 0;          // records handed to the sink
  std::uint64_t skipped_bytes = 0;    // bytes that belong to no record handed on
  // Damaged records: each stretch of skipped bytes counts one, and so does each record
  // whose length byte is above 8 (skipped whole when it closes after eight data bytes).
  std::uint64_t damaged_records = 0;
};

// The bytes the instrument sends for a frame (the length is capped at 8).
std::vector<std::uint8_t> trace_record_bytes(const TraceFrame& frame);
void append_trace_record(std::vector<std::uint8_t>& out, const TraceFrame& frame);

class TraceReader {
 public:
  // AtRecord: the stream begins with a record (a trace file). Unsynchronised: the stream
  // may begin inside a record (a device opened while the instrument runs), so the first
  // record is taken only once the record after it checks as well.
  enum class Start { AtRecord, Unsynchronised };

  explicit TraceReader(Start start = Start::AtRecord) : synced_(start == Start::AtRecord) {}

  // Feeds the next chunk of the stream; sink(const TraceRecord&) is called for each record
  // completed by it. A record cut by a chunk boundary is kept until the rest arrives.
  template <class Sink>
  void feed(const std::uint8_t* data, std::size_t size, Sink&& sink) {
    if (size == 0) return;
    pending_.insert(pending_.end(), data, data + size);
    stats_.bytes += size;
    scan(sink, false);
  }

  // Ends the stream: hands on what still checks and counts the rest as skipped.
  template <class Sink>
  void finish(Sink&& sink) {
    scan(sink, true);
  }

  const TraceStats& stats() const { return stats_; }

 private:
  enum class Check { Record, Bad, NeedMore };

  // Checks a record at p with avail bytes after it; on Record, *size is its length in bytes.
  static Check check(const std::uint8_t* p, std::size_t avail, std::size_t* size) {
    if (avail < 1) return Check::NeedMore;
    if (p[0] > kTraceIdHighMax) return Check::Bad;
    if (avail < 3) return Check::NeedMore;
    const std::size_t length = p[2];
    if (length > kTraceDataMax) return Check::Bad;
    const std::size_t need = length + kTraceRecordMin;
    if (avail < need) return Check::NeedMore;
    if (p[length + 3] != 0x0D || p[length + 4] != 0x0A) return Check::Bad;
    *size = need;
    return Check::Record;
  }

  void skip(std::size_t n) {
    if (!in_skip_run_) {
      ++stats_.damaged_records;
      in_skip_run_ = true;
    }
    stats_.skipped_bytes += n;
  }

  template <class Sink>
  void emit(const std::uint8_t* p, std::uint64_t offset, Sink& sink) {
    TraceRecord record;
    record.frame.id = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
    record.frame.length = p[2];
    for (std::size_t i = 0; i < record.frame.length; ++i) record.frame.data[i] = p[3 + i];
    record.offset = offset;
    in_skip_run_ = false;
    ++stats_.records;
    sink(static_cast<const TraceRecord&>(record));
  }

  template <class Sink>
  void scan(Sink& sink, bool final) {
    const std::uint8_t* buf = pending_.data();
    const std::size_t n = pending_.size();
    std::size_t pos = 0;
    while (pos < n) {
      const std::uint8_t* p = buf + pos;
      const std::size_t avail = n - pos;
      std::size_t size = 0;
      Check c = check(p, avail, &size);
      // At the end of the stream nothing more can arrive: a record still waiting for
      // bytes is cut, and the search goes on behind its first byte.
      if (c == Check::NeedMore && final) c = Check::Bad;
      if (c == Check::NeedMore) break;
      if (synced_) {
        if (c == Check::Record) {
          emit(p, base_ + pos, sink);
          pos += size;
          continue;
        }
        if (p[0] <= kTraceIdHighMax && avail >= 3 && p[2] > kTraceDataMax) {
          // A length code of 9..15 with eight data bytes: damaged, but the stream is still
          // in step if it closes where eight data bytes end.
          if (avail < kTraceRecordMax && !final) break;
          if (avail >= kTraceRecordMax && p[11] == 0x0D && p[12] == 0x0A) {
            ++stats_.damaged_records;
            stats_.skipped_bytes += kTraceRecordMax;
            in_skip_run_ = false;
            pos += kTraceRecordMax;
            continue;
          }
        }
        synced_ = false;
        skip(1);
        ++pos;
        continue;
      }
      if (c == Check::Bad) {
        skip(1);
        ++pos;
        continue;
      }
      // A candidate: take it once the record after it checks too, or the stream ends.
      std::size_t next_size = 0;
      const Check next = check(p + size, avail - size, &next_size);
      if (next == Check::Bad) {
        skip(1);
        ++pos;
        continue;
      }
      if (next == Check::NeedMore && !final) break;
      synced_ = true;  // the next pass hands the candidate on
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
    base_ += pos;
  }

  std::vector<std::uint8_t> pending_;  // bytes not yet consumed, from stream offset base_
  std::uint64_t base_ = 0;
  bool synced_;
  bool in_skip_run_ = false;
  TraceStats stats_;
};

}  // namespace tools

#endif
