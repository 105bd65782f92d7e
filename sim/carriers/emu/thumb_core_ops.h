// The carrier's own core inside: the arithmetic and the memory paths its handlers share
// (condition tests, shifts with carry, additions with carry and overflow, the ALU operations,
// plain loads and stores). Only thumb_core.cpp includes this header.
#ifndef VELMORA_SIM_EMU_THUMB_CORE_OPS_H
#define VELMORA_SIM_EMU_THUMB_CORE_OPS_H

#include <array>
#include <cstdint>
#include <cstring>

#include "sim/carriers/emu/thumb_core_insn.h"

namespace sim::thumb_detail {

// Whether condition `cond` passes with the flags `nzcv` (N the bit of 8 ... V the bit of 1).
constexpr bool condition_holds(unsigned cond, unsigned nzcv) {
  const bool n = (nzcv & 8u) != 0, z = (nzcv & 4u) != 0, c = (nzcv & 2u) != 0, v = (nzcv & 1u) != 0;
  switch (cond) {
    case 0: return z;
    case 1: return !z;
    case 2: return c;
    case 3: return !c;
    case 4: return n;
    case 5: return !n;
    case 6: return v;
    case 7: return !v;
    case 8: return c && !z;
    case 9: return !c || z;
    case 10: return n == v;
    case 11: return n != v;
    case 12: return !z && n == v;
    case 13: return z || n != v;
    default: return true;
  }
}

// For each condition, a bit per combination of the flags: set where the condition passes. A
// test is then one look-up, with no branch on the condition.
constexpr std::array<std::uint16_t, 16> kConditionPasses = [] {
  std::array<std::uint16_t, 16> t{};
  for (unsigned cond = 0; cond < 16; ++cond) {
    for (unsigned f = 0; f < 16; ++f) {
      if (condition_holds(cond, f)) t[cond] = static_cast<std::uint16_t>(t[cond] | (1u << f));
    }
  }
  return t;
}();

inline bool passes(const CoreState& s, unsigned cond) { return ((kConditionPasses[cond & 15u] >> s.nzcv) & 1u) != 0; }

// N and Z of a result, as in CoreState::nzcv.
inline std::uint32_t nz_of(std::uint32_t x) { return (x >> 31) << 3 | (x == 0 ? 4u : 0u); }

// Shift_C with an amount from 0 to 255 (0 leaves the value and the carry).
inline std::uint32_t shift_c(std::uint32_t v, unsigned type, unsigned n, bool& carry) {
  if (n == 0 && type != RRX) return v;
  switch (type) {
    case LSL:
      if (n >= 32) {
        carry = n == 32 && (v & 1u) != 0;
        return 0;
      }
      carry = ((v >> (32 - n)) & 1u) != 0;
      return v << n;
    case LSR:
      if (n >= 32) {
        carry = n == 32 && (v >> 31) != 0;
        return 0;
      }
      carry = ((v >> (n - 1)) & 1u) != 0;
      return v >> n;
    case ASR:
      if (n >= 32) {
        carry = (v >> 31) != 0;
        return (v >> 31) != 0 ? 0xFFFFFFFFu : 0u;
      }
      carry = ((v >> (n - 1)) & 1u) != 0;
      return static_cast<std::uint32_t>(static_cast<std::int32_t>(v) >> n);
    case ROR: {
      const unsigned k = n & 31u;
      const std::uint32_t r = k == 0 ? v : (v >> k | v << (32 - k));
      carry = (r >> 31) != 0;
      return r;
    }
    default: {  // RRX
      const std::uint32_t r = (carry ? 0x80000000u : 0u) | (v >> 1);
      carry = (v & 1u) != 0;
      return r;
    }
  }
}

// A shift by a constant that leaves the carry alone (amounts as DecodeImmShift gives them:
// LSL 1 to 31, LSR and ASR 1 to 32, ROR 1 to 31, RRX 1), without a test of its kind.
template <unsigned T>
inline __attribute__((always_inline)) std::uint32_t shifted(std::uint32_t v, unsigned n, bool carry) {
  if constexpr (T == LSL) return v << n;
  if constexpr (T == LSR) return (v >> (n - 1)) >> 1;
  if constexpr (T == ASR) return static_cast<std::uint32_t>((static_cast<std::int32_t>(v) >> (n - 1)) >> 1);
  if constexpr (T == ROR) return v >> n | v << (32 - n);
  if constexpr (T == RRX) return (carry ? 0x80000000u : 0u) | (v >> 1);
}

inline std::uint32_t add_with_carry(std::uint32_t a, std::uint32_t b, bool carry_in, bool& carry, bool& overflow) {
  const std::uint64_t wide = static_cast<std::uint64_t>(a) + b + (carry_in ? 1u : 0u);
  const auto r = static_cast<std::uint32_t>(wide);
  carry = (wide >> 32) != 0;
  overflow = ((~(a ^ b) & (a ^ r)) >> 31) != 0;
  return r;
}

// The host address behind `size` bytes (at least one) at `a` in RAM, or null.
inline std::uint8_t* ram_span(const CoreMemory& m, std::uint32_t a, std::uint32_t size) {
  return a - m.ram_base < m.ram_size && size <= m.ram_size - (a - m.ram_base) ? m.ram + (a - m.ram_base) : nullptr;
}

// The host address behind `size` bytes at `a` in RAM or flash (flash only for reads), or null.
inline std::uint8_t* plain(const CoreMemory& m, std::uint32_t a, unsigned size, bool write) {
  if (std::uint8_t* p = ram_span(m, a, size)) return p;
  if (!write) {
    if (a - m.flash_base < m.flash_size && size <= m.flash_size - (a - m.flash_base)) {
      return const_cast<std::uint8_t*>(m.flash + (a - m.flash_base));
    }
    if (a < m.flash_size && size <= m.flash_size - a) return const_cast<std::uint8_t*>(m.flash + a);
  }
  return nullptr;
}

// The same for a width known when compiled (every map holds more than W bytes): RAM first,
// where most accesses go, one comparison per map.
template <unsigned W>
inline __attribute__((always_inline)) const std::uint8_t* plain_read(const CoreMemory& m, std::uint32_t a) {
  if (a - m.ram_base <= m.ram_size - W) return m.ram + (a - m.ram_base);
  if (a - m.flash_base <= m.flash_size - W) return m.flash + (a - m.flash_base);
  if (a <= m.flash_size - W) return m.flash + a;
  return nullptr;
}

template <unsigned W>
inline __attribute__((always_inline)) std::uint8_t* plain_write(const CoreMemory& m, std::uint32_t a) {
  return a - m.ram_base <= m.ram_size - W ? m.ram + (a - m.ram_base) : nullptr;
}

// Whether I/O region i holds the `size` bytes at a (a region may be empty).
inline __attribute__((always_inline)) bool io_region_holds(const CoreMemory& m, std::size_t i, std::uint32_t a,
                                                          unsigned size) {
  const std::uint32_t offset = a - m.io_base[i];
  return offset < m.io_size[i] && size <= m.io_size[i] - offset;
}

inline bool in_io(const CoreMemory& m, std::uint32_t a, unsigned size) {
  for (std::size_t i = 0; i < m.io_base.size(); ++i) {
    if (io_region_holds(m, i, a, size)) return true;
  }
  return false;
}

// The same for a width known when compiled: one comparison per region.
template <unsigned W>
inline __attribute__((always_inline)) bool in_io(const CoreMemory& m, std::uint32_t a) {
  static_assert(std::tuple_size_v<decltype(m.io_base)> == 2, "both regions tested");
  return io_region_holds(m, 0, a, W) || io_region_holds(m, 1, a, W);
}

inline bool in_flash(const CoreMemory& m, std::uint32_t a) {
  return a - m.flash_base < m.flash_size || a < m.flash_size;
}
template <unsigned A, bool S>
inline __attribute__((always_inline)) void alu_t(CoreState& s, std::uint32_t* r, unsigned rd, std::uint32_t a,
                                                 std::uint32_t b, bool sc) {
  std::uint32_t x = 0;
  bool c = false, v = false;
  constexpr bool logical = A <= MVN || A == TST || A == TEQ;
  constexpr bool writes = A != TST && A != TEQ && A != CMP && A != CMN;
  if constexpr (A == AND || A == TST) x = a & b;
  if constexpr (A == EOR || A == TEQ) x = a ^ b;
  if constexpr (A == ORR) x = a | b;
  if constexpr (A == ORN) x = a | ~b;
  if constexpr (A == BIC) x = a & ~b;
  if constexpr (A == MOV) x = b;
  if constexpr (A == MVN) x = ~b;
  if constexpr (A == ADD || A == CMN) x = S ? add_with_carry(a, b, false, c, v) : a + b;
  if constexpr (A == ADC) x = add_with_carry(a, b, s.carry(), c, v);
  if constexpr (A == SUB || A == CMP) x = S ? add_with_carry(a, ~b, true, c, v) : a - b;
  if constexpr (A == SBC) x = add_with_carry(a, ~b, s.carry(), c, v);
  if constexpr (A == RSB) x = S ? add_with_carry(~a, b, true, c, v) : b - a;
  if constexpr (writes) r[rd] = x;
  if constexpr (S) {
    if constexpr (logical) {
      s.nzcv = static_cast<std::uint16_t>(nz_of(x) | (sc ? 2u : 0u) | (s.nzcv & 1u));
    } else {
      s.nzcv = static_cast<std::uint16_t>(nz_of(x) | (c ? 2u : 0u) | (v ? 1u : 0u));
    }
  }
}

template <unsigned W>
inline __attribute__((always_inline)) std::uint32_t load_plain(const std::uint8_t* p) {
  if constexpr (W == 4) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  } else if constexpr (W == 2) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  } else {
    return *p;
  }
}

template <unsigned W>
inline __attribute__((always_inline)) void store_plain(std::uint8_t* p, std::uint32_t v) {
  if constexpr (W == 4) {
    std::memcpy(p, &v, 4);
  } else if constexpr (W == 2) {
    const auto h = static_cast<std::uint16_t>(v);
    std::memcpy(p, &h, 2);
  } else {
    *p = static_cast<std::uint8_t>(v);
  }
}

}  // namespace sim::thumb_detail

#endif
