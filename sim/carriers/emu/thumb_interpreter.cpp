// Running the interpreter: one known instruction after another, loops handed to the summariser.
#include "sim/carriers/emu/thumb_interpreter.h"

#include <cstring>

#include "sim/carriers/emu/thumb_decode.h"

namespace sim {

using namespace thumb;

namespace {

// Passes of one loop before the interpreter tries to summarise it (and again after a failed try,
// twice as many).
constexpr std::uint64_t kFirstSummary = 4;

}  // namespace

std::uint64_t ThumbInterpreter::run(ThumbState& state, std::uint64_t limit) {
  const ThumbMemory& m = memory_;
  ThumbState s = state;  // a local copy: no store to RAM can alias it
  const std::uint32_t code_end = m.flash_size - 4;
  std::uint64_t count = 0;
  while (count < limit) {
    const std::uint32_t pc = s.r[15];
    if (pc - m.flash_base > code_end || (pc & 1u) != 0) break;  // code runs from flash only
    if (m.breakpoints != nullptr && count > 0 && m.breakpoints[(pc - m.flash_base) / 2] != 0) break;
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
        if (p == nullptr || (m.watches != nullptr && m.watches(m.context, s.r[d.rn] + d.imm, d.width, 0))) {
          // a register or unmapped (or watched): the emulator takes it
          state = s;
          return count;
        }
        std::uint32_t v = 0;
        std::memcpy(&v, p, d.width);
        s.r[d.rd] = v;
        break;
      }
      case Op::store: {
        std::uint8_t* p = locate(m, s.r[d.rn] + d.imm, d.width, true);
        if (p == nullptr || (m.watches != nullptr && m.watches(m.context, s.r[d.rn] + d.imm, d.width, 1))) {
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
    if (d.stop_after && next != pc + d.size) break;  // a place the carrier watches: it must see it reached
    if (next <= pc) {
      // A backward branch: the start of a loop's pass. A loop met often is summarised.
      if (next != loop_head_) {
        loop_head_ = next;
        loop_passes_ = 0;
        next_summary_ = kFirstSummary;
      }
      if (++loop_passes_ >= next_summary_) {
        const std::uint64_t ran = summarize(s, next, limit - count);
        count += ran;
        summarized_ += ran;
        next_summary_ = ran > 0 ? loop_passes_ + kFirstSummary : loop_passes_ * 2;
      }
    }
  }
  state = s;
  return count;
}

}  // namespace sim
