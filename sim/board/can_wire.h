// A CAN frame as the bus carries it: the exact bit sequence of a classic data or remote frame
// (standard or extended identifier), with the CRC-15 and the stuff bits, through the end of
// frame and the interframe space. The bus takes a frame's duration from it and the logic
// capture draws the receive line from it, so both always agree.
//
//   SOF 0 | identifier 11 | RTR | IDE 0 | r0 0 | DLC 4 | data 0..64 | CRC 15      standard
//   SOF 0 | base id 11 | SRR 1 | IDE 1 | id 18 | RTR | r1 0 | r0 0 | DLC 4 | ...   extended
//   ... | CRC delimiter 1 | ACK slot | ACK delimiter 1 | end of frame 7 x 1 | intermission 3 x 1
//
// The CRC covers the unstuffed bits from SOF to the end of the data (polynomial 0x4599);
// stuffing runs from SOF to the end of the CRC: after five equal bits (stuff bits counted)
// the opposite bit follows. A remote frame carries no data whatever its length code; a data
// frame with a length code of 9 to 15 carries eight bytes. The ACK slot is recessive as the
// transmitter sends it: a receiver that acknowledges overwrites it with a dominant bit.
// 1 is recessive, 0 dominant.
//
// Most frames need only their shape on the bus (length, ACK slot, CRC): can_frame_shape works
// it out a byte at a time without writing the bits, and agrees with encode_can_frame, which
// writes every bit for those who draw the line.
#ifndef VELMORA_SIM_CAN_WIRE_H
#define VELMORA_SIM_CAN_WIRE_H

#include <array>
#include <cstdint>

#include "sim/core/can_frame.h"

namespace sim {

struct CanWireFrame {
  // 1 + 32 + 6 + 64 + 15 bits at most in the stuffed region, a stuff bit at most after
  // every four bits of it after the first five, 13 fixed bits after it.
  static constexpr unsigned kMaxBits = 192;
  // Bits after the stuffed region: CRC delimiter, ACK slot, ACK delimiter, EOF, intermission.
  static constexpr unsigned kTailBits = 1 + 1 + 1 + 7 + 3;
  static constexpr unsigned kIntermissionBits = 3;
  // From the ACK slot to the last bit of the end of frame: the slot, its delimiter, EOF.
  static constexpr unsigned kAckSlotToEndOfFrame = 1 + 1 + 7;

  std::array<std::uint8_t, kMaxBits> bits{};
  unsigned count = 0;        // every bit, the interframe space included
  unsigned stuff_bits = 0;   // of these, stuff bits
  unsigned ack_slot = 0;     // index of the ACK slot
  std::uint16_t crc = 0;     // the CRC-15 sent

  // Bits from SOF to the last bit of the end of frame: when a receiver takes the frame.
  unsigned until_end_of_frame() const { return count - kIntermissionBits; }
};

// A frame's shape on the bus: what encode_can_frame gives without the bits themselves.
struct CanFrameShape {
  unsigned count = 0;       // every bit, the interframe space included
  unsigned stuff_bits = 0;  // of these, stuff bits
  unsigned ack_slot = 0;    // index of the ACK slot
  std::uint16_t crc = 0;    // the CRC-15 sent

  unsigned until_end_of_frame() const { return count - CanWireFrame::kIntermissionBits; }
  bool operator==(const CanFrameShape& o) const {
    return count == o.count && stuff_bits == o.stuff_bits && ack_slot == o.ack_slot && crc == o.crc;
  }
};

// The shape of a frame, worked out a byte at a time (table-driven CRC and stuff counting).
CanFrameShape can_frame_shape(const CanFrame& frame);

// The CRC-15 of CAN over `count` bits (0 or 1 each).
std::uint16_t can_crc15(const std::uint8_t* bits, unsigned count);

// Encodes a frame as it goes on the bus.
CanWireFrame encode_can_frame(const CanFrame& frame);

// The order of arbitration: frames with a lower key win the bus. The key is the arbitration
// field read as a number (identifier, RTR or SRR, IDE, extended identifier, RTR), so a
// standard frame beats an extended one with the same base identifier and a data frame beats
// the remote frame of the same identifier.
std::uint32_t can_arbitration_key(const CanFrame& frame);

}  // namespace sim

#endif
