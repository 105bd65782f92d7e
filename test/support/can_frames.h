// CAN frames as the tests put them on the bus: data frames of either identifier kind, remote
// frames, odd length codes, and payloads of little-endian words.
#ifndef VELMORA_TEST_CAN_FRAMES_H
#define VELMORA_TEST_CAN_FRAMES_H

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "sim/core/can_frame.h"

namespace support {

using Bytes = std::vector<std::uint8_t>;

// Any frame: up to eight of `data` go into the data bytes; the length code is `dlc`, or the
// number of bytes given.
inline sim::CanFrame frame(std::uint32_t id, const Bytes& data, bool extended = false, bool remote = false,
                           std::optional<std::uint8_t> dlc = std::nullopt) {
  sim::CanFrame f;
  f.id = id;
  f.extended = extended;
  f.remote = remote;
  f.dlc = dlc.value_or(static_cast<std::uint8_t>(data.size()));
  std::copy(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(data.size(), 8)),
            f.data.begin());
  return f;
}

// A data frame with an 11-bit identifier.
inline sim::CanFrame standard(std::uint32_t id, const Bytes& data) { return frame(id, data); }
// A data frame with a 29-bit identifier.
inline sim::CanFrame extended(std::uint32_t id, const Bytes& data) { return frame(id, data, true); }
// A remote frame carries a length code but no data bytes.
inline sim::CanFrame remote(std::uint32_t id, std::uint8_t dlc, bool extended = false) {
  return frame(id, {}, extended, true, dlc);
}
// The same frame with another length code (9..15 still carry eight bytes).
inline sim::CanFrame with_length_code(sim::CanFrame f, std::uint8_t dlc) {
  f.dlc = dlc;
  return f;
}

// Little-endian 16-bit words as payload bytes, as the vehicle's messages carry their values.
inline Bytes words(std::initializer_list<std::uint16_t> values) {
  Bytes b;
  for (std::uint16_t w : values) {
    b.push_back(static_cast<std::uint8_t>(w & 0xFF));
    b.push_back(static_cast<std::uint8_t>(w >> 8));
  }
  return b;
}

}  // namespace support

#endif
