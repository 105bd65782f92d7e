#include <cstring>

#include "sim/carriers/emu/engine.h"
#include "sim/chip/nvic.h"

namespace sim {

using Engine = EmulatorCarrier::Engine;

namespace {

// What the own core keeps of the emulator's registers, read and written around each of its runs.
constexpr std::array<int, 20> kSyncIds = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1,   UC_ARM_REG_R2,      UC_ARM_REG_R3,      UC_ARM_REG_R4,        UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7,   UC_ARM_REG_R8,      UC_ARM_REG_R9,      UC_ARM_REG_R10,       UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP,   UC_ARM_REG_LR,      UC_ARM_REG_PC,      UC_ARM_REG_XPSR,      UC_ARM_REG_PRIMASK,
    UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK};
constexpr std::uint32_t kSpsel = 2;
constexpr std::uint32_t kXpsrThumb = 1u << 24;

}  // namespace

// --- the core's registers ---------------------------------------------------------------------

std::uint32_t Engine::reg(int id) const {
  if (in_unicorn) {
    std::uint32_t value = 0;
    uc_reg_read(uc, id, &value);
    return value;
  }
  if (id >= UC_ARM_REG_R0 && id <= UC_ARM_REG_R12) return core.r[static_cast<std::size_t>(id - UC_ARM_REG_R0)];
  switch (id) {
    case UC_ARM_REG_SP: return core.r[13];
    case UC_ARM_REG_LR: return core.r[14];
    case UC_ARM_REG_PC: return core.r[15];
    case UC_ARM_REG_XPSR: return core.xpsr();
    case UC_ARM_REG_APSR_NZCV: return core.xpsr() & CoreState::kNzcv;
    case UC_ARM_REG_IPSR: return core.ipsr;
    case UC_ARM_REG_PRIMASK: return core.primask;
    case UC_ARM_REG_BASEPRI: return core.basepri;
    case UC_ARM_REG_FAULTMASK: return core.faultmask;
    case UC_ARM_REG_CONTROL: return core.control;
    case UC_ARM_REG_MSP: return (core.control & kSpsel) != 0 ? core.other_sp : core.r[13];
    case UC_ARM_REG_PSP: return (core.control & kSpsel) != 0 ? core.r[13] : core.other_sp;
    default: return 0;
  }
}

void Engine::set_reg(int id, std::uint32_t value) {
  if (in_unicorn) {
    uc_reg_write(uc, id, &value);
    return;
  }
  if (id >= UC_ARM_REG_R0 && id <= UC_ARM_REG_R12) {
    core.r[static_cast<std::size_t>(id - UC_ARM_REG_R0)] = value;
    return;
  }
  switch (id) {
    case UC_ARM_REG_SP: core.r[13] = value; break;
    case UC_ARM_REG_LR: core.r[14] = value; break;
    case UC_ARM_REG_PC: core.r[15] = value & ~1u; break;
    case UC_ARM_REG_XPSR: core.set_xpsr(value); break;
    case UC_ARM_REG_APSR_NZCV: core.set_nzcv(value); break;
    case UC_ARM_REG_IPSR: core.ipsr = value & CoreState::kIpsrBits; break;
    case UC_ARM_REG_PRIMASK: core.primask = value & 1u; break;
    case UC_ARM_REG_BASEPRI: core.basepri = value & 0xFFu; break;
    case UC_ARM_REG_FAULTMASK: core.faultmask = value & 1u; break;
    case UC_ARM_REG_CONTROL:
    case UC_ARM_REG_MSP:
    case UC_ARM_REG_PSP:
      // Rare (a debugger): the emulator banks the stack pointers; ask it.
      sync_to_unicorn();
      uc_reg_write(uc, id, &value);
      sync_from_unicorn();
      control_written = false;
      break;
    default: break;
  }
}

void Engine::read_regs(const int* ids, std::uint32_t* values, std::size_t n) const {
  if (in_unicorn) {
    std::array<void*, 32> pointers{};
    for (std::size_t i = 0; i < n; ++i) pointers[i] = &values[i];
    uc_reg_read_batch(uc, const_cast<int*>(ids), pointers.data(), static_cast<int>(n));
    return;
  }
  for (std::size_t i = 0; i < n; ++i) values[i] = reg(ids[i]);
}

// Writing IPSR or xPSR does not rebuild the translator's idea of the mode on this emulator's M3;
// writing APSR_NZCV does (and changes nothing else).
void Engine::rebuild_hflags() { set_reg(UC_ARM_REG_APSR_NZCV, reg(UC_ARM_REG_APSR_NZCV)); }

void Engine::sync_from_unicorn() {
  std::array<std::uint32_t, kSyncIds.size()> v{};
  std::array<void*, kSyncIds.size()> pointers{};
  for (std::size_t i = 0; i < v.size(); ++i) pointers[i] = &v[i];
  uc_reg_read_batch(uc, const_cast<int*>(kSyncIds.data()), pointers.data(), static_cast<int>(v.size()));
  for (std::size_t i = 0; i < 16; ++i) core.r[i] = v[i];
  core.set_xpsr(v[16]);
  core.primask = v[17];
  core.basepri = v[18];
  core.faultmask = v[19];
  std::uint32_t control = 0, msp = 0, psp = 0;
  uc_reg_read(uc, UC_ARM_REG_CONTROL, &control);
  uc_reg_read(uc, UC_ARM_REG_MSP, &msp);
  uc_reg_read(uc, UC_ARM_REG_PSP, &psp);
  core.control = control;
  core.other_sp = (control & kSpsel) != 0 ? msp : psp;
}

void Engine::sync_to_unicorn() {
  ++ram_writes;
  std::array<std::uint32_t, kSyncIds.size()> v{};
  for (std::size_t i = 0; i < 16; ++i) v[i] = core.r[i];
  v[16] = core.xpsr();
  v[17] = core.primask;
  v[18] = core.basepri;
  v[19] = core.faultmask;
  // PC is where the emulator starts, not a register write.
  std::array<int, kSyncIds.size() - 1> ids{};
  std::array<void*, kSyncIds.size() - 1> pointers{};
  std::size_t k = 0;
  for (std::size_t i = 0; i < kSyncIds.size(); ++i) {
    if (kSyncIds[i] == UC_ARM_REG_PC) continue;
    ids[k] = kSyncIds[i];
    pointers[k] = &v[i];
    ++k;
  }
  uc_reg_write_batch(uc, ids.data(), pointers.data(), static_cast<int>(k));
  std::uint32_t nzcv = v[16] & CoreState::kNzcv;
  uc_reg_write(uc, UC_ARM_REG_APSR_NZCV, &nzcv);  // rebuilds the translator's idea of the mode
}

// --- running blocks -------------------------------------------------------------------------------

void Engine::halt() {
  if (in_unicorn) {
    uc_emu_stop(uc);
  } else {
    own_halt = true;
  }
}

bool Engine::watched_instruction(std::uint32_t address) {
  on_fault_handler(address);
  return true;
}

int Engine::own_decode(std::uint32_t pc, std::uint32_t size) {
  const std::uint32_t slot = (pc - kFlashBase) / 2;
  if (!thumb) {
    thumb = std::make_unique<ThumbCore>(CoreMemory{ram, kRamBase, kRamSize, flash, kFlashBase, kFlashSize,
                                                   {kPeripheralBase, kScsBase}, {kPeripheralSize, kScsSize}});
    thumb->set_counters(CoreCounters{&m.blocks, &m.instructions, &pending_cycles, &counted_start, &counted_end, &m.lowest_sp,
                                     loop_hit_blocks.data(), &loop_hit_count, loop_hit_blocks.size()});
  }
  const int index = thumb->decode(pc, size, [this](std::uint32_t a) { return fault_handlers.count(a) != 0; });
  own_index[slot] = index;
  if (index >= 0) {
    if (own_blocks.size() <= static_cast<std::size_t>(index)) own_blocks.resize(static_cast<std::size_t>(index) + 1);
    BlockInfo& b = info(pc, size);
    own_blocks[static_cast<std::size_t>(index)] = OwnBlock{&b, size, b.instructions, b.flags, block_redecodes};
    if ((b.flags & ~kCountable) == 0 && (b.flags & kKnown) != 0) {
      CoreBlockMark mark;
      mark.instructions = b.instructions;
      mark.tag = block_redecodes;
      mark.moves_sp = (b.flags & kMovesSp) != 0;
      mark.sp_low = b.sp_low;
      if ((b.flags & kInterpretable) != 0) {
        mark.entries = &b.hits;
        mark.entry_limit = &b.next_try;
      }
      thumb->mark(index, mark);
    }
  }
  return index;
}

int Engine::own_block(std::uint32_t pc) {
  const std::uint32_t offset = pc - kFlashBase;
  if (offset >= kFlashSize || (pc & 1u) != 0 || core.it != 0) return -1;
  std::int32_t index = own_index[offset / 2];
  if (index == kUndecoded) index = own_translate(pc);
  if (index >= 0 && debugger != nullptr && own_free_at[offset / 2] != points_generation &&
      !debugger_allows_own(pc, own_blocks[static_cast<std::size_t>(index)].size)) {
    return -1;
  }
  return index;
}

int Engine::own_translate(std::uint32_t pc) {
  const std::uint32_t offset = pc - kFlashBase;
  // The emulator's own translation block there: its extent decides where the next one starts.
  // The emulator translates with its current state, which must be Thumb (it is not before its
  // first run: that block is the emulator's) and outside an IT block as the block's start is
  // (the emulator's registers are written again before it next runs).
  std::uint32_t xpsr = 0;
  uc_reg_read(uc, UC_ARM_REG_XPSR, &xpsr);
  if ((xpsr & kXpsrThumb) == 0) return -1;
  if ((xpsr & CoreState::kItBits) != 0) {
    xpsr &= ~CoreState::kItBits;
    uc_reg_write(uc, UC_ARM_REG_XPSR, &xpsr);
    std::uint32_t nzcv = xpsr & CoreState::kNzcv;
    uc_reg_write(uc, UC_ARM_REG_APSR_NZCV, &nzcv);
  }
  uc_tb tb{};
  if (uc_ctl_request_cache(uc, pc, &tb) != UC_ERR_OK || tb.size == 0) {
    own_index[offset / 2] = -1;
    return -1;
  }
  return own_decode(pc, tb.size);
}

inline bool Engine::blocks_only_counted() const {
  // The flags that change as the run goes first, tested together.
  const bool looks = wait_candidate | check_irq | sbrk_open | sample_sp_next | stepping;
  return !looks && nvic.changes() == nvic_changes && block_observers.empty() && !options.profile_functions;
}

// The block hook's work for a block that needs nothing of it but to be counted: no flag of its
// record asks for more (a stack pointer that moves down makes no new low, a hot loop's entry
// count does not reach its try in the interpreter), nothing waits to be looked at and the next
// event is not due within it. Returns false, having done nothing, for any other block: on_block
// then does all. The own core counts the blocks it goes on into by the same rules.
inline bool Engine::count_plain_block(std::uint32_t address, const OwnBlock& own) {
  if ((own.flags & ~kCountable) != 0 || own.redecodes != block_redecodes || !blocks_only_counted() ||
      pending_cycles + own.instructions >= budget) {
    return false;
  }
  BlockInfo& b = *own.info;
  if ((own.flags & kMovesSp) != 0 && core.r[13] + static_cast<std::uint32_t>(b.sp_low) < m.lowest_sp) return false;
  const bool counts_entry = (own.flags & kInterpretable) != 0 && options.interpret_loops;
  if (counts_entry && b.hits + 1 >= b.next_try) return false;
  // Last: the debugger's look at the block counts it as looked at.
  if (debugger != nullptr && !debugger_passes(address)) return false;
  if (counts_entry) {
    ++b.hits;
    loop_hit(b);
  }
  ++m.blocks;
  counted_start = address;
  counted_end = address + own.size;
  m.instructions += own.instructions;
  pending_cycles += own.instructions;
  return true;
}

// Without a debugger and with nothing to look at, the core goes on into the blocks after the
// one it runs by itself, as long as they only need counting (count_plain_block's rules).
CoreAllowance Engine::own_allowance() const {
  CoreAllowance allowance;
  if (debugger == nullptr && !own_halt && !stop_pending && !ended && !fault && blocks_only_counted()) {
    allowance.cycles_below = budget;
    allowance.tag = block_redecodes;
    allowance.count_entries = options.interpret_loops;
  }
  return allowance;
}

// A register read makes the block hook look for a busy-wait at the next block. Where the reads
// have not come round yet, that look only keeps the state at the block (nothing is compared,
// nothing skipped); for a block the core may go into with nothing else to look at, it is done
// here, as the hook would do it, and the core goes on.
CoreAllowance Engine::allowance_after_io() {
  const std::uint32_t offset = core.r[15] - kFlashBase;
  if (wait_candidate && !wait_fired && debugger == nullptr && !own_halt && !stop_pending && !ended && !fault &&
      core.it == 0 && offset < kFlashSize) {
    const std::int32_t index = own_index[offset / 2];
    if (index >= 0) {
      const OwnBlock& own = own_blocks[static_cast<std::size_t>(index)];
      wait_candidate = false;
      if ((own.flags & ~kCountable) == 0 && own.redecodes == block_redecodes && blocks_only_counted()) {
        // The reads have not come round: the look only keeps the state, which leaves all that
        // own_allowance() asks as it was just found.
        keep_read_point(core.r[15]);
        return CoreAllowance{budget, block_redecodes, options.interpret_loops};
      } else {
        wait_candidate = true;
      }
    }
  }
  return own_allowance();
}

bool Engine::run_own(std::uint32_t& pc) {
  own_halt = false;
  int last = -1;  // the block run before (own_block may add blocks: an index, not a reference)
  for (;;) {
    if (stop_pending || ended || fault) return true;
    int block = last >= 0 && core.it == 0 ? thumb->next(last, pc) : -1;
    if (block >= 0) {
      // The chained block is asked of the debugger's points as own_block() would.
      if (debugger != nullptr && own_free_at[(pc - kFlashBase) / 2] != points_generation &&
          !debugger_allows_own(pc, own_blocks[static_cast<std::size_t>(block)].size)) {
        return false;
      }
    } else {
      block = own_block(pc);
      if (block < 0) return false;
      if (last >= 0) thumb->link(last, pc, block);
    }
    core.r[15] = pc;
    OwnBlock& own = own_blocks[static_cast<std::size_t>(block)];
    if (!count_plain_block(pc, own)) {
      on_block(pc, own.size, own.info);
      if (own_halt) return true;
    }
    CoreFault f;
    const CoreExit exit = thumb->run(block, core, *this, f, own_allowance());
    last = thumb->last_block();
    switch (exit) {
      case CoreExit::next: break;
      case CoreExit::exception_return:
        exc_return = true;
        exc_return_value = core.r[15] | 1u;
        pc = core.r[15] & ~1u;
        return true;
      case CoreExit::invalid_state:
        pc = core.r[15] & ~1u;
        core.r[15] = pc;
        on_intr(18);
        return true;
      case CoreExit::memory_fault: {
        // The emulator reports the block's first instruction.
        pc = thumb->block_start(last);
        core.r[15] = pc;
        static constexpr uc_mem_type kTypes[] = {UC_MEM_READ_UNMAPPED, UC_MEM_WRITE_UNMAPPED, UC_MEM_WRITE_PROT};
        on_invalid(kTypes[f.kind], f.address, static_cast<int>(f.size), static_cast<std::int64_t>(f.value));
        return true;
      }
      case CoreExit::watched:
        pc = core.r[15];
        return true;
    }
    pc = core.r[15];
    if (own_halt) return true;
  }
}

}  // namespace sim
