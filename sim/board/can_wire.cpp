#include "sim/board/can_wire.h"

#include <algorithm>
#include <cstring>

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

// One step of the CRC-15 per bit, as can_crc15 takes it.
constexpr std::uint16_t crc_bit(std::uint16_t crc, unsigned bit) {
  const bool next = ((bit & 1u) != 0) != ((crc & 0x4000u) != 0);
  crc = static_cast<std::uint16_t>((crc << 1) & 0x7FFFu);
  return next ? static_cast<std::uint16_t>(crc ^ 0x4599u) : crc;
}

// The CRC is linear: eight bits into a register `crc` give kCrcTable[(crc >> 7) ^ byte] with
// the register's low seven bits moved up by eight.
struct CrcTable {
  std::uint16_t value[256] = {};
  constexpr CrcTable() {
    for (unsigned i = 0; i < 256; ++i) {
      std::uint16_t crc = 0;
      for (unsigned b = 8; b-- > 0;) crc = crc_bit(crc, (i >> b) & 1u);
      value[i] = crc;
    }
  }
};
constexpr CrcTable kCrcTable;

constexpr std::uint16_t crc_byte(std::uint16_t crc, unsigned byte) {
  return static_cast<std::uint16_t>(((crc << 8) & 0x7FFFu) ^ kCrcTable.value[((crc >> 7) ^ byte) & 0xFFu]);
}

// The CRC of a message from a register of 0 is the exclusive or of what each of its bytes
// gives alone where it stands: kCrcAt.value[j][b] is the CRC of byte b followed by j zero
// bytes. The look-ups of one message do not wait for each other.
constexpr unsigned kCrcBytes = 5 + 8;  // an extended head in whole bytes and eight data bytes
struct CrcAtTable {
  std::uint16_t value[kCrcBytes][256] = {};
  constexpr CrcAtTable() {
    for (unsigned b = 0; b < 256; ++b) {
      value[0][b] = kCrcTable.value[b];
      for (unsigned j = 1; j < kCrcBytes; ++j) value[j][b] = crc_byte(value[j - 1][b], 0);
    }
  }
};
constexpr CrcAtTable kCrcAt;

// Stuffing as a machine over the unstuffed bits: its state is the level of the last bit sent
// and how many equal bits end there (1 to 4; a fifth is followed by a stuff bit at once, which
// starts a run of one of the other level). State = last << 2 | (run - 1).
constexpr unsigned stuff_state_after(unsigned state, unsigned bit, unsigned& stuffed) {
  unsigned last = state >> 2;
  unsigned run = (state & 3u) + 1;
  run = bit == last ? run + 1 : 1;
  last = bit;
  if (run == 5) {
    ++stuffed;
    last ^= 1u;
    run = 1;
  }
  return last << 2 | (run - 1);
}

// Eight bits at a time, looked up by the byte alone: byte `state` of the word holds, for a
// machine in that state, the state after the byte times eight (bits 3 to 5, the shift that
// picks the next look-up's byte) and the stuff bits it made (at most two, bits 0 and 1). The
// words of a frame's bytes do not wait for each other; only a shift and a mask go from one
// byte to the next.
struct StuffTable {
  std::uint64_t value[256] = {};
  constexpr StuffTable() {
    for (unsigned byte = 0; byte < 256; ++byte) {
      std::uint64_t word = 0;
      for (unsigned state = 0; state < 8; ++state) {
        unsigned stuffed = 0;
        unsigned s = state;
        for (unsigned b = 8; b-- > 0;) s = stuff_state_after(s, (byte >> b) & 1u, stuffed);
        word |= std::uint64_t{s << 3 | stuffed} << (8 * state);
      }
      value[byte] = word;
    }
  }
};
constexpr StuffTable kStuffTable;

// Before SOF: as if a recessive bit had been seen once, so that SOF starts a run of one.
constexpr unsigned kStuffStart = 1u << 2;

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

CanFrameShape can_frame_shape(const CanFrame& frame) {
  // The fields before the data as one number: 19 bits standard, 39 extended (SOF first).
  const std::uint64_t rtr = frame.remote ? 1u : 0u;
  const std::uint64_t dlc = frame.dlc & 0xFu;
  std::uint64_t head = 0;
  unsigned head_bits = 0;
  if (frame.extended) {
    const std::uint64_t id = frame.id & 0x1FFFFFFFu;
    head = (id >> 18) << 27 | 1u << 26 | 1u << 25 | (id & 0x3FFFFu) << 7 | rtr << 6 | dlc;
    head_bits = 39;
  } else {
    head = std::uint64_t{frame.id & 0x7FFu} << 7 | rtr << 6 | dlc;
    head_bits = 19;
  }
  const unsigned bytes = frame.remote ? 0u : std::min<unsigned>(static_cast<unsigned>(dlc), 8u);

  // The CRC: leading dominant bits leave a register of 0 as it is, so the head goes in as
  // whole bytes with zeros before SOF.
  const unsigned head_bytes = (head_bits + 7) / 8;
  const unsigned after_head = bytes;
  std::uint16_t crc = 0;
  for (unsigned i = 0; i < head_bytes; ++i) {
    crc ^= kCrcAt.value[head_bytes - 1 - i + after_head][(head >> (8 * (head_bytes - 1 - i))) & 0xFFu];
  }
  const auto& d = frame.data;
  switch (bytes) {  // each data byte's look-up by its place from the end, all at once
    case 8: crc ^= kCrcAt.value[7][d[bytes - 8]]; [[fallthrough]];
    case 7: crc ^= kCrcAt.value[6][d[bytes - 7]]; [[fallthrough]];
    case 6: crc ^= kCrcAt.value[5][d[bytes - 6]]; [[fallthrough]];
    case 5: crc ^= kCrcAt.value[4][d[bytes - 5]]; [[fallthrough]];
    case 4: crc ^= kCrcAt.value[3][d[bytes - 4]]; [[fallthrough]];
    case 3: crc ^= kCrcAt.value[2][d[bytes - 3]]; [[fallthrough]];
    case 2: crc ^= kCrcAt.value[1][d[bytes - 2]]; [[fallthrough]];
    case 1: crc ^= kCrcAt.value[0][d[bytes - 1]]; break;
    default: break;
  }

  // The stuffed region (head, data, CRC) as one number, cut into bytes from SOF on; the last
  // bits made up to a byte with bits that alternate, beginning with the level opposite the
  // last one: they end every run at once and so add no stuff bit of their own.
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the data bytes are loaded as a little-endian word");
  using u128 = unsigned __int128;
  std::uint64_t data = 0;
  if (bytes > 0) {
    std::memcpy(&data, frame.data.data(), sizeof data);
    data = __builtin_bswap64(data) >> (8 * (8 - bytes));  // the first byte highest
  }
  const unsigned bits = head_bits + 8 * bytes + 15;
  const u128 region = (u128{head} << (8 * bytes + 15) | u128{data} << 15 | crc) << (128 - bits);
  std::uint8_t cut_bytes[16];
  const std::uint64_t high = __builtin_bswap64(static_cast<std::uint64_t>(region >> 64));
  const std::uint64_t low = __builtin_bswap64(static_cast<std::uint64_t>(region));
  std::memcpy(cut_bytes, &high, 8);
  std::memcpy(cut_bytes + 8, &low, 8);
  unsigned n = bits / 8;
  if (const unsigned odd = bits % 8; odd != 0) {
    const unsigned fill = ((crc & 1u) != 0 ? 0x55u : 0xAAu) >> odd;
    cut_bytes[n] = static_cast<std::uint8_t>((cut_bytes[n] & (0xFFu << (8 - odd))) | fill);
    ++n;
  }

  // The stuffing machine through the bytes.
  unsigned at = kStuffStart << 3;  // the state, as the shift to its byte of a word
  unsigned stuffed = 0;
  for (unsigned i = 0; i < n; ++i) {
    const auto step = static_cast<unsigned>(kStuffTable.value[cut_bytes[i]] >> at);
    stuffed += step & 3u;
    at = step & 0x38u;
  }

  CanFrameShape shape;
  shape.crc = crc;
  shape.stuff_bits = stuffed;
  shape.ack_slot = bits + stuffed + 1;  // after the CRC delimiter
  shape.count = bits + stuffed + CanWireFrame::kTailBits;
  return shape;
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
