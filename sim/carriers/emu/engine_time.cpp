#include "sim/carriers/emu/engine.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "sim/chip/nvic.h"

namespace sim {

using Engine = EmulatorCarrier::Engine;

namespace {

using u128 = unsigned __int128;
// Below this (and below Engine::kWideCycles), nanoseconds x the core clock (and cycles x 10^9)
// fit 64 bits.
constexpr std::uint64_t kWideNanoseconds = 100000000000ull;  // 100 s (x 72 MHz < 2^63)

// The registers compared between two passes of a polling loop.
constexpr std::array<int, Engine::kStateRegCount> kStateRegs = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,   UC_ARM_REG_R3,      UC_ARM_REG_R4,       UC_ARM_REG_R5,   UC_ARM_REG_R6,
    UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,   UC_ARM_REG_R10,     UC_ARM_REG_R11,      UC_ARM_REG_R12,  UC_ARM_REG_SP,
    UC_ARM_REG_LR,  UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL};

}  // namespace

// --- time and the idle loop ---------------------------------------------------------------------

void Engine::events_ran() {
  check_irq = true;
  forget_reads();
  ++epoch;
}

void Engine::advance_with_events(Time t) {
  Clock& clock = board.clock();
  if (t > end) {
    if (clock.next_event_time() <= end) events_ran();
    clock.advance_to(end);
    ended = true;
    return;
  }
  if (clock.next_event_time() <= t) events_ran();
  clock.advance_to(t);
  if (clock.halted()) ended = true;  // a watcher of the clock ended the run
}

void Engine::flush_pending() {
  if (hz != remainder_hz) {
    remainder = 0;
    remainder_hz = hz;
  }
  Time ns = 0;
  if (pending_cycles < kWideCycles) {  // fits 64 bits: the common case, cheaper
    ns = per_hz.divide(pending_cycles * kNsPerSecond + remainder, remainder);
  } else {
    const u128 scaled = static_cast<u128>(pending_cycles) * kNsPerSecond + remainder;
    remainder = static_cast<std::uint64_t>(scaled % hz);
    ns = static_cast<Time>(scaled / hz);
  }
  // The time after n cycles depends only on the total counted (the fraction is carried), so
  // the cycles left before the target are the budget less these.
  budget = budget > pending_cycles ? budget - pending_cycles : 0;
  if (budget == 0) budget_stale = true;
  pending_cycles = 0;
  advance_to(board.clock().now() + ns);
  compute_budget();
}

// The clock's time once the pending cycles and `cycles` more are counted (as flush() would
// make it).
Time Engine::time_after(std::uint64_t cycles) const {
  const std::uint64_t carried = hz == remainder_hz ? remainder : 0;
  const std::uint64_t total = pending_cycles + cycles;
  const Time now = board.clock().now();
  if (total < kWideCycles) return now + per_hz.quotient(total * kNsPerSecond + carried);
  return now + static_cast<Time>((static_cast<u128>(total) * kNsPerSecond + carried) / hz);
}

std::uint64_t Engine::cycles_until(Time t) const {
  const Time now = board.clock().now();
  if (t <= now) return 0;
  const std::uint64_t carried = hz == remainder_hz ? remainder : 0;
  if (t - now < kWideNanoseconds) {  // fits 64 bits
    const std::uint64_t need = (t - now) * hz;
    return need <= carried ? 0 : (need - carried + kNsPerSecond - 1) / kNsPerSecond;
  }
  const u128 need = static_cast<u128>(t - now) * hz;
  if (need <= carried) return 0;
  return static_cast<std::uint64_t>((need - carried + kNsPerSecond - 1) / kNsPerSecond);
}

// The cycles that may be counted before the clock must be brought up to date: until the next
// event or the end of the run. Worked out again (with the core clock) only when the clock's
// queue has changed or a register write may have changed the core clock; in between, flush()
// keeps it up.
void Engine::recompute_budget() {
  const Clock& clock = board.clock();
  budget_stale = false;
  clock_changes = clock.changes();
  hz = board.core_clock_hz();
  if (per_hz.divisor() != hz) per_hz = Reciprocal(hz);
  Time target = board.clock().next_event_time();
  if (end != kNever && end + 1 < target) target = end + 1;
  budget_untargeted = target == kNever;
  if (budget_untargeted) {
    budget = std::uint64_t{1} << 40;
    return;
  }
  // At least 1, which a flush then takes to 0 and marks stale: a budget of 1 for a target
  // reached already is no count-down either.
  const std::uint64_t cycles = cycles_until(target);
  budget_untargeted = cycles == 0;
  budget = std::max<std::uint64_t>(cycles, 1);
}

// Moves the clock over passes of a loop that cannot change anything before `t`, counting them
// as executed instructions of the loop.
void Engine::skip_to(Time t, const BlockInfo& b) {
  flush();
  read_point_count = 0;  // the states before the jump are of another time
  loop_hit_count = 0;
  if (ended) return;
  const Time now = board.clock().now();
  if (t <= now) return;
  const Time to = end != kNever && t > end + 1 ? end + 1 : t;
  const std::uint64_t cycles = to - now < kWideNanoseconds  // fits 64 bits: the common case, cheaper
                                    ? (to - now) * hz / kNsPerSecond
                                    : static_cast<std::uint64_t>(static_cast<u128>(to - now) * hz / kNsPerSecond);
  add_instructions(cycles, b, true);
  m.skipped_instructions += cycles;
  remainder = 0;
  budget_stale = true;
  advance_to(to);
  compute_budget();
}

// The idle loop "B .": nothing changes until the next event.
void Engine::idle(std::uint32_t address, const BlockInfo& b) {
  if (!m.idle_at && (channels_live || firmware.channels.empty())) m.idle_at = board.clock().now();
  flush();
  if (ended) return;
  if (const char* why = loop_cannot_be_left()) {
    stop(StopKind::endless_loop, "the firmware loops on a branch to itself at " + where(address) + " " + why);
    return;
  }
  Time next = board.clock().next_event_time();
  if (next == kNever && end == kNever) {
    ended = true;  // nothing will ever happen again: the run is over
    return;
  }
  if (next == kNever) next = end + 1;
  skip_to(next, b);
}

// Why nothing can take the core out of a branch to itself, or null: only an interrupt can, and
// only the firmware could enable one.
const char* Engine::loop_cannot_be_left() {
  if ((reg(UC_ARM_REG_PRIMASK) & 1u) != 0) return "with interrupts masked (PRIMASK set): nothing can leave it";
  if ((reg(UC_ARM_REG_FAULTMASK) & 1u) != 0) return "with interrupts masked (FAULTMASK set): nothing can leave it";
  const std::uint32_t basepri = reg(UC_ARM_REG_BASEPRI) & 0xFFu;
  for (int irq = 0; irq < Nvic::kLines; ++irq) {
    if (!nvic.enabled(irq)) continue;
    if (basepri == 0 || nvic.group_priority(nvic.priority(irq)) < nvic.group_priority(static_cast<std::uint8_t>(basepri))) {
      return nullptr;
    }
  }
  return basepri == 0 ? "with no interrupt enabled: nothing can leave it"
                      : "with every enabled interrupt masked by BASEPRI: nothing can leave it";
}

// --- busy-waits ---------------------------------------------------------------------------------------

void Engine::forget_reads() {
  reads.forget();
  wait_candidate = false;
  wait_fired = false;
  read_point_count = 0;
  loop_hit_count = 0;
}

// A polling loop whose register reads repeat: if the core's registers and the firmware's RAM
// are the same as one pass before, with no write, event or exception in between, every further
// pass is the same until something on the clock happens, so the clock moves there at once.
// Called at the first block after register reads; the comparison is made only once the
// detector has seen the reads come round.
void Engine::busy_wait(std::uint32_t address, const BlockInfo& b) {
  if (!wait_fired) {
    keep_read_point(address);
    return;
  }
  wait_fired = false;
  Snapshot& s = snapshot;
  // The state goes straight into the next record (the oldest, which no look-up reaches).
  ReadPoint& point = read_points[read_point_count % kReadPoints];
  state_regs(point.regs);
  const std::array<std::uint32_t, kStateRegCount>& regs = point.regs;
  const std::uint64_t generation = ram_generation();
  {
    // A pass of the loop reads several registers, each of which makes this a candidate: compare
    // at one place of the loop only, where the first candidate of this state was met (unless
    // that place is not met again).
    if (s.valid && s.epoch == epoch && s.address != address && ++s.misses <= kSnapshotPatience) {
      // not compared here
    } else if (s.valid && s.address == address && s.epoch == epoch && same_regs(s.regs, regs) && !s.stopped &&
               (s.ram_generation == generation ||
                (snapshot_generation == s.ram_generation && std::memcmp(ram_snapshot.data(), ram, ram_used) == 0))) {
      // A pass in which a debugger stopped the core holds its breakpoint or watchpoint: the next
      // pass runs too, to stop there again.
      Time next = board.clock().next_event_time();
      if (reads.horizon() < next) next = reads.horizon();
      s.valid = false;
      forget_reads();
      if (next == kNever && end == kNever) {
        stop(StopKind::polls_forever, "the firmware polls for ever with nothing scheduled (" + where(address) + ")");
        return;
      }
      ++m.busy_wait_skips;
      skip_to(next == kNever ? end + 1 : next, b);
      return;
    } else if (skip_pass_sooner(address, b, regs, generation)) {
      return;
    } else {
      s.valid = true;
      s.stopped = false;
      s.misses = 0;
      s.address = address;
      s.epoch = epoch;
      s.regs = regs;
      s.ram_generation = generation;
      // A loop whose last pass stored nothing compares RAM by its generation alone: its copy is
      // needed only where a pass stores.
      const ReadPoint* before = last_point_at(address);
      const bool stores = before == nullptr || before->ram_generation != generation;
      if (stores && snapshot_generation != generation) {
        std::memcpy(ram_snapshot.data(), ram, ram_used);
        snapshot_generation = generation;
      }
    }
  }
  close_read_point(point, address, generation);
}

// The latest block after a read at `address` since the reads were last forgotten, or null.
const Engine::ReadPoint* Engine::last_point_at(std::uint32_t address) const {
  const std::size_t recorded = std::min(read_point_count, kReadPoints - 1);
  for (std::size_t i = 1; i <= recorded; ++i) {
    const ReadPoint& p = read_points[(read_point_count - i) % kReadPoints];
    if (p.address == address) return &p;
  }
  return nullptr;
}

// Where the comparison above would take its snapshot here and find the same state one pass
// later, the state one pass before may show it already: the latest block after a read at this
// address, with the same registers and no store, write, event, exception, change of the
// clock's queue or interpreter hand-over since. The pass between them ran on what the reads
// gave; the next pass gets the same answers (nothing can change them before the next event or
// the horizon) and ends in the same state. That pass is then counted as skipped, as it would
// have run, and the clock moves on exactly as it would after it: so only where that pass ends
// before anything is due. A debugger, an observer of blocks or instructions and the function
// profile see each pass, so they keep the comparison one pass later.
bool Engine::skip_pass_sooner(std::uint32_t address, const BlockInfo& b,
                              const std::array<std::uint32_t, kStateRegCount>& regs, std::uint64_t generation) {
  if (debugger != nullptr || !block_observers.empty() || !instruction_observers.empty() || options.profile_functions) {
    return false;
  }
  const ReadPoint* before = last_point_at(address);
  const Clock& clock = board.clock();
  if (before == nullptr || before->epoch != epoch || before->clock_changes != clock.changes() ||
      before->ram_generation != generation || !same_regs(before->regs, regs) || loop_hit_count > kLoopHits) {
    return false;
  }
  const std::uint64_t pass = m.instructions - before->instructions;
  Time next = clock.next_event_time();
  if (reads.horizon() < next) next = reads.horizon();
  if (pass == 0 || (next == kNever && end == kNever)) return false;
  const Time after = time_after(pass);
  if (after >= next || (end != kNever && after > end)) return false;
  // The skipped pass counts the hits of the blocks the interpreter may take over, as the pass
  // before counted them (in the block hook, the run loop or the own core); a block that it
  // would have handed to the interpreter keeps the pass.
  for (std::size_t i = before->loop_hits; i < loop_hit_count; ++i) {
    if (++*loop_hit_blocks[i].entries >= *loop_hit_blocks[i].limit) {
      for (std::size_t k = before->loop_hits; k <= i; ++k) --*loop_hit_blocks[k].entries;
      return false;
    }
  }
  add_instructions(pass, b, true);
  m.skipped_instructions += pass;
  pending_cycles += pass;
  snapshot.valid = false;
  forget_reads();
  ++m.busy_wait_skips;
  skip_to(next == kNever ? end + 1 : next, b);
  return true;
}

// The registers of kStateRegs while the emulator holds them.
void Engine::unicorn_state_regs(std::array<std::uint32_t, kStateRegCount>& regs) const {
  static_assert(kStateRegs[14] == UC_ARM_REG_LR && kStateRegs[15] == UC_ARM_REG_XPSR && kStateRegs[19] == UC_ARM_REG_CONTROL);
  read_regs(kStateRegs.data(), regs.data(), regs.size());
}

}  // namespace sim
