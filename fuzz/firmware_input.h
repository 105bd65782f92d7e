// How the firmware fuzz target reads its input: a byte string as a sequence of events on the
// virtual board, CAN frames on the bus and changes of the menu key's level, each after a gap.
//
// Records follow one another; a record cut by the end of the input is ignored, and so is
// everything after the first kMaxEvents records or past kMaxSpan of virtual time (so one
// input holds at most a few page drawings, and the fuzzer runs many inputs a second).
//
//   CAN frame, 14 bytes:  FLAGS ID0 ID1 ID2 ID3 D0 D1 D2 D3 D4 D5 D6 D7 GAP
//     FLAGS bit 7 = 0; bit 6 extended identifier; bit 5 remote frame; bits 3-0 length code
//     (0-15; a frame carries min(code, 8) data bytes). ID0..ID3 little-endian, masked to 11 bits
//     (standard) or 29 bits (extended). D0..D7 the eight data bytes as the receive mailbox gets
//     them (a remote frame's too). GAP: the frame's end comes GAP x 100 us after the previous
//     event, and never before the previous frame's end plus this frame's own length on the
//     bus (at 8 us a bit: 47 + 8 n bits for a standard frame, 67 + 8 n for an extended one,
//     n data bytes, stuff bits not counted), so frames never overlap on the bus.
//   Key level, 2 bytes:   KEY GAP
//     KEY bit 7 = 1; bit 0 the level from then on (1 high = released, 0 low = pressed).
//     GAP: the change comes GAP x 1 ms after the previous event.
#ifndef VELMORA_FUZZ_FIRMWARE_INPUT_H
#define VELMORA_FUZZ_FIRMWARE_INPUT_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/core/can_frame.h"
#include "sim/core/clock.h"

namespace fuzz {

struct FirmwareEvent {
  sim::Time at = 0;
  bool is_frame = false;
  sim::CanFrame frame;    // is_frame
  bool key_high = true;   // !is_frame
};

inline constexpr std::size_t kMaxEvents = 64;
inline constexpr sim::Time kMaxSpan = 2'000'000'000;  // 2 s after the first gap's start
inline constexpr std::size_t kFrameRecord = 14;
inline constexpr std::size_t kKeyRecord = 2;
inline constexpr sim::Time kFrameGapUnit = 100'000;  // 100 us
inline constexpr sim::Time kKeyGapUnit = 1'000'000;  // 1 ms
inline constexpr sim::Time kCanBit = 8'000;          // 125 kbit/s

// The frame's length on the bus, without stuff bits.
inline sim::Time frame_duration(const sim::CanFrame& f) {
  const unsigned data = f.remote ? 0u : (f.dlc > 8 ? 8u : f.dlc);
  return (f.extended ? 67u + 8u * data : 47u + 8u * data) * kCanBit;
}

// The events of `data`, the first gap counted from `start`.
inline std::vector<FirmwareEvent> decode_firmware_input(const std::uint8_t* data, std::size_t size, sim::Time start) {
  std::vector<FirmwareEvent> events;
  sim::Time t = start;
  sim::Time bus_free = start;  // end of the last frame on the bus
  std::size_t pos = 0;
  while (events.size() < kMaxEvents && pos < size) {
    const std::uint8_t flags = data[pos];
    FirmwareEvent e;
    if ((flags & 0x80u) == 0) {
      if (size - pos < kFrameRecord) break;
      const std::uint8_t* r = data + pos;
      e.is_frame = true;
      e.frame.extended = (flags & 0x40u) != 0;
      e.frame.remote = (flags & 0x20u) != 0;
      e.frame.dlc = flags & 0x0Fu;
      const std::uint32_t id = r[1] | (std::uint32_t{r[2]} << 8) | (std::uint32_t{r[3]} << 16) | (std::uint32_t{r[4]} << 24);
      e.frame.id = e.frame.extended ? id & sim::kExtendedIdMask : id & sim::kStandardIdMask;
      for (std::size_t i = 0; i < 8; ++i) e.frame.data[i] = r[5 + i];
      t += r[13] * kFrameGapUnit;
      const sim::Time earliest = bus_free + frame_duration(e.frame);
      if (t < earliest) t = earliest;
      bus_free = t;
      pos += kFrameRecord;
    } else {
      if (size - pos < kKeyRecord) break;
      e.key_high = (flags & 0x01u) != 0;
      t += data[pos + 1] * kKeyGapUnit;
      pos += kKeyRecord;
    }
    if (t > start + kMaxSpan) break;
    e.at = t;
    events.push_back(e);
  }
  return events;
}

}  // namespace fuzz

#endif
