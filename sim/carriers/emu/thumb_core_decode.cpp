// The carrier's own core: decoding a translation block once into the instructions its
// handlers run, and the 16-bit encodings.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string_view>

#include "sim/carriers/emu/thumb_block.h"
#include "sim/carriers/emu/thumb_core_jit.h"

namespace sim {

namespace thumb_detail {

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
}  // namespace thumb_detail

namespace {

using namespace thumb_detail;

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
  if (d.op == Op::alu_reg && (d.shift != LSL || d.amount != 0) && !d.setflags) return at(x_rsn_AND_LSL, 5u * d.alu + d.shift);
  if (d.op == Op::alu_reg) return at(d.shift == LSL && d.amount == 0 ? x_reg_AND : x_rsh_AND, 2u * d.alu + flags);
  if (d.op == Op::load && d.index && d.add && !d.wback && d.rd != 15) return at(x_ldi_w, 3 * width_index(d));
  if (d.op == Op::load_reg && d.rd != 15) return at(x_ldi_w, 3 * width_index(d) + 1);
  if (d.op == Op::load_lit && d.rd != 15) return at(x_ldi_w, 3 * width_index(d) + 2);
  if (d.op == Op::store && d.index && d.add && !d.wback) return at(x_sti_w, 2 * width_index(d));
  if (d.op == Op::store_reg) return at(x_sti_w, 2 * width_index(d) + 1);
  if (d.op == Op::extend && d.amount == 0 && d.rn == 15) return at(x_uxtb, (d.width == 2 ? 1u : 0u) + (d.sign ? 2u : 0u));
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

ThumbCore::ThumbCore(const CoreMemory& memory) : memory_(memory) {
  const char* translate = std::getenv("VELMORA_TRANSLATE");
  set_translation(translate != nullptr && std::string_view(translate) == "0" ? 0 : kHot);
}

ThumbCore::~ThumbCore() {
  if (perf_map_ != nullptr) std::fclose(perf_map_);
}

void ThumbCore::clear() {
  patched_.clear();
  if (jit_) jit_->drop();
  insns_.clear();
  blocks_.clear();
  std::fill(block_at_.begin(), block_at_.end(), -1);
  last_ = -1;
}

void ThumbCore::mark(int block, const CoreBlockMark& mark) {
  Block& b = blocks_[static_cast<std::size_t>(block)];
  b.marked = true;
  b.mark = mark;
  ++marks_;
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
    d.count = static_cast<std::uint8_t>(__builtin_popcount(d.list));
    d.real = exec_of(d);
    if (d.watched || reads_pc(d)) {
      d.exec = x_slow;
    } else if (d.cond != kAlways && d.op != Op::bcond) {
      d.exec = x_cond;
    } else {
      d.exec = d.real;
    }
    insns_.push_back(d);
    at += d.size;
  }
  // A flag-setting ALU operation with an immediate or a (shifted) register right before a
  // conditional branch (a compare and its branch, a loop's count down) runs with the branch in
  // one handler.
  for (std::size_t k = first + 1; k < insns_.size(); ++k) {
    Insn& before = insns_[k - 1];
    if (insns_[k].exec != x_bcond) continue;
    for (const std::uint16_t form : {std::uint16_t{x_imm_AND}, std::uint16_t{x_reg_AND}, std::uint16_t{x_rsh_AND}}) {
      const unsigned at = before.exec - form;
      if (before.exec < form || at >= 32 || at % 2 != 1) continue;
      before.exec = static_cast<std::uint16_t>(form == x_rsh_AND ? x_rsh_AND_sb + at / 2
                                                                 : x_imm_AND_sb + 2 * (at / 2) + (form == x_reg_AND ? 1 : 0));
      break;
    }
  }
  // The halves of a 64-bit subtraction (SUBS, SBCS) and of a 64-bit shift right by one (a
  // flag-setting shift, RRX), as software floating point has them in its loops, run as one.
  for (std::size_t k = first; k + 1 < insns_.size(); ++k) {
    Insn& a = insns_[k];
    const Insn& b = insns_[k + 1];
    if (a.exec == x_reg_SUB_s && b.exec == x_reg_SBC_s) a.exec = x_pair_subs_sbcs;
    if (a.exec == x_rsh_MOV_s && b.exec == x_rsn_MOV_RRX) a.exec = x_pair_shift_rrx;
  }
  // An IT block whose instructions all take its first condition, none but the last setting
  // the flags, all of them in this block and none on the checking handler: the condition is
  // tested once, by the IT instruction, which skips them all when it fails; they run without
  // a test of their own.
  for (std::size_t k = first; k < insns_.size(); ++k) {
    Insn& it_insn = insns_[k];
    if (it_insn.op != Op::it || it_insn.exec != x_it || (it_insn.imm & 0xFu) == 0) continue;
    const auto n = static_cast<unsigned>(4 - __builtin_ctz(it_insn.imm & 0xFu));
    const auto firstcond = static_cast<std::uint8_t>((it_insn.imm >> 4) & 0xFu);
    if (k + n >= insns_.size()) continue;
    bool alike = true;
    for (unsigned j = 1; j <= n; ++j) {
      const Insn& c = insns_[k + j];
      alike = alike && c.cond == firstcond && c.exec == x_cond && (j == n || !c.setflags);
    }
    if (!alike) continue;
    it_insn.exec = x_it_skip;
    it_insn.cond = firstcond;
    it_insn.count = static_cast<std::uint8_t>(n);
    for (unsigned j = 1; j <= n; ++j) insns_[k + j].exec = insns_[k + j].real;
  }
  // A step of a restoring division (see x_div_step) runs as one: the pair of the 64-bit
  // subtraction, an IT block on carry set tested once with a SUB, a MOV and an ORR of a
  // register (shifted right or not), then the pair of the 64-bit shift.
  for (std::size_t k = first; k + 7 < insns_.size(); ++k) {
    const Insn* n = &insns_[k];
    const bool orr = n[5].exec == x_reg_ORR || (n[5].exec == x_rsn_ORR_LSR && n[5].shift == LSR);
    if (n[0].exec != x_pair_subs_sbcs || n[1].exec != x_reg_SBC_s || n[2].exec != x_it_skip || n[2].cond != 2 ||
        n[2].count != 3 || n[3].exec != x_reg_SUB || n[4].exec != x_reg_MOV || !orr || n[6].exec != x_pair_shift_rrx ||
        n[7].exec != x_rsn_MOV_RRX) {
      continue;
    }
    insns_[k].imm = n[5].exec == x_reg_ORR ? 0u : n[5].amount;
    insns_[k].exec = x_div_step;
  }
  Insn end;
  end.exec = x_end;
  end.it_after = it;
  end.imm = address + size;
  insns_.push_back(end);
  Block b;
  b.first = static_cast<std::uint32_t>(first);
  b.count = static_cast<std::uint32_t>(insns_.size() - first - 1);
  b.start = address;
  b.end = address + size;
  blocks_.push_back(b);
  if (block_at_.empty()) block_at_.assign(m.flash_size / 2, -1);
  block_at_[(address - m.flash_base) / 2] = static_cast<std::int32_t>(blocks_.size() - 1);
  return static_cast<int>(blocks_.size() - 1);
}

}  // namespace sim
