#include "sim/carriers/host/host_carrier.h"

#include <cstdio>
#include <cstdlib>

#include "reg.h"
#include "sim/chip/nvic.h"

// The host windows that stand in for the peripheral region and the system control space: the
// firmware's register blocks sit here, and each access is sent on with its chip address.
alignas(16) unsigned char board_periph_window[BOARD_PERIPH_SIZE];
alignas(16) unsigned char board_scs_window[BOARD_SCS_SIZE];
std::int64_t board_loop_passes_left = 0;

namespace sim {

namespace {

using u128 = unsigned __int128;
constexpr std::uint64_t kNsPerSecond = 1000000000ull;

HostCarrier* g_current = nullptr;

[[noreturn, gnu::cold, gnu::noinline]] void no_board_bound() {
  std::fprintf(stderr, "velmora: register access with no board bound (make a sim::HostCarrier first)\n");
  std::abort();
}

HostCarrier& carrier() {
  if (g_current == nullptr) no_board_bound();
  return *g_current;
}

}  // namespace

HostCarrier::HostCarrier(Board& board)
    : board_(board),
      clock_(board.clock()),
      bus_(board.bus()),
      nvic_(board.nvic()),
      heap_scope_(board.heap()),
      previous_(g_current) {
  // The pass budget is one count for the bound carrier: the one bound before counts its passes
  // and starts a new budget when it is bound again.
  if (previous_ != nullptr) previous_->drop_passes();
  board_loop_passes_left = 0;
  g_current = this;
}

HostCarrier::~HostCarrier() {
  if (g_current == this) board_loop_passes_left = 0;
  g_current = previous_;
}

HostCarrier::Stats HostCarrier::stats() const {
  Stats s = stats_;
  const std::int64_t left = g_current == this ? board_loop_passes_left : passes_granted_;
  s.loop_passes += static_cast<std::uint64_t>(passes_granted_ - left);  // not yet settled
  return s;
}

HostCarrier* HostCarrier::current() { return g_current; }

void HostCarrier::set_irq_handler(int irq, std::function<void()> handler) { handlers_.at(irq) = std::move(handler); }

bool HostCarrier::call(const std::function<void()>& code, Time until) {
  const Time saved_end = end_;
  end_ = until;
  ended_ = false;
  bool finished = true;
  try {
    code();
  } catch (const RunEnd&) {
    finished = false;
    ended();
  }
  end_ = saved_end;
  return finished;
}

void HostCarrier::ended() {
  for (auto& observer : end_observers_) observer();
}

Time HostCarrier::now() {
  flush();
  return board_.clock().now();
}

void HostCarrier::advance_to(Time t) {
  Clock& clock = clock_;
  if (t > end_) {
    clock.advance_to(end_);
    remainder_ = 0;
    ended_ = true;
    throw RunEnd{};
  }
  // Events change what registers read: the reads seen so far no longer make a busy-wait.
  if (clock.next_event_time() <= t) forget_reads();
  clock.advance_to(t);
  if (clock.halted()) {
    // A watcher of the clock ended the run where the clock stopped.
    remainder_ = 0;
    ended_ = true;
    throw RunEnd{};
  }
}

void HostCarrier::settle_passes() {
  // The passes run since the last budget: left_ counts down from granted_ (below 0 once the
  // budget is spent or was taken away by an access).
  const std::int64_t run = passes_granted_ - board_loop_passes_left;
  passes_granted_ = board_loop_passes_left;
  stats_.loop_passes += static_cast<std::uint64_t>(run);
  pending_cycles_ += static_cast<std::uint64_t>(run) * kLoopPassCycles;
}

void HostCarrier::drop_passes() {
  settle_passes();
  passes_granted_ = board_loop_passes_left = 0;
}

void HostCarrier::flush() {
  settle_passes();
  if (pending_cycles_ == 0) return;
  const std::uint32_t hz = board_.core_clock_hz();
  if (hz != remainder_hz_) {
    remainder_ = 0;
    remainder_hz_ = hz;
    for (std::uint64_t c = 0; c < few_cycles_.size(); ++c) {
      few_cycles_[c] = {c * kNsPerSecond / hz, c * kNsPerSecond % hz};
    }
  }
  const std::uint64_t cycles = pending_cycles_;
  pending_cycles_ = 0;
  Time ns;
  if (cycles < few_cycles_.size()) {
    ns = few_cycles_ns(cycles, hz);
  } else {
    const u128 scaled = static_cast<u128>(cycles) * kNsPerSecond + remainder_;
    remainder_ = static_cast<std::uint64_t>(scaled % hz);
    ns = static_cast<Time>(scaled / hz);
  }
  advance_to(clock_.now() + ns);
}

void HostCarrier::jump_to_next_event() {
  // No read of the loop can change before the next event, nor before the next change of a
  // counter the loop reads.
  Time next = board_.clock().next_event_time();
  if (busy_wait_.horizon() < next) next = busy_wait_.horizon();
  forget_reads();
  if (next == kNever || next <= board_.clock().now()) return;
  ++stats_.busy_wait_jumps;
  remainder_ = 0;
  advance_to(next);
}

// The clock brought up to a register access: the loop passes before it and its own cycles. The
// common case (no loop passes, the core clock as before, nothing due on the clock meanwhile) only
// moves the time.
inline void HostCarrier::access() {
  const std::uint32_t hz = board_.core_clock_hz();
  if ((passes_granted_ | board_loop_passes_left | pending_cycles_) != 0 || hz != remainder_hz_) {
    access_after_other_work();
    return;
  }
  // The access's own cycles alone (nothing pending, the core clock as before).
  static_assert(kAccessCycles < std::tuple_size_v<decltype(few_cycles_)>);
  const Time t = clock_.now() + few_cycles_ns(kAccessCycles, hz);
  if (t <= end_ && clock_.nothing_due_by(t)) {
    clock_.move_to(t);
  } else {
    advance_to(t);
  }
}

void HostCarrier::access_after_other_work() {
  if ((passes_granted_ | board_loop_passes_left) != 0) drop_passes();
  pending_cycles_ += kAccessCycles;
  const std::uint64_t cycles = pending_cycles_;
  const std::uint32_t hz = board_.core_clock_hz();
  if (cycles >= few_cycles_.size() || hz != remainder_hz_) {
    flush();
    return;
  }
  pending_cycles_ = 0;
  advance_to(clock_.now() + few_cycles_ns(cycles, hz));
}

void HostCarrier::observe_access(std::uint32_t address, unsigned width, bool write, std::uint32_t value) {
  for (auto& observer : access_observers_) observer(address, width, write, value);
}

void HostCarrier::limit_jump(std::uint32_t address) { busy_wait_.limit(board_.next_value_change(address)); }

// The register hooks below take these in line: one call per access from the firmware.
[[gnu::always_inline]] inline std::uint32_t HostCarrier::read_access(std::uint32_t address, unsigned width) {
  ++stats_.reads;
  access();
  std::uint32_t offset = 0;
  Peripheral* const model = bus_.decode(address, offset);
  // An address no model decodes: the bus reports the fault.
  const std::uint32_t value = model != nullptr ? model->read(offset, width) : bus_.read(address, width);
  if (!access_observers_.empty()) observe_access(address, width, false, value);
  if (board_.changes_without_event(address)) limit_jump(address);
  if (busy_wait_.read(address, width, value)) jump_to_next_event();
  return value;
}

[[gnu::always_inline]] inline void HostCarrier::write_access(std::uint32_t address, unsigned width,
                                                             std::uint32_t value) {
  ++stats_.writes;
  access();
  std::uint32_t offset = 0;
  if (Peripheral* const model = bus_.decode(address, offset)) {
    model->write(offset, width, value);
  } else {
    bus_.write(address, width, value);  // reports the fault
  }
  if (!access_observers_.empty()) observe_access(address, width, true, value);
  forget_reads();
}

std::uint32_t HostCarrier::read(std::uint32_t address, unsigned width) { return read_access(address, width); }

void HostCarrier::write(std::uint32_t address, unsigned width, std::uint32_t value) {
  write_access(address, width, value);
}

void HostCarrier::budget_loop_passes() {
  // Count passes without touching the clock until the next event or the end is due.
  const Time now = board_.clock().now();
  Time target = board_.clock().next_event_time();
  if (end_ != kNever && end_ + 1 < target) target = end_ + 1;
  if (target == kNever) {
    passes_granted_ = board_loop_passes_left = 1 << 20;
    return;
  }
  const u128 cycles = static_cast<u128>(target > now ? target - now : 0) * board_.core_clock_hz() / kNsPerSecond;
  const u128 passes = cycles / kLoopPassCycles;
  board_loop_passes_left = passes < 1 ? 1 : passes > (1u << 30) ? (1 << 30) : static_cast<std::int64_t>(passes);
  passes_granted_ = board_loop_passes_left;
}

void HostCarrier::budget_spent() {
  flush();
  budget_loop_passes();
}

void HostCarrier::idle() {
  ++stats_.idle_calls;
  // Called again and again between events with nothing counted since the last call: no passes
  // or cycles to bring the clock up to.
  if ((passes_granted_ | board_loop_passes_left | pending_cycles_) != 0) {
    flush();
    drop_passes();
  }
  forget_reads();
  for (auto& observer : idle_observers_) observer();
  int irq = nvic_.next_to_take();
  if (irq >= 0) {
    while (irq >= 0) {
      take(irq);
      irq = nvic_.next_to_take();
    }
    return;
  }
  const Time next = clock_.next_event_time();
  if (next == kNever && end_ == kNever) {
    // Nothing will ever happen again: the run is over.
    ended_ = true;
    throw RunEnd{};
  }
  remainder_ = 0;
  advance_to(next == kNever ? end_ + 1 : next);
}

void HostCarrier::take(int irq) {
  ++stats_.interrupts;
  pending_cycles_ += kIrqEntryCycles;
  flush();
  board_.enter_irq(irq);
  forget_reads();
  for (auto& observer : interrupt_observers_) observer(irq, true);
  if (!handlers_.at(irq)) stop_in_default_handler(irq);
  handlers_[irq]();
  pending_cycles_ += kIrqReturnCycles;
  flush();
  board_.exit_irq(irq);
  forget_reads();
  for (auto& observer : interrupt_observers_) observer(irq, false);
}

void HostCarrier::stop_in_default_handler(int irq) {
  // The default handler loops for ever: the firmware does nothing more, the board runs on.
  fault_irq_ = irq;
  if (end_ != kNever) board_.clock().advance_to(end_);
  ended_ = true;
  throw RunEnd{};
}

}  // namespace sim

// --- the hooks the firmware's register access type calls ----------------------------------

uint32_t board_bus_read(uint32_t address, unsigned width) { return sim::carrier().read_access(address, width); }

void board_bus_write(uint32_t address, unsigned width, uint32_t value) {
  sim::carrier().write_access(address, width, value);
}

void board_loop_passes_spent() { sim::carrier().budget_spent(); }

void board_idle() { sim::carrier().idle(); }
