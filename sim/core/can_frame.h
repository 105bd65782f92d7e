// One CAN frame as it appears on the bus, with what the virtual board needs to deliver it.
#ifndef VELMORA_SIM_CAN_FRAME_H
#define VELMORA_SIM_CAN_FRAME_H

#include <array>
#include <cstdint>

namespace sim {

// The widths of the two identifier kinds.
constexpr std::uint32_t kStandardIdMask = 0x7FFu;      // 11 bits
constexpr std::uint32_t kExtendedIdMask = 0x1FFFFFFFu;  // 29 bits

struct CanFrame {
  std::uint32_t id = 0;       // 11-bit standard or 29-bit extended identifier
  bool extended = false;
  bool remote = false;
  std::uint8_t dlc = 0;       // length code 0..15; a frame carries min(dlc, 8) data bytes
  std::array<std::uint8_t, 8> data{};

  bool operator==(const CanFrame& o) const {
    return id == o.id && extended == o.extended && remote == o.remote && dlc == o.dlc && data == o.data;
  }
};

}  // namespace sim

#endif
