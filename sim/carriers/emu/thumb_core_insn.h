// The carrier's own core inside: an instruction as decoded once (its handler and operands),
// the handlers' numbering, and the decoders of the 16- and 32-bit encodings. Only the core's own
// sources (thumb_core*.cpp) include this header.
#ifndef VELMORA_SIM_EMU_THUMB_CORE_INSN_H
#define VELMORA_SIM_EMU_THUMB_CORE_INSN_H

#include <cstdint>

#include "sim/carriers/emu/thumb_core.h"

namespace sim {

namespace thumb_detail {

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
  x_cond,  // a conditional instruction (in an IT block): its condition, then its handler
  x_it_skip,  // an IT block tested once (see ThumbCore::decode)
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
  // Fused pairs: a flag-setting ALU operation with an immediate, a register or a shifted
  // register, and the conditional branch after it, in one handler.
#define Y(a) x_imm_##a##_sb, x_reg_##a##_sb,
  CORE_ALU(Y)
#undef Y
#define Y(a) x_rsh_##a##_sb,
  CORE_ALU(Y)
#undef Y
  // UXTB, UXTH, SXTB, SXTH without rotation.
  x_uxtb, x_uxth, x_sxtb, x_sxth,
  // Pairs run by one handler: a 64-bit subtraction (SUBS then SBCS) and a 64-bit shift right by
  // one (a flag-setting shift then RRX).
  x_pair_subs_sbcs, x_pair_shift_rrx,
  // ALU operations that set no flags on a register shifted by a constant, one per kind of shift.
#define Y(a) x_rsn_##a##_LSL, x_rsn_##a##_LSR, x_rsn_##a##_ASR, x_rsn_##a##_ROR, x_rsn_##a##_RRX,
  CORE_ALU(Y)
#undef Y
  // A step of a restoring division on 64 bits, as software floating point has it in its loop:
  // SUBS and SBCS of the trial, an IT CS block (SUB, MOV, ORR of the quotient bit), then a
  // flag-setting shift and RRX of the divisor. Its first instruction's imm: the ORR's LSR.
  x_div_step,
  x_count
};
}  // namespace thumb_detail

struct ThumbCore::Insn {
  const void* handler = nullptr;  // the address of exec's handler in ThumbCore::run, once it has run the block
  std::uint16_t exec = 0;  // the handler that runs it (ThumbCore::run)
  std::uint16_t real = 0;  // behind the checking handler: the one that runs it once the checks pass
  thumb_detail::Op op = thumb_detail::Op::unknown;
  std::uint8_t alu = 0;
  std::uint8_t cond = thumb_detail::kAlways;
  std::uint8_t rd = 0, rn = 0, rm = 0, ra = 0;
  std::uint8_t shift = thumb_detail::LSL, amount = 0;
  std::uint8_t width = 4;
  bool sign = false, setflags = false, watched = false;
  bool add = true, index = true, wback = false;
  bool interpreted = false;  // a translated run stopped before it once: left to the interpreter
  std::uint8_t carry = thumb_detail::kCarryKept;  // of an immediate operand
  std::uint8_t it_after = 0;                      // ITSTATE once the instruction has run (or been skipped)
  std::uint8_t size = 2;
  std::uint8_t count = 0;  // LDM, STM: the registers in the list
  std::uint16_t list = 0;
  std::uint32_t imm = 0;
  std::uint32_t address = 0;
  // Where a translated run starting here begins in the translator's cache (with handler the
  // core's one for translated runs).
  std::uint32_t native = 0;
};

namespace thumb_detail {

using Insn = ThumbCore::Insn;

inline std::uint32_t sext(std::uint32_t v, unsigned bits) {
  const std::uint32_t m = 1u << (bits - 1);
  return (v ^ m) - m;
}

inline std::uint32_t extend_value(std::uint32_t v, unsigned width, bool sign) {
  if (width == 1) return sign ? sext(v & 0xFFu, 8) : (v & 0xFFu);
  return sign ? sext(v & 0xFFFFu, 16) : (v & 0xFFFFu);
}

// A 16-bit instruction; `in_it`: inside an IT block. Op::unknown for one left to the emulator.
Insn decode16(std::uint16_t h, std::uint32_t pc, bool in_it);
// A 32-bit instruction (first halfword, second halfword).
Insn decode32(std::uint16_t h1, std::uint16_t h2, std::uint32_t pc);
// DecodeImmShift.
void imm_shift(Insn& d, unsigned type, unsigned n);

}  // namespace thumb_detail

}  // namespace sim

#endif
