// What the debugger learns of the target: the registers (the Cortex-M profile's core registers
// and its system registers) with their numbers in the protocol, and the memory map of the
// STM32F103x8 (flash, its boot alias, RAM, the peripherals and the system control space).
#ifndef VELMORA_SIM_FRONTENDS_GDB_TARGET_DESCRIPTION_H
#define VELMORA_SIM_FRONTENDS_GDB_TARGET_DESCRIPTION_H

#include <cstdint>
#include <string>

namespace sim::gdb {

// Registers in the order of the 'g' packet: r0-r12, sp, lr, pc, xpsr, msp, psp, primask,
// basepri, faultmask, control, each 32 bits. Their protocol numbers ('p', 'P') are 0-15 for
// r0-pc, 25 for xpsr and 26-31 for the system registers, as the debugger numbers an M-profile
// core.
constexpr int kRegisterCount = 23;
constexpr int kXpsrIndex = 16;
// The register's index in the 'g' order for a protocol number, or -1.
int register_index(std::uint32_t number);

struct MemoryLayout {
  std::uint32_t flash_base = 0x08000000u, flash_size = 0x10000u, flash_page = 0x400u;
  std::uint32_t ram_base = 0x20000000u, ram_size = 0x5000u;
  std::uint32_t peripheral_base = 0x40000000u, peripheral_size = 0x24000u;
  std::uint32_t scs_base = 0xE000E000u, scs_size = 0x1000u;
};

// The target description (qXfer:features:read:target.xml).
const std::string& target_xml();
// The memory map (qXfer:memory-map:read).
std::string memory_map_xml(const MemoryLayout& layout);

}  // namespace sim::gdb

#endif
