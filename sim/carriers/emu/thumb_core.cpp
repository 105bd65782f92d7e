// The carrier's own core: running decoded blocks as direct-threaded code. Each instruction's
// handler is a label of ThumbCore::run, reached by a computed goto from the one before, and a
// block's last handler goes on into the next block from L_chain, so the handlers must all
// live in this one function (and this file); what they share is in thumb_core_ops.h, the
// decoding in thumb_core_decode*.cpp.
#include <array>

#include "sim/carriers/emu/thumb_core_ops.h"

namespace sim {

using namespace thumb_detail;

// Starts at the first instruction of `block` and keeps going from block to block until L_chain or
// a handler has to hand control back; the CoreExit says why. The starting block is not counted
// here, only the blocks gone into after it. Registers are changed in place through `r`, and
// `fault` is filled in only before a memory_fault exit.
CoreExit ThumbCore::run(int block, CoreState& s, CoreBus& bus, CoreFault& fault, const CoreAllowance& allowance) {
  static void* const labels[] = {
      &&L_end,
      &&L_slow,
      &&L_cond,
      &&L_it_skip,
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
#define Y(a) &&L_imm_##a##_sb, &&L_reg_##a##_sb,
      CORE_ALU(Y)
#undef Y
#define Y(a) &&L_rsh_##a##_sb,
      CORE_ALU(Y)
#undef Y
      &&L_uxtb, &&L_uxth, &&L_sxtb, &&L_sxth,
      &&L_pair_subs_sbcs, &&L_pair_shift_rrx,
#define Y(a) &&L_rsn_##a##_LSL, &&L_rsn_##a##_LSR, &&L_rsn_##a##_ASR, &&L_rsn_##a##_ROR, &&L_rsn_##a##_RRX,
      CORE_ALU(Y)
#undef Y
      &&L_div_step,
  };
  // This checks only the number of labels. Their order must also match the numbering behind `exec`
  // and `real`, which index the table, so a new handler goes at the same place in both.
  static_assert(sizeof labels / sizeof labels[0] == x_count, "a handler for each kind");
  // The address of a label can be taken only inside this function, so the ones needed elsewhere
  // are stored in members on each call.
  labels_ = labels;
  native_label_ = &&L_native;
  heat_label_ = &&L_heat;
  const CoreMemory m = memory_;  // a copy: the registers' stores cannot reach it
  Insn* const insns = insns_.data();
  // Each instruction of a block reaches the next one's handler with one load, once the block
  // has been threaded.
  auto thread = [&](Block& b) {
    // The bound is inclusive: the entry after the last counted one needs a handler too, since
    // CORE_NEXT steps onto it when the last instruction does not leave the block.
    for (Insn* i = insns + b.first; i <= insns + b.first + b.count; ++i) i->handler = labels[i->exec];
    // With translation on, the block's first instruction counts its runs until it is hot.
    if (hot_ != 0) insns[b.first].handler = heat_label_;
    b.threaded = true;
  };
  last_ = block;
  Block* blk = &blocks_[static_cast<std::size_t>(block)];
  if (!blk->threaded) thread(*blk);
  const Insn* d = insns + blk->first;
  std::uint32_t* const r = s.r.data();
  bool io = false;  // the block reached I/O: the allowance is asked again at its end
  std::uint64_t cycles_below = allowance.cycles_below, tag = allowance.tag;
  bool count_entries = allowance.count_entries;
  const CoreCounters c = counters_;
  // The blocks gone into are counted here and added to the carrier's counters before anything
  // of the carrier's runs (an access through the bus, a watched instruction) and when the run
  // ends: `room`, the cycles that may still be counted, is the allowance less the carrier's
  // count when it was last read.
  std::uint64_t gone_blocks = 0, gone_instructions = 0;
  // The comparison comes first because the subtraction is unsigned and would wrap once the count
  // has passed the limit. With a limit of 1000 and 940 cycles counted, room is 60: after 40 more,
  // a block of 19 instructions may still be entered and one of 20 may not.
  std::uint64_t room = cycles_below != 0 && cycles_below > *c.cycles ? cycles_below - *c.cycles : 0;
  auto publish = [&] {
    if (gone_blocks == 0) return;
    *c.blocks += gone_blocks;
    *c.instructions += gone_instructions;
    *c.cycles += gone_instructions;
    *c.block_start = blk->start;
    *c.block_end = blk->end;
    // Cannot wrap: L_chain lets a block in only while the pending count stays below room. The
    // subtraction keeps room in step with the counter just raised.
    room -= gone_instructions;
    gone_blocks = gone_instructions = 0;
  };
  // The destructor publishes on each return below, so no exit has to remember to do it.
  struct PublishAtEnd {
    decltype(publish)& p;
    ~PublishAtEnd() { p(); }
  } publish_at_end{publish};

  // Loads and stores: plain memory at once, I/O through the bus, anything else a fault.
  auto read = [&](std::uint32_t a, unsigned w, std::uint32_t& v) -> bool {
    if (const std::uint8_t* p = plain(m, a, w, false)) {
      v = w == 4 ? load_plain<4>(p) : w == 2 ? load_plain<2>(p) : load_plain<1>(p);
      return true;
    }
    if (in_io(m, a, w)) {
      io = true;
      publish();
      v = bus.io_read(a, w);
      return true;
    }
    // Nothing has been written to a register at this point; handlers test the result before they
    // store anything, so a failed load leaves its destination alone.
    fault = CoreFault{CoreFault::read_unmapped, a, w, 0};
    return false;
  };
  auto write = [&](std::uint32_t a, unsigned w, std::uint32_t v) -> bool {
    if (std::uint8_t* p = plain(m, a, w, true)) {
      ++ram_stores_;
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
      io = true;
      publish();
      bus.io_write(a, w, v);
      return true;
    }
    fault = CoreFault{in_flash(m, a) ? CoreFault::write_flash : CoreFault::write_unmapped, a, w, v};
    return false;
  };
  // BXWritePC: an EXC_RETURN value in handler mode returns from the exception.
  auto bx_write = [&](std::uint32_t target) -> CoreExit {
    // This test has to come before the one on bit 0: a value such as 0xFFFFFFF9 has that bit set
    // and would otherwise be taken as an ordinary branch to 0xFFFFFFF8. The value is left whole in
    // r[15] for the caller to interpret.
    if (s.ipsr != 0 && target >= 0xFF000000u) {
      r[15] = target;
      return CoreExit::exception_return;
    }
    if ((target & 1u) == 0) {
      r[15] = target;
      return CoreExit::invalid_state;
    }
    // Bit 0 only selects Thumb state and is not part of the address: 0x08000101 continues at
    // 0x08000100.
    r[15] = target & ~1u;
    return CoreExit::next;
  };
  // Used as the return value of a handler whose access failed; `fault` has to be filled in before
  // the call.
  auto faulted = [&](const Insn& i) {
    s.it = i.it_after;
    return CoreExit::memory_fault;
  };

#define CORE_NEXT()          \
  do {                       \
    ++d;                     \
    goto* d->handler;        \
  } while (false)

  // A branch through a register: where it goes decides how the block ends.
#define CORE_BX(TARGET)                                  \
  do {                                                   \
    const CoreExit e = bx_write(TARGET);                 \
    if (e == CoreExit::next) goto L_chain;               \
    return e;                                            \
  } while (false)

  // From here on control moves only by jumps between labels. CORE_NEXT adds one to `d`, so a
  // handler that covers several entries must first move `d` to the last of them.
  goto* d->handler;

  // The block ran to its end, r[15] is the next one's start: go on into it when it is linked,
  // marked, and the allowance lets it (see CoreCounters), counting it as the carrier would.
L_chain: {
  // An allowance of 0 turns chaining off: every block then ends with a return to the caller.
  if (cycles_below == 0 || s.it != 0) return CoreExit::next;
  Block& from = *blk;
  // At once into a block whose link says it only needs counting.
  if (!io) {
    const Link& l = from.link[0].pc == r[15] ? from.link[0] : from.link[1];
    // The link must be for this address, made under the current marks_ and tag, and the block must
    // fit in the remaining room. If any of these fails, nothing has been counted yet and the full
    // check below decides.
    if (l.pc == r[15] && l.marks == marks_ && l.tag == tag && gone_instructions + l.instructions < room) {
      gone_instructions += l.instructions;
      ++gone_blocks;
      last_ = l.block;
      blk = &blocks_[static_cast<std::size_t>(l.block)];
      d = insns + l.first;
      goto* d->handler;
    }
  }
  // A link with a negative block number is unfilled, so a matching address alone is not enough.
  Link* l = from.link[0].pc == r[15] && from.link[0].block >= 0 ? &from.link[0]
            : from.link[1].pc == r[15] && from.link[1].block >= 0 ? &from.link[1]
                                                                   : nullptr;
  if (l == nullptr) {
    const std::uint32_t offset = r[15] - m.flash_base;
    std::int32_t found = -1;
    // One comparison covers both ends of the flash: an address below flash_base wraps to a huge
    // offset. The table has an entry per halfword, so offset 0x100 is looked up at index 128; a
    // negative entry means no block to go into, and the caller takes over.
    if (offset >= m.flash_size || (found = block_at_[offset / 2]) < 0) return CoreExit::next;
    // The newest target goes in front and the older of the two is dropped, so a conditional branch
    // keeps both its ways linked.
    from.link[1] = from.link[0];
    from.link[0] = Link{r[15], found};
    l = &from.link[0];
  }
  const std::int32_t next = l->block;
  if (io) {
    io = false;
    // The I/O access may have changed what the carrier allows, so the limit, the tag and the entry
    // counting are all read again before another block is entered.
    const CoreAllowance now = bus.allowance_after_io();
    cycles_below = now.cycles_below;
    tag = now.tag;
    count_entries = now.count_entries;
    if (cycles_below == 0) return CoreExit::next;
    // The pending counts are 0 here, because the access published them and no block has been
    // entered since; room can therefore be taken straight from the counter.
    room = cycles_below > *c.cycles ? cycles_below - *c.cycles : 0;
  }
  Block& to = blocks_[static_cast<std::size_t>(next)];
  const CoreBlockMark& k = to.mark;
  // The checks from here to the entry limit return before anything is counted, so a refused block
  // leaves no trace and the caller can count it itself.
  if (!to.marked || k.tag != tag) return CoreExit::next;
  const std::uint64_t gone = gone_instructions + k.instructions;
  if (gone >= room) return CoreExit::next;
  // sp_low is 0 or negative, and adding it as unsigned subtracts: SP 0x20001000 with -24 gives
  // 0x20000FE8. A block that would go below the lowest SP recorded is left to the caller.
  if (k.moves_sp && r[13] + static_cast<std::uint32_t>(k.sp_low) < *c.lowest_sp) return CoreExit::next;
  if (k.entries != nullptr && count_entries) {
    // The entry that would reach the limit is not made here: with a limit of 5, the count goes
    // from 3 to 4, and the next attempt returns with it still at 4.
    if (*k.entries + 1 >= *k.entry_limit) return CoreExit::next;
    ++*k.entries;
    if (c.entry_count != nullptr) {
      // The count goes on rising when the log is full, but only the first entry_capacity entries
      // are written.
      const std::size_t n = (*c.entry_count)++;
      if (n < c.entry_capacity) c.entry_log[n] = CoreEntry{k.entries, k.entry_limit};
    }
  }
  gone_instructions = gone;
  ++gone_blocks;
  last_ = next;
  blk = &to;
  if (!to.threaded) thread(to);
  // What the next time needs to go on at once (a block the stack or an entry count asks more of
  // is looked at in full every time).
  l->first = to.first;
  l->instructions = k.instructions;
  l->tag = k.tag;
  // A block that moves SP or counts its entries gets 0, which keeps it off the short path above;
  // this relies on marks_ not being 0.
  l->marks = !k.moves_sp && k.entries == nullptr ? marks_ : 0;
  d = insns + to.first;
  goto* d->handler;
}

L_end:
  // Reached when a block ends without a taken branch; `imm` holds the address to continue at,
  // which L_chain expects in r[15].
  r[15] = d->imm;
  s.it = d->it_after;
  goto L_chain;

  // A block's first instruction while it is not yet hot: its runs counted, translated once hot.
L_heat:
  if (++blk->runs >= hot_) {
    // translate_block has to put another handler in this entry, since the jump that follows would
    // otherwise come straight back to L_heat. Until then the instruction is reached through
    // `exec`, which threading leaves unchanged.
    translate_block(*blk);
    goto* d->handler;
  }
  goto* labels[d->exec];

  // A translated run: it stops before the instruction the interpreter goes on with. One that
  // stopped early (an access to I/O, say) is translated again without that instruction.
L_native: {
  std::uint32_t done = reinterpret_cast<NativeRun>(native_base_ + d->native)(r);
  // This special value is compared whole before the flag bit is tested. The translated code has
  // then left the next address in r[15] itself.
  if (done == kNativeChain) goto L_chain;
  if ((done & kNativeStopped) != 0) {
    done &= ~kNativeStopped;
    // `done` counts from the start of the run, so it is added to the index of `d` to give the
    // instruction's place in the whole array.
    stopped_at(*blk, static_cast<std::uint32_t>(d - insns) + done);
  }
  d += done;
  // Goes through `exec` and not `handler`: after a run that stopped at once, the handler could
  // still be L_native, and the jump would enter it again without end.
  goto* labels[d->exec];
}

L_slow: {
  const Insn& i = *d;
  // Asked before the condition is tested, so a watched instruction is reported even if it would be
  // skipped. On a stop, r[15] is the instruction's own address and it has not run; otherwise it
  // goes on as usual.
  if (i.watched && (publish(), bus.watched_instruction(i.address))) {
    r[15] = i.address;
    return CoreExit::watched;
  }
  if (i.cond != kAlways && !passes(s, i.cond)) CORE_NEXT();
  // r[15] is not kept up to date inside a block, so an instruction that reads PC as an ordinary
  // register has to come through here first.
  r[15] = i.address + 4;  // PC as an operand
  goto* labels[i.real];
}

L_cond:
  if (!passes(s, d->cond)) CORE_NEXT();
  goto* labels[d->real];

  // The IT block's instructions all run, or none does.
L_it_skip:
  // Moves to the last instruction of the IT block, and CORE_NEXT then steps past it: with a count
  // of 2, the entry reached is the third after the IT.
  if (!passes(s, d->cond)) d += d->count;
  CORE_NEXT();

L_nop:
L_it:
  CORE_NEXT();

  // --- data processing ---
#define Y(a)                                                                    \
  L_imm_##a : alu_t<a, false>(s, r, d->rd, r[d->rn], d->imm, s.carry());            \
  CORE_NEXT();                                                                  \
  L_imm_##a##_s : {                                                             \
    const bool sc = d->carry == kCarryKept ? s.carry() : d->carry == kCarrySet;       \
    alu_t<a, true>(s, r, d->rd, r[d->rn], d->imm, sc);                          \
    CORE_NEXT();                                                                \
  }                                                                             \
  L_reg_##a : alu_t<a, false>(s, r, d->rd, r[d->rn], r[d->rm], s.carry());          \
  CORE_NEXT();                                                                  \
  L_reg_##a##_s : alu_t<a, true>(s, r, d->rd, r[d->rn], r[d->rm], s.carry());       \
  CORE_NEXT();                                                                  \
  L_rsh_##a : {                                                                 \
    bool sc = s.carry();                                                              \
    const std::uint32_t b2 = shift_c(r[d->rm], d->shift, d->amount, sc);        \
    alu_t<a, false>(s, r, d->rd, r[d->rn], b2, sc);                             \
    CORE_NEXT();                                                                \
  }                                                                             \
  L_rsh_##a##_s : {                                                             \
    bool sc = s.carry();                                                              \
    const std::uint32_t b2 = shift_c(r[d->rm], d->shift, d->amount, sc);        \
    alu_t<a, true>(s, r, d->rd, r[d->rn], b2, sc);                              \
    CORE_NEXT();                                                                \
  }                                                                             \
  L_imm_##a##_sb : {                                                            \
    const bool sc = d->carry == kCarryKept ? s.carry() : d->carry == kCarrySet;       \
    alu_t<a, true>(s, r, d->rd, r[d->rn], d->imm, sc);                          \
    CORE_BRANCH_AFTER();                                                        \
  }                                                                             \
  L_reg_##a##_sb : alu_t<a, true>(s, r, d->rd, r[d->rn], r[d->rm], s.carry());      \
  CORE_BRANCH_AFTER();                                                          \
  L_rsh_##a##_sb : {                                                            \
    bool sc = s.carry();                                                        \
    const std::uint32_t b2 = shift_c(r[d->rm], d->shift, d->amount, sc);        \
    alu_t<a, true>(s, r, d->rd, r[d->rn], b2, sc);                              \
    CORE_BRANCH_AFTER();                                                        \
  }
  // The conditional branch that follows a fused flag-setting instruction.
#define CORE_BRANCH_AFTER()                 \
  do {                                      \
    ++d;                                    \
    if (!passes(s, d->cond)) CORE_NEXT();   \
    r[15] = d->imm;                         \
    s.it = d->it_after;                     \
    goto L_chain;                           \
  } while (false)
  // Expands to the handlers of every operation: immediate, register and shifted-register operands,
  // each plain, with flags (_s), and with flags plus the conditional branch after it (_sb). The
  // _sb forms consume two entries, and the branch tests the flags just set.
  CORE_ALU(Y)
#undef Y
#undef CORE_BRANCH_AFTER

#define Z(a, t)                                                                                   \
  L_rsn_##a##_##t : alu_t<a, false>(s, r, d->rd, r[d->rn], shifted<t>(r[d->rm], d->amount, s.carry()), false); \
  CORE_NEXT();
#define Y(a) Z(a, LSL) Z(a, LSR) Z(a, ASR) Z(a, ROR) Z(a, RRX)
  CORE_ALU(Y)
#undef Y
#undef Z

L_alu_rsr: {
  const Insn& i = *d;
  bool sc = s.carry();
  // Only the low byte of the register gives the shift amount, so it can be 0 to 255. `sc` starts
  // as the current carry and receives the carry out of the shift.
  const std::uint32_t v = shift_c(r[i.rn], i.shift, r[i.rm] & 0xFFu, sc);
  r[i.rd] = v;
  if (i.setflags) {
    // C is bit 1 and V is bit 0 of nzcv; a shift replaces N, Z and C and keeps V.
    s.nzcv = static_cast<std::uint16_t>(nz_of(v) | (sc ? 2u : 0u) | (s.nzcv & 1u));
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
  // A width of 32 is handled apart because shifting 1u by 32 is undefined. Taking 8 bits from bit
  // 4 of 0x12345678 gives 0x67.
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
  // Register 15 as the source means the field is cleared. With amount 8 and width 4 the mask is
  // 0xF00, and the other bits of the destination stay.
  const std::uint32_t src = d->rn == 15 ? 0u : r[d->rn];
  r[d->rd] = (r[d->rd] & ~mask) | ((src << d->amount) & mask);
  CORE_NEXT();
}
L_mul: {
  const std::uint32_t v = r[d->rn] * r[d->rm];
  r[d->rd] = v;
  if (d->setflags) {
    // Only N and Z change; the mask 3 keeps C and V.
    s.nzcv = static_cast<std::uint16_t>(nz_of(v) | (s.nzcv & 3u));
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
  // The product is complete before either half is stored, so the destinations may overlap the
  // operands.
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
  // Added as unsigned, so that an overflow of the 64-bit accumulator wraps instead of being
  // undefined.
  const std::uint64_t sum = static_cast<std::uint64_t>(p) + acc;
  r[d->ra] = static_cast<std::uint32_t>(sum);
  r[d->rd] = static_cast<std::uint32_t>(sum >> 32);
  CORE_NEXT();
}
L_udiv: {
  const std::uint32_t den = r[d->rm];
  // Division by zero gives 0 and raises no fault here; L_sdiv does the same.
  r[d->rd] = den == 0 ? 0u : r[d->rn] / den;
  CORE_NEXT();
}
L_sdiv: {
  const auto num = static_cast<std::int32_t>(r[d->rn]), den = static_cast<std::int32_t>(r[d->rm]);
  if (den == 0) {
    r[d->rd] = 0;
  } else if (num == INT32_MIN && den == -1) {
    // The quotient 2^31 does not fit, and the C++ division would be undefined; the result wraps to
    // 0x80000000.
    r[d->rd] = static_cast<std::uint32_t>(num);
  } else {
    r[d->rd] = static_cast<std::uint32_t>(num / den);
  }
  CORE_NEXT();
}
L_extend: {
  const std::uint32_t v = r[d->rm];
  // An amount of 0 is kept apart because the left shift would be by 32. Rotating 0x12345678 by 8
  // gives 0x78123456.
  const std::uint32_t rotated = d->amount == 0 ? v : (v >> d->amount | v << (32 - d->amount));
  const std::uint32_t e = extend_value(rotated, d->width, d->sign);
  // Register 15 in the first operand's place marks the plain extension, with nothing to add.
  r[d->rd] = d->rn == 15 ? e : r[d->rn] + e;
  CORE_NEXT();
}
L_pair_subs_sbcs:
  // A 64-bit subtraction or comparison in two halves: the flags of the low half must be set before
  // the high half uses the carry. Each half has its own entry, hence the ++d between them.
  alu_t<SUB, true>(s, r, d->rd, r[d->rn], r[d->rm], false);
  ++d;
  alu_t<SBC, true>(s, r, d->rd, r[d->rn], r[d->rm], false);
  CORE_NEXT();
L_pair_shift_rrx: {
  bool sc = s.carry();
  const std::uint32_t b2 = shift_c(r[d->rm], d->shift, d->amount, sc);
  // Shifts a 64-bit value right by passing the bit that leaves the high word through the carry.
  // For a shift by one, high 1 and low 0 become 0 and 0x80000000.
  alu_t<MOV, true>(s, r, d->rd, 0, b2, sc);
  ++d;
  r[d->rd] = shifted<RRX>(r[d->rm], 1, s.carry());
  CORE_NEXT();
}
  // The eight instructions in their order, each on its own operands.
L_div_step: {
  const Insn* const i = d;
  bool carry = false, v = false;
  // One step of a 64-bit shift-and-subtract division. The first two entries compare the remainder
  // with the divisor, and carry set means the divisor fits.
  r[i[0].rd] = add_with_carry(r[i[0].rn], ~r[i[0].rm], true, carry, v);
  r[i[1].rd] = add_with_carry(r[i[1].rn], ~r[i[1].rm], carry, carry, v);
  if (carry) {  // the IT block (i[2]) on carry set
    r[i[3].rd] = r[i[3].rn] - r[i[3].rm];
    r[i[4].rd] = r[i[4].rm];
    // The divisor is taken off and the quotient bit set. The bit's shift amount is kept in the
    // first entry's `imm`; widening to 64 bits makes a shift by 32 give 0 instead of being
    // undefined.
    r[i[5].rd] = r[i[5].rn] | static_cast<std::uint32_t>(std::uint64_t{r[i[5].rm]} >> i[0].imm);
  }
  bool sc = carry;
  const std::uint32_t x = shift_c(r[i[6].rm], i[6].shift, i[6].amount, sc);
  r[i[6].rd] = x;
  // The bit shifted out of the high word enters at the top of the low one.
  r[i[7].rd] = (sc ? 0x80000000u : 0u) | (r[i[7].rm] >> 1);
  // V still comes from the high subtraction, since the shift does not change it.
  s.nzcv = static_cast<std::uint16_t>(nz_of(x) | (sc ? 2u : 0u) | (v ? 1u : 0u));
  // Seven here and one in CORE_NEXT pass all eight entries.
  d += 7;
  CORE_NEXT();
}
L_uxtb:
  r[d->rd] = r[d->rm] & 0xFFu;
  CORE_NEXT();
L_uxth:
  r[d->rd] = r[d->rm] & 0xFFFFu;
  CORE_NEXT();
L_sxtb:
  r[d->rd] = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(r[d->rm] & 0xFFu)));
  CORE_NEXT();
L_sxth:
  r[d->rd] = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(r[d->rm] & 0xFFFFu)));
  CORE_NEXT();
L_clz: {
  const std::uint32_t v = r[d->rm];
  // __builtin_clz is undefined for 0, so that case is answered directly.
  r[d->rd] = v == 0 ? 32u : static_cast<std::uint32_t>(__builtin_clz(v));
  CORE_NEXT();
}
L_rev:
  r[d->rd] = __builtin_bswap32(r[d->rm]);
  CORE_NEXT();
L_rev16: {
  const std::uint32_t v = r[d->rm];
  // Swaps the bytes within each halfword: 0x11223344 becomes 0x22114433.
  r[d->rd] = ((v & 0x00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FFu);
  CORE_NEXT();
}
L_revsh: {
  const std::uint32_t v = r[d->rm];
  // Only the low halfword is used, and its sign is extended after the swap: 0x0080 becomes 0x8000
  // and then 0xFFFF8000.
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
    if (const std::uint8_t* p = plain_read<W>(m, a)) {                             \
      v = load_plain<W>(p);                                                        \
    } else if (in_io<W>(m, a)) {                                                   \
      io = true;                                                                   \
      publish();                                                                   \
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
  // Three handlers for each width and sign: base plus immediate, base plus shifted register, and a
  // literal whose address is already in `imm`. They neither write the base back nor branch, so
  // loads that do either must use L_load and its neighbours.
  CORE_LOADS(Y)
#undef Y
#define CORE_STORE(ADDRESS, W)                                                                              \
  {                                                                                                         \
    const std::uint32_t a = (ADDRESS);                                                                      \
    const std::uint32_t v = r[d->rd];                                                                       \
    if (std::uint8_t* p = plain_write<W>(m, a)) {                                                           \
      store_plain<W>(p, v);                                                                                 \
      ++ram_stores_;                                                                                        \
    } else if (in_io<W>(m, a)) {                                                                            \
      io = true;                                                                                            \
      publish();                                                                                            \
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
    // Post-indexed forms access the old base and only then move it: with a base of 0x20000000 and
    // an offset of 4, the access is at 0x20000000 and the base becomes 0x20000004.
    a = i.index ? offset : r[i.rn];
    back = offset;
  }
  std::uint32_t v = 0;
  if (!read(a, i.width, v)) return faulted(i);
  if (i.width < 4) v = i.sign ? extend_value(v, i.width, true) : v;
  // Comes after the read, so a fault leaves the base unchanged, and before the destination is
  // written, so a loaded value wins if both are the same register.
  if (i.op == Op::load && i.wback) r[i.rn] = back;
  if (i.rd == 15) {
    // A load into PC is a branch, and the IT state is set first because CORE_BX can return.
    s.it = i.it_after;
    CORE_BX(v);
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
  // Cut to the access width, so the bus and a fault report receive only the bits being stored.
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
    // The second word is tried only if the first succeeded; if the second faults, the first stays
    // written.
    if (!write(a, 4, r[i.rd]) || !write(a + 4, 4, r[i.ra])) return faulted(i);
  } else {
    std::uint32_t lo = 0, hi = 0;
    // Both words are read before either register changes, so a fault on the second leaves the pair
    // and the base as they were.
    if (!read(a, 4, lo) || !read(a + 4, 4, hi)) return faulted(i);
    r[i.rd] = lo;
    r[i.ra] = hi;
  }
  if (i.op != Op::loadd_lit && i.wback) r[i.rn] = back;
  CORE_NEXT();
}
L_ldm: {
  const Insn& i = *d;
  const std::uint32_t n = i.count;
  const std::uint32_t base = r[i.rn];
  // The lowest register is always at the lowest address, so the descending form starts 4 * n below
  // the base and also walks upwards.
  std::uint32_t a = i.add ? base : base - 4 * n;
  if (const std::uint8_t* p = ram_span(m, a, 4 * n)) {
    // All of it in RAM (a pop): no access can fault or reach the bus. A base register in the
    // list takes the loaded value, as below.
    if (i.wback) r[i.rn] = i.add ? base + 4 * n : base - 4 * n;
    for (unsigned list = i.list & 0x7FFFu; list != 0; list &= list - 1) {
      r[__builtin_ctz(list)] = load_plain<4>(p);
      p += 4;
    }
    if ((i.list & 0x8000u) != 0) {
      s.it = i.it_after;
      // PC is the highest register in a list, so `p` has arrived at its word. POP {r4, pc} at SP
      // 0x20000FF8 takes r4 from there, PC from 0x20000FFC, and leaves SP at 0x20001000.
      CORE_BX(load_plain<4>(p));
    }
    CORE_NEXT();
  }
  std::array<std::uint32_t, 16> values{};
  for (unsigned list = i.list; list != 0; list &= list - 1) {
    // Values are held back until every read has succeeded, so a fault part way through changes no
    // register.
    if (!read(a, 4, values[static_cast<unsigned>(__builtin_ctz(list))])) return faulted(i);
    a += 4;
  }
  if (i.wback) r[i.rn] = i.add ? base + 4 * n : base - 4 * n;
  for (unsigned list = i.list & 0x7FFFu; list != 0; list &= list - 1) {
    const auto k = static_cast<unsigned>(__builtin_ctz(list));
    r[k] = values[k];
  }
  if ((i.list & 0x8000u) != 0) {
    s.it = i.it_after;
    CORE_BX(values[15]);
  }
  CORE_NEXT();
}
L_stm: {
  const Insn& i = *d;
  const std::uint32_t n = i.count;
  const std::uint32_t base = r[i.rn];
  std::uint32_t a = i.add ? base : base - 4 * n;
  if (std::uint8_t* p = ram_span(m, a, 4 * n)) {
    // All of it in RAM (a push).
    for (unsigned list = i.list; list != 0; list &= list - 1) {
      store_plain<4>(p, r[__builtin_ctz(list)]);
      p += 4;
    }
    // Matches the other path, where `write` counts one store for each register.
    ram_stores_ += n;
  } else {
    for (unsigned list = i.list; list != 0; list &= list - 1) {
      // Words stored before a fault stay in memory, but the base is not yet written back.
      if (!write(a, 4, r[__builtin_ctz(list)])) return faulted(i);
      a += 4;
    }
  }
  // Done last, so a base register that is in the list is stored with its old value.
  if (i.wback) r[i.rn] = i.add ? base + 4 * n : base - 4 * n;
  CORE_NEXT();
}

  // --- branches ---
L_b:
  r[15] = d->imm;
  s.it = d->it_after;
  goto L_chain;
L_bcond:
  // A branch not taken stays in the block and goes on with the next entry.
  if (!passes(s, d->cond)) CORE_NEXT();
  r[15] = d->imm;
  s.it = d->it_after;
  goto L_chain;
L_bl:
  // BL is four bytes long and bit 0 marks Thumb state: at 0x08000100 the return address is
  // 0x08000105.
  r[14] = (d->address + 4) | 1u;
  r[15] = d->imm;
  s.it = d->it_after;
  goto L_chain;
L_bx:
  s.it = d->it_after;
  CORE_BX(r[d->rm]);
L_blx: {
  // Read before r[14] is overwritten, since the target may be in LR itself. BLX has two bytes,
  // hence + 2 below.
  const std::uint32_t target = r[d->rm];
  r[14] = (d->address + 2) | 1u;
  s.it = d->it_after;
  CORE_BX(target);
}
L_cbz:
  // `sign` tells the two forms apart: set, it branches on a nonzero register; clear, on zero.
  if ((r[d->rn] != 0) != d->sign) CORE_NEXT();
  r[15] = d->imm;
  s.it = d->it_after;
  goto L_chain;
L_tbb:
L_tbh: {
  const unsigned w = d->op == Op::tbh ? 2 : 1;
  const std::uint32_t base = d->rn == 15 ? d->address + 4 : r[d->rn];
  std::uint32_t entry = 0;
  if (!read(base + r[d->rm] * w, w, entry)) return faulted(*d);
  // Table entries count halfwords from the instruction's address + 4: an entry of 3 at address
  // 0x100 leads to 0x10A.
  r[15] = d->address + 4 + 2 * entry;
  s.it = d->it_after;
  goto L_chain;
}
L_mov_pc:
  // Unlike BX, this form ignores bit 0 and does not look for an exception return.
  r[15] = r[d->rm] & ~1u;
  s.it = d->it_after;
  goto L_chain;
L_add_pc:
  r[15] = (d->address + 4 + r[d->rm]) & ~1u;
  s.it = d->it_after;
  goto L_chain;
#undef CORE_NEXT
#undef CORE_BX
#undef CORE_LOAD
#undef CORE_STORE
}

}  // namespace sim
