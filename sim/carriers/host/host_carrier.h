// The host carrier: runs the firmware's host build (the same user/ and lib_src/ sources, with
// main renamed velmora_main) against a sim::Board.
//
// The firmware's register accesses arrive at board_bus_read / board_bus_write (lib_inc/reg.h)
// and go to the bus of the bound board. Time on the board's clock moves with the work the
// firmware does, counted in core cycles at the core clock that the RCC model reports:
//   - each register access costs kAccessCycles (4) core cycles: 500 ns at 8 MHz, 55.6 ns at 72 MHz;
//   - each board_loop_pass() costs kLoopPassCycles (5) core cycles: the 16,777,216-pass start-up
//     delay lasts 1.165 s at 72 MHz, a 550-pass pause 38.2 us;
//   - taking an interrupt costs kIrqEntryCycles (12), returning from it kIrqReturnCycles (10).
// Cycles are added up and turned into nanoseconds exactly (the fraction is carried), and the
// clock is brought up to date before every register access, so every access sees the board at
// its own time.
//
// A busy-wait jumps: when the same reads with the same values repeat (one to four registers in
// a cycle, three times over, with no write, event or interrupt in between: sim/core/busy_wait.h
// says why three), the values cannot
// change before the next event on the clock, so the clock jumps to that event. A register that
// follows the time without events (a running timer's counter) may be among the reads: then the
// jump goes no further than that register's next change (the counter's next count), so a wait
// that measures its own time-out on the counter still sees every count. A poll bounded by a
// number of passes sees a change after fewer passes than on the chip (its outcome is the same
// as long as the models' delays fit the firmware's poll budgets); with nothing scheduled the
// clock does not jump.
//
// Interrupts are delivered at board_idle() and after each handler returns, so they never nest:
// board_idle() takes the interrupt that Board::pending_irq() names (the CAN FIFO 0 handler for
// 20, the TIM2 handler for 28, or a handler a test installed) and then every one that became
// pending meanwhile; only when none is pending does it advance the clock to the next event.
// An enabled interrupt without a handler stops the system in the default handler: the clock
// runs on to the run's end with the firmware stopped.
//
// A run ends when the clock would pass its end time, or when the clock is halted (by a watcher
// of the clock or an event): the hook that notices throws sim::RunEnd, which the carrier catches.
#ifndef VELMORA_SIM_HOST_CARRIER_H
#define VELMORA_SIM_HOST_CARRIER_H

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "sim/board/board.h"
#include "sim/core/busy_wait.h"
#include "sim/carriers/host/heap.h"

// The delay loops' pass budget of the bound carrier (lib_inc/reg.h counts it down inline), and
// the register hooks (lib_inc/reg.h).
extern std::int64_t board_loop_passes_left;
std::uint32_t board_bus_read(std::uint32_t address, unsigned width);
void board_bus_write(std::uint32_t address, unsigned width, std::uint32_t value);

namespace sim {

// Thrown through the firmware when the run's end time is reached. Only the carrier catches it.
struct RunEnd {};

struct RunResult {
  Time time = 0;             // the clock when the run ended
  bool reached_end = false;  // the clock reached the end time (the normal end of a run)
  int fault_irq = -1;        // an interrupt without a handler stopped the system, or -1
  bool main_returned = false;  // velmora_main returned (it never should)
};

class HostCarrier {
 public:
  static constexpr unsigned kAccessCycles = 4;
  static constexpr unsigned kLoopPassCycles = 5;
  static constexpr unsigned kIrqEntryCycles = 12;
  static constexpr unsigned kIrqReturnCycles = 10;
  static constexpr int kLines = 43;

  struct Stats {
    std::uint64_t reads = 0;
    std::uint64_t writes = 0;
    std::uint64_t loop_passes = 0;
    std::uint64_t busy_wait_jumps = 0;
    std::uint64_t idle_calls = 0;
    std::uint64_t interrupts = 0;
  };

  // Binds `board` as the board the hooks reach, and its heap as the heap that serves malloc
  // and free, until the carrier is destroyed (the previous binding is then restored).
  explicit HostCarrier(Board& board);
  ~HostCarrier();
  HostCarrier(const HostCarrier&) = delete;
  HostCarrier& operator=(const HostCarrier&) = delete;

  static HostCarrier* current();
  Board& board() { return board_; }

  // Enters velmora_main() and returns when the clock reaches `until` (or velmora_main returns).
  // The firmware's static variables are those of this process: a run from reset needs a fresh
  // process (sim::run_in_child), so a second call in one process throws std::logic_error.
  RunResult run_main(Time until);

  // Runs firmware code directly (a set-up operation, a handler, ...) with its register accesses
  // reaching the bound board. Returns false if the run end `until` came first.
  bool call(const std::function<void()>& code, Time until = kNever);

  // The handler taken for `irq`; an empty function makes it the default handler (fault stop).
  void set_irq_handler(int irq, std::function<void()> handler);
  // Installs the firmware's handlers (CAN FIFO 0 on 20, TIM2 on 28) where none is set.
  // run_main() does this itself.
  void install_firmware_handlers();

  // Observers: at each board_idle() call, and at each interrupt entry (true) and return (false).
  void on_idle(std::function<void()> observer) { idle_observers_.push_back(std::move(observer)); }
  void on_interrupt(std::function<void(int irq, bool entering)> observer) {
    interrupt_observers_.push_back(std::move(observer));
  }

  // Observer of the end of a run (run_main or call reaching its end time, or a fault stop),
  // called with the clock at the end.
  void on_end(std::function<void()> observer) { end_observers_.push_back(std::move(observer)); }

  // Observer of every register access of the firmware, at its time on the board's clock: the
  // chip address, the width in bytes, whether it is a write, and the value read or written.
  void on_access(std::function<void(std::uint32_t address, unsigned width, bool write, std::uint32_t value)> observer) {
    access_observers_.push_back(std::move(observer));
  }

  Stats stats() const;
  int fault_irq() const { return fault_irq_; }
  // The clock brought up to date with the cycles counted so far.
  Time now();

  // --- the hooks of lib_inc/reg.h ----------------------------------------------------------
  std::uint32_t read(std::uint32_t address, unsigned width);
  void write(std::uint32_t address, unsigned width, std::uint32_t value);
  // A pass of a delay loop (board_loop_pass, inline in lib_inc/reg.h) costs a count down of
  // ::board_loop_passes_left, the passes that fit before the next event; the cycles and the
  // clock follow when that budget is spent (here), or at the next access.
  void budget_spent();
  void idle();

 private:
  void flush();
  void access();
  [[gnu::noinline]] void access_after_other_work();  // access() after loop passes or other cycles
  void advance_to(Time t);
  void budget_loop_passes();
  void settle_passes();
  void drop_passes();
  void forget_reads() { busy_wait_.forget(); }
  [[gnu::noinline]] void jump_to_next_event();
  [[gnu::cold, gnu::noinline]] void observe_access(std::uint32_t address, unsigned width, bool write, std::uint32_t value);
  [[gnu::noinline]] void limit_jump(std::uint32_t address);
  std::uint32_t read_access(std::uint32_t address, unsigned width);
  void write_access(std::uint32_t address, unsigned width, std::uint32_t value);
  friend std::uint32_t (::board_bus_read)(std::uint32_t address, unsigned width);
  friend void (::board_bus_write)(std::uint32_t address, unsigned width, std::uint32_t value);
  void take(int irq);
  void ended();
  [[noreturn]] void stop_in_default_handler(int irq);

  Board& board_;
  Clock& clock_;
  Bus& bus_;
  Nvic& nvic_;  // Board::pending_irq() asks it; the board keeps it for its life
  Heap::Scope heap_scope_;
  HostCarrier* previous_;
  Time end_ = kNever;
  bool ended_ = false;

  std::uint64_t pending_cycles_ = 0;
  std::uint64_t remainder_ = 0;  // fraction of a nanosecond carried, in units of 1/hz ns
  std::uint32_t remainder_hz_ = 0;
  // c * 1e9 / remainder_hz_ and its rest for the few cycles of an access or an interrupt entry:
  // they turn into nanoseconds without a division.
  struct FewCycles {
    std::uint64_t ns = 0;
    std::uint64_t rest = 0;
  };
  std::array<FewCycles, 16> few_cycles_{};
  // cycles * 1e9 / hz (cycles below the table's size, hz the table's) from the table: the whole
  // nanoseconds and the rest, to which the carried rest (below hz) adds at most one more.
  Time few_cycles_ns(std::uint64_t cycles, std::uint32_t hz) {
    Time ns = few_cycles_[cycles].ns;
    std::uint64_t rest = few_cycles_[cycles].rest + remainder_;
    if (rest >= hz) {
      rest -= hz;
      ++ns;
    }
    remainder_ = rest;
    return ns;
  }
  // The passes left of the budget are ::board_loop_passes_left while this carrier is the bound
  // one; passes_granted_ is what that count was when the passes were last counted.
  std::int64_t passes_granted_ = 0;

  BusyWaitDetector busy_wait_{BusyWaitDetector::kRoundsFromReadsAlone};

  std::array<std::function<void()>, kLines> handlers_{};
  std::vector<std::function<void()>> idle_observers_;
  std::vector<std::function<void(int, bool)>> interrupt_observers_;
  std::vector<std::function<void()>> end_observers_;
  std::vector<std::function<void(std::uint32_t, unsigned, bool, std::uint32_t)>> access_observers_;
  int fault_irq_ = -1;
  Stats stats_;
};

}  // namespace sim

#endif
