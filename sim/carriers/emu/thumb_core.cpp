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
  b,         // to imm
  bcond,     // to imm if cond passes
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

// The handlers of ThumbCore::run: the ones for each kind of instruction, and specialised ones
// for the commonest (each ALU operation with an immediate, a register or a shifted register,
// with and without flags; loads and stores of each width at an immediate offset, a register
// offset or a literal), so that one indirect jump reaches the code that does the work.
#define CORE_ALU(Y) Y(AND) Y(EOR) Y(ORR) Y(ORN) Y(BIC) Y(MOV) Y(MVN) Y(ADD) Y(ADC) Y(SUB) Y(SBC) Y(RSB) Y(TST) Y(TEQ) Y(CMP) Y(CMN)
#define CORE_GENERIC(X)                                                                                                      \
  X(nop) X(it) X(alu_rsr) X(movw) X(movt) X(adr) X(ubfx) X(sbfx) X(bfi) X(mul) X(mla) X(mls) X(umull) X(smull) X(umlal) \
  X(smlal) X(udiv) X(sdiv) X(extend) X(clz) X(rev) X(rev16) X(revsh) X(rbit) X(load) X(store) X(load_reg) X(store_reg) \
  X(load_lit) X(loadd) X(stored) X(loadd_lit) X(ldm) X(stm) X(b) X(bcond) X(bl) X(bx) X(blx) X(cbz) X(tbb) X(tbh)       \
  X(mov_pc) X(add_pc)
#define CORE_LOADS(Y) Y(w, 4, false) Y(h, 2, false) Y(b, 1, false) Y(sh, 2, true) Y(sb, 1, true)
#define CORE_STORES(Y) Y(w, 4) Y(h, 2) Y(b, 1)

enum Exec : std::uint16_t {
  x_end,
  x_slow,
#define X(n) x_##n,
  CORE_GENERIC(X)
#undef X
#define Y(a) x_imm_##a, x_imm_##a##_s,
  CORE_ALU(Y)
#undef Y
#define Y(a) x_reg_##a, x_reg_##a##_s,
  CORE_ALU(Y)
#undef Y
#define Y(a) x_rsh_##a, x_rsh_##a##_s,
  CORE_ALU(Y)
#undef Y
#define Y(n, w, sg) x_ldi_##n, x_ldr_##n, x_ldl_##n,
  CORE_LOADS(Y)
#undef Y
#define Y(n, w) x_sti_##n, x_str_##n,
  CORE_STORES(Y)
#undef Y
  x_count
};

}  // namespace

struct ThumbCore::Insn {
  std::uint16_t exec = 0;  // the handler that runs it (ThumbCore::run)
  std::uint16_t real = 0;  // behind the checking handler: the one that runs it once the checks pass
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
      d.op = Op::bcond;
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
      d.op = Op::bcond;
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
      if (rn != 15) return Insn{};  // the accumulating forms: not on this core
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

// Which of the widths of the specialised loads and stores (w, h, b, sh, sb).
unsigned width_index(const Insn& d) {
  if (d.width == 4) return 0;
  if (d.width == 2) return d.sign ? 3 : 1;
  return d.sign ? 4 : 2;
}

std::uint16_t exec_of(const Insn& d) {
  const auto at = [](int base, unsigned k) { return static_cast<std::uint16_t>(base + static_cast<int>(k)); };
  const unsigned flags = d.setflags ? 1 : 0;
  if (d.op == Op::alu_imm) return at(x_imm_AND, 2u * d.alu + flags);
  if (d.op == Op::alu_reg) return at(d.shift == LSL && d.amount == 0 ? x_reg_AND : x_rsh_AND, 2u * d.alu + flags);
  if (d.op == Op::load && d.index && d.add && !d.wback && d.rd != 15) return at(x_ldi_w, 3 * width_index(d));
  if (d.op == Op::load_reg && d.rd != 15) return at(x_ldi_w, 3 * width_index(d) + 1);
  if (d.op == Op::load_lit && d.rd != 15) return at(x_ldi_w, 3 * width_index(d) + 2);
  if (d.op == Op::store && d.index && d.add && !d.wback) return at(x_sti_w, 2 * width_index(d));
  if (d.op == Op::store_reg) return at(x_sti_w, 2 * width_index(d) + 1);
  switch (d.op) {
#define X(n) \
  case Op::n: return x_##n;
    CORE_GENERIC(X)
#undef X
    default: return x_end;
  }
}

// Whether the instruction reads PC as an operand (the checking handler then sets it first).
bool reads_pc(const Insn& d) {
  switch (d.op) {
    case Op::alu_imm:
    case Op::load:
    case Op::store: return d.rn == 15;
    case Op::alu_reg:
    case Op::alu_rsr:
    case Op::load_reg:
    case Op::store_reg: return d.rn == 15 || d.rm == 15;
    case Op::extend:
    case Op::bx:
    case Op::blx:
    case Op::mov_pc:
    case Op::add_pc: return d.rm == 15;
    default: return false;
  }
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
      if (d.op == Op::bcond) {  // a conditional branch inside an IT block
        insns_.resize(first);
        return -1;
      }
      d.cond = static_cast<std::uint8_t>(it >> 4);
      it = (it & 7u) == 0 ? 0 : static_cast<std::uint8_t>((it & 0xE0u) | ((it << 1) & 0x1Fu));
    }
    d.it_after = it;
    d.real = exec_of(d);
    d.exec = d.watched || (d.cond != kAlways && d.op != Op::bcond) || reads_pc(d) ? std::uint16_t{x_slow} : d.real;
    insns_.push_back(d);
    at += d.size;
  }
  Insn end;
  end.exec = x_end;
  end.it_after = it;
  end.imm = address + size;
  insns_.push_back(end);
  blocks_.push_back({static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(insns_.size() - first - 1), address + size});
  return static_cast<int>(blocks_.size() - 1);
}

namespace {

template <unsigned A, bool S>
inline __attribute__((always_inline)) void alu_t(CoreState& s, std::uint32_t* r, unsigned rd, std::uint32_t a,
                                                 std::uint32_t b, bool sc) {
  std::uint32_t x = 0;
  bool c = s.c, v = s.v;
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
  if constexpr (A == ADC) x = add_with_carry(a, b, s.c, c, v);
  if constexpr (A == SUB || A == CMP) x = S ? add_with_carry(a, ~b, true, c, v) : a - b;
  if constexpr (A == SBC) x = add_with_carry(a, ~b, s.c, c, v);
  if constexpr (A == RSB) x = S ? add_with_carry(~a, b, true, c, v) : b - a;
  if constexpr (writes) r[rd] = x;
  if constexpr (S) {
    s.n = (x >> 31) != 0;
    s.z = x == 0;
    if constexpr (logical) {
      s.c = sc;
    } else {
      s.c = c;
      s.v = v;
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

}  // namespace

CoreExit ThumbCore::run(int block, CoreState& s, CoreBus& bus, CoreFault& fault) {
  static void* const labels[x_count] = {
      &&L_end,
      &&L_slow,
#define X(n) &&L_##n,
      CORE_GENERIC(X)
#undef X
#define Y(a) &&L_imm_##a, &&L_imm_##a##_s,
      CORE_ALU(Y)
#undef Y
#define Y(a) &&L_reg_##a, &&L_reg_##a##_s,
      CORE_ALU(Y)
#undef Y
#define Y(a) &&L_rsh_##a, &&L_rsh_##a##_s,
      CORE_ALU(Y)
#undef Y
#define Y(n, w, sg) &&L_ldi_##n, &&L_ldr_##n, &&L_ldl_##n,
      CORE_LOADS(Y)
#undef Y
#define Y(n, w) &&L_sti_##n, &&L_str_##n,
      CORE_STORES(Y)
#undef Y
  };
  const CoreMemory& m = memory_;
  const Block& blk = blocks_[static_cast<std::size_t>(block)];
  const Insn* d = insns_.data() + blk.first;
  std::uint32_t* const r = s.r.data();

  // Loads and stores: plain memory at once, I/O through the bus, anything else a fault.
  auto read = [&](std::uint32_t a, unsigned w, std::uint32_t& v) -> bool {
    if (const std::uint8_t* p = plain(m, a, w, false)) {
      v = w == 4 ? load_plain<4>(p) : w == 2 ? load_plain<2>(p) : load_plain<1>(p);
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
      if (w == 4) {
        store_plain<4>(p, v);
      } else if (w == 2) {
        store_plain<2>(p, v);
      } else {
        store_plain<1>(p, v);
      }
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

#define CORE_NEXT()          \
  do {                       \
    ++d;                     \
    goto* labels[d->exec];   \
  } while (false)

  goto* labels[d->exec];

L_end:
  r[15] = d->imm;
  s.it = d->it_after;
  return CoreExit::next;

L_slow: {
  const Insn& i = *d;
  if (i.watched && bus.watched_instruction(i.address)) {
    r[15] = i.address;
    return CoreExit::watched;
  }
  if (i.cond != kAlways && !passes(s, i.cond)) CORE_NEXT();
  r[15] = i.address + 4;  // PC as an operand
  goto* labels[i.real];
}

L_nop:
L_it:
  CORE_NEXT();

  // --- data processing ---
#define Y(a)                                                                    \
  L_imm_##a : alu_t<a, false>(s, r, d->rd, r[d->rn], d->imm, s.c);            \
  CORE_NEXT();                                                                  \
  L_imm_##a##_s : {                                                             \
    const bool sc = d->carry == kCarryKept ? s.c : d->carry == kCarrySet;       \
    alu_t<a, true>(s, r, d->rd, r[d->rn], d->imm, sc);                          \
    CORE_NEXT();                                                                \
  }                                                                             \
  L_reg_##a : alu_t<a, false>(s, r, d->rd, r[d->rn], r[d->rm], s.c);          \
  CORE_NEXT();                                                                  \
  L_reg_##a##_s : alu_t<a, true>(s, r, d->rd, r[d->rn], r[d->rm], s.c);       \
  CORE_NEXT();                                                                  \
  L_rsh_##a : {                                                                 \
    bool sc = s.c;                                                              \
    const std::uint32_t b2 = shift_c(r[d->rm], d->shift, d->amount, sc);        \
    alu_t<a, false>(s, r, d->rd, r[d->rn], b2, sc);                             \
    CORE_NEXT();                                                                \
  }                                                                             \
  L_rsh_##a##_s : {                                                             \
    bool sc = s.c;                                                              \
    const std::uint32_t b2 = shift_c(r[d->rm], d->shift, d->amount, sc);        \
    alu_t<a, true>(s, r, d->rd, r[d->rn], b2, sc);                              \
    CORE_NEXT();                                                                \
  }
  CORE_ALU(Y)
#undef Y

L_alu_rsr: {
  const Insn& i = *d;
  bool sc = s.c;
  const std::uint32_t v = shift_c(r[i.rn], i.shift, r[i.rm] & 0xFFu, sc);
  r[i.rd] = v;
  if (i.setflags) {
    s.n = (v >> 31) != 0;
    s.z = v == 0;
    s.c = sc;
  }
  CORE_NEXT();
}
L_movw:
  r[d->rd] = d->imm;
  CORE_NEXT();
L_movt:
  r[d->rd] = (r[d->rd] & 0xFFFFu) | (d->imm << 16);
  CORE_NEXT();
L_adr:
  r[d->rd] = d->imm;
  CORE_NEXT();
L_ubfx: {
  const std::uint32_t v = r[d->rn] >> d->amount;
  r[d->rd] = d->width == 32 ? v : v & ((1u << d->width) - 1u);
  CORE_NEXT();
}
L_sbfx: {
  const std::uint32_t v = r[d->rn] >> d->amount;
  r[d->rd] = d->width == 32 ? v : sext(v & ((1u << d->width) - 1u), d->width);
  CORE_NEXT();
}
L_bfi: {
  const std::uint32_t field = d->width == 32 ? 0xFFFFFFFFu : (1u << d->width) - 1u;
  const std::uint32_t mask = field << d->amount;
  const std::uint32_t src = d->rn == 15 ? 0u : r[d->rn];
  r[d->rd] = (r[d->rd] & ~mask) | ((src << d->amount) & mask);
  CORE_NEXT();
}
L_mul: {
  const std::uint32_t v = r[d->rn] * r[d->rm];
  r[d->rd] = v;
  if (d->setflags) {
    s.n = (v >> 31) != 0;
    s.z = v == 0;
  }
  CORE_NEXT();
}
L_mla:
  r[d->rd] = r[d->rn] * r[d->rm] + r[d->ra];
  CORE_NEXT();
L_mls:
  r[d->rd] = r[d->ra] - r[d->rn] * r[d->rm];
  CORE_NEXT();
L_umull: {
  const std::uint64_t p = static_cast<std::uint64_t>(r[d->rn]) * r[d->rm];
  r[d->ra] = static_cast<std::uint32_t>(p);
  r[d->rd] = static_cast<std::uint32_t>(p >> 32);
  CORE_NEXT();
}
L_smull: {
  const std::int64_t p = static_cast<std::int64_t>(static_cast<std::int32_t>(r[d->rn])) * static_cast<std::int32_t>(r[d->rm]);
  r[d->ra] = static_cast<std::uint32_t>(p);
  r[d->rd] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(p) >> 32);
  CORE_NEXT();
}
L_umlal: {
  const std::uint64_t acc = (static_cast<std::uint64_t>(r[d->rd]) << 32) | r[d->ra];
  const std::uint64_t p = static_cast<std::uint64_t>(r[d->rn]) * r[d->rm] + acc;
  r[d->ra] = static_cast<std::uint32_t>(p);
  r[d->rd] = static_cast<std::uint32_t>(p >> 32);
  CORE_NEXT();
}
L_smlal: {
  const std::uint64_t acc = (static_cast<std::uint64_t>(r[d->rd]) << 32) | r[d->ra];
  const std::int64_t p = static_cast<std::int64_t>(static_cast<std::int32_t>(r[d->rn])) * static_cast<std::int32_t>(r[d->rm]);
  const std::uint64_t sum = static_cast<std::uint64_t>(p) + acc;
  r[d->ra] = static_cast<std::uint32_t>(sum);
  r[d->rd] = static_cast<std::uint32_t>(sum >> 32);
  CORE_NEXT();
}
L_udiv: {
  const std::uint32_t den = r[d->rm];
  r[d->rd] = den == 0 ? 0u : r[d->rn] / den;
  CORE_NEXT();
}
L_sdiv: {
  const auto num = static_cast<std::int32_t>(r[d->rn]), den = static_cast<std::int32_t>(r[d->rm]);
  if (den == 0) {
    r[d->rd] = 0;
  } else if (num == INT32_MIN && den == -1) {
    r[d->rd] = static_cast<std::uint32_t>(num);
  } else {
    r[d->rd] = static_cast<std::uint32_t>(num / den);
  }
  CORE_NEXT();
}
L_extend: {
  const std::uint32_t v = r[d->rm];
  const std::uint32_t rotated = d->amount == 0 ? v : (v >> d->amount | v << (32 - d->amount));
  const std::uint32_t e = extend_value(rotated, d->width, d->sign);
  r[d->rd] = d->rn == 15 ? e : r[d->rn] + e;
  CORE_NEXT();
}
L_clz: {
  const std::uint32_t v = r[d->rm];
  r[d->rd] = v == 0 ? 32u : static_cast<std::uint32_t>(__builtin_clz(v));
  CORE_NEXT();
}
L_rev:
  r[d->rd] = __builtin_bswap32(r[d->rm]);
  CORE_NEXT();
L_rev16: {
  const std::uint32_t v = r[d->rm];
  r[d->rd] = ((v & 0x00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FFu);
  CORE_NEXT();
}
L_revsh: {
  const std::uint32_t v = r[d->rm];
  r[d->rd] = sext(((v & 0xFFu) << 8) | ((v >> 8) & 0xFFu), 16);
  CORE_NEXT();
}
L_rbit: {
  std::uint32_t v = r[d->rm], out = 0;
  for (int k = 0; k < 32; ++k, v >>= 1) out = (out << 1) | (v & 1u);
  r[d->rd] = out;
  CORE_NEXT();
}

  // --- loads and stores ---
#define CORE_LOAD(ADDRESS, W, SIGN)                                                \
  {                                                                                \
    const std::uint32_t a = (ADDRESS);                                             \
    std::uint32_t v = 0;                                                           \
    if (const std::uint8_t* p = plain(m, a, W, false)) {                           \
      v = load_plain<W>(p);                                                        \
    } else if (in_io(m, a, W)) {                                                   \
      v = bus.io_read(a, W);                                                       \
    } else {                                                                       \
      fault = CoreFault{CoreFault::read_unmapped, a, W, 0};                        \
      return faulted(*d);                                                          \
    }                                                                              \
    r[d->rd] = (SIGN) ? extend_value(v, W, true) : v;                              \
    CORE_NEXT();                                                                   \
  }
#define Y(n, w, sg)                                            \
  L_ldi_##n : CORE_LOAD(r[d->rn] + d->imm, w, sg)              \
  L_ldr_##n : CORE_LOAD(r[d->rn] + (r[d->rm] << d->amount), w, sg) \
  L_ldl_##n : CORE_LOAD(d->imm, w, sg)
  CORE_LOADS(Y)
#undef Y
#define CORE_STORE(ADDRESS, W)                                                                              \
  {                                                                                                         \
    const std::uint32_t a = (ADDRESS);                                                                      \
    const std::uint32_t v = r[d->rd];                                                                       \
    if (std::uint8_t* p = plain(m, a, W, true)) {                                                           \
      store_plain<W>(p, v);                                                                                 \
    } else if (in_io(m, a, W)) {                                                                            \
      bus.io_write(a, W, W == 4 ? v : v & ((1u << (8 * (W & 3u))) - 1u));                                   \
    } else {                                                                                                \
      fault = CoreFault{in_flash(m, a) ? CoreFault::write_flash : CoreFault::write_unmapped, a, W,          \
                        W == 4 ? v : v & ((1u << (8 * (W & 3u))) - 1u)};                                    \
      return faulted(*d);                                                                                   \
    }                                                                                                       \
    CORE_NEXT();                                                                                            \
  }
#define Y(n, w)                                 \
  L_sti_##n : CORE_STORE(r[d->rn] + d->imm, w)  \
  L_str_##n : CORE_STORE(r[d->rn] + (r[d->rm] << d->amount), w)
  CORE_STORES(Y)
#undef Y

L_load:
L_load_reg:
L_load_lit: {
  const Insn& i = *d;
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
  CORE_NEXT();
}
L_store:
L_store_reg: {
  const Insn& i = *d;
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
  CORE_NEXT();
}
L_loadd:
L_loadd_lit:
L_stored: {
  const Insn& i = *d;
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
  CORE_NEXT();
}
L_ldm: {
  const Insn& i = *d;
  const auto n = static_cast<std::uint32_t>(__builtin_popcount(i.list));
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
  CORE_NEXT();
}
L_stm: {
  const Insn& i = *d;
  const auto n = static_cast<std::uint32_t>(__builtin_popcount(i.list));
  const std::uint32_t base = r[i.rn];
  std::uint32_t a = i.add ? base : base - 4 * n;
  for (unsigned k = 0; k < 16; ++k) {
    if ((i.list & (1u << k)) == 0) continue;
    if (!write(a, 4, r[k])) return faulted(i);
    a += 4;
  }
  if (i.wback) r[i.rn] = i.add ? base + 4 * n : base - 4 * n;
  CORE_NEXT();
}

  // --- branches ---
L_b:
  r[15] = d->imm;
  s.it = d->it_after;
  return CoreExit::next;
L_bcond:
  if (!passes(s, d->cond)) CORE_NEXT();
  r[15] = d->imm;
  s.it = d->it_after;
  return CoreExit::next;
L_bl:
  r[14] = (d->address + 4) | 1u;
  r[15] = d->imm;
  s.it = d->it_after;
  return CoreExit::next;
L_bx:
  s.it = d->it_after;
  return bx_write(r[d->rm]);
L_blx: {
  const std::uint32_t target = r[d->rm];
  r[14] = (d->address + 2) | 1u;
  s.it = d->it_after;
  return bx_write(target);
}
L_cbz:
  if ((r[d->rn] != 0) != d->sign) CORE_NEXT();
  r[15] = d->imm;
  s.it = d->it_after;
  return CoreExit::next;
L_tbb:
L_tbh: {
  const unsigned w = d->op == Op::tbh ? 2 : 1;
  const std::uint32_t base = d->rn == 15 ? d->address + 4 : r[d->rn];
  std::uint32_t entry = 0;
  if (!read(base + r[d->rm] * w, w, entry)) return faulted(*d);
  r[15] = d->address + 4 + 2 * entry;
  s.it = d->it_after;
  return CoreExit::next;
}
L_mov_pc:
  r[15] = r[d->rm] & ~1u;
  s.it = d->it_after;
  return CoreExit::next;
L_add_pc:
  r[15] = (d->address + 4 + r[d->rm]) & ~1u;
  s.it = d->it_after;
  return CoreExit::next;
#undef CORE_NEXT
#undef CORE_LOAD
#undef CORE_STORE
}

}  // namespace sim
