// A stand-in for module display that records the refresh operations the decoder calls.
#ifndef VELMORA_TEST_RECORDING_DISPLAY_H
#define VELMORA_TEST_RECORDING_DISPLAY_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace recording_display {

struct Call {
  std::string name;  // operation name without the "display_refresh_" prefix
  int index;         // slot passed, or -1 for the operations without one
  bool operator==(const Call& o) const { return name == o.name && index == o.index; }
};

std::vector<Call>& calls();
// The value table as each refresh operation found it, one entry per call.
std::vector<std::array<std::uint16_t, 256>>& tables();

}  // namespace recording_display

#endif
