// Reader of the instrument's serial trace: one raw record per received CAN frame, framed as
// sim/core/trace_record.h describes (identifier high and low byte, length, data, 0D 0A).
//
// The reader takes the stream in chunks of any size (a file, a pipe, a serial device) and
// hands every record that checks to a sink. While it is in step with the stream it trusts the
// chain of lengths, looking one record ahead: a record is handed on once the record after it
// checks too, or the stream ends there. When the record after it fails, the record itself may
// be made of damage (a changed length byte that swallowed the next record): if a place inside
// it follows 0D 0A and picks the stream up well, the record is taken as damaged instead.
//
// When a record fails its check the reader loses step and picks the stream up again at a
// place where a whole record checks and is followed by another record that checks (or by the
// end of the stream). Among the places within one record's length of the damage it prefers
// the one the damaged record's own length byte points at and the one that follows 0D 0A;
// further away it takes the first such place. Records from an earlier place that lead exactly
// up to the chosen one are kept, unless the first of them is the damaged record less its
// first byte (a byte inserted early in a record leaves such a reading) and the damaged record
// with one byte taken out reads as a record of an identifier this stream is known to carry
// (one of the instrument's messages, or one already read) while the shorter reading does not.
// Bytes passed over are counted. Without a checksum a damaged stretch can still read as a
// valid record now and then; the reader cannot tell, and hands it on.
#ifndef VELMORA_TOOLS_TRACE_READER_H
#define VELMORA_TOOLS_TRACE_READER_H

#include <array>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "sim/core/message_table.h"
#include "sim/core/trace_record.h"

namespace tools {

using sim::kTraceDataMax;
using sim::kTraceIdHighMax;
using sim::kTraceRecordMax;
using sim::kTraceRecordMin;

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

// Consecutive records that all checked, handed on together: `size` bytes of the stream from
// `offset`, holding `records` whole records one after the other.
struct TraceRun {
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  std::uint64_t offset = 0;
  std::size_t records = 0;
};

// The time of the record at a stream offset by the wire: byte n went out n byte times (10 bits
// at 115200 baud, 86.8 us) after the stream's first byte, sent at start_us.
constexpr std::uint64_t trace_wire_time_us(std::uint64_t start_us, std::uint64_t offset) {
  return start_us + offset * 3125u / 36u;
}

// The frame of a record that checked, at p with avail bytes there (at least the record).
// Written in place, field by field: a frame composed elsewhere and copied whole would be read
// back with wide loads from the narrow stores just made.
inline void decode_trace_record(const std::uint8_t* p, std::size_t avail, TraceFrame& frame) {
  frame.id = sim::trace_record_id(p);
  const std::size_t length = p[2];
  frame.length = static_cast<std::uint8_t>(length);
  if (avail >= 3 + kTraceDataMax) {
    // Eight bytes read as one word, those past the length cleared: no loop per byte.
    std::uint64_t word = 0;
    std::memcpy(&word, p + 3, sizeof word);
    if (length < kTraceDataMax) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
      word &= ~(~std::uint64_t{0} >> (8 * length));
#else
      word &= (std::uint64_t{1} << (8 * length)) - 1;
#endif
    }
    std::memcpy(frame.data.data(), &word, sizeof word);
  } else {
    frame.data.fill(0);
    for (std::size_t i = 0; i < length; ++i) frame.data[i] = p[3 + i];
  }
}

// Calls f(const TraceRecord&) for each record of a run, in order.
template <class F>
void for_each_record(const TraceRun& run, F&& f) {
  TraceRecord record;
  for (std::size_t pos = 0; pos < run.size;) {
    decode_trace_record(run.bytes + pos, run.size - pos, record.frame);
    record.offset = run.offset + pos;
    f(static_cast<const TraceRecord&>(record));
    pos += sim::trace_record_size(record.frame.length);
  }
}

// The bytes the instrument sends for a frame (the length is capped at 8).
std::vector<std::uint8_t> trace_record_bytes(const TraceFrame& frame);
void append_trace_record(std::vector<std::uint8_t>& out, const TraceFrame& frame);

class TraceReader {
 public:
  // AtRecord: the stream begins with a record (a trace file). Unsynchronised: the stream
  // may begin inside a record (a device opened while the instrument runs), so the first
  // record is taken only once the record after it checks as well.
  enum class Start { AtRecord, Unsynchronised };

  explicit TraceReader(Start start = Start::AtRecord) : synced_(start == Start::AtRecord) {
    for (const sim::MessageInfo& m : sim::kMessages) expected_ids_.set(m.id);
  }

  // Feeds the next chunk of the stream; sink(const TraceRecord&) is called for each record
  // completed by it. A record cut by a chunk boundary is kept until the rest arrives.
  template <class Sink>
  void feed(const std::uint8_t* data, std::size_t size, Sink&& sink) {
    feed(data, size, sink, OneByOne<Sink>(sink));
  }

  // The same, handing consecutive records that checked to runs(const TraceRun&) in runs of
  // about kRunMax bytes at most (a chunk boundary ends a run too), and the others to sink one
  // by one; the calls come in the order of the records. A run's bytes are valid only during
  // the call.
  template <class Sink, class Runs>
  void feed(const std::uint8_t* data, std::size_t size, Sink&& sink, Runs&& runs) {
    if (size == 0) return;
    pending_.insert(pending_.end(), data, data + size);
    stats_.bytes += size;
    scan(sink, runs, false);
  }

  // Ends the stream: hands on what still checks and counts the rest as skipped.
  template <class Sink>
  void finish(Sink&& sink) {
    finish(sink, OneByOne<Sink>(sink));
  }
  template <class Sink, class Runs>
  void finish(Sink&& sink, Runs&& runs) {
    scan(sink, runs, true);
  }

  static constexpr std::size_t kRunMax = 32u << 10;

  // True while a whole record waits only for the start of the record after it: in step, or
  // as the first record of an unsynchronised stream.
  bool waiting() const {
    if (search_near_) return false;
    std::size_t size = 0;
    const std::size_t n = pending_.size() - kept_;
    return n > 0 && check(pending_.data() + kept_, n, &size) == sim::TraceCheck::Record &&
           check(pending_.data() + kept_ + size, n - size, &size) == sim::TraceCheck::NeedMore;
  }

  // The stream has gone quiet (a live device between frames): a whole record that waits only
  // for the record after it is handed on as at the end of the stream, without ending it.
  template <class Sink>
  void idle(Sink&& sink) {
    if (!waiting()) return;
    std::size_t size = 0;
    check(pending_.data() + kept_, pending_.size() - kept_, &size);
    synced_ = true;
    emit(pending_.data() + kept_, pending_.size() - kept_, base_ + kept_, sink);
    kept_ += size;
  }

  const TraceStats& stats() const { return stats_; }

 private:
  using Check = sim::TraceCheck;

  static Check check(const std::uint8_t* p, std::size_t avail, std::size_t* size) {
    return sim::check_trace_record(p, avail, size);
  }

  void skip(std::size_t n) {
    if (!in_skip_run_) {
      ++stats_.damaged_records;
      in_skip_run_ = true;
    }
    stats_.skipped_bytes += n;
  }

  // Hands on the record at p (avail bytes there).
  template <class Sink>
  void emit(const std::uint8_t* p, std::size_t avail, std::uint64_t offset, Sink& sink) {
    TraceRecord record;
    decode_trace_record(p, avail, record.frame);
    record.offset = offset;
    in_skip_run_ = false;
    ++stats_.records;
    expected_ids_.set(record.frame.id);
    sink(static_cast<const TraceRecord&>(record));
  }

  // Without a sink for runs, every record goes to the sink as it is found.
  struct OneByOneTag {};
  template <class Sink>
  struct OneByOne : OneByOneTag {
    explicit OneByOne(Sink& s) : sink(s) {}
    Sink& sink;
    void operator()(const TraceRun& run) const { for_each_record(run, sink); }
  };
  template <class Runs>
  static constexpr bool kOneByOne = std::is_base_of_v<OneByOneTag, std::remove_reference_t<Runs>>;

  // The run being gathered in scan: from pending_[begin] up to end.
  struct OpenRun {
    std::size_t begin = 0;
    std::size_t end = 0;
    std::size_t records = 0;
  };

  template <class Runs>
  void hand_on_run(OpenRun& run, Runs& runs) {
    if (run.records == 0) return;
    runs(TraceRun{pending_.data() + run.begin, run.end - run.begin, base_ + run.begin, run.records});
    run.records = 0;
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
    return q >= 2 && buf[q - 2] == sim::kTraceClose0 && buf[q - 1] == sim::kTraceClose1;
  }

  // The record at pos checks but the one after it does not: Yes when the record is rather
  // made of damage, because a place inside it follows 0D 0A and picks the stream up.
  static Confirm swallowed(const std::uint8_t* buf, std::size_t pos, std::size_t size, std::size_t n, bool final) {
    Confirm result = Confirm::No;
    for (std::size_t q = pos + kTraceRecordMin; q < pos + size; ++q) {
      if (!after_closing(buf, q)) continue;
      std::size_t inner = 0;
      const Confirm c = confirm(buf + q, n - q, final, &inner);
      if (c == Confirm::Yes) return c;
      if (c == Confirm::NeedMore) result = c;
    }
    return result;
  }

  // The bytes from `from` to `end` (one more than a record) with one byte taken out read as a
  // record of an expected identifier.
  bool expected_with_one_byte_out(const std::uint8_t* buf, std::size_t from, std::size_t end) const {
    std::array<std::uint8_t, kTraceRecordMax> shorter{};
    const std::size_t size = end - from - 1;
    if (size < kTraceRecordMin || size > kTraceRecordMax) return false;
    for (std::size_t out = 1; out <= size; ++out) {
      for (std::size_t i = 0, k = 0; i <= size; ++i) {
        if (i != out) shorter[k++] = buf[from + i];
      }
      std::size_t checked = 0;
      if (check(shorter.data(), size, &checked) == Check::Record && checked == size &&
          expected_ids_.test(sim::trace_record_id(shorter.data())))
        return true;
    }
    return false;
  }

  // After losing step at first - 1: the place among the next kNearPlaces where the stream
  // most likely goes on, or kNone. A place must confirm. It scores one point when it
  // follows 0D 0A (the damaged record's closing bytes survived) and one when the damaged
  // record's length byte points at it, as the place right behind it (a byte was changed) or
  // one byte earlier (a byte was lost); a single damaged byte leaves at least one of the two
  // true for the real next record. The best score wins, the earlier place on a tie; records
  // from an earlier place that lead exactly up to the winner are intact and are kept (but see
  // the header's note on the damaged record less its first byte).
  std::size_t pick_near(const std::uint8_t* buf, std::size_t first, std::size_t n, bool final) const {
    const std::size_t lost_at = first - 1;
    std::size_t best = kNone;
    int best_score = -1;
    for (std::size_t q = first; q < first + kNearPlaces && q < n; ++q) {
      std::size_t size = 0;
      if (confirm(buf + q, n - q, final, &size) != Confirm::Yes) continue;
      int score = after_closing(buf, q) ? 1 : 0;
      if (lost_length_ >= 0) {
        const std::size_t behind = lost_at + sim::trace_record_size(static_cast<std::size_t>(lost_length_));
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
      std::size_t first_end = 0;
      while (end < best && check(buf + end, best - end, &size) == Check::Record) {
        end += size;
        if (first_end == 0) first_end = end;
      }
      if (end != best) continue;
      if (q == first && !expected_ids_.test(sim::trace_record_id(buf + q)) &&
          expected_with_one_byte_out(buf, lost_at, first_end))
        continue;
      if (from == best || (after_closing(buf, q) && !after_closing(buf, from))) from = q;
    }
    return from;
  }

  void lose_step(const std::uint8_t* p, std::size_t avail) {
    lost_length_ = avail >= 3 && p[2] <= kTraceDataMax ? p[2] : -1;
    synced_ = false;
    search_near_ = true;
    skip(1);
  }

  template <class Sink, class Runs>
  void scan(Sink& sink, Runs& runs, bool final) {
    const std::uint8_t* buf = pending_.data();
    const std::size_t n = pending_.size();
    std::size_t pos = kept_;
    std::size_t checked_size = 0;  // the record at pos checked already, as the one after the last
    OpenRun run;
    while (pos < n) {
      const std::uint8_t* p = buf + pos;
      const std::size_t avail = n - pos;
      std::size_t size = checked_size;
      checked_size = 0;
      if (synced_) {
        const Check c = size != 0 ? Check::Record : check(p, avail, &size);
        if (c == Check::Record) {
          std::size_t next_size = 0;
          const Check next = check(p + size, avail - size, &next_size);
          if (next == Check::NeedMore && !final) break;
          const Confirm damage = next == Check::Bad ? swallowed(buf, pos, size, n, final) : Confirm::No;
          if (damage == Confirm::NeedMore) break;
          if (damage == Confirm::No) {
            if (next == Check::Record && !kOneByOne<Runs>) {
              // In step, the record after it checks too: it joins the run of such records,
              // and so do the records after it while the record after each checks as well
              // (with all its bytes at hand, the check is on its bytes alone).
              if (run.records == 0 || run.end != pos || run.end - run.begin >= kRunMax) {
                hand_on_run(run, runs);
                run.begin = pos;
              }
              in_skip_run_ = false;
              const std::size_t run_limit = run.begin + kRunMax;
              std::size_t joined = 0;
              for (;;) {
                expected_ids_[sim::trace_record_id(buf + pos)] = true;
                ++joined;
                pos += size;
                size = next_size;  // the record now at pos checked
                const std::size_t after = pos + size;
                if (pos >= run_limit || n - after < kTraceRecordMax) break;
                const std::uint8_t* q = buf + after;
                const std::size_t length = q[2];
                if (q[0] > kTraceIdHighMax || length > kTraceDataMax || q[length + 3] != sim::kTraceClose0 ||
                    q[length + 4] != sim::kTraceClose1)
                  break;
                next_size = sim::trace_record_size(length);
              }
              stats_.records += joined;
              run.records += joined;
              run.end = pos;
              checked_size = size;
              continue;
            }
            hand_on_run(run, runs);
            emit(p, avail, base_ + pos, sink);
            pos += size;
            if (next == Check::Record) checked_size = next_size;
            continue;
          }
        } else if (c == Check::NeedMore && !final) {
          break;
        }
        // Out of step: the record here is damaged (or cut by the end of the stream).
        if (avail < 3 && !final) break;  // its length byte helps the search
        lose_step(p, avail);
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
    hand_on_run(run, runs);
    // The last bytes consumed stay in front of the next ones: the search near a damage looks
    // back at them (the 0D 0A before a place), so it decides alike wherever a chunk ends.
    const std::size_t keep = pos < kHistory ? pos : kHistory;
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos - keep));
    base_ += pos - keep;
    kept_ = keep;
  }

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  // A damaged record is at most 14 bytes (13 and an inserted one), so after a single damaged
  // byte the stream goes on within 14 places of the damaged record's first byte.
  static constexpr std::size_t kNearPlaces = kTraceRecordMax + 1;

  static constexpr std::size_t kHistory = 2;

  std::vector<std::uint8_t> pending_;  // from stream offset base_: kept_ bytes already consumed, then the rest
  std::uint64_t base_ = 0;
  std::size_t kept_ = 0;
  bool synced_;
  bool in_skip_run_ = false;
  bool search_near_ = false;  // step was just lost: look at the places close to the damage
  int lost_length_ = -1;      // length byte of the damaged record, if it can be one
  std::bitset<0x800> expected_ids_;  // the instrument's messages and the identifiers read so far
  TraceStats stats_;
};

}  // namespace tools

#endif
