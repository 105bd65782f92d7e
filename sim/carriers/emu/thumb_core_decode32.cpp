// The carrier's own core: the 32-bit (Thumb-2) encodings.
#include "sim/carriers/emu/thumb_block.h"
#include "sim/carriers/emu/thumb_core_insn.h"

namespace sim::thumb_detail {

namespace {

// as an ALU operation; false for the ones not decoded here.
bool wide_alu(Insn& d, unsigned op, unsigned rn, unsigned rd, bool s) {
  // With PC as destination and the S bit set, AND, EOR, ADD and SUB turn into TST, TEQ, CMN and
  // CMP, which drop the result and keep just the flags.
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
  // d.alu may already be changed when this returns false, so the caller has to drop d; decode32
  // does so by returning a fresh Insn{}, whose op is unknown.
  if (!compare && rd == 15) return false;
  if (rn == 15 && d.alu != MOV && d.alu != MVN) return false;
  // MOV and MVN have no first operand; the 15 that selected them is replaced by 0, so the decoded
  // instruction does not seem to read PC.
  if (d.alu == MOV || d.alu == MVN) rn = 0;
  d.rd = static_cast<std::uint8_t>(rd);
  d.rn = static_cast<std::uint8_t>(rn);
  d.setflags = s;
  return true;
}

}  // namespace

// A 32-bit instruction.
Insn decode32(std::uint16_t h1, std::uint16_t h2, std::uint32_t pc) {
  // The paths below set just what differs from the defaults of Insn (condition always, width 4,
  // offset added and indexed, no write-back, carry kept). A refusal returns a new Insn{} instead
  // of the half-filled d.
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
      // The last test is true for an empty list and for a single register, so at least two are
      // needed: 0x0010 & 0x000F is 0, while 0x0030 & 0x002F leaves 0x0020. SP may not be in the
      // list, and PC may not be stored.
      if (rn == 15 || (h2 & 0x2000u) != 0 || (!load && (h2 & 0x8000u) != 0) || (h2 & (h2 - 1u)) == 0) return Insn{};
      if (load && (h2 & 0xC000u) == 0xC000u) return Insn{};
      return d;
    }
    if ((h1 & 0x0640u) == 0x0040u) {  // load/store dual, exclusive, table branch
      const bool p = (h1 & 0x0100u) != 0, u = (h1 & 0x80u) != 0, w = (h1 & 0x20u) != 0, load = (h1 & 0x10u) != 0;
      // Neither indexed nor written back would make no sense for a dual access, so this corner of
      // the encoding holds other instructions and must be split off before the fields are read as
      // LDRD or STRD.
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
        // The base is the PC aligned down to a word: at pc 0x1002 it is 0x1006 & ~3 = 0x1004. From
        // here on imm is an absolute address, so d.add no longer matters.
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
    // The five-bit amount is split: bits 14 to 12 of h2 are its upper three, bits 7 and 6 its
    // lower two. For h2 = 0x10C0 that gives 4 | 3 = 7.
    imm_shift(d, (h2 >> 4) & 3u, ((h2 >> 10) & 0x1Cu) | ((h2 >> 6) & 3u));
    return d;
  }
  if (op1 == 2) {
    if ((h2 & 0x8000u) == 0) {
      const unsigned rd = (h2 >> 8) & 0xFu;
      // Twelve bits from three fields: bit 10 of h1 becomes bit 11, then three bits and eight bits
      // of h2. With 1, 2 and 0x34 the value is 0x800 | 0x200 | 0x34 = 0xA34.
      const std::uint32_t i_imm3_imm8 = ((h1 & 0x0400u) << 1) | ((h2 & 0x7000u) >> 4) | (h2 & 0xFFu);
      if ((h1 & 0x0200u) == 0) {  // data processing, modified immediate
        const bool s = (h1 & 0x10u) != 0;
        if (!wide_alu(d, (h1 >> 5) & 0xFu, rn, rd, s)) return Insn{};
        d.op = Op::alu_imm;
        d.imm = thumb_expand_imm(i_imm3_imm8);
        // Only a rotated constant has a carry out, namely bit 31 of the result; with the top two
        // bits zero the byte is merely repeated and the guest's carry stays. 0x47F expands to
        // 0xFF000000 and sets the carry, 0x4FF to 0x7F800000 and clears it.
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
          // Here the twelve bits are the number itself, up to 4095, not a constant to expand, and
          // setflags stays false.
          d.op = Op::alu_imm;
          d.alu = ((h1 >> 4) & 0x1Fu) == 0 ? ADD : SUB;
          d.imm = i_imm3_imm8;
          return d;
        case 0x04:
        case 0x0C:
          d.op = ((h1 >> 4) & 0x1Fu) == 0x04 ? Op::movw : Op::movt;
          // The rn field is no register here but the top four bits of the constant: 1 and 0x234
          // make 0x1234. MOVT keeps it unshifted too; the move to the upper half happens on
          // execution.
          d.imm = (rn << 12) | i_imm3_imm8;
          return d;
        case 0x14:
        case 0x1C:
        case 0x16: {
          const unsigned lsb = ((h2 >> 10) & 0x1Cu) | ((h2 >> 6) & 3u);
          const unsigned field = h2 & 0x1Fu;
          d.amount = static_cast<std::uint8_t>(lsb);
          if (((h1 >> 4) & 0x1Fu) == 0x16) {  // BFI, BFC: msb in the field
            // Refusing an msb below the lsb keeps the width from wrapping; lsb 4 and msb 11 give a
            // width of 8. An rn of 15 is let through, as it marks BFC.
            if (rd == 13 || field < lsb) return Insn{};
            d.op = Op::bfi;
            d.width = static_cast<std::uint8_t>(field - lsb + 1);
            return d;
          }
          // For extraction the field is the width less one, and the bits must end inside the word:
          // lsb 24 with field 7 reaches exactly 32 and passes, field 8 does not.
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
      // J2 and J1 go in as they stand, J2 above J1, unlike in the unconditional branch below. The
      // 21-bit signed offset reaches from -1 MiB to 1 MiB - 2.
      const std::uint32_t off = (s << 20) | (j2 << 19) | (j1 << 18) | ((h1 & 0x3Fu) << 12) | ((h2 & 0x7FFu) << 1);
      d.imm = pc + 4 + sext(off, 21);
      return d;
    }
    if ((h2 & 0x1000u) == 0) return Insn{};  // BLX to ARM state
    // J1 and J2 are stored relative to the sign: when both are 1, i1 and i2 equal s and merely
    // extend the sign, as in a short branch. The offset then has 25 bits, about 16 MiB either way.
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
    // This must come before the offset forms: with PC as base, bit 7 of h1 gives the direction and
    // the offset is always twelve bits.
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
    // Low bits 0xB04 mean post-indexed, add 4, write back; 0xC08 means the plain offset -8.
    if ((h2 & 0x0800u) != 0) {  // imm8 with index, direction and write-back
      d.op = load ? Op::load : Op::store;
      d.index = (h2 & 0x0400u) != 0;
      d.add = (h2 & 0x0200u) != 0;
      d.wback = (h2 & 0x0100u) != 0;
      d.imm = h2 & 0xFFu;
      if (!d.index && !d.wback) return Insn{};
      // Write-back and the transfer would both claim the same register.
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
      // The upper three bits of op follow the order of the Shift enum and the lowest is the S bit:
      // op 5 is ASR with flags.
      d.shift = static_cast<std::uint8_t>(op >> 1);
      d.setflags = (op & 1u) != 0;
      return d;
    }
    if ((op2 & 0xCu) == 8u && (op == 0 || op == 1 || op == 4 || op == 5)) {  // extensions, rotated
      if (rn != 15) return Insn{};  // the accumulating forms: not on this core
      // rn stays 15, which tells the translator that there is nothing to add. With op 5 and op2
      // 0xA this is UXTB of the register rotated right by 16.
      d.op = Op::extend;
      d.width = op >= 4 ? 1 : 2;
      d.sign = op == 0 || op == 4;
      d.amount = static_cast<std::uint8_t>(8 * (op2 & 3u));
      return d;
    }
    // The encoding names the source register twice, in both halfwords; a mismatch is refused. The
    // table's order is that of the low two bits of op2.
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
    // An ra of 15 means no addend, which turns MLA into MUL; MLS has no such form and is refused
    // on the next line.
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
    // The two halves of the product need two different registers, neither of them SP or PC.
    if (op2 != 0 || bad(lo) || lo == rd) return Insn{};
    switch (op) {
      case 0: d.op = Op::smull; return d;
      case 2: d.op = Op::umull; return d;
      case 4: d.op = Op::smlal; return d;
      case 6: d.op = Op::umlal; return d;
      default: return Insn{};
    }
  }
  // An op1 of 0 also ends here, since the tests after the op1 == 2 branch all need bit 11 of h1
  // set.
  return Insn{};
}

}  // namespace sim::thumb_detail
