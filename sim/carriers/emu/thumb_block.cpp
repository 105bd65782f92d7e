/*
 * Decodes a block's halfwords in one pass, adding up what each instruction does to the stack
 * pointer. Each instruction goes to the 16-bit or the 32-bit matcher, which answers with a Move:
 * whether SP is written, whether the amount is known, and by how much. decode_thumb_block keeps
 * the running sum and its lowest point. An unknown move adds 0 to the sum and sets sp_unknown, so
 * sp_low covers only the known moves.
 */
#include "sim/carriers/emu/thumb_block.h"

namespace sim {

namespace {

constexpr unsigned kSp = 13;

unsigned bits(std::uint32_t v) {
  unsigned n = 0;
  for (; v != 0; v &= v - 1) ++n;
  return n;
}


struct Move {
  bool writes = false;
  bool known = true;
  std::int32_t delta = 0;
};

Move sp_move_16(std::uint16_t h) {
  // Nine bits are counted because bit 8 stands for LR here and for PC in POP, and each takes a
  // word as well.
  if ((h & 0xFE00u) == 0xB400u) return {true, true, -4 * static_cast<std::int32_t>(bits(h & 0x1FFu))};  // PUSH
  if ((h & 0xFE00u) == 0xBC00u) return {true, true, 4 * static_cast<std::int32_t>(bits(h & 0x1FFu))};   // POP
  if ((h & 0xFF80u) == 0xB080u) return {true, true, -4 * static_cast<std::int32_t>(h & 0x7Fu)};          // SUB SP, #imm
  if ((h & 0xFF80u) == 0xB000u) return {true, true, 4 * static_cast<std::int32_t>(h & 0x7Fu)};           // ADD SP, #imm
  if ((h & 0xFF87u) == 0x4485u || (h & 0xFF87u) == 0x4685u) return {true, false, 0};                     // ADD/MOV SP, Rm
  return {};
}

Move sp_move_32(std::uint16_t h1, std::uint16_t h2) {
  const unsigned rd = (h2 >> 8) & 0xFu;
  if (h1 == 0xE92Du) return {true, true, -4 * static_cast<std::int32_t>(bits(h2))};  // STMDB SP!, {...}
  if (h1 == 0xE8BDu) return {true, true, 4 * static_cast<std::int32_t>(bits(h2))};   // LDMIA SP!, {...}
  if (h1 == 0xF84Du && (h2 & 0x0F00u) == 0x0D00u) return {true, true, -static_cast<std::int32_t>(h2 & 0xFFu)};  // STR Rt, [SP, #-n]!
  if (h1 == 0xF85Du && (h2 & 0x0F00u) == 0x0B00u) return {true, true, static_cast<std::int32_t>(h2 & 0xFFu)};   // LDR Rt, [SP], #n
  const bool data_processing = (h2 & 0x8000u) == 0 && ((h1 & 0xFA00u) == 0xF000u || (h1 & 0xFA00u) == 0xF200u);
  if (data_processing && rd == kSp) {
    // SUB.W SP, SP, #512 is 0xF5AD 0x7D00: the three pieces join to 0xF00, which thumb_expand_imm
    // turns into 0x80 rotated right by 30, that is 512.
    const std::uint32_t imm12 = (h1 & 0x0400u) << 1 | (h2 & 0x7000u) >> 4 | (h2 & 0xFFu);
    const unsigned rn = h1 & 0xFu;
    if (rn == kSp) {
      if ((h1 & 0xFBEFu) == 0xF1ADu) return {true, true, -static_cast<std::int32_t>(thumb_expand_imm(imm12))};  // SUB.W
      if ((h1 & 0xFBEFu) == 0xF10Du) return {true, true, static_cast<std::int32_t>(thumb_expand_imm(imm12))};   // ADD.W
      if ((h1 & 0xFBFFu) == 0xF2ADu) return {true, true, -static_cast<std::int32_t>(imm12)};                    // SUBW
      if ((h1 & 0xFBFFu) == 0xF20Du) return {true, true, static_cast<std::int32_t>(imm12)};                     // ADDW
    }
    return {true, false, 0};
  }
  if ((h1 & 0xFE00u) == 0xEA00u && rd == kSp) return {true, false, 0};  // data processing, register
  if ((h1 & 0xFFD0u) == 0xE900u && (h1 & 0xFu) == kSp && (h1 & 0x0020u) != 0) {
    return {true, false, 0};  // STMDB/LDMDB with SP written back, other forms
  }
  return {};
}

}  // namespace

std::uint32_t thumb_expand_imm(std::uint32_t imm12) {
  const std::uint32_t imm8 = imm12 & 0xFFu;
  if ((imm12 >> 10) == 0) {
    switch ((imm12 >> 8) & 3u) {
      case 0: return imm8;
      case 1: return imm8 << 16 | imm8;
      case 2: return imm8 << 24 | imm8 << 8;
      default: return imm8 << 24 | imm8 << 16 | imm8 << 8 | imm8;
    }
  }
  // The top two bits are not both 0 here, so the rotation is 8 to 31 and neither shift reaches 32.
  const std::uint32_t value = 0x80u | (imm12 & 0x7Fu);
  const unsigned rotation = (imm12 >> 7) & 0x1Fu;
  return value >> rotation | value << (32 - rotation);
}

ThumbBlock decode_thumb_block(const std::uint8_t* code, std::uint32_t size) {
  ThumbBlock block;
  std::int32_t sp = 0;
  std::uint32_t offset = 0;
  while (offset + 2 <= size) {
    const auto h1 = static_cast<std::uint16_t>(code[offset] | code[offset + 1] << 8);
    Move move;
    // A 32-bit instruction cut off by the end of the code counts as one instruction; its first
    // half matches no 16-bit SP form.
    if (thumb_is_32bit(h1) && offset + 4 <= size) {
      const auto h2 = static_cast<std::uint16_t>(code[offset + 2] | code[offset + 3] << 8);
      move = sp_move_32(h1, h2);
      offset += 4;
    } else {
      move = sp_move_16(h1);
      offset += 2;
    }
    ++block.instructions;
    if (move.writes) {
      block.moves_sp = true;
      if (!move.known) block.sp_unknown = true;
      sp += move.delta;
      // PUSH {r4, lr} then SUB SP, #16 gives -8 and -24; a later ADD SP raises the sum, but sp_low
      // stays -24.
      if (sp < block.sp_low) block.sp_low = sp;
    }
  }
  block.branch_to_self =
      size == 2 && block.instructions == 1 && code[0] == 0xFE && code[1] == 0xE7;
  return block;
}

}  // namespace sim
