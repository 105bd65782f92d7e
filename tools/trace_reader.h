// Reader of the instrument's serial trace: one raw record per received CAN frame.
//
// A record is: identifier bits 15-8 (0x00-0x07 for an 11-bit identifier), identifier bits
// 7-0, the length byte L (0-8), L data bytes, 0x0D, 0x0A. There is no start marker, checksum
// or escaping, and data bytes may be 0x0D 0x0A, so a record is found from its length byte
// and checked by its identifier high byte and its closing bytes.
//
// The reader takes the stream in chunks of any size (a file, a pipe, a serial device) and
// hands every record that checks to a sink. While it is in step with the stream it trusts
// the chain of lengths. When a record fails its check it loses step and picks the stream up
// again at a place where a whole record checks and is followed by another record that
// checks (or by the end of the stream). Among the places within one record's length of the
// damage it prefers the one the damaged record's own length byte points at and the one that
// follows 0D 0A; further away it takes the first such place. Bytes passed over are counted.
// Without a checksum a damaged stretch can still read as a valid record now and then; the
// reader cannot tell, and hands it on.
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
  // Damaged records: each stretch of skipped bytes between records counts one. A record
  // whose length byte is above 8 fails its check like any other damage.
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

  enum class Confirm { Yes, No, NeedMore };

  // A place to pick the stream up again: a record that checks, followed by another that
  // checks or by the end of the stream.
  static Confirm confirm(const std::uint8_t* p, std::size_t avail, bool final, std::size_t* size) {
    const Check c = check(p, avail, size);
    if (c == Check::NeedMore) return final ? Confirm::No : Confirm::NeedMore;
    if (c == Check::Bad) return Confirm::No;
    std::size_t next_size = 0;
    const Check next = check(p + *size, avail - *size, &next_size);
    if (next == Check::Bad) return Confirm::No;
    if (next == Check::NeedMore) return final ? Confirm::Yes : Confirm::NeedMore;
    return Confirm::Yes;
  }

  static bool after_closing(const std::uint8_t* buf, std::size_t q) {
    return q >= 2 && buf[q - 2] == 0x0D && buf[q - 1] == 0x0A;
  }

  // After losing step at first - 1: the place among the next kNearPlaces where the stream
  // most likely goes on, or kNone. A place must confirm. It scores one point when it
  // follows 0D 0A (the damaged record's closing bytes survived) and one when the damaged
  // record's length byte points at it, as the place right behind it (a byte was changed) or
  // one byte earlier (a byte was lost); a single damaged byte leaves at least one of the two
  // true for the real next record. The best score wins, the earlier place on a tie; records
  // from an earlier place that lead exactly up to the winner are intact and are kept.
  std::size_t pick_near(const std::uint8_t* buf, std::size_t first, std::size_t n, bool final) const {
    const std::size_t lost_at = first - 1;
    std::size_t best = kNone;
    int best_score = -1;
    for (std::size_t q = first; q < first + kNearPlaces && q < n; ++q) {
      std::size_t size = 0;
      if (confirm(buf + q, n - q, final, &size) != Confirm::Yes) continue;
      int score = after_closing(buf, q) ? 1 : 0;
      if (lost_length_ >= 0) {
        const std::size_t behind = lost_at + static_cast<std::size_t>(lost_length_) + kTraceRecordMin;
        if (q == behind || q + 1 == behind) ++score;
      }
      if (score > best_score) {
        best_score = score;
        best = q;
      }
    }
    if (best == kNone) return kNone;
    std::size_t from = best;
    for (std::size_t q = first; q < best; ++q) {
      std::size_t end = q;
      std::size_t size = 0;
      while (end < best && check(buf + end, best - end, &size) == Check::Record) end += size;
      if (end != best) continue;
      if (from == best || (after_closing(buf, q) && !after_closing(buf, from))) from = q;
    }
    return from;
  }

  template <class Sink>
  void scan(Sink& sink, bool final) {
    const std::uint8_t* buf = pending_.data();
    const std::size_t n = pending_.size();
    std::size_t pos = kept_;
    while (pos < n) {
      const std::uint8_t* p = buf + pos;
      const std::size_t avail = n - pos;
      std::size_t size = 0;
      if (synced_) {
        const Check c = check(p, avail, &size);
        if (c == Check::NeedMore && !final) break;
        if (c == Check::Record) {
          emit(p, base_ + pos, sink);
          pos += size;
          continue;
        }
        // Out of step: the record here is damaged (or cut by the end of the stream).
        if (avail < 3 && !final) break;  // its length byte helps the search
        lost_length_ = avail >= 3 && p[2] <= kTraceDataMax ? p[2] : -1;
        synced_ = false;
        search_near_ = true;
        skip(1);
        ++pos;
        continue;
      }
      if (search_near_) {
        if (avail < kNearPlaces + 2 * kTraceRecordMax && !final) break;
        search_near_ = false;
        const std::size_t from = pick_near(buf, pos, n, final);
        if (from != kNone) {
          skip(from - pos);
          pos = from;
          synced_ = true;
          continue;
        }
        const std::size_t passed = avail < kNearPlaces ? avail : kNearPlaces;
        skip(passed);
        pos += passed;
        continue;
      }
      // Further away (a longer stretch of damage, or a device opened inside a record): the
      // next place, byte by byte, where the stream confirms.
      const Confirm r = confirm(p, avail, final, &size);
      if (r == Confirm::NeedMore) break;
      if (r == Confirm::Yes) {
        synced_ = true;  // the next pass hands the record on
        continue;
      }
      skip(1);
      ++pos;
    }
    // The last bytes consumed stay in front of the next ones: the search near a damage looks
    // back at them (the 0D 0A before a place), so it decides alike wherever a chunk ends.
    const std::size_t keep = pos < kHistory ? pos : kHistory;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos - keep));
    base_ += pos - keep;
    kept_ = keep;
  }

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // A damaged record is at most 13 bytes, so after a single damaged byte the stream goes on
  // within 13 places of the damaged record's first byte.
  static constexpr std::size_t kNearPlaces = kTraceRecordMax;

  static constexpr std::size_t kHistory = 2;

  std::vector<std::uint8_t> pending_;  // from stream offset base_: kept_ bytes already consumed, then the rest
  std::uint64_t base_ = 0;
  std::size_t kept_ = 0;
  bool synced_;
  bool in_skip_run_ = false;
  bool search_near_ = false;  // step was just lost: look at the places close to the damage
  int lost_length_ = -1;      // length byte of the damaged record, if it can be one
  TraceStats stats_;
};

}  // namespace tools

#endif
