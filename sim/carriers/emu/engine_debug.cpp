#include <algorithm>

#include "sim/carriers/emu/engine.h"
#include "sim/carriers/emu/thumb_access.h"
#include "sim/carriers/emu/thumb_block.h"

namespace sim {

using Engine = EmulatorCarrier::Engine;

namespace {

void hook_breakpoint(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
  static_cast<Engine*>(user)->on_breakpoint_code(static_cast<std::uint32_t>(address));
}

void hook_step(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
  static_cast<Engine*>(user)->on_step_code(static_cast<std::uint32_t>(address));
}

void hook_watch(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
  static_cast<Engine*>(user)->on_watch_code(static_cast<std::uint32_t>(address));
}

bool overlaps(std::uint32_t a, std::uint32_t a_size, std::uint32_t b, std::uint32_t b_size) {
  return a < b + b_size && b < a + a_size;
}

}  // namespace

// At the start of every translation block while a debugger holds the run. True when the block
// is not to be handled further: it does not run now (the debugger stops the core before it, or a
// step ends before it) or it goes on inside a block already counted.
bool Engine::debugger_at_block(std::uint32_t address, std::uint32_t size) {
  if (stepping && ++step_blocks > 1) {
    stop_before(address);  // the step's instruction branched here: the step ends before this block
    return true;
  }
  const bool continuation = resume_inside && address == resume_pc;
  resume_inside = false;
  if (!stepping) {
    if (!continuation && --poll_countdown == 0) {
      poll_countdown = kPollBlocks;
      // The emulator cannot stop inside an IT block: a block that begins in one is no place to
      // look, the next one is.
      const bool in_it_block = (reg(UC_ARM_REG_XPSR) & kXpsrItBits) != 0;
      if (in_it_block) poll_countdown = 1;
      const EmulatorDebugger::Poll p = in_it_block ? EmulatorDebugger::Poll::nothing : debugger->poll();
      if (p == EmulatorDebugger::Poll::gone) {
        stop_requested = true;
        stop_before(address);
        return true;
      }
      if (p == EmulatorDebugger::Poll::interrupt) {
        debug_stop = DebugStop{DebugStop::Reason::interrupt};
        stop_in_block = false;
        stop_before(address);
        return true;
      }
    }
    const std::uint32_t offset = address - kFlashBase;
    if (offset < kFlashSize && breakpoint_at[offset / 2] != 0) {
      if (pass_break == address) {
        pass_break.reset();
      } else {
        debug_stop = DebugStop{DebugStop::Reason::breakpoint};
        stop_in_block = continuation;
        stop_before(address);
        return true;
      }
    } else {
      pass_break.reset();
    }
  }
  tb_start = address;
  if (!continuation) return false;
  // A translation that reaches beyond the block counted (one cut short by the emulator's limit
  // on a block's length): its further instructions count now.
  const std::uint32_t end_here = address + size;
  if (end_here > counted_end) {
    const std::uint32_t n = instructions_between(counted_end, end_here);
    m.instructions += n;
    pending_cycles += n;
    counted_end = end_here;
  }
  return true;
}

// The own core runs a block as the emulator would, seen from the block's start, where the block
// hook looks for a breakpoint and the debugger's interrupt. What it cannot show: a step's stop
// after one instruction, a watchpoint's stop at the access, a breakpoint inside the block (the
// emulator's hooks on those instructions). Such blocks run in the emulator; a breakpoint inside
// one block sends only that block there.
bool Engine::debugger_allows_own(std::uint32_t pc, std::uint32_t size) {
  const std::uint32_t offset = pc - kFlashBase;
  const bool in_flash = offset < kFlashSize;
  if (in_flash && own_free_at[offset / 2] == points_generation) return true;
  if (stepping || !watchpoints.empty() || !instruction_observers.empty()) return false;
  const auto inside = std::upper_bound(breakpoint_list.begin(), breakpoint_list.end(), pc);
  if (inside != breakpoint_list.end() && *inside < pc + size) return false;
  if (in_flash) own_free_at[offset / 2] = points_generation;
  return true;
}

// debugger_at_block() for a block it lets run without a look: no continuation, no poll due, no
// breakpoint at its start (and not stepping, which the caller has asked). True, with the
// block's passage noted as debugger_at_block() notes it; false, having done nothing, otherwise.
bool Engine::debugger_passes(std::uint32_t address) {
  if (resume_inside || poll_countdown <= 1 || stepping) return false;
  const std::uint32_t offset = address - kFlashBase;
  if (offset >= kFlashSize || breakpoint_at[offset / 2] != 0) return false;
  --poll_countdown;
  pass_break.reset();
  tb_start = address;
  return true;
}

// A breakpoint inside a block (one at the block's start is the block hook's).
void Engine::on_breakpoint_code(std::uint32_t address) {
  if (debugger == nullptr || stepping || address == tb_start) return;
  if (pass_break == address) {
    pass_break.reset();
    return;
  }
  const std::uint32_t offset = address - kFlashBase;
  if (offset >= kFlashSize || breakpoint_at[offset / 2] == 0) return;
  debug_stop = DebugStop{DebugStop::Reason::breakpoint};
  stop_in_block = true;
  uc_emu_stop(uc);
}

// Before every instruction while a watchpoint is set: the data it is about to touch.
void Engine::on_watch_code(std::uint32_t address) {
  if (debugger == nullptr || watchpoints.empty()) return;
  if (stepping && ++step_instructions > 1) return;
  if (pass_watch) {
    const bool passed = *pass_watch == address;
    pass_watch.reset();
    if (passed) return;
  }
  const std::uint32_t offset = address - kFlashBase;
  if (offset > kFlashSize - 2) return;
  const auto h1 = static_cast<std::uint16_t>(flash[offset] | flash[offset + 1] << 8);
  const auto h2 = offset + 4 <= kFlashSize ? static_cast<std::uint16_t>(flash[offset + 2] | flash[offset + 3] << 8)
                                           : std::uint16_t{0};
  const ThumbAccess a = thumb_data_access(h1, h2, address, [this](unsigned n) { return reg(UC_ARM_REG_R0 + static_cast<int>(n)); });
  if (a.size == 0) return;
  for (const Watchpoint& w : watchpoints) {
    const bool kind = w.kind == WatchKind::access || (w.kind == WatchKind::write ? a.store : a.load);
    if (!kind || !overlaps(a.address, a.size, w.address, w.size)) continue;
    debug_stop = DebugStop{DebugStop::Reason::watchpoint, w.kind, std::max(a.address, w.address)};
    stop_in_block = true;
    uc_emu_stop(uc);
    return;
  }
}

bool Engine::watches_data(const void* engine, std::uint32_t address, std::uint32_t size, int access) {
  const auto* e = static_cast<const Engine*>(engine);
  for (const Watchpoint& w : e->watchpoints) {
    const bool kind = access == 2 || w.kind == WatchKind::access || (w.kind == WatchKind::write) == (access == 1);
    if (kind && overlaps(address, size, w.address, w.size)) return true;
  }
  return false;
}

bool Engine::debug_halt(DebugStop stop, std::uint32_t& pc) {
  if (debugger == nullptr) return true;
  in_block_now = stop_in_block;
  stop_in_block = false;
  stepping = false;
  // A polling loop with a stop in its pass is not skipped from here: the skip would jump over
  // the next pass's breakpoint or watchpoint.
  if (stop.reason == DebugStop::Reason::breakpoint || stop.reason == DebugStop::Reason::watchpoint ||
      stop.reason == DebugStop::Reason::step) {
    snapshot.stopped = true;
  }

  const DebugCommand command = debugger->stopped(stop);
  switch (command) {
    case DebugCommand::resume: break;
    case DebugCommand::step:
      stepping = true;
      step_blocks = 0;
      step_instructions = 0;
      break;
    case DebugCommand::detach:
      std::fill(breakpoint_at.begin(), breakpoint_at.end(), std::uint8_t{0});
      watchpoints.clear();
      sync_debug_points();
      debugger = nullptr;
      break;
    case DebugCommand::reset:
      reset_asked = true;
      stop_requested = true;
      return false;
    case DebugCommand::kill:
      stop_requested = true;
      return false;
  }
  if (redirect || code_dirty) in_block_now = false;  // the core goes on elsewhere, or flash changed
  const std::uint32_t from = redirect ? *redirect & ~1u : pc;
  resume_inside = in_block_now;
  resume_pc = from;
  step_from = from;
  in_block_now = false;
  pass_break = from;
  if (stop.reason == DebugStop::Reason::watchpoint && from == pc) pass_watch = from;
  sync_debug_points();
  compute_budget();  // the debugger may have put events on the clock (a key press)
  return true;
}

// A step runs with a hook on its instruction and the one after it: the hook's second call
// (the next instruction in line) ends the step, and so does the next block (a branch).
void Engine::step_hook(bool on, std::uint32_t pc) {
  if (on) {
    const std::uint32_t offset = (pc - kFlashBase) % (kFlashSize - 1);
    const std::uint32_t length = thumb_is_32bit(static_cast<std::uint16_t>(flash[offset] | flash[offset + 1] << 8)) ? 4 : 2;
    step_range_end = pc + length + 1;
    step_hits = 0;
    check(uc_hook_add(uc, &step_hook_id, UC_HOOK_CODE, reinterpret_cast<void*>(&hook_step), this, pc, pc + length),
          "adding the step's hook");
  } else {
    uc_hook_del(uc, step_hook_id);
  }
  uc_ctl_remove_cache(uc, pc, step_range_end);
}

void Engine::on_step_code(std::uint32_t) {
  if (stepping && ++step_hits > 1) uc_emu_stop(uc);
}

void Engine::sync_debug_points() {
  for (auto it = breakpoint_hooks.begin(); it != breakpoint_hooks.end();) {
    const std::uint32_t a = it->first;
    if (breakpoint_at[(a - kFlashBase) / 2] != 0) {
      ++it;
      continue;
    }
    uc_hook_del(uc, it->second);
    uc_ctl_remove_cache(uc, a, a + 2);
    it = breakpoint_hooks.erase(it);
  }
  for (std::uint32_t i = 0; i < breakpoint_at.size(); ++i) {
    if (breakpoint_at[i] == 0) continue;
    const std::uint32_t a = kFlashBase + 2 * i;
    if (breakpoint_hooks.count(a) != 0) continue;
    uc_hook h = 0;
    check(uc_hook_add(uc, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&hook_breakpoint), this, a, a), "adding a breakpoint");
    breakpoint_hooks[a] = h;
    // Translations made before the hook existed do not call it.
    uc_ctl_remove_cache(uc, a, a + 2);
  }
  ++points_generation;  // the core goes on: steps, watchpoints and breakpoints may have changed
  breakpoint_list.clear();
  for (const auto& [address, hook] : breakpoint_hooks) breakpoint_list.push_back(address);
  const bool want_watch = !watchpoints.empty();
  if (want_watch != watch_hook_on) {
    if (want_watch) {
      check(uc_hook_add(uc, &watch_hook, UC_HOOK_CODE, reinterpret_cast<void*>(&hook_watch), this, kFlashBase,
                        kFlashBase + kFlashSize - 1),
            "adding the watchpoint check");
    } else {
      uc_hook_del(uc, watch_hook);
    }
    watch_hook_on = want_watch;
    uc_ctl_remove_cache(uc, kFlashBase, kFlashBase + kFlashSize);
  }
}

std::uint32_t Engine::instructions_between(std::uint32_t from, std::uint32_t to) const {
  if (to <= from || from < kFlashBase || to - kFlashBase > kFlashSize) return 0;
  return decode_thumb_block(flash + (from - kFlashBase), to - from).instructions;
}

// Instructions counted on the clock that have not run: the rest of the block the core is
// halted in.
std::uint32_t Engine::unexecuted() const {
  if (!in_block_now) return 0;
  return instructions_between(reg(UC_ARM_REG_PC), counted_end);
}

void Engine::debug_bus_write(std::uint32_t address, unsigned width, std::uint32_t value) {
  board.bus().write(address, width, value);
  written();
  check_irq = true;
  forget_reads();
  ++epoch;
}

}  // namespace sim
