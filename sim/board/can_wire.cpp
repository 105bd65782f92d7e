#include "sim/board/can_wire.h"

#include <algorithm>

namespace sim {

namespace {

// The unstuffed bits from SOF to the end of the CRC, filled field by field.
struct Plain {
  std::array<std::uint8_t, 1 + 32 + 6 + 64 + 15> bits{};
  unsigned count = 0;
  void put(std::uint32_t value, unsigned width) {
    for (unsigned i = width; i-- > 0;) bits[count++] = static_cast<std::uint8_t>((value >> i) & 1u);
  }
};

}  // namespace

std::uint16_t can_crc15(const std::uint8_t* bits, unsigned count) {
  std::uint16_t crc = 0;
  for (unsigned i = 0; i < count; ++i) {
    const bool next = ((bits[i] & 1u) != 0) != ((crc & 0x4000u) != 0);
    crc = static_cast<std::uint16_t>((crc << 1) & 0x7FFFu);
    if (next) crc ^= 0x4599u;
  }
  return crc;
}

CanWireFrame encode_can_frame(const CanFrame& frame) {
  Plain p;
  const unsigned rtr = frame.remote ? 1u : 0u;
  p.put(0, 1);  // SOF
  if (frame.extended) {
    const std::uint32_t id = frame.id & 0x1FFFFFFFu;
    p.put(id >> 18, 11);
    p.put(1, 1);  // SRR
    p.put(1, 1);  // IDE
    p.put(id & 0x3FFFFu, 18);
    p.put(rtr, 1);
    p.put(0, 2);  // r1, r0
  } else {
    p.put(frame.id & 0x7FFu, 11);
    p.put(rtr, 1);
    p.put(0, 2);  // IDE, r0
  }
  p.put(frame.dlc & 0xFu, 4);
  const unsigned bytes = frame.remote ? 0u : std::min<unsigned>(frame.dlc & 0xFu, 8u);
  for (unsigned i = 0; i < bytes; ++i) p.put(frame.data[i], 8);
  const std::uint16_t crc = can_crc15(p.bits.data(), p.count);
  p.put(crc, 15);

  CanWireFrame w;
  w.crc = crc;
  unsigned run = 0;
  std::uint8_t last = 2;
  for (unsigned i = 0; i < p.count; ++i) {
    const std::uint8_t b = p.bits[i];
    w.bits[w.count++] = b;
    run = b == last ? run + 1 : 1;
    last = b;
    if (run == 5) {
      last = static_cast<std::uint8_t>(b ^ 1u);
      w.bits[w.count++] = last;
      ++w.stuff_bits;
      run = 1;
    }
  }
  w.bits[w.count++] = 1;  // CRC delimiter
  w.ack_slot = w.count;
  w.bits[w.count++] = 1;  // ACK slot as the transmitter sends it
  for (unsigned i = 0; i < 1 + 7 + CanWireFrame::kIntermissionBits; ++i) w.bits[w.count++] = 1;
  return w;
}

std::uint32_t can_arbitration_key(const CanFrame& frame) {
  // 11 + 1 + 1 + 18 + 1 = 32 bits; a standard frame ends its field after IDE, the rest 0.
  const std::uint32_t rtr = frame.remote ? 1u : 0u;
  if (frame.extended) {
    const std::uint32_t id = frame.id & 0x1FFFFFFFu;
    return (id >> 18) << 21 | 1u << 20 | 1u << 19 | (id & 0x3FFFFu) << 1 | rtr;
  }
  return (frame.id & 0x7FFu) << 21 | rtr << 20;
}

}  // namespace sim
