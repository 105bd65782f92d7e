#include "sim/carriers/emu/engine.h"

#include <algorithm>
#include <utility>

#include "sim/carriers/emu/thumb_block.h"
#include "sim/chip/nvic.h"

namespace sim {

using Engine = EmulatorCarrier::Engine;

// --- the block hook: time, interrupts, waits, stack -------------------------------------------------

Engine::BlockInfo& Engine::decode_block(std::uint32_t address, std::uint32_t size) {
  const bool in_flash = address >= kFlashBase && address - kFlashBase < kFlashSize && size <= kFlashSize - (address - kFlashBase);
  BlockInfo* at = &outside_flash;
  if (in_flash) {
    std::int32_t& slot = block_slot[(address - kFlashBase) / 2];
    if (slot < 0) {
      slot = static_cast<std::int32_t>(block_infos.size());
      block_infos.emplace_back();
    }
    at = &block_infos[static_cast<std::size_t>(slot)];
  }
  BlockInfo& b = *at;
  if ((b.flags & kKnown) != 0 && b.size == size) return b;
  if ((b.flags & kKnown) != 0) ++block_redecodes;

  const std::uint8_t* code = in_flash ? flash + (address - kFlashBase) : nullptr;
  ThumbBlock decoded;
  if (code != nullptr) {
    decoded = decode_thumb_block(code, size);
  } else {
    decoded.instructions = std::max<std::uint32_t>(size / 4, 1);  // cannot happen: no code runs outside flash
  }
  b = BlockInfo{};
  b.size = size;
  b.instructions = decoded.instructions;
  b.sp_low = decoded.sp_low;
  b.function = image.function_index(address);
  b.flags = kKnown;
  if (decoded.sp_low < 0 || decoded.sp_unknown) b.flags |= kMovesSp;  // only these can make a new low
  if (decoded.sp_unknown) b.flags |= kSpUnknown;
  if (decoded.branch_to_self) b.flags |= kBranchToSelf;
  if (address != 0 && (address == run_begin || address == run_end || address == sbrk_begin)) b.flags |= kWatch;
  if (fault_handlers.count(address) != 0) b.flags |= kFaultHandler;
  if (decoded.branch_to_self && b.function >= 0 && b.function == reset_function) b.flags |= kMainReturned;
  if (code != nullptr && !decoded.branch_to_self && (b.flags & (kWatch | kFaultHandler)) == 0 &&
      thumb_interpretable(code, size)) {
    b.flags |= kInterpretable;
  }
  return b;
}

void Engine::on_block(std::uint32_t address, std::uint32_t size, BlockInfo* known) {
  if (stop_pending || ended || fault) {
    stop_before(address);
    return;
  }
  // In the emulator, a block the own core knows goes to the own core (it has not run and
  // counts nothing yet, and a debugger has not looked at it: the own core's run does that);
  // not the first, which the own core has refused.
  if (in_unicorn && own_enabled && !std::exchange(unicorn_first, false) &&
      (debugger == nullptr || debugger_allows_own(address, size))) {
    const std::uint32_t offset = address - kFlashBase;
    if (offset < kFlashSize) {
      std::int32_t index = own_index[offset / 2];
      if (index == kUndecoded) index = own_decode(address, size);
      if (index >= 0) {
        switch_to_own = true;
        stop_before(address);
        return;
      }
    }
  }
  if (debugger != nullptr && debugger_at_block(address, size)) return;
  BlockInfo& b = known != nullptr && known->size == size && (known->flags & kKnown) != 0 ? *known : info(address, size);
  ++m.blocks;

  if (sbrk_open && (address < sbrk_begin || address >= sbrk_end)) sbrk_returned();
  if ((b.flags & kWatch) != 0) watch(address);
  // The reset function's loop after its call of main, reached by main's return (LR holds the
  // loop's own address).
  if ((b.flags & kMainReturned) != 0 && (reg(UC_ARM_REG_LR) & ~1u) == address) {
    stop(StopKind::main_returned, "the firmware's main returned (" + where(address) + ")");
    return;
  }

  // The NVIC is asked again only when its state has changed (or an interrupt waits masked); a
  // step does not take an interrupt.
  if ((check_irq || nvic.changes() != nvic_changes) && !stepping) {
    nvic_changes = nvic.changes();
    check_irq = false;
    const int irq = board.pending_irq();
    if (irq >= 0) {
      if (can_take(irq)) {
        // The block does not run: the interrupt is taken before it.
        stop_for_irq = true;
        stop_before(address);
        return;
      }
      check_irq = true;  // masked for now: look again at the next block
    }
  }

  // The debugger's stopping point: the block is about to run, PC is exact. An observer that
  // wrote PC or flash, or asked for the run to end, keeps the block from running.
  if (!block_observers.empty()) {
    flush();
    for (auto& observer : block_observers) observer(address);
    if (redirect || code_dirty || stop_requested || ended) {
      stop_before(address);
      return;
    }
  }

  if (stepping) {
    // One instruction, emulated: no wait is skipped.
  } else if ((b.flags & (kBranchToSelf | kFaultHandler)) == kBranchToSelf) {
    idle(address, b);
  } else if (wait_candidate) {
    wait_candidate = false;
    busy_wait(address, b);
  }
  if (ended || fault) {
    halt();
    return;
  }

  if ((b.flags & kMovesSp) != 0 || sample_sp_next) stack_sample(b);

  if ((b.flags & kInterpretable) != 0 && options.interpret_loops && !stepping) {
    if (loop_hit_count < kLoopHits) loop_hit_blocks[loop_hit_count] = &b;
    ++loop_hit_count;
    if (++b.hits >= b.next_try && interpret(address, b)) {
      counted_start = counted_end = 0;
      return;  // the emulator stops; the block ran in the interpreter
    }
  }

  counted_start = address;
  counted_end = address + size;
  add_instructions(b.instructions, b, false);
  pending_cycles += b.instructions;
  if (pending_cycles >= budget) flush();
  if (ended) halt();
}

void Engine::stack_sample(const BlockInfo& b) {
  const std::uint32_t sp = reg(UC_ARM_REG_SP);
  const std::uint32_t low = sp + static_cast<std::uint32_t>(b.sp_low);
  if (low < m.lowest_sp) {
    m.lowest_sp = low;
    lowest_sp_function = b.function;
  }
  sample_sp_next = (b.flags & kSpUnknown) != 0;
}

void Engine::watch(std::uint32_t address) {
  const Time now = board.clock().now();
  if (address == sbrk_begin) {
    sbrk_open = true;
    ++m.sbrk_calls;
  }
  if (address == run_begin && !m.startup_drawing_at) {
    m.startup_drawing_at = now;
    startup_run_start = m.instructions;
    startup_profile.assign(thread_profile.size(), 0);
  }
  if (address == run_end && !m.nvic_configuration_at) {
    m.nvic_configuration_at = now;
    if (startup_run_start) {
      const std::string& kind = firmware.startup_run->kind;
      ++runs[kind][m.instructions - *startup_run_start];
      if (options.profile_functions) profiles[kind] = startup_profile;
      startup_run_start.reset();
    }
  }
}

void Engine::sbrk_returned() {
  sbrk_open = false;
  if (reg(UC_ARM_REG_R0) == 0xFFFFFFFFu) ++m.sbrk_refusals;
  if (heap_break == 0 || heap_start == 0) return;
  const std::uint32_t brk = ram_word(heap_break);
  if (brk >= heap_start && brk - heap_start > m.heap_peak) m.heap_peak = brk - heap_start;
}

// Flash the debugger changed (a software breakpoint): blocks decoded there, the emulator's
// translations and the interpreter's decodings go.
void Engine::code_changed(std::uint32_t address, std::uint32_t size) {
  // A block that starts before the change may hold it; changes are rare: decode all again.
  std::fill(block_infos.begin(), block_infos.end(), BlockInfo{});
  ++block_redecodes;
  // The emulator may have translated it from both views of flash.
  uc_ctl_remove_cache(uc, address, address + size);
  uc_ctl_remove_cache(uc, address - kFlashBase, address - kFlashBase + size);
  interpreter.reset();
  if (thumb) thumb->clear();
  own_blocks.clear();
  std::fill(own_index.begin(), own_index.end(), kUndecoded);
}

// --- loops that touch only RAM -------------------------------------------------------------------

bool Engine::is_watched(const void* engine, std::uint32_t address) {
  const auto* e = static_cast<const Engine*>(engine);
  for (std::size_t i = 0; i < e->watched_count; ++i) {
    if (e->watched[i] == address) return true;
  }
  return false;
}

// Runs the block and what follows it in the interpreter, as far as it knows the instructions
// and no further than the next event on the clock. Once it has run anything (its stores are in
// RAM), the emulator stops and takes the state over from it.
bool Engine::interpret(std::uint32_t address, BlockInfo& b) {
  const std::uint64_t room = budget > pending_cycles ? budget - pending_cycles : 0;
  if (room < kWorthInterpreting) return false;  // an event is due soon
  constexpr std::array<int, 15> ids = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                                       UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                                       UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_XPSR};
  std::array<std::uint32_t, ids.size()> values{};
  read_regs(ids.data(), values.data(), ids.size());
  const std::uint32_t xpsr = values[14];
  if ((xpsr & kXpsrItBits) != 0) return false;

  ThumbState s;
  for (std::size_t i = 0; i < 14; ++i) s.r[i] = values[i];
  s.r[15] = address;
  s.n = (xpsr >> 31) & 1u;
  s.z = (xpsr >> 30) & 1u;
  s.c = (xpsr >> 29) & 1u;
  s.v = (xpsr >> 28) & 1u;
  if (!interpreter) {
    interpreter = std::make_unique<ThumbInterpreter>(
        ThumbMemory{ram, kRamBase, kRamSize, flash, kFlashBase, kFlashSize, &Engine::is_watched, this,
                    breakpoint_at.empty() ? nullptr : breakpoint_at.data(),
                    debugger != nullptr ? &Engine::watches_data : nullptr});
  }
  const std::uint64_t n = interpreter->run(s, room);
  if (n < kWorthInterpreting) b.next_try = b.hits < (1u << 30) ? b.hits * 2 : b.hits;
  if (n == 0) return false;
  ++ram_writes;  // its stores went to RAM
  interpreted = s;
  interpreted_count = n;
  interpreted_block = b;
  stop_interpreted = true;
  halt();
  return true;
}

void Engine::apply_interpreted(std::uint32_t& pc) {
  const ThumbState& s = interpreted;
  for (int i = 0; i <= 12; ++i) set_reg(UC_ARM_REG_R0 + i, s.r[static_cast<std::size_t>(i)]);
  set_reg(UC_ARM_REG_APSR_NZCV, (s.n ? 1u << 31 : 0u) | (s.z ? 1u << 30 : 0u) | (s.c ? 1u << 29 : 0u) |
                                    (s.v ? 1u << 28 : 0u));
  pc = s.r[15];
  add_instructions(interpreted_count, interpreted_block, false);
  m.interpreted_instructions += interpreted_count;
  ++epoch;  // RAM may have changed
  forget_reads();
  pending_cycles += interpreted_count;
  flush();
}

}  // namespace sim
