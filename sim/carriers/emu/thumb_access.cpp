/*
 * Works out which bytes a Thumb instruction would touch by matching its halfwords against the load
 * and store encodings, group by group, and computing the address from the register values the
 * caller supplies. The first group that matches returns a filled ThumbAccess; an instruction that
 * matches none returns the default one, whose size 0 means no data. Nothing is kept between calls
 * and no memory is read, so the answer holds only for the registers as they are at that moment.
 */
#include "sim/carriers/emu/thumb_access.h"


#include "sim/carriers/emu/thumb_block.h"

namespace sim {

namespace {

// The registers in a register list.
std::uint32_t registers(unsigned list) { return static_cast<std::uint32_t>(__builtin_popcount(list & 0xFFFFu)); }

// A found access has exactly one of load and store set; the empty result has neither.
ThumbAccess access(std::uint32_t address, std::uint32_t size, bool load) {
  ThumbAccess a;
  a.address = address;
  a.size = size;
  a.load = load;
  a.store = !load;
  return a;
}

}  // namespace

ThumbAccess thumb_data_access(std::uint16_t h1, std::uint16_t h2, std::uint32_t pc,
                              const std::function<std::uint32_t(unsigned)>& reg) {
  // PC as an operand reads the instruction's address + 4 (word-aligned for literals).
  auto base = [&](unsigned n) { return n == 15 ? pc + 4 : reg(n); };
  // With pc = 0x1002 the operand value is 0x1006 but the literal base is 0x1004. Table branches
  // use the unaligned value, through base().
  const std::uint32_t literal_base = (pc + 4) & ~3u;

  if (!thumb_is_32bit(h1)) {
    const unsigned top5 = h1 >> 11;
    if (top5 == 0x09) return access(literal_base + (h1 & 0xFFu) * 4, 4, true);  // LDR Rt, [PC, #imm]
    if ((h1 >> 12) == 0x5) {  // register offset
      static constexpr std::uint32_t widths[8] = {4, 2, 1, 1, 4, 2, 1, 2};
      const unsigned op = (h1 >> 9) & 7u;
      // The opcode puts STR, STRH and STRB at 0 to 2 and the loads, from LDRSB on, at 3 to 7,
      // hence the comparison.
      return access(reg((h1 >> 3) & 7u) + reg((h1 >> 6) & 7u), widths[op], op >= 3);
    }
    if ((h1 >> 13) == 0x3) {  // STR/LDR/STRB/LDRB immediate
      const bool byte = (h1 & 0x1000u) != 0;
      const std::uint32_t width = byte ? 1 : 4;
      return access(reg((h1 >> 3) & 7u) + ((h1 >> 6) & 0x1Fu) * width, width, (h1 & 0x0800u) != 0);
    }
    if ((h1 >> 12) == 0x8) return access(reg((h1 >> 3) & 7u) + ((h1 >> 6) & 0x1Fu) * 2, 2, (h1 & 0x0800u) != 0);
    if ((h1 >> 12) == 0x9) return access(reg(13) + (h1 & 0xFFu) * 4, 4, (h1 & 0x0800u) != 0);  // SP-relative
    if ((h1 & 0xFE00u) == 0xB400u) {  // PUSH
      // Bit 8 adds LR to the low registers: PUSH {r4, lr} is 0xB510, so n = 2 and the access is 8
      // bytes at SP - 8.
      const std::uint32_t n = registers(h1 & 0xFFu) + ((h1 >> 8) & 1u);
      return access(reg(13) - 4 * n, 4 * n, false);
    }
    if ((h1 & 0xFE00u) == 0xBC00u) {  // POP
      const std::uint32_t n = registers(h1 & 0xFFu) + ((h1 >> 8) & 1u);
      return access(reg(13), 4 * n, true);
    }
    if ((h1 >> 12) == 0xC) {  // STM/LDM
      const std::uint32_t n = registers(h1 & 0xFFu);
      return access(reg((h1 >> 8) & 7u), 4 * n, (h1 & 0x0800u) != 0);
    }
    return {};
  }

  const unsigned rn = h1 & 0xFu;
  const bool load = (h1 & 0x0010u) != 0;
  if ((h1 & 0xFE40u) == 0xE800u) {  // LDM/STM (and PUSH.W/POP.W)
    const unsigned op = (h1 >> 7) & 3u;
    const std::uint32_t n = registers(h2);
    if (op == 1) return access(reg(rn), 4 * n, load);
    if (op == 2) return access(reg(rn) - 4 * n, 4 * n, load);
    return {};
  }
  if ((h1 & 0xFE40u) == 0xE840u) {
    const bool p = (h1 & 0x0100u) != 0, u = (h1 & 0x0080u) != 0, w = (h1 & 0x0020u) != 0;
    if (p || w) {  // LDRD/STRD
      const std::uint32_t offset = (h2 & 0xFFu) * 4;
      const std::uint32_t b = rn == 15 ? literal_base : reg(rn);
      // A post-indexed form accesses the base itself; its offset only matters for the write-back.
      const std::uint32_t at = p ? (u ? b + offset : b - offset) : b;
      return access(at, 8, load);
    }
    const unsigned op = (h1 >> 7) & 3u;  // bits 8:7 with P = 0
    if (op == 0) return access(reg(rn) + (h2 & 0xFFu) * 4, 4, load);  // LDREX/STREX
    const unsigned op3 = (h2 >> 4) & 0xFu;
    if (load && op3 == 0) return access(base(rn) + reg(h2 & 0xFu), 1, true);      // TBB
    if (load && op3 == 1) return access(base(rn) + 2 * reg(h2 & 0xFu), 2, true);  // TBH
    if (op3 == 4) return access(reg(rn), 1, load);                                // LDREXB/STREXB
    if (op3 == 5) return access(reg(rn), 2, load);                                // LDREXH/STREXH
    return {};
  }
  if ((h1 & 0xFE00u) == 0xF800u) {  // single loads and stores
    const unsigned size_bits = (h1 >> 5) & 3u;
    if (size_bits == 3) return {};
    const std::uint32_t width = 1u << size_bits;
    const unsigned rt = h2 >> 12;
    // A byte or halfword load into register 15 encodes a hint, while a word load into it is a real
    // load that branches.
    if (load && rt == 15 && width != 4) return {};  // preload hints
    if (rn == 15) {
      if (!load) return {};
      const std::uint32_t imm = h2 & 0xFFFu;
      return access((h1 & 0x0080u) != 0 ? literal_base + imm : literal_base - imm, width, true);
    }
    if ((h1 & 0x0080u) != 0) return access(reg(rn) + (h2 & 0xFFFu), width, load);  // imm12
    if ((h2 & 0x0800u) != 0) {  // imm8 with index, add and write-back bits
      const bool p = (h2 & 0x0400u) != 0, u = (h2 & 0x0200u) != 0;
      const std::uint32_t b = reg(rn), imm = h2 & 0xFFu;
      const std::uint32_t offset_address = u ? b + imm : b - imm;
      return access(p ? offset_address : b, width, load);
    }
    // Register offset, shifted left by 0 to 3: with a shift of 2, an index of 5 adds 20 to the
    // base.
    if ((h2 & 0x0FC0u) == 0) return access(reg(rn) + (reg(h2 & 0xFu) << ((h2 >> 4) & 3u)), width, load);
    return {};
  }
  return {};
}

}  // namespace sim
