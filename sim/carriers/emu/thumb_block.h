// What the emulator carrier needs to know of a translation block of Thumb code, found by
// decoding its halfwords once: how many instructions it holds (the clock counts one core
// cycle per instruction), how far it can move the stack pointer down, and whether it is the
// idle loop's branch to itself.
#ifndef VELMORA_SIM_EMU_THUMB_BLOCK_H
#define VELMORA_SIM_EMU_THUMB_BLOCK_H

#include <cstdint>

namespace sim {

struct ThumbBlock {
  std::uint32_t instructions = 0;
  // The lowest the stack pointer goes inside the block, relative to its value at the start
  // (0 or negative), from the instructions that move it by a known amount: PUSH, STMDB SP!,
  // SUB SP (all encodings), STR Rt, [SP, #-n]!, and their counterparts that move it up.
  std::int32_t sp_low = 0;
  bool moves_sp = false;       // some instruction writes SP
  bool sp_unknown = false;     // ... by an amount the decoding cannot tell (MOV SP, Rm; ADD SP, Rm; ...)
  bool branch_to_self = false; // the whole block is "B ." (0xE7FE): an endless empty loop
};

// A 32-bit Thumb-2 instruction starts with a halfword whose top five bits are 11101, 11110
// or 11111.
constexpr bool thumb_is_32bit(std::uint16_t first) { return (first >> 11) >= 0x1Du; }

// ThumbExpandImm: the 32-bit constant of a Thumb-2 modified immediate (i:imm3:imm8).
std::uint32_t thumb_expand_imm(std::uint32_t imm12);

// Decodes the `size` bytes of code at `code` (little-endian halfwords).
ThumbBlock decode_thumb_block(const std::uint8_t* code, std::uint32_t size);

}  // namespace sim

#endif
