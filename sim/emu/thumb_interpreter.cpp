/*
 * Runs a small subset of Thumb instructions directly on a register state, and hands back to its
 * caller at whatever it does not cover. The run loop fetches from flash, decodes an instruction on
 * first use into a cache indexed by halfword, and executes it from there afterwards. Loads and
 * stores go straight to host memory when the address lies in RAM, or in flash for loads. On an
 * instruction or address it cannot take, the loop stops with the program counter still on that
 * instruction, so the caller can carry on from the same point.
 */
#include "sim/emu/thumb_interpreter.h"

#include <cstring>

#include "sim/emu/thumb_block.h"

namespace sim {

namespace {
// Declared ahead with its underlying type so that Decoded can hold an Op before the enumerators
// are listed.
enum class Op : std::uint8_t;
}  // namespace

struct ThumbInterpreter::Decoded {
  Op op;
  std::uint8_t size = 2;  // bytes
  // For a store, rd is the register whose value is written to memory; rn is the base address in
  // loads and stores.
  std::uint8_t rd = 0, rn = 0, rm = 0;
  std::uint8_t width = 4;  // bytes of a load or store
  std::uint8_t cond = 14;
  bool stop_after = false;  // a branch to a place the carrier watches
  std::uint32_t imm = 0;
  std::int32_t offset = 0;  // branch offset from the instruction's address + 4
};

namespace {

using Decoded = ThumbInterpreter::Decoded;

enum class Op : std::uint8_t {
  // Must stay first: a value-initialised cache entry has op zero, which the run loop reads as
  // still to be decoded.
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

// Expands the 12-bit constant of a 32-bit Thumb instruction. Small codes repeat the low byte in a
// pattern; the others rotate an 8-bit value with its top bit set. For 0x47F the rotation is 8 and
// the value 0xFF, giving 0xFF000000. Rotations here run from 8 to 31, so neither shift reaches 32.
std::uint32_t expand_imm(std::uint32_t imm12) {
  const std::uint32_t imm8 = imm12 & 0xFFu;
  if ((imm12 >> 10) == 0) {
    switch ((imm12 >> 8) & 3u) {
      case 0: return imm8;
      case 1: return imm8 << 16 | imm8;
      case 2: return imm8 << 24 | imm8 << 8;
      default: return imm8 << 24 | imm8 << 16 | imm8 << 8 | imm8;
    }
  }
  const std::uint32_t value = 0x80u | (imm12 & 0x7Fu);
  const unsigned rotation = (imm12 >> 7) & 0x1Fu;
  return value >> rotation | value << (32 - rotation);
}

// Anything not matched keeps Op::unknown, which makes the run loop stop there. h2 matters just for
// 32-bit encodings, but d.size must be right in both cases because it gives the address of the
// next instruction.
Decoded decode(std::uint16_t h1, std::uint16_t h2) {
  Decoded d{};
  d.op = Op::unknown;
  d.size = 2;
  d.width = 4;
  d.cond = 14;
  if (thumb_is_32bit(h1)) {
    d.size = 4;
    const unsigned rn = h1 & 0xFu, rt = h2 >> 12;
    // LDR/LDRH/LDRB/STR/STRH/STRB Rt, [Rn, #imm12]
    const std::uint16_t form = h1 & 0xFFF0u;
    // Leaves out SP, LR and PC as the data register and PC as the base, so a load never changes
    // the flow of control and no PC-relative address has to be worked out.
    const bool plain = rt < 13 && rn != 15;
    if (plain && (form == 0xF8D0u || form == 0xF8B0u || form == 0xF890u)) {
      d.op = Op::load;
    } else if (plain && (form == 0xF8C0u || form == 0xF8A0u || form == 0xF880u)) {
      d.op = Op::store;
    }
    if (d.op != Op::unknown) {
      d.rd = static_cast<std::uint8_t>(rt);
      d.rn = static_cast<std::uint8_t>(rn);
      d.imm = h2 & 0xFFFu;
      d.width = (form & 0x0060u) == 0x0040u ? 4 : (form & 0x0060u) == 0x0020u ? 2 : 1;
      return d;
    }
    // CMP.W Rn, #const
    if ((h1 & 0xFBF0u) == 0xF1B0u && (h2 & 0x8F00u) == 0x0F00u && rn < 13) {
      d.op = Op::cmp_wide;
      d.rn = static_cast<std::uint8_t>(rn);
      // The constant is scattered over both halfwords: one bit from h1 becomes bit 11, three bits
      // from h2 become bits 8 to 10, and the low byte stays in place.
      d.imm = expand_imm((h1 & 0x0400u) << 1 | (h2 & 0x7000u) >> 4 | (h2 & 0xFFu));
    }
    return d;
  }
  const auto r8 = static_cast<std::uint8_t>((h1 >> 8) & 7u);
  const unsigned imm8 = h1 & 0xFFu;
  switch (h1 >> 11) {
    case 0x04: d.op = Op::movs_imm; d.rd = r8; d.imm = imm8; return d;
    case 0x05: d.op = Op::cmp_imm; d.rn = r8; d.imm = imm8; return d;
    case 0x06: d.op = Op::adds_imm; d.rd = d.rn = r8; d.imm = imm8; return d;
    case 0x07: d.op = Op::subs_imm; d.rd = d.rn = r8; d.imm = imm8; return d;
    case 0x0C: case 0x0D:  // STR/LDR Rt, [Rn, #imm5 * 4]
    case 0x0E: case 0x0F:  // STRB/LDRB Rt, [Rn, #imm5]
    case 0x10: case 0x11: {  // STRH/LDRH Rt, [Rn, #imm5 * 2]
      const unsigned kind = h1 >> 11;
      d.op = (kind & 1u) != 0 ? Op::load : Op::store;
      d.rd = static_cast<std::uint8_t>(h1 & 7u);
      d.rn = static_cast<std::uint8_t>((h1 >> 3) & 7u);
      d.width = kind <= 0x0D ? 4 : kind <= 0x0F ? 1 : 2;
      d.imm = ((h1 >> 6) & 0x1Fu) * d.width;
      return d;
    }
    case 0x12: case 0x13:  // STR/LDR Rt, [SP, #imm8 * 4]
      d.op = (h1 & 0x0800u) != 0 ? Op::load : Op::store;
      d.rd = r8;
      d.rn = 13;
      d.imm = imm8 * 4;
      return d;
    case 0x1C:  // B
      d.op = Op::branch;
      // Shifting up by 21 and back by 20 extends the sign and doubles the halfword count in one
      // go: 0x7FE becomes -4, a branch to itself.
      d.offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(h1 & 0x7FFu) << 21) >> 20;
      return d;
    default: break;
  }
  // Condition values 14 and 15 are no conditional branches in this encoding, so they fall through
  // and end up unknown.
  if ((h1 & 0xF000u) == 0xD000u && ((h1 >> 8) & 0xFu) < 14) {
    d.op = Op::branch_cond;
    d.cond = static_cast<std::uint8_t>((h1 >> 8) & 0xFu);
    d.offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(h1 & 0xFFu) << 24) >> 23;
    return d;
  }
  if ((h1 & 0xFFC0u) == 0x4280u) {
    d.op = Op::cmp_reg;
    d.rn = static_cast<std::uint8_t>(h1 & 7u);
    d.rm = static_cast<std::uint8_t>((h1 >> 3) & 7u);
    return d;
  }
  if ((h1 & 0xFFC0u) == 0xB280u || (h1 & 0xFFC0u) == 0xB2C0u) {
    d.op = (h1 & 0x0040u) != 0 ? Op::uxtb : Op::uxth;
    d.rd = static_cast<std::uint8_t>(h1 & 7u);
    d.rm = static_cast<std::uint8_t>((h1 >> 3) & 7u);
    return d;
  }
  if (h1 == 0xBF00u) d.op = Op::nop;
  return d;
}

bool condition(const ThumbState& s, unsigned cond) {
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

void nz(ThumbState& s, std::uint32_t r) {
  s.n = (r >> 31) != 0;
  s.z = r == 0;
}

// Carry shows as a sum that wrapped below a; overflow needs operands of equal sign and a result of
// the other. 0x7FFFFFFF + 1 gives 0x80000000 with N and V set and C clear.
std::uint32_t add_flags(ThumbState& s, std::uint32_t a, std::uint32_t b) {
  const std::uint32_t r = a + b;
  nz(s, r);
  s.c = r < a;
  s.v = ((~(a ^ b) & (a ^ r)) >> 31) != 0;
  return r;
}

// C means no borrow, as on ARM, so it is set when a >= b. For 3 - 5 the result is 0xFFFFFFFE with
// N set and C and V clear, which makes conditions 3 (unsigned lower) and 11 (signed less) hold.
std::uint32_t sub_flags(ThumbState& s, std::uint32_t a, std::uint32_t b) {
  const std::uint32_t r = a - b;
  nz(s, r);
  s.c = a >= b;
  s.v = (((a ^ b) & (a ^ r)) >> 31) != 0;
  return r;
}

// The host address of `size` bytes at `address`, or null outside RAM (and flash for loads).
std::uint8_t* locate(const ThumbMemory& m, std::uint32_t address, unsigned size, bool write) {
  // Comparing the distance from the base with the size less the access width avoids an overflow in
  // address + size. It is unsigned, so a region must be at least as large as the access.
  if (address >= m.ram_base && address - m.ram_base <= m.ram_size - size) return m.ram + (address - m.ram_base);
  if (!write && address >= m.flash_base && address - m.flash_base <= m.flash_size - size) {
    return const_cast<std::uint8_t*>(m.flash + (address - m.flash_base));
  }
  return nullptr;
}

}  // namespace

// Walks the code in a straight line without following branches, so data between instructions is
// judged as code too. A 32-bit instruction cut off by the end fails; a single trailing byte is
// ignored. Passing does not rule out an early stop in run, which also depends on addresses.
bool thumb_interpretable(const std::uint8_t* code, std::uint32_t size) {
  for (std::uint32_t at = 0; at + 2 <= size;) {
    const auto h1 = static_cast<std::uint16_t>(code[at] | code[at + 1] << 8);
    const auto h2 = at + 4 <= size ? static_cast<std::uint16_t>(code[at + 2] | code[at + 3] << 8) : std::uint16_t{0};
    const Decoded d = decode(h1, h2);
    if (d.op == Op::unknown || (thumb_is_32bit(h1) && at + 4 > size)) return false;
    at += d.size;
  }
  return true;
}

// One entry for each halfword of flash, since an instruction can start at any even address.
ThumbInterpreter::ThumbInterpreter(const ThumbMemory& memory) : memory_(memory), cache_(memory.flash_size / 2) {}

ThumbInterpreter::~ThumbInterpreter() = default;

// Fills the cache entry for pc and asks is_stop about a branch target at that time, so the answer
// is kept with the entry. It reads four bytes whatever the instruction's size; run's range check
// on pc guarantees they exist.
const ThumbInterpreter::Decoded& ThumbInterpreter::decoded(std::uint32_t pc) {
  Decoded& d = cache_[(pc - memory_.flash_base) / 2];
  const std::uint8_t* code = memory_.flash + (pc - memory_.flash_base);
  d = decode(static_cast<std::uint16_t>(code[0] | code[1] << 8), static_cast<std::uint16_t>(code[2] | code[3] << 8));
  if ((d.op == Op::branch || d.op == Op::branch_cond) && memory_.is_stop != nullptr) {
    d.stop_after = memory_.is_stop(memory_.context, pc + 4 + static_cast<std::uint32_t>(d.offset));
  }
  return d;
}

// Returns the number of instructions completed, at most limit. The caller's state is written on
// each way out, and an instruction that is declined is neither counted nor has changed anything.
std::uint64_t ThumbInterpreter::run(ThumbState& state, std::uint64_t limit) {
  const ThumbMemory& m = memory_;
  ThumbState s = state;  // a local copy: no store to RAM can alias it
  const std::uint32_t code_end = m.flash_size - 4;
  std::uint64_t count = 0;
  while (count < limit) {
    const std::uint32_t pc = s.r[15];
    // The unsigned difference also rejects a pc below flash, as it wraps to a large number. Flash
    // must hold at least four bytes for code_end to make sense.
    if (pc - m.flash_base > code_end || (pc & 1u) != 0) break;  // code runs from flash only
    const Decoded* dp = &cache_[(pc - m.flash_base) / 2];
    if (dp->op == Op::undecoded) dp = &decoded(pc);
    const Decoded& d = *dp;
    std::uint32_t next = pc + d.size;
    switch (d.op) {
      case Op::undecoded:
      case Op::unknown: state = s; return count;
      case Op::nop: break;
      case Op::movs_imm:
        s.r[d.rd] = d.imm;
        nz(s, d.imm);
        break;
      case Op::cmp_imm: sub_flags(s, s.r[d.rn], d.imm); break;
      case Op::cmp_wide: sub_flags(s, s.r[d.rn], d.imm); break;
      case Op::cmp_reg: sub_flags(s, s.r[d.rn], s.r[d.rm]); break;
      case Op::adds_imm: s.r[d.rd] = add_flags(s, s.r[d.rn], d.imm); break;
      case Op::subs_imm: s.r[d.rd] = sub_flags(s, s.r[d.rn], d.imm); break;
      case Op::uxth: s.r[d.rd] = s.r[d.rm] & 0xFFFFu; break;
      case Op::uxtb: s.r[d.rd] = s.r[d.rm] & 0xFFu; break;
      case Op::load: {
        const std::uint8_t* p = locate(m, s.r[d.rn] + d.imm, d.width, false);
        if (p == nullptr) {  // a register or unmapped: the emulator takes it
          state = s;
          return count;
        }
        // Starting from zero extends bytes and halfwords with zeros; copying into the low end
        // relies on a little-endian host.
        std::uint32_t v = 0;
        std::memcpy(&v, p, d.width);
        s.r[d.rd] = v;
        break;
      }
      case Op::store: {
        std::uint8_t* p = locate(m, s.r[d.rn] + d.imm, d.width, true);
        if (p == nullptr) {
          state = s;
          return count;
        }
        const std::uint32_t v = s.r[d.rd];
        std::memcpy(p, &v, d.width);
        break;
      }
      case Op::branch:
        if (d.offset == -4) {  // B . : the idle loop, which the carrier skips
          state = s;
          return count;
        }
        next = pc + 4 + static_cast<std::uint32_t>(d.offset);
        break;
      case Op::branch_cond:
        if (!condition(s, d.cond)) break;
        next = pc + 4 + static_cast<std::uint32_t>(d.offset);
        break;
    }
    s.r[15] = next;
    ++count;
    // By now r[15] holds the target and the branch is counted. A conditional branch that was not
    // taken has next at the following instruction and goes on.
    if (d.stop_after && next != pc + d.size) break;  // a place the carrier watches: it must see it reached
  }
  state = s;
  return count;
}

}  // namespace sim
