#include "sim/carriers/emu/engine.h"

#include <algorithm>
#include <cstring>

#include "sim/chip/nvic.h"

namespace sim {

using Engine = EmulatorCarrier::Engine;

namespace {

using u128 = unsigned __int128;
constexpr std::uint64_t kNsPerSecond = 1000000000ull;
// Below these, cycles x 10^9 and nanoseconds x the core clock fit 64 bits.
constexpr std::uint64_t kWideCycles = 10000000000ull;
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

void Engine::advance_to(Time t) {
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

void Engine::flush() {
  if (pending_cycles == 0 || ended) {
    pending_cycles = 0;
    return;
  }
  if (hz != remainder_hz) {
    remainder = 0;
    remainder_hz = hz;
  }
  Time ns = 0;
  if (pending_cycles < kWideCycles) {  // fits 64 bits: the common case, cheaper
    const std::uint64_t scaled = pending_cycles * kNsPerSecond + remainder;
    remainder = scaled % hz;
    ns = scaled / hz;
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
void Engine::compute_budget() {
  const Clock& clock = board.clock();
  if (!budget_stale && clock.changes() == clock_changes) return;
  budget_stale = false;
  clock_changes = clock.changes();
  hz = board.core_clock_hz();
  Time target = board.clock().next_event_time();
  if (end != kNever && end + 1 < target) target = end + 1;
  if (target == kNever) {
    budget = std::uint64_t{1} << 40;
    return;
  }
  budget = std::max<std::uint64_t>(cycles_until(target), 1);
}

// Moves the clock over passes of a loop that cannot change anything before `t`, counting them
// as executed instructions of the loop.
void Engine::skip_to(Time t, const BlockInfo& b) {
  flush();
  if (ended) return;
  const Time now = board.clock().now();
  if (t <= now) return;
  const Time to = end != kNever && t > end + 1 ? end + 1 : t;
  const std::uint64_t cycles = static_cast<std::uint64_t>(static_cast<u128>(to - now) * hz / kNsPerSecond);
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
}

// A polling loop whose register reads repeat: if the core's registers and the firmware's RAM
// are the same as one pass before, with no write, event or exception in between, every further
// pass is the same until something on the clock happens, so the clock moves there at once.
void Engine::busy_wait(std::uint32_t address, const BlockInfo& b) {
  Snapshot& s = snapshot;
  // A pass of the loop reads several registers, each of which makes this a candidate: compare
  // at one place of the loop only, where the first candidate of this state was met (unless that
  // place is not met again).
  if (s.valid && s.epoch == epoch && s.address != address && ++s.misses <= kSnapshotPatience) return;
  std::array<std::uint32_t, kStateRegCount> regs{};
  state_regs(regs);
  const std::uint64_t generation = ram_generation();

  // A pass in which a debugger stopped the core holds its breakpoint or watchpoint: the next
  // pass runs too, to stop there again.
  if (s.valid && s.address == address && s.epoch == epoch && s.regs == regs && !s.stopped &&
      (s.ram_generation == generation || std::memcmp(ram_snapshot.data(), ram, ram_used) == 0)) {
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
  }
  s.valid = true;
  s.stopped = false;
  s.misses = 0;
  s.address = address;
  s.epoch = epoch;
  s.regs = regs;
  s.ram_generation = generation;
  if (snapshot_generation != generation) {
    std::memcpy(ram_snapshot.data(), ram, ram_used);
    snapshot_generation = generation;
  }
}

// The registers a polling loop's passes are compared by (kStateRegs), read at once from the
// own core's copy when it holds them.
void Engine::state_regs(std::array<std::uint32_t, kStateRegCount>& regs) const {
  if (in_unicorn) {
    read_regs(kStateRegs.data(), regs.data(), regs.size());
    return;
  }
  static_assert(kStateRegs[14] == UC_ARM_REG_LR && kStateRegs[15] == UC_ARM_REG_XPSR && kStateRegs[19] == UC_ARM_REG_CONTROL);
  for (std::size_t i = 0; i < 15; ++i) regs[i] = core.r[i];
  regs[15] = core.xpsr();
  regs[16] = core.primask;
  regs[17] = core.basepri;
  regs[18] = core.faultmask;
  regs[19] = core.control;
}

}  // namespace sim
