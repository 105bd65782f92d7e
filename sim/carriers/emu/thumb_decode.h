// The loop interpreter's inside: the Thumb instructions it knows, decoded once per halfword of
// flash (thumb_decode.cpp), and the flag arithmetic that running them (thumb_interpreter.cpp)
// and summarising loops (thumb_summary.cpp) share. Only those sources include this header.
#ifndef VELMORA_SIM_EMU_THUMB_DECODE_H
#define VELMORA_SIM_EMU_THUMB_DECODE_H

#include <cstdint>

#include "sim/carriers/emu/thumb_interpreter.h"

namespace sim {

enum class ThumbOp : std::uint8_t {
  undecoded,
  unknown,
  movs_imm,    // MOVS Rd, #imm8
  cmp_imm,     // CMP Rn, #imm8
  adds_imm,    // ADDS Rdn, #imm8
  subs_imm,    // SUBS Rdn, #imm8
  cmp_reg,     // CMP Rn, Rm (low registers)
  uxth,        // UXTH Rd, Rm
  uxtb,        // UXTB Rd, Rm
  load,        // LDR/LDRH/LDRB Rt, [Rn, #imm] (16- and 32-bit immediate forms, SP-relative)
  store,       // STR/STRH/STRB Rt, [Rn, #imm]
  cmp_wide,    // CMP.W Rn, #const
  branch,      // B
  branch_cond, // B<c>
  nop,
};

struct ThumbInterpreter::Decoded {
  ThumbOp op;
  std::uint8_t size = 2;  // bytes
  std::uint8_t rd = 0, rn = 0, rm = 0;
  std::uint8_t width = 4;  // bytes of a load or store
  std::uint8_t cond = 14;
  bool stop_after = false;  // a branch to a place the carrier watches
  std::uint32_t imm = 0;
  std::int32_t offset = 0;  // branch offset from the instruction's address + 4
};

namespace thumb {

using Op = ThumbOp;
using Decoded = ThumbInterpreter::Decoded;

// The instruction at h1 (h2: the next halfword, for a 32-bit one); Op::unknown if not one of them.
Decoded decode(std::uint16_t h1, std::uint16_t h2);

inline bool condition(const ThumbState& s, unsigned cond) {
  switch (cond) {
    case 0: return s.z;
    case 1: return !s.z;
    case 2: return s.c;
    case 3: return !s.c;
    case 4: return s.n;
    case 5: return !s.n;
    case 6: return s.v;
    case 7: return !s.v;
    case 8: return s.c && !s.z;
    case 9: return !s.c || s.z;
    case 10: return s.n == s.v;
    case 11: return s.n != s.v;
    case 12: return !s.z && s.n == s.v;
    case 13: return s.z || s.n != s.v;
    default: return true;
  }
}

inline void nz(ThumbState& s, std::uint32_t r) {
  s.n = (r >> 31) != 0;
  s.z = r == 0;
}

inline std::uint32_t add_flags(ThumbState& s, std::uint32_t a, std::uint32_t b) {
  const std::uint32_t r = a + b;
  nz(s, r);
  s.c = r < a;
  s.v = ((~(a ^ b) & (a ^ r)) >> 31) != 0;
  return r;
}

inline std::uint32_t sub_flags(ThumbState& s, std::uint32_t a, std::uint32_t b) {
  const std::uint32_t r = a - b;
  nz(s, r);
  s.c = a >= b;
  s.v = (((a ^ b) & (a ^ r)) >> 31) != 0;
  return r;
}

// The host address of `size` bytes at `address`, or null outside RAM (and flash for loads).
inline std::uint8_t* locate(const ThumbMemory& m, std::uint32_t address, unsigned size, bool write) {
  if (address >= m.ram_base && address - m.ram_base <= m.ram_size - size) return m.ram + (address - m.ram_base);
  if (!write && address >= m.flash_base && address - m.flash_base <= m.flash_size - size) {
    return const_cast<std::uint8_t*>(m.flash + (address - m.flash_base));
  }
  return nullptr;
}

}  // namespace thumb

}  // namespace sim

#endif
