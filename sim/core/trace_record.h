// The instrument's serial trace record: the framing that the instrument's CAN handler sends
// for every frame it receives, that the virtual instrument counts and that velmora-trace reads.
//
// A record is: identifier bits 15-8 (0x00-0x07 for an 11-bit identifier), identifier bits
// 7-0, the length byte L (0-8), L data bytes, 0x0D, 0x0A. There is no start marker, checksum
// or escaping, and data bytes may be 0x0D 0x0A, so a record is found from its length byte and
// checked by its identifier high byte, its length and its closing bytes.
#ifndef VELMORA_SIM_CORE_TRACE_RECORD_H
#define VELMORA_SIM_CORE_TRACE_RECORD_H

#include <cstddef>
#include <cstdint>

namespace sim {

inline constexpr std::uint8_t kTraceIdHighMax = 0x07;  // an 11-bit identifier's bits 15-8
inline constexpr std::uint8_t kTraceDataMax = 8;
inline constexpr std::size_t kTraceRecordMin = 5;   // no data bytes
inline constexpr std::size_t kTraceRecordMax = 13;  // eight data bytes
inline constexpr std::uint8_t kTraceClose0 = 0x0D;
inline constexpr std::uint8_t kTraceClose1 = 0x0A;

// The record's size for a length byte of at most kTraceDataMax.
constexpr std::size_t trace_record_size(std::size_t length) { return length + kTraceRecordMin; }

enum class TraceCheck { Record, Bad, NeedMore };

// What a length byte above 8 means. The instrument never sends one (a length code of 9-15 is
// traced as 8), so a reader of its trace takes it for damage; a counter of what a firmware
// sent may take it as the code of a frame whose eight data bytes follow.
enum class LongLength { Damage, EightBytes };

// Checks for a record at p with avail bytes there: Record (and *size its bytes), Bad, or
// NeedMore when the bytes there are a record's beginning that checks so far.
constexpr TraceCheck check_trace_record(const std::uint8_t* p, std::size_t avail, std::size_t* size,
                                        LongLength long_length = LongLength::Damage) {
  if (avail < 1) return TraceCheck::NeedMore;
  if (p[0] > kTraceIdHighMax) return TraceCheck::Bad;
  if (avail < 3) return TraceCheck::NeedMore;
  std::size_t length = p[2];
  if (length > kTraceDataMax) {
    if (long_length == LongLength::Damage) return TraceCheck::Bad;
    length = kTraceDataMax;
  }
  const std::size_t need = trace_record_size(length);
  if (avail < need) return TraceCheck::NeedMore;
  if (p[length + 3] != kTraceClose0 || p[length + 4] != kTraceClose1) return TraceCheck::Bad;
  *size = need;
  return TraceCheck::Record;
}

constexpr std::uint16_t trace_record_id(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

}  // namespace sim

#endif
