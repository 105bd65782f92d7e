// The data a Thumb instruction is about to read or write, found from its encoding and the
// registers before it runs: the carrier's watchpoints stop the core before an instruction that
// touches a watched range, as the debugger expects of this architecture (it then steps over
// the access itself and compares the values).
#ifndef VELMORA_SIM_EMU_THUMB_ACCESS_H
#define VELMORA_SIM_EMU_THUMB_ACCESS_H

#include <cstdint>
#include <functional>

namespace sim {

struct ThumbAccess {
  std::uint32_t address = 0;
  std::uint32_t size = 0;  // bytes; 0: the instruction touches no data
  bool load = false;
  bool store = false;
};

// The instruction whose halfwords are h1 (and h2 for a 32-bit one) at `pc`; `reg(n)` gives
// register n (0-14) before it runs. Loads and stores of every width, literal loads, LDRD/STRD,
// LDM/STM/PUSH/POP, the exclusive accesses and the table branches are known.
ThumbAccess thumb_data_access(std::uint16_t h1, std::uint16_t h2, std::uint32_t pc,
                              const std::function<std::uint32_t(unsigned)>& reg);

}  // namespace sim

#endif
