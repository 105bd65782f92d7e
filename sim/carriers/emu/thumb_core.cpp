// The carrier's own core: decoding a translation block once, then running it.
#include "sim/carriers/emu/thumb_core.h"

#include <cstring>

#include "sim/carriers/emu/thumb_block.h"

namespace sim {

namespace {

enum class Op : std::uint8_t {
  unknown,
  nop,
  alu_imm,   // ALU rd, rn, #imm
  alu_reg,   // ALU rd, rn, rm shifted by a constant
  alu_rsr,   // LSL/LSR/ASR/ROR rd, rn, rm: shifted by a register
  movw,
  movt,
  adr,       // rd = imm (the aligned PC plus the offset, worked out when decoded)
  ubfx,
  sbfx,
  bfi,       // rn == 15: BFC
  mul,
  mla,
  mls,
  umull,
  smull,
  umlal,
  smlal,
  udiv,
  sdiv,
  extend,    // UXTB/UXTH/SXTB/SXTH (and the accumulating forms), rotated
  clz,
  rev,
  rev16,
  revsh,
  rbit,
  load,      // LDR{B,H,SB,SH} rd, [rn, #+-imm] with indexing and write-back
  store,
  load_reg,  // LDR{...} rd, [rn, rm, LSL #n]
  store_reg,
  load_lit,  // LDR{...} rd, [imm]: a literal, its address worked out when decoded
  loadd,     // LDRD rd, ra, [rn, #+-imm]
  stored,
  loadd_lit,
  ldm,       // increment after or decrement before, list, write-back
  stm,
  b,         // to imm (conditional through cond)
  bl,
  bx,        // to rm, interworking
  blx,
  cbz,       // rn zero (or not, for CBNZ) to imm
  tbb,
  tbh,
  mov_pc,    // MOV PC, rm / ADD PC, rm: a branch without interworking
  add_pc,
  it,
};

enum Alu : std::uint8_t { AND, EOR, ORR, ORN, BIC, MOV, MVN, ADD, ADC, SUB, SBC, RSB, TST, TEQ, CMP, CMN };
enum Shift : std::uint8_t { LSL, LSR, ASR, ROR, RRX };
enum Carry : std::uint8_t { kCarryKept, kCarryClear, kCarrySet };

constexpr std::uint8_t kAlways = 14;

}  // namespace

struct ThumbCore::Insn {
  Op op = Op::unknown;
  std::uint8_t alu = 0;
  std::uint8_t cond = kAlways;
  std::uint8_t rd = 0, rn = 0, rm = 0, ra = 0;
  std::uint8_t shift = LSL, amount = 0;
  std::uint8_t width = 4;
  bool sign = false, setflags = false, watched = false;
  bool add = true, index = true, wback = false;
  std::uint8_t carry = kCarryKept;  // of an immediate operand
  std::uint8_t it_after = 0;        // ITSTATE once the instruction has run (or been skipped)
  std::uint8_t size = 2;
  std::uint16_t list = 0;
  std::uint32_t imm = 0;
  std::uint32_t address = 0;
};

namespace {

using Insn = ThumbCore::Insn;

std::uint32_t sext(std::uint32_t v, unsigned bits) {
  const std::uint32_t m = 1u << (bits - 1);
  return (v ^ m) - m;
}

// DecodeImmShift.
void imm_shift(Insn& d, unsigned type, unsigned n) {
  switch (type) {
    case 0: d.shift = LSL; d.amount = static_cast<std::uint8_t>(n); break;
    case 1: d.shift = LSR; d.amount = static_cast<std::uint8_t>(n == 0 ? 32 : n); break;
    case 2: d.shift = ASR; d.amount = static_cast<std::uint8_t>(n == 0 ? 32 : n); break;
    default:
      d.shift = n == 0 ? RRX : ROR;
      d.amount = static_cast<std::uint8_t>(n == 0 ? 1 : n);
      break;
  }
}

// The data-processing opcode of a Thumb-2 instruction (modified immediate or shifted register)
// as an ALU operation; false for the ones not decoded here.
bool wide_alu(Insn& d, unsigned op, unsigned rn, unsigned rd, bool s) {
  const bool to_flags = rd == 15 && s;
  switch (op) {
    case 0x0: d.alu = to_flags ? TST : AND; break;
    case 0x1: d.alu = BIC; break;
    case 0x2: d.alu = rn == 15 ? MOV : ORR; break;
    case 0x3: d.alu = rn == 15 ? MVN : ORN; break;
    case 0x4: d.alu = to_flags ? TEQ : EOR; break;
    case 0x8: d.alu = to_flags ? CMN : ADD; break;
    case 0xA: d.alu = ADC; break;
    case 0xB: d.alu = SBC; break;
    case 0xD: d.alu = to_flags ? CMP : SUB; break;
    case 0xE: d.alu = RSB; break;
    default: return false;
  }
  const bool compare = d.alu == TST || d.alu == TEQ || d.alu == CMN || d.alu == CMP;
  if (!compare && rd == 15) return false;
  if (rn == 15 && d.alu != MOV && d.alu != MVN) return false;
  if (d.alu == MOV || d.alu == MVN) rn = 0;
  d.rd = static_cast<std::uint8_t>(rd);
  d.rn = static_cast<std::uint8_t>(rn);
  d.setflags = s;
  return true;
}

// A 16-bit instruction. `in_it`: inside an IT block (the flag-setting forms then set none).
Insn decode16(std::uint16_t h, std::uint32_t pc, bool in_it) {
  Insn d;
  d.size = 2;
  const bool s = !in_it;
  const auto lo3 = [](unsigned v) { return static_cast<std::uint8_t>(v & 7u); };
  switch (h >> 11) {
    case 0x00: case 0x01: case 0x02:  // LSL/LSR/ASR #imm5 (LSL #0: MOVS)
      d.op = Op::alu_reg;
      d.alu = MOV;
      d.rd = lo3(h);
      d.rm = lo3(h >> 3);
      imm_shift(d, (h >> 11) & 3u, (h >> 6) & 0x1Fu);
      d.setflags = s;
      return d;
    case 0x03: {
      const bool immediate = (h & 0x0400u) != 0, sub = (h & 0x0200u) != 0;
      d.alu = sub ? SUB : ADD;
      d.rd = lo3(h);
      d.rn = lo3(h >> 3);
      d.setflags = s;
      if (immediate) {
        d.op = Op::alu_imm;
        d.imm = (h >> 6) & 7u;
      } else {
        d.op = Op::alu_reg;
        d.rm = lo3(h >> 6);
      }
      return d;
    }
    case 0x04: case 0x05: case 0x06: case 0x07: {
      static constexpr std::uint8_t ops[4] = {MOV, CMP, ADD, SUB};
      d.op = Op::alu_imm;
      d.alu = ops[(h >> 11) & 3u];
      d.rd = d.rn = lo3(h >> 8);
      d.imm = h & 0xFFu;
      d.setflags = d.alu == CMP || s;
      return d;
    }
    case 0x09:  // LDR rt, [PC, #imm8 * 4]
      d.op = Op::load_lit;
      d.rd = lo3(h >> 8);
      d.imm = ((pc + 4) & ~3u) + (h & 0xFFu) * 4;
      return d;
    case 0x0A: case 0x0B: {  // load/store, register offset
      static constexpr std::uint8_t widths[8] = {4, 2, 1, 1, 4, 2, 1, 2};
      const unsigned o = (h >> 9) & 7u;
      d.op = o == 0 || o == 1 || o == 2 ? Op::store_reg : Op::load_reg;
      d.width = widths[o];
      d.sign = o == 3 || o == 7;
      d.rd = lo3(h);
      d.rn = lo3(h >> 3);
      d.rm = lo3(h >> 6);
      return d;
    }
    case 0x0C: case 0x0D: case 0x0E: case 0x0F: case 0x10: case 0x11: {  // load/store, immediate offset
      const unsigned kind = h >> 11;
      d.op = (kind & 1u) != 0 ? Op::load : Op::store;
      d.width = kind <= 0x0D ? 4 : kind <= 0x0F ? 1 : 2;
      d.rd = lo3(h);
      d.rn = lo3(h >> 3);
      d.imm = ((h >> 6) & 0x1Fu) * d.width;
      return d;
    }
    case 0x12: case 0x13:  // STR/LDR rt, [SP, #imm8 * 4]
      d.op = (h & 0x0800u) != 0 ? Op::load : Op::store;
      d.rd = lo3(h >> 8);
      d.rn = 13;
      d.imm = (h & 0xFFu) * 4;
      return d;
    case 0x14:  // ADR
      d.op = Op::adr;
      d.rd = lo3(h >> 8);
      d.imm = ((pc + 4) & ~3u) + (h & 0xFFu) * 4;
      return d;
    case 0x15:  // ADD rd, SP, #imm8 * 4
      d.op = Op::alu_imm;
      d.alu = ADD;
      d.rd = lo3(h >> 8);
      d.rn = 13;
      d.imm = (h & 0xFFu) * 4;
      return d;
    case 0x18: case 0x19:  // STMIA / LDMIA rn!
      d.op = (h & 0x0800u) != 0 ? Op::ldm : Op::stm;
      d.rn = lo3(h >> 8);
      d.list = h & 0xFFu;
      if (d.list == 0) return Insn{};
      d.add = true;
      d.wback = d.op == Op::stm || (d.list & (1u << d.rn)) == 0;
      return d;
    case 0x1A: case 0x1B: {
      const unsigned cond = (h >> 8) & 0xFu;
      if (cond >= 14) return Insn{};  // UDF, SVC
      d.op = Op::b;
      d.cond = static_cast<std::uint8_t>(cond);
      d.imm = pc + 4 + sext((h & 0xFFu) << 1, 9);
      return d;
    }
    case 0x1C:
      d.op = Op::b;
      d.imm = pc + 4 + sext((h & 0x7FFu) << 1, 12);
      return d;
    default: break;
  }
  if ((h & 0xFC00u) == 0x4000u) {  // data processing, low registers
    const unsigned o = (h >> 6) & 0xFu;
    d.rd = d.rn = lo3(h);
    d.rm = lo3(h >> 3);
    d.setflags = s;
    d.op = Op::alu_reg;
    switch (o) {
      case 0x0: d.alu = AND; break;
      case 0x1: d.alu = EOR; break;
      case 0x2: d.op = Op::alu_rsr; d.shift = LSL; break;
      case 0x3: d.op = Op::alu_rsr; d.shift = LSR; break;
      case 0x4: d.op = Op::alu_rsr; d.shift = ASR; break;
      case 0x5: d.alu = ADC; break;
      case 0x6: d.alu = SBC; break;
      case 0x7: d.op = Op::alu_rsr; d.shift = ROR; break;
      case 0x8: d.alu = TST; d.setflags = true; break;
      case 0x9:  // RSBS rd, rn, #0
        d.op = Op::alu_imm;
        d.alu = RSB;
        d.rn = lo3(h >> 3);
        d.imm = 0;
        break;
      case 0xA: d.alu = CMP; d.setflags = true; break;
      case 0xB: d.alu = CMN; d.setflags = true; break;
      case 0xC: d.alu = ORR; break;
      case 0xD:  // MULS rdm, rn, rdm
        d.op = Op::mul;
        d.rn = lo3(h >> 3);
        d.rm = lo3(h);
        break;
      case 0xE: d.alu = BIC; break;
      default: d.alu = MVN; break;
    }
    return d;
  }
  if ((h & 0xFC00u) == 0x4400u) {  // special data processing and branch and exchange
    const unsigned rm = (h >> 3) & 0xFu, rdn = (h & 7u) | ((h >> 4) & 8u);
    switch ((h >> 8) & 3u) {
      case 0:  // ADD rdn, rm
        d.rd = d.rn = static_cast<std::uint8_t>(rdn);
        d.rm = static_cast<std::uint8_t>(rm);
        if (rdn == 15) {
          d.op = Op::add_pc;
          return d;
        }
        d.op = Op::alu_reg;
        d.alu = ADD;
        return d;
      case 1:  // CMP rn, rm
        d.op = Op::alu_reg;
        d.alu = CMP;
        d.rn = static_cast<std::uint8_t>(rdn);
        d.rm = static_cast<std::uint8_t>(rm);
        d.setflags = true;
        return d;
      case 2:  // MOV rd, rm
        d.rd = static_cast<std::uint8_t>(rdn);
        d.rm = static_cast<std::uint8_t>(rm);
        d.op = rdn == 15 ? Op::mov_pc : Op::alu_reg;
        d.alu = MOV;
        return d;
      default:
        if ((h & 7u) != 0) return Insn{};
        d.op = (h & 0x80u) != 0 ? Op::blx : Op::bx;
        d.rm = static_cast<std::uint8_t>(rm);
        return d;
    }
  }
  if ((h & 0xF000u) == 0xB000u) {  // miscellaneous
    if ((h & 0xFF00u) == 0xB000u) {  // ADD/SUB SP, SP, #imm7 * 4
      d.op = Op::alu_imm;
      d.alu = (h & 0x80u) != 0 ? SUB : ADD;
      d.rd = d.rn = 13;
      d.imm = (h & 0x7Fu) * 4;
      return d;
    }
    if ((h & 0xF500u) == 0xB100u) {  // CBZ/CBNZ
      d.op = Op::cbz;
      d.sign = (h & 0x0800u) != 0;  // CBNZ
      d.rn = lo3(h);
      d.imm = pc + 4 + ((((h >> 9) & 1u) << 6) | (((h >> 3) & 0x1Fu) << 1));
      return d;
    }
    if ((h & 0xFF00u) == 0xB200u) {  // SXTH, SXTB, UXTH, UXTB
      const unsigned o = (h >> 6) & 3u;
      d.op = Op::extend;
      d.rd = lo3(h);
      d.rm = lo3(h >> 3);
      d.rn = 15;
      d.width = (o & 1u) != 0 ? 1 : 2;
      d.sign = o < 2;
      return d;
    }
    if ((h & 0xFE00u) == 0xB400u) {  // PUSH
      d.op = Op::stm;
      d.rn = 13;
      d.list = static_cast<std::uint16_t>((h & 0xFFu) | ((h & 0x100u) != 0 ? 0x4000u : 0u));
      if (d.list == 0) return Insn{};
      d.add = false;
      d.wback = true;
      return d;
    }
    if ((h & 0xFE00u) == 0xBC00u) {  // POP
      d.op = Op::ldm;
      d.rn = 13;
      d.list = static_cast<std::uint16_t>((h & 0xFFu) | ((h & 0x100u) != 0 ? 0x8000u : 0u));
      if (d.list == 0) return Insn{};
      d.add = true;
      d.wback = true;
      return d;
    }
    if ((h & 0xFF00u) == 0xBA00u) {  // REV, REV16, REVSH
      const unsigned o = (h >> 6) & 3u;
      if (o == 2) return Insn{};
      d.op = o == 0 ? Op::rev : o == 1 ? Op::rev16 : Op::revsh;
      d.rd = lo3(h);
      d.rm = lo3(h >> 3);
      return d;
    }
    if ((h & 0xFF00u) == 0xBF00u) {  // IT and hints
      if ((h & 0xFu) != 0) {
        d.op = Op::it;
        d.imm = h & 0xFFu;
        return d;
      }
      if (h == 0xBF00u) d.op = Op::nop;
      return d;  // YIELD, WFE, WFI, SEV: the emulator's
    }
    return Insn{};  // CPS, BKPT
  }
  return Insn{};
}

// A 32-bit instruction.
Insn decode32(std::uint16_t h1, std::uint16_t h2, std::uint32_t pc) {
  Insn d;
  d.size = 4;
  const unsigned rn = h1 & 0xFu;
  const unsigned op1 = (h1 >> 11) & 3u;
  if (op1 == 1) {
    if ((h1 & 0x0640u) == 0x0000u) {  // load/store multiple
      const unsigned op = (h1 >> 7) & 3u;
      if (op != 1 && op != 2) return Insn{};
      const bool load = (h1 & 0x10u) != 0;
      d.op = load ? Op::ldm : Op::stm;
      d.rn = static_cast<std::uint8_t>(rn);
      d.add = op == 1;
      d.wback = (h1 & 0x20u) != 0;
      d.list = h2;
      if (rn == 15 || (h2 & 0x2000u) != 0 || (!load && (h2 & 0x8000u) != 0) || (h2 & (h2 - 1u)) == 0) return Insn{};
      if (load && (h2 & 0xC000u) == 0xC000u) return Insn{};
      return d;
    }
    if ((h1 & 0x0640u) == 0x0040u) {  // load/store dual, exclusive, table branch
      const bool p = (h1 & 0x0100u) != 0, u = (h1 & 0x80u) != 0, w = (h1 & 0x20u) != 0, load = (h1 & 0x10u) != 0;
      if (!p && !w) {
        if (u && load && (h2 & 0xFFE0u) == 0xF000u) {  // TBB/TBH
          d.op = (h2 & 0x10u) != 0 ? Op::tbh : Op::tbb;
          d.rn = static_cast<std::uint8_t>(rn);
          d.rm = static_cast<std::uint8_t>(h2 & 0xFu);
          if (d.rm == 13 || d.rm == 15) return Insn{};
          return d;
        }
        return Insn{};  // exclusive accesses
      }
      d.rd = static_cast<std::uint8_t>(h2 >> 12);
      d.ra = static_cast<std::uint8_t>((h2 >> 8) & 0xFu);
      d.rn = static_cast<std::uint8_t>(rn);
      d.add = u;
      d.index = p;
      d.wback = w;
      d.imm = (h2 & 0xFFu) * 4u;
      if (d.rd == 13 || d.rd == 15 || d.ra == 13 || d.ra == 15) return Insn{};
      if (rn == 15) {
        if (!load || w) return Insn{};
        d.op = Op::loadd_lit;
        d.imm = u ? ((pc + 4) & ~3u) + d.imm : ((pc + 4) & ~3u) - d.imm;
        return d;
      }
      d.op = load ? Op::loadd : Op::stored;
      return d;
    }
    // data processing, shifted register
    if ((h1 & 0x0600u) != 0x0200u || (h2 & 0x8000u) != 0) return Insn{};
    const unsigned rd = (h2 >> 8) & 0xFu;
    const bool s = (h1 & 0x10u) != 0;
    if (!wide_alu(d, (h1 >> 5) & 0xFu, rn, rd, s)) return Insn{};
    d.op = Op::alu_reg;
    d.rm = static_cast<std::uint8_t>(h2 & 0xFu);
    if (d.rm == 15) return Insn{};
    imm_shift(d, (h2 >> 4) & 3u, ((h2 >> 10) & 0x1Cu) | ((h2 >> 6) & 3u));
    return d;
  }
  if (op1 == 2) {
    if ((h2 & 0x8000u) == 0) {
      const unsigned rd = (h2 >> 8) & 0xFu;
      const std::uint32_t i_imm3_imm8 = ((h1 & 0x0400u) << 1) | ((h2 & 0x7000u) >> 4) | (h2 & 0xFFu);
      if ((h1 & 0x0200u) == 0) {  // data processing, modified immediate
        const bool s = (h1 & 0x10u) != 0;
        if (!wide_alu(d, (h1 >> 5) & 0xFu, rn, rd, s)) return Insn{};
        d.op = Op::alu_imm;
        d.imm = thumb_expand_imm(i_imm3_imm8);
        if ((i_imm3_imm8 >> 10) != 0) d.carry = (d.imm >> 31) != 0 ? kCarrySet : kCarryClear;
        return d;
      }
      // data processing, plain binary immediate
      if (rd >= 15 && ((h1 >> 4) & 0x1Fu) != 0x16) return Insn{};
      d.rd = static_cast<std::uint8_t>(rd);
      d.rn = static_cast<std::uint8_t>(rn);
      switch ((h1 >> 4) & 0x1Fu) {
        case 0x00:  // ADDW, ADR
        case 0x0A:  // SUBW, ADR
          if (rn == 15) {
            d.op = Op::adr;
            const std::uint32_t base = (pc + 4) & ~3u;
            d.imm = ((h1 >> 4) & 0x1Fu) == 0 ? base + i_imm3_imm8 : base - i_imm3_imm8;
            return d;
          }
          d.op = Op::alu_imm;
          d.alu = ((h1 >> 4) & 0x1Fu) == 0 ? ADD : SUB;
          d.imm = i_imm3_imm8;
          return d;
        case 0x04:
        case 0x0C:
          d.op = ((h1 >> 4) & 0x1Fu) == 0x04 ? Op::movw : Op::movt;
          d.imm = (rn << 12) | i_imm3_imm8;
          return d;
        case 0x14:
        case 0x1C:
        case 0x16: {
          const unsigned lsb = ((h2 >> 10) & 0x1Cu) | ((h2 >> 6) & 3u);
          const unsigned field = h2 & 0x1Fu;
          d.amount = static_cast<std::uint8_t>(lsb);
          if (((h1 >> 4) & 0x1Fu) == 0x16) {  // BFI, BFC: msb in the field
            if (rd == 13 || field < lsb) return Insn{};
            d.op = Op::bfi;
            d.width = static_cast<std::uint8_t>(field - lsb + 1);
            return d;
          }
          if (rn == 15 || lsb + field + 1 > 32) return Insn{};
          d.op = ((h1 >> 4) & 0x1Fu) == 0x14 ? Op::sbfx : Op::ubfx;
          d.width = static_cast<std::uint8_t>(field + 1);
          return d;
        }
        default: return Insn{};  // saturation
      }
    }
    // branches and miscellaneous control
    const unsigned s = (h1 >> 10) & 1u, j1 = (h2 >> 13) & 1u, j2 = (h2 >> 11) & 1u;
    if ((h2 & 0x5000u) == 0x0000u) {  // B<c>.W
      const unsigned cond = (h1 >> 6) & 0xFu;
      if (cond >= 14) return Insn{};  // MSR, MRS, hints, barriers
      d.op = Op::b;
      d.cond = static_cast<std::uint8_t>(cond);
      const std::uint32_t off = (s << 20) | (j2 << 19) | (j1 << 18) | ((h1 & 0x3Fu) << 12) | ((h2 & 0x7FFu) << 1);
      d.imm = pc + 4 + sext(off, 21);
      return d;
    }
    if ((h2 & 0x1000u) == 0) return Insn{};  // BLX to ARM state
    const unsigned i1 = ~(j1 ^ s) & 1u, i2 = ~(j2 ^ s) & 1u;
    const std::uint32_t off = (s << 24) | (i1 << 23) | (i2 << 22) | ((h1 & 0x3FFu) << 12) | ((h2 & 0x7FFu) << 1);
    d.op = (h2 & 0x4000u) != 0 ? Op::bl : Op::b;
    d.imm = pc + 4 + sext(off, 25);
    return d;
  }
  // op1 == 3
  if ((h1 & 0x0E00u) == 0x0800u) {  // load and store single
    const bool sign = (h1 & 0x0100u) != 0, load = (h1 & 0x10u) != 0;
    const unsigned sz = (h1 >> 5) & 3u;
    if (sz == 3 || (sign && !load)) return Insn{};
    d.width = static_cast<std::uint8_t>(1u << sz);
    d.sign = sign;
    if (sign && sz == 2) return Insn{};
    d.rd = static_cast<std::uint8_t>(h2 >> 12);
    d.rn = static_cast<std::uint8_t>(rn);
    if (d.rd == 15 && (!load || d.width != 4)) return Insn{};  // preloads, hints
    if (d.rd == 13 && !load) return Insn{};
    if (rn == 15) {
      if (!load) return Insn{};
      d.op = Op::load_lit;
      const std::uint32_t base = (pc + 4) & ~3u;
      d.imm = (h1 & 0x80u) != 0 ? base + (h2 & 0xFFFu) : base - (h2 & 0xFFFu);
      return d;
    }
    if ((h1 & 0x80u) != 0) {  // imm12
      d.op = load ? Op::load : Op::store;
      d.imm = h2 & 0xFFFu;
      return d;
    }
    if ((h2 & 0x0800u) != 0) {  // imm8 with index, direction and write-back
      d.op = load ? Op::load : Op::store;
      d.index = (h2 & 0x0400u) != 0;
      d.add = (h2 & 0x0200u) != 0;
      d.wback = (h2 & 0x0100u) != 0;
      d.imm = h2 & 0xFFu;
      if (!d.index && !d.wback) return Insn{};
      if (d.wback && d.rn == d.rd) return Insn{};
      return d;
    }
    if ((h2 & 0x0FC0u) != 0) return Insn{};
    d.op = load ? Op::load_reg : Op::store_reg;
    d.rm = static_cast<std::uint8_t>(h2 & 0xFu);
    d.amount = static_cast<std::uint8_t>((h2 >> 4) & 3u);
    if (d.rm == 13 || d.rm == 15) return Insn{};
    return d;
  }
  const unsigned rd = (h2 >> 8) & 0xFu, rm = h2 & 0xFu;
  const auto bad = [](unsigned reg) { return reg == 13 || reg == 15; };  // SP and PC: not allowed here
  d.rd = static_cast<std::uint8_t>(rd);
  d.rn = static_cast<std::uint8_t>(rn);
  d.rm = static_cast<std::uint8_t>(rm);
  if ((h1 & 0xFF00u) == 0xFA00u) {  // data processing, register
    if ((h2 & 0xF000u) != 0xF000u || bad(rd) || bad(rm)) return Insn{};
    const unsigned op = (h1 >> 4) & 0xFu, op2 = (h2 >> 4) & 0xFu;
    if (op <= 7 && op2 == 0) {  // LSL/LSR/ASR/ROR rd, rn, rm
      if (bad(rn)) return Insn{};
      d.op = Op::alu_rsr;
      d.shift = static_cast<std::uint8_t>(op >> 1);
      d.setflags = (op & 1u) != 0;
      return d;
    }
    if ((op2 & 0xCu) == 8u && (op == 0 || op == 1 || op == 4 || op == 5)) {  // extensions, rotated
      if (rn == 13) return Insn{};
      d.op = Op::extend;
      d.width = op >= 4 ? 1 : 2;
      d.sign = op == 0 || op == 4;
      d.amount = static_cast<std::uint8_t>(8 * (op2 & 3u));
      return d;
    }
    if (op == 9 && (op2 & 0xCu) == 8 && rn == rm) {
      static constexpr Op ops[4] = {Op::rev, Op::rev16, Op::rbit, Op::revsh};
      d.op = ops[op2 & 3u];
      return d;
    }
    if (op == 0xB && op2 == 8 && rn == rm) {
      d.op = Op::clz;
      return d;
    }
    return Insn{};
  }
  if ((h1 & 0xFF80u) == 0xFB00u) {  // multiply, multiply-accumulate
    const unsigned ra = h2 >> 12, op2 = (h2 >> 4) & 3u;
    if (((h1 >> 4) & 7u) != 0 || op2 > 1 || bad(rd) || bad(rn) || bad(rm) || ra == 13) return Insn{};
    d.ra = static_cast<std::uint8_t>(ra);
    d.op = op2 == 1 ? Op::mls : ra == 15 ? Op::mul : Op::mla;
    if (d.op == Op::mls && ra == 15) return Insn{};
    return d;
  }
  if ((h1 & 0xFF80u) == 0xFB80u) {  // long multiply, divide
    const unsigned op = (h1 >> 4) & 7u, op2 = (h2 >> 4) & 0xFu, lo = h2 >> 12;
    if (bad(rn) || bad(rm) || bad(rd)) return Insn{};
    d.ra = static_cast<std::uint8_t>(lo);  // RdLo; rd holds RdHi
    if ((op == 1 || op == 3) && op2 == 0xF && lo == 15) {
      d.op = op == 1 ? Op::sdiv : Op::udiv;
      return d;
    }
    if (op2 != 0 || bad(lo) || lo == rd) return Insn{};
    switch (op) {
      case 0: d.op = Op::smull; return d;
      case 2: d.op = Op::umull; return d;
      case 4: d.op = Op::smlal; return d;
      case 6: d.op = Op::umlal; return d;
      default: return Insn{};
    }
  }
  return Insn{};
}

inline bool passes(const CoreState& s, unsigned cond) {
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

inline std::uint32_t add_with_carry(std::uint32_t a, std::uint32_t b, bool carry_in, bool& carry, bool& overflow) {
  const std::uint64_t wide = static_cast<std::uint64_t>(a) + b + (carry_in ? 1u : 0u);
  const auto r = static_cast<std::uint32_t>(wide);
  carry = (wide >> 32) != 0;
  overflow = ((~(a ^ b) & (a ^ r)) >> 31) != 0;
  return r;
}

// ALU operation on a and b; b's shifter carry in `sc`.
inline void alu(CoreState& s, const Insn& d, std::uint32_t a, std::uint32_t b, bool sc) {
  std::uint32_t r = 0;
  bool c = s.c, v = s.v;
  bool logical = true, write = true;
  switch (d.alu) {
    case AND: r = a & b; break;
    case EOR: r = a ^ b; break;
    case ORR: r = a | b; break;
    case ORN: r = a | ~b; break;
    case BIC: r = a & ~b; break;
    case MOV: r = b; break;
    case MVN: r = ~b; break;
    case TST: r = a & b; write = false; break;
    case TEQ: r = a ^ b; write = false; break;
    case ADD: r = add_with_carry(a, b, false, c, v); logical = false; break;
    case ADC: r = add_with_carry(a, b, s.c, c, v); logical = false; break;
    case SUB: r = add_with_carry(a, ~b, true, c, v); logical = false; break;
    case SBC: r = add_with_carry(a, ~b, s.c, c, v); logical = false; break;
    case RSB: r = add_with_carry(~a, b, true, c, v); logical = false; break;
    case CMP: r = add_with_carry(a, ~b, true, c, v); logical = false; write = false; break;
    default: r = add_with_carry(a, b, false, c, v); logical = false; write = false; break;  // CMN
  }
  if (write) s.r[d.rd] = r;
  if (d.setflags) {
    s.n = (r >> 31) != 0;
    s.z = r == 0;
    if (logical) {
      s.c = sc;
    } else {
      s.c = c;
      s.v = v;
    }
  }
}

std::uint32_t extend_value(std::uint32_t v, unsigned width, bool sign) {
  if (width == 1) return sign ? sext(v & 0xFFu, 8) : (v & 0xFFu);
  return sign ? sext(v & 0xFFFFu, 16) : (v & 0xFFFFu);
}

// The host address behind `size` bytes at `a` in RAM or flash (flash only for reads), or null.
inline std::uint8_t* plain(const CoreMemory& m, std::uint32_t a, unsigned size, bool write) {
  if (a - m.ram_base < m.ram_size && size <= m.ram_size - (a - m.ram_base)) return m.ram + (a - m.ram_base);
  if (!write) {
    if (a - m.flash_base < m.flash_size && size <= m.flash_size - (a - m.flash_base)) {
      return const_cast<std::uint8_t*>(m.flash + (a - m.flash_base));
    }
    if (a < m.flash_size && size <= m.flash_size - a) return const_cast<std::uint8_t*>(m.flash + a);
  }
  return nullptr;
}

inline bool in_io(const CoreMemory& m, std::uint32_t a, unsigned size) {
  for (std::size_t i = 0; i < m.io_base.size(); ++i) {
    if (a - m.io_base[i] < m.io_size[i] && size <= m.io_size[i] - (a - m.io_base[i])) return true;
  }
  return false;
}

inline bool in_flash(const CoreMemory& m, std::uint32_t a) {
  return a - m.flash_base < m.flash_size || a < m.flash_size;
}

}  // namespace

ThumbCore::ThumbCore(const CoreMemory& memory) : memory_(memory) {}

ThumbCore::~ThumbCore() = default;

void ThumbCore::clear() {
  insns_.clear();
  blocks_.clear();
}

int ThumbCore::decode(std::uint32_t address, std::uint32_t size, const std::function<bool(std::uint32_t)>& watched) {
  const CoreMemory& m = memory_;
  if (address - m.flash_base >= m.flash_size || size > m.flash_size - (address - m.flash_base) || size == 0) return -1;
  const std::uint8_t* code = m.flash + (address - m.flash_base);
  const std::size_t first = insns_.size();
  std::uint8_t it = 0;
  for (std::uint32_t at = 0; at < size;) {
    const auto h1 = static_cast<std::uint16_t>(code[at] | code[at + 1] << 8);
    const std::uint32_t pc = address + at;
    Insn d;
    if (thumb_is_32bit(h1)) {
      if (at + 4 > size) {
        insns_.resize(first);
        return -1;
      }
      const auto h2 = static_cast<std::uint16_t>(code[at + 2] | code[at + 3] << 8);
      d = decode32(h1, h2, pc);
    } else {
      d = decode16(h1, pc, it != 0);
    }
    if (d.op == Op::unknown || (d.op == Op::it && it != 0)) {
      insns_.resize(first);
      return -1;
    }
    d.address = pc;
    d.watched = watched && watched(pc);
    if (d.op == Op::it) {
      it = static_cast<std::uint8_t>(d.imm);
    } else if (it != 0) {
      if (d.cond != kAlways) {  // a conditional branch inside an IT block
        insns_.resize(first);
        return -1;
      }
      d.cond = static_cast<std::uint8_t>(it >> 4);
      it = (it & 7u) == 0 ? 0 : static_cast<std::uint8_t>((it & 0xE0u) | ((it << 1) & 0x1Fu));
    }
    d.it_after = it;
    insns_.push_back(d);
    at += d.size;
  }
  blocks_.push_back({static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(insns_.size() - first), address + size});
  return static_cast<int>(blocks_.size() - 1);
}

CoreExit ThumbCore::run(int block, CoreState& s, CoreBus& bus, CoreFault& fault) {
  const CoreMemory& m = memory_;
  const Block& b = blocks_[static_cast<std::size_t>(block)];
  const Insn* d = insns_.data() + b.first;
  const Insn* const last = d + b.count;
  std::uint32_t* const r = s.r.data();

  // Loads and stores: plain memory at once, I/O through the bus, anything else a fault.
  auto read = [&](std::uint32_t a, unsigned w, std::uint32_t& v) -> bool {
    if (const std::uint8_t* p = plain(m, a, w, false)) {
      v = 0;
      std::memcpy(&v, p, w);
      return true;
    }
    if (in_io(m, a, w)) {
      v = bus.io_read(a, w);
      return true;
    }
    fault = CoreFault{CoreFault::read_unmapped, a, w, 0};
    return false;
  };
  auto write = [&](std::uint32_t a, unsigned w, std::uint32_t v) -> bool {
    if (std::uint8_t* p = plain(m, a, w, true)) {
      std::memcpy(p, &v, w);
      return true;
    }
    if (in_io(m, a, w)) {
      bus.io_write(a, w, v);
      return true;
    }
    fault = CoreFault{in_flash(m, a) ? CoreFault::write_flash : CoreFault::write_unmapped, a, w, v};
    return false;
  };
  // BXWritePC: an EXC_RETURN value in handler mode returns from the exception.
  auto bx_write = [&](std::uint32_t target) -> CoreExit {
    if (s.ipsr != 0 && target >= 0xFF000000u) {
      r[15] = target;
      return CoreExit::exception_return;
    }
    if ((target & 1u) == 0) {
      r[15] = target;
      return CoreExit::invalid_state;
    }
    r[15] = target & ~1u;
    return CoreExit::next;
  };
  auto faulted = [&](const Insn& i) {
    s.it = i.it_after;
    return CoreExit::memory_fault;
  };

  for (; d != last; ++d) {
    const Insn& i = *d;
    if (i.watched && bus.watched_instruction(i.address)) {
      r[15] = i.address;
      return CoreExit::watched;
    }
    if (i.cond != kAlways && !passes(s, i.cond)) continue;
    r[15] = i.address + 4;  // PC as an operand
    switch (i.op) {
      case Op::unknown:
      case Op::nop:
      case Op::it: break;
      case Op::alu_imm: {
        const bool sc = i.carry == kCarryKept ? s.c : i.carry == kCarrySet;
        alu(s, i, r[i.rn], i.imm, sc);
        break;
      }
      case Op::alu_reg: {
        bool sc = s.c;
        const std::uint32_t b2 = shift_c(r[i.rm], i.shift, i.amount, sc);
        alu(s, i, r[i.rn], b2, sc);
        break;
      }
      case Op::alu_rsr: {
        bool sc = s.c;
        const std::uint32_t v = shift_c(r[i.rn], i.shift, r[i.rm] & 0xFFu, sc);
        r[i.rd] = v;
        if (i.setflags) {
          s.n = (v >> 31) != 0;
          s.z = v == 0;
          s.c = sc;
        }
        break;
      }
      case Op::movw: r[i.rd] = i.imm; break;
      case Op::movt: r[i.rd] = (r[i.rd] & 0xFFFFu) | (i.imm << 16); break;
      case Op::adr: r[i.rd] = i.imm; break;
      case Op::ubfx: {
        const std::uint32_t v = r[i.rn] >> i.amount;
        r[i.rd] = i.width == 32 ? v : v & ((1u << i.width) - 1u);
        break;
      }
      case Op::sbfx: {
        const std::uint32_t v = r[i.rn] >> i.amount;
        r[i.rd] = i.width == 32 ? v : sext(v & ((1u << i.width) - 1u), i.width);
        break;
      }
      case Op::bfi: {
        const std::uint32_t field = i.width == 32 ? 0xFFFFFFFFu : (1u << i.width) - 1u;
        const std::uint32_t mask = field << i.amount;
        const std::uint32_t src = i.rn == 15 ? 0u : r[i.rn];
        r[i.rd] = (r[i.rd] & ~mask) | ((src << i.amount) & mask);
        break;
      }
      case Op::mul: {
        const std::uint32_t v = r[i.rn] * r[i.rm];
        r[i.rd] = v;
        if (i.setflags) {
          s.n = (v >> 31) != 0;
          s.z = v == 0;
        }
        break;
      }
      case Op::mla: r[i.rd] = r[i.rn] * r[i.rm] + r[i.ra]; break;
      case Op::mls: r[i.rd] = r[i.ra] - r[i.rn] * r[i.rm]; break;
      case Op::umull: {
        const std::uint64_t p = static_cast<std::uint64_t>(r[i.rn]) * r[i.rm];
        r[i.ra] = static_cast<std::uint32_t>(p);
        r[i.rd] = static_cast<std::uint32_t>(p >> 32);
        break;
      }
      case Op::smull: {
        const std::int64_t p = static_cast<std::int64_t>(static_cast<std::int32_t>(r[i.rn])) * static_cast<std::int32_t>(r[i.rm]);
        r[i.ra] = static_cast<std::uint32_t>(p);
        r[i.rd] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(p) >> 32);
        break;
      }
      case Op::umlal: {
        const std::uint64_t acc = (static_cast<std::uint64_t>(r[i.rd]) << 32) | r[i.ra];
        const std::uint64_t p = static_cast<std::uint64_t>(r[i.rn]) * r[i.rm] + acc;
        r[i.ra] = static_cast<std::uint32_t>(p);
        r[i.rd] = static_cast<std::uint32_t>(p >> 32);
        break;
      }
      case Op::smlal: {
        const std::uint64_t acc = (static_cast<std::uint64_t>(r[i.rd]) << 32) | r[i.ra];
        const std::int64_t p = static_cast<std::int64_t>(static_cast<std::int32_t>(r[i.rn])) * static_cast<std::int32_t>(r[i.rm]);
        const std::uint64_t sum = static_cast<std::uint64_t>(p) + acc;
        r[i.ra] = static_cast<std::uint32_t>(sum);
        r[i.rd] = static_cast<std::uint32_t>(sum >> 32);
        break;
      }
      case Op::udiv: {
        const std::uint32_t den = r[i.rm];
        r[i.rd] = den == 0 ? 0u : r[i.rn] / den;
        break;
      }
      case Op::sdiv: {
        const auto num = static_cast<std::int32_t>(r[i.rn]), den = static_cast<std::int32_t>(r[i.rm]);
        if (den == 0) {
          r[i.rd] = 0;
        } else if (num == INT32_MIN && den == -1) {
          r[i.rd] = static_cast<std::uint32_t>(num);
        } else {
          r[i.rd] = static_cast<std::uint32_t>(num / den);
        }
        break;
      }
      case Op::extend: {
        const std::uint32_t v = r[i.rm];
        const std::uint32_t rotated = i.amount == 0 ? v : (v >> i.amount | v << (32 - i.amount));
        const std::uint32_t e = extend_value(rotated, i.width, i.sign);
        r[i.rd] = i.rn == 15 ? e : r[i.rn] + e;
        break;
      }
      case Op::clz: {
        const std::uint32_t v = r[i.rm];
        r[i.rd] = v == 0 ? 32u : static_cast<std::uint32_t>(__builtin_clz(v));
        break;
      }
      case Op::rev: r[i.rd] = __builtin_bswap32(r[i.rm]); break;
      case Op::rev16: {
        const std::uint32_t v = r[i.rm];
        r[i.rd] = ((v & 0x00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FFu);
        break;
      }
      case Op::revsh: {
        const std::uint32_t v = r[i.rm];
        r[i.rd] = sext(((v & 0xFFu) << 8) | ((v >> 8) & 0xFFu), 16);
        break;
      }
      case Op::rbit: {
        std::uint32_t v = r[i.rm], out = 0;
        for (int k = 0; k < 32; ++k, v >>= 1) out = (out << 1) | (v & 1u);
        r[i.rd] = out;
        break;
      }
      case Op::load:
      case Op::load_reg:
      case Op::load_lit: {
        std::uint32_t a = 0;
        std::uint32_t back = 0;
        if (i.op == Op::load_lit) {
          a = i.imm;
        } else if (i.op == Op::load_reg) {
          a = r[i.rn] + (r[i.rm] << i.amount);
        } else {
          const std::uint32_t offset = i.add ? r[i.rn] + i.imm : r[i.rn] - i.imm;
          a = i.index ? offset : r[i.rn];
          back = offset;
        }
        std::uint32_t v = 0;
        if (!read(a, i.width, v)) return faulted(i);
        if (i.width < 4) v = i.sign ? extend_value(v, i.width, true) : v;
        if (i.op == Op::load && i.wback) r[i.rn] = back;
        if (i.rd == 15) {
          s.it = i.it_after;
          return bx_write(v);
        }
        r[i.rd] = v;
        break;
      }
      case Op::store:
      case Op::store_reg: {
        std::uint32_t a = 0, back = 0;
        if (i.op == Op::store_reg) {
          a = r[i.rn] + (r[i.rm] << i.amount);
        } else {
          const std::uint32_t offset = i.add ? r[i.rn] + i.imm : r[i.rn] - i.imm;
          a = i.index ? offset : r[i.rn];
          back = offset;
        }
        const std::uint32_t v = i.width == 4 ? r[i.rd] : i.width == 2 ? (r[i.rd] & 0xFFFFu) : (r[i.rd] & 0xFFu);
        if (!write(a, i.width, v)) return faulted(i);
        if (i.op == Op::store && i.wback) r[i.rn] = back;
        break;
      }
      case Op::loadd:
      case Op::loadd_lit:
      case Op::stored: {
        std::uint32_t a = i.imm, back = 0;
        if (i.op != Op::loadd_lit) {
          const std::uint32_t offset = i.add ? r[i.rn] + i.imm : r[i.rn] - i.imm;
          a = i.index ? offset : r[i.rn];
          back = offset;
        }
        if (i.op == Op::stored) {
          if (!write(a, 4, r[i.rd]) || !write(a + 4, 4, r[i.ra])) return faulted(i);
        } else {
          std::uint32_t lo = 0, hi = 0;
          if (!read(a, 4, lo) || !read(a + 4, 4, hi)) return faulted(i);
          r[i.rd] = lo;
          r[i.ra] = hi;
        }
        if (i.op != Op::loadd_lit && i.wback) r[i.rn] = back;
        break;
      }
      case Op::ldm: {
        const std::uint32_t n = static_cast<std::uint32_t>(__builtin_popcount(i.list));
        const std::uint32_t base = r[i.rn];
        std::uint32_t a = i.add ? base : base - 4 * n;
        std::array<std::uint32_t, 16> values{};
        for (unsigned k = 0; k < 16; ++k) {
          if ((i.list & (1u << k)) == 0) continue;
          if (!read(a, 4, values[k])) return faulted(i);
          a += 4;
        }
        if (i.wback) r[i.rn] = i.add ? base + 4 * n : base - 4 * n;
        for (unsigned k = 0; k < 15; ++k) {
          if ((i.list & (1u << k)) != 0) r[k] = values[k];
        }
        if ((i.list & 0x8000u) != 0) {
          s.it = i.it_after;
          return bx_write(values[15]);
        }
        break;
      }
      case Op::stm: {
        const std::uint32_t n = static_cast<std::uint32_t>(__builtin_popcount(i.list));
        const std::uint32_t base = r[i.rn];
        std::uint32_t a = i.add ? base : base - 4 * n;
        for (unsigned k = 0; k < 16; ++k) {
          if ((i.list & (1u << k)) == 0) continue;
          if (!write(a, 4, r[k])) return faulted(i);
          a += 4;
        }
        if (i.wback) r[i.rn] = i.add ? base + 4 * n : base - 4 * n;
        break;
      }
      case Op::b:
        r[15] = i.imm;
        s.it = i.it_after;
        return CoreExit::next;
      case Op::bl:
        r[14] = (i.address + 4) | 1u;
        r[15] = i.imm;
        s.it = i.it_after;
        return CoreExit::next;
      case Op::bx:
        s.it = i.it_after;
        return bx_write(r[i.rm]);
      case Op::blx: {
        const std::uint32_t target = r[i.rm];
        r[14] = (i.address + 2) | 1u;
        s.it = i.it_after;
        return bx_write(target);
      }
      case Op::cbz:
        if ((r[i.rn] != 0) == i.sign) {
          r[15] = i.imm;
          s.it = i.it_after;
          return CoreExit::next;
        }
        break;
      case Op::tbb:
      case Op::tbh: {
        const unsigned w = i.op == Op::tbh ? 2 : 1;
        std::uint32_t entry = 0;
        if (!read(r[i.rn] + r[i.rm] * w, w, entry)) return faulted(i);
        r[15] = i.address + 4 + 2 * entry;
        s.it = i.it_after;
        return CoreExit::next;
      }
      case Op::mov_pc:
        r[15] = r[i.rm] & ~1u;
        s.it = i.it_after;
        return CoreExit::next;
      case Op::add_pc:
        r[15] = (i.address + 4 + r[i.rm]) & ~1u;
        s.it = i.it_after;
        return CoreExit::next;
    }
  }
  r[15] = b.end;
  s.it = b.count != 0 ? insns_[b.first + b.count - 1].it_after : s.it;
  return CoreExit::next;
}

}  // namespace sim
