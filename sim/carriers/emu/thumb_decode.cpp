// Decoding for the loop interpreter: which instructions it knows and their fields.
#include "sim/carriers/emu/thumb_decode.h"

#include "sim/carriers/emu/thumb_block.h"

namespace sim {

namespace thumb {

// Matches h1 against one encoding at a time. What matches nothing comes back as Op::unknown but
// with its true size, and h2 is read only for a 32-bit instruction.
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
    // Rn 15 is refused because the interpreter keeps the instruction's own address in r[15], not
    // the value the core uses as a base. Transfers of SP, LR and PC stay unknown too.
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
      // Bits 5 and 6 give the width: 0xF8D0 leaves 0x40 for 4 bytes, 0xF8B0 leaves 0x20 for 2, and
      // 0xF890 leaves 0 for 1.
      d.width = (form & 0x0060u) == 0x0040u ? 4 : (form & 0x0060u) == 0x0020u ? 2 : 1;
      return d;
    }
    // CMP.W Rn, #const
    if ((h1 & 0xFBF0u) == 0xF1B0u && (h2 & 0x8F00u) == 0x0F00u && rn < 13) {
      d.op = Op::cmp_wide;
      d.rn = static_cast<std::uint8_t>(rn);
      // Bit 10 of h1 moves to bit 11 and bits 12 to 14 of h2 to bits 8 to 10, above the low byte,
      // which makes the 12-bit field to expand.
      d.imm = thumb_expand_imm((h1 & 0x0400u) << 1 | (h2 & 0x7000u) >> 4 | (h2 & 0xFFu));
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
      // The field counts units of the width: 0x8848 has kind 0x11 and field 1, so it loads 2 bytes
      // from r1 + 2 into r0.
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
      // Shifting up by 21 puts the field's top bit in the sign, and shifting back by only 20
      // leaves the offset doubled. 0xE7FE gives -4, the branch to itself that run() and
      // summarize() test for.
      d.offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(h1 & 0x7FFu) << 21) >> 20;
      return d;
    default: break;
  }
  // Conditions 14 and 15 are not branches in this encoding (UDF and SVC), so they stay unknown.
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

}  // namespace thumb

using thumb::Decoded;
using thumb::Op;

bool thumb_interpretable(const std::uint8_t* code, std::uint32_t size) {
  for (std::uint32_t at = 0; at + 2 <= size;) {
    const auto h1 = static_cast<std::uint16_t>(code[at] | code[at + 1] << 8);
    const auto h2 = at + 4 <= size ? static_cast<std::uint16_t>(code[at + 2] | code[at + 3] << 8) : std::uint16_t{0};
    const Decoded d = thumb::decode(h1, h2);
    // A 32-bit instruction cut off by the end was decoded with a zero second half, so its result
    // must not count.
    if (d.op == Op::unknown || (thumb_is_32bit(h1) && at + 4 > size)) return false;
    at += d.size;
  }
  return true;
}

// Fills the cache slot that run() and summarize() found undecoded; an unknown instruction is kept
// as well and not decoded again. It reads four bytes, so pc must be even and at least four bytes
// before the end of flash, which both callers check first.
const ThumbInterpreter::Decoded& ThumbInterpreter::decoded(std::uint32_t pc) {
  Decoded& d = cache_[(pc - memory_.flash_base) / 2];
  const std::uint8_t* code = memory_.flash + (pc - memory_.flash_base);
  d = thumb::decode(static_cast<std::uint16_t>(code[0] | code[1] << 8), static_cast<std::uint16_t>(code[2] | code[3] << 8));
  if ((d.op == Op::branch || d.op == Op::branch_cond) && memory_.is_stop != nullptr) {
    // Asked once per branch and then cached, so a later change in the answer is not noticed.
    d.stop_after = memory_.is_stop(memory_.context, pc + 4 + static_cast<std::uint32_t>(d.offset));
  }
  return d;
}

}  // namespace sim
