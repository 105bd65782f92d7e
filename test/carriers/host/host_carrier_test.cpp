// The host carrier: the time the firmware's work costs (register accesses, delay-loop passes),
// busy-waits that jump to the next event and the reads that must never jump, interrupt delivery
// at the idle hook, the end of a run and the fault stop; the 2 KB heap behind malloc and free;
// runs in a child process.
#include "sim/carriers/host/host_carrier.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "reg.h"
#include "sim/board/board.h"
#include "sim/carriers/host/child_run.h"
#include "sim/carriers/host/heap.h"
#include "sim/chip/flash.h"
#include "sim/chip/gpio.h"
#include "sim/chip/nvic.h"
#include "sim/chip/rcc.h"
#include "sim/chip/tim.h"
#include "sim/chip/usart.h"
#include "sim/core/device.h"

namespace {

using sim::ms;
using sim::us;

using sim::device::nvic_bit;
using sim::device::nvic_word;

constexpr std::uint32_t RCC_CR = sim::Rcc::kBase + sim::Rcc::CR, RCC_CFGR = sim::Rcc::kBase + sim::Rcc::CFGR,
                        RCC_CIR = sim::Rcc::kBase + sim::Rcc::CIR, RCC_APB2ENR = sim::Rcc::kBase + sim::Rcc::APB2ENR,
                        RCC_APB1ENR = sim::Rcc::kBase + sim::Rcc::APB1ENR,
                        FLASH_ACR = sim::FlashInterface::kBase + sim::FlashInterface::ACR;
constexpr std::uint32_t USART_SR = sim::Usart::kBase + sim::Usart::SR, USART_DR = sim::Usart::kBase + sim::Usart::DR,
                        USART_BRR = sim::Usart::kBase + sim::Usart::BRR, USART_CR1 = sim::Usart::kBase + sim::Usart::CR1,
                        GPIOA_CRH = sim::GpioPort::kGpioA + sim::GpioPort::CRH;
constexpr std::uint32_t TIM2_CR1 = sim::GeneralTimer::kTim2 + sim::GeneralTimer::CR1,
                        TIM2_EGR = sim::GeneralTimer::kTim2 + sim::GeneralTimer::EGR,
                        TIM2_SR = sim::GeneralTimer::kTim2 + sim::GeneralTimer::SR,
                        TIM2_CNT = sim::GeneralTimer::kTim2 + sim::GeneralTimer::CNT,
                        TIM2_PSC = sim::GeneralTimer::kTim2 + sim::GeneralTimer::PSC,
                        TIM2_ARR = sim::GeneralTimer::kTim2 + sim::GeneralTimer::ARR;
constexpr std::uint32_t ISER0 = sim::Nvic::kBase + sim::Nvic::ISER, ISPR0 = sim::Nvic::kBase + sim::Nvic::ISPR,
                        IP = sim::Nvic::kBase + sim::Nvic::IP, AIRCR = sim::Nvic::kBase + sim::Nvic::AIRCR;
constexpr int kCan = sim::device::kIrqCanRx0, kTim = sim::device::kIrqTim2, kUsart = sim::device::kIrqUsart1;

// An interrupt line's enable and pending bits, wherever its word is.
void enable(int irq) { board_bus_write(ISER0 + 4 * nvic_word(irq), 4, nvic_bit(irq)); }
// Writing ones to the set-enable and set-pending registers sets those bits and zeros leave the
// others alone, so no read-modify-write is needed. The word offset matters for kUsart, whose bit
// is in the second word.
void pend(int irq) { board_bus_write(ISPR0 + 4 * nvic_word(irq), 4, nvic_bit(irq)); }

std::string line_name(int irq) {
  return irq == kCan ? "CAN" : irq == kTim ? "TIM" : std::to_string(irq);
}

// The width is in bytes: the tests use 4 by default, 2 for the timer registers and 1 for the
// interrupt priorities. Both helpers go through the firmware's bus hooks, so each call costs
// simulated time and rd also adds to the read count.
std::uint32_t rd(std::uint32_t address, unsigned width = 4) { return board_bus_read(address, width); }
void wr(std::uint32_t address, std::uint32_t value, unsigned width = 4) { board_bus_write(address, width, value); }

// What the firmware's clock set-up does, through the hooks: the polls are busy-waits.
void clock_to_72mhz() {
  wr(RCC_CR, rd(RCC_CR) | (1u << 16));
  while ((rd(RCC_CR) & (1u << 17)) == 0) {
  }
  // The flash wait states are set before the switch to the faster clock, because flash read at 72
  // MHz without them would be too slow for the core.
  wr(FLASH_ACR, 0x12);
  wr(RCC_CFGR, 0x001D0400);
  wr(RCC_CR, rd(RCC_CR) | (1u << 24));
  while ((rd(RCC_CR) & (1u << 25)) == 0) {
  }
  // The same configuration again with 2 in its low bits, which selects the PLL. This comes only
  // after bit 25 reports the PLL locked; the last poll then waits until bits 2 and 3 show the
  // switch has happened.
  wr(RCC_CFGR, 0x001D0402);
  while ((rd(RCC_CFGR) & 0xCu) != 0x8u) {
  }
}

// The carrier is built on the board, so the board must be declared first: members are constructed
// in this order and destroyed in reverse. While the carrier lives, the board_ hooks called by a
// test reach this board.
class Carrier : public ::testing::Test {
 protected:
  sim::Board board;
  sim::HostCarrier carrier{board};
};

TEST_F(Carrier, EachRegisterAccessCostsFourCoreCycles) {
  for (int i = 0; i < 50; ++i) {
    wr(RCC_APB2ENR, 0x4);
    rd(RCC_APB2ENR);
  }
  EXPECT_EQ(carrier.now(), us(50)) << "100 accesses of 4 cycles at 8 MHz";
  clock_to_72mhz();
  // Taken after the clock set-up, whose polls cost time of their own. From here 72 accesses x 4
  // cycles = 288 cycles, which is exactly 4 us at 72 MHz, so no rounding enters the comparison.
  const sim::Time t0 = carrier.now();
  for (int i = 0; i < 36; ++i) {
    wr(RCC_APB2ENR, 0x4);
    rd(RCC_APB2ENR);
  }
  EXPECT_EQ(carrier.now() - t0, us(4)) << "72 accesses of 4 cycles at 72 MHz";
  EXPECT_TRUE(board.bus().faults().empty());
}

TEST_F(Carrier, LoopPassesCostFiveCoreCyclesSoTheStartUpDelayLastsOver1point1Seconds) {
  clock_to_72mhz();
  sim::Time t0 = carrier.now();
  for (int i = 0; i < 550; ++i) board_loop_pass();
  // 2750 cycles at 72 MHz = 38194.4 ns; the carried fraction may add the last nanosecond.
  EXPECT_GE(carrier.now() - t0, 38194u);
  EXPECT_LE(carrier.now() - t0, 38195u);

  bool event_ran_on_time = false;
  t0 = carrier.now();
  // The event falls inside the delay below, which lasts about 1.165 s. The callback captures t0 by
  // reference, so t0 must keep its value until the event has run.
  board.clock().schedule(t0 + ms(500), [&] { event_ran_on_time = board.clock().now() == t0 + ms(500); });
  for (volatile int nTime = 0; nTime < 0x1000000; ++nTime) board_loop_pass();
  // 83,886,080 cycles at 72 MHz.
  EXPECT_GE(carrier.now() - t0, 1165084444u);
  EXPECT_LE(carrier.now() - t0, 1165084445u);
  EXPECT_TRUE(event_ran_on_time) << "events during the delay run at their own times";
  // Both loops add to one count, 550 and 16,777,216 passes. The polls of the clock set-up are
  // register reads and do not count as passes.
  EXPECT_EQ(carrier.stats().loop_passes, 550u + 0x1000000u);
}

// The delay loops count down one budget, the bound carrier's: a carrier bound inside another
// counts only the passes made while it is bound, and the outer one goes on with its own.
TEST_F(Carrier, ACarrierBoundInsideAnotherCountsOnlyTheLoopPassesMadeWhileItIsBound) {
  for (int i = 0; i < 100; ++i) board_loop_pass();  // 500 cycles at 8 MHz
  {
    sim::Board inner_board;
    sim::HostCarrier inner(inner_board);
    // 40 passes x 5 cycles = 200 cycles, or 25 us at the 8 MHz the inner board starts with. Its
    // clock starts from zero, whatever time the outer board has reached.
    for (int i = 0; i < 40; ++i) board_loop_pass();
    EXPECT_EQ(inner.stats().loop_passes, 40u);
    EXPECT_EQ(inner.now(), us(25));
    EXPECT_EQ(carrier.stats().loop_passes, 100u);
  }
  // The inner carrier was destroyed at the closing brace, so passes count for the outer one again:
  // 100 + 60 = 160 passes, 800 cycles.
  for (int i = 0; i < 60; ++i) board_loop_pass();
  EXPECT_EQ(carrier.stats().loop_passes, 160u);
  EXPECT_EQ(carrier.now(), us(100)) << "800 cycles at 8 MHz";
}

TEST_F(Carrier, BusyWaitOnAnUnchangedRegisterJumpsToTheNextEvent) {
  clock_to_72mhz();
  wr(RCC_APB2ENR, (1u << 14) | (1u << 2));
  wr(GPIOA_CRH, 0x444444B4);
  // 0x271 is 625, and 72 MHz / 625 gives 115,200 baud. The port and USART clocks are switched on
  // first, since the registers of an unclocked peripheral do not take writes.
  wr(USART_BRR, 0x271);
  wr(USART_CR1, 0x200C);
  board.clock().advance_to(carrier.now() + ms(1));  // past the idle frame

  // Reading the status and then writing the data register is what clears TC. Without this read the
  // flag left by the idle frame would still be set and the poll below would end at once. It comes
  // before the counters are sampled, so it is not among the four reads.
  rd(USART_SR);
  const std::uint64_t jumps = carrier.stats().busy_wait_jumps;
  const std::uint64_t reads = carrier.stats().reads;
  wr(USART_DR, 0x55);
  while ((rd(USART_SR) & (1u << 6)) == 0) {
  }
  ASSERT_EQ(board.serial().size(), 1u);
  const sim::Time done = board.serial()[0].time;
  // Three reads see TC=0, the clock jumps to the end of the frame, the fourth read sees TC=1
  // one access later.
  EXPECT_EQ(carrier.stats().reads - reads, 4u);
  EXPECT_EQ(carrier.stats().busy_wait_jumps - jumps, 1u);
  // One access of 4 cycles at 72 MHz takes 55.56 ns, which shows as 55 or 56 whole nanoseconds.
  EXPECT_GE(carrier.now() - done, 55u);
  EXPECT_LE(carrier.now() - done, 56u);
}

TEST_F(Carrier, BusyWaitOnARunningCounterJumpsNoFurtherThanItsNextCount) {
  clock_to_72mhz();
  wr(RCC_APB1ENR, 1);
  // 72 MHz / (35999 + 1) = 2 kHz, so one count lasts 0.5 ms; with the reload value 19 the counter
  // runs from 0 to 19 and overflows every 10 ms.
  wr(TIM2_PSC, 35999, 2);
  wr(TIM2_ARR, 19, 2);
  // The update event loads the prescaler straight away instead of at the first overflow. It also
  // sets the update flag, which the next write clears before the counter is started.
  wr(TIM2_EGR, 1, 2);
  wr(TIM2_SR, 0, 2);
  wr(TIM2_CR1, 1, 2);
  const sim::Time t0 = carrier.now();
  const std::uint64_t jumps = carrier.stats().busy_wait_jumps;
  const std::uint64_t reads = carrier.stats().reads;
  std::vector<std::uint32_t> seen;
  for (std::uint32_t count = 0; count != 3;) {
    count = rd(TIM2_CNT, 2);
    if (seen.empty() || seen.back() != count) seen.push_back(count);
  }
  // The count of 3 begins 1.5 ms after the start; the overflow at 10 ms, the next event, is
  // not where the clock may jump: each count is seen, one access after it began.
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_GE(carrier.now() - t0, us(1500));
  EXPECT_LT(carrier.now() - t0, us(1500) + 56);
  // One jump for each step 0 to 1, 1 to 2 and 2 to 3. With three equal reads before a jump, as in
  // the USART test, that makes 3 x 3 + 1 = 10 reads, within the limit of 12.
  EXPECT_EQ(carrier.stats().busy_wait_jumps - jumps, 3u);
  EXPECT_LE(carrier.stats().reads - reads, 12u);
}

TEST_F(Carrier, TimeOutMeasuredOnTheCounterRunsItsFullTimeWhileWaitingForAnEvent) {
  clock_to_72mhz();
  wr(RCC_APB1ENR, 1);
  wr(TIM2_PSC, 35999, 2);
  wr(TIM2_ARR, 19, 2);
  wr(TIM2_EGR, 1, 2);
  wr(TIM2_CR1, 1, 2);
  // A wait that gives up after 100 counts of 0.5 ms, polling a status register that never
  // changes here (RCC_CIR) and the counter, as a bounded wait for an I2C event does.
  const sim::Time t0 = carrier.now();
  std::uint32_t last = rd(TIM2_CNT, 2);
  std::uint32_t elapsed = 0;
  while (rd(RCC_CIR) == 0) {
    const std::uint32_t now = rd(TIM2_CNT, 2);
    // Adding 20 before subtracting keeps the unsigned difference right across the wrap: from 19 to
    // 0 gives (0 + 20 - 19) % 20 = 1. This holds only while two samples are less than 20 counts
    // apart, so a clock jump of a whole 10 ms period would lose time here.
    elapsed += (now + 20 - last) % 20;
    last = now;
    if (elapsed >= 100) break;
  }
  EXPECT_EQ(elapsed, 100u);
  // The counter started with the CR1 write: its hundredth count begins 50 ms later and is
  // seen one access after that.
  EXPECT_GE(carrier.now() - t0, ms(50));
  EXPECT_LE(carrier.now() - t0, ms(50) + 56);
  // Without jumps, 50 ms at about 55.6 ns a read would take some 900,000 reads. The count starts
  // with the carrier, so it includes the clock set-up.
  EXPECT_LT(carrier.stats().reads, 2000u) << "the wait jumped from count to count";
}

TEST_F(Carrier, WithNothingScheduledABoundedPollTakesItsFullTime) {
  // Without a crystal, bit 17 is never set and no start-up event is queued. The clock then has
  // nothing to jump to, and each poll must cost its plain 500 ns, 640 us in all, so that a
  // time-out counted in polls keeps its length.
  board.set_crystal_present(false);
  wr(RCC_CR, rd(RCC_CR) | (1u << 16));
  const sim::Time t0 = carrier.now();
  int polls = 0;
  for (; polls < 1280; ++polls) {
    if (rd(RCC_CR) & (1u << 17)) break;
  }
  EXPECT_EQ(polls, 1280);
  EXPECT_EQ(carrier.now() - t0, 1280 * 500u) << "1280 reads of 4 cycles at 8 MHz";
  EXPECT_EQ(carrier.stats().busy_wait_jumps, 0u);
}

TEST_F(Carrier, IdleTakesTheHigherPriorityFirstAndOnePendingDuringAHandlerAfterItReturns) {
  std::vector<std::string> seen;
  carrier.on_interrupt([&](int irq, bool entering) { seen.push_back(line_name(irq) + (entering ? "+" : "-")); });
  carrier.set_irq_handler(kCan, [] {});
  // In the first round CAN has the more urgent priority, yet it must wait for this handler to
  // return, because the grouping set below leaves no pre-emption bits.
  carrier.set_irq_handler(kTim, [] { pend(kCan); });  // the CAN line pends meanwhile
  // The key must be in the same write, or the register ignores it.
  wr(AIRCR, sim::Nvic::AIRCR_VECTKEY | sim::Nvic::AIRCR_PRIGROUP);  // no pre-emption bits
  wr(IP + kCan, 0x00, 1);
  wr(IP + kTim, 0x10, 1);
  enable(kCan);
  enable(kTim);

  // A single write pends both lines, so the order seen comes from their priorities and not from
  // which was pended first. One board_idle call then also takes the CAN interrupt pended by the
  // TIM handler.
  wr(ISPR0, nvic_bit(kCan) | nvic_bit(kTim));
  board_idle();
  EXPECT_EQ(seen, (std::vector<std::string>{"CAN+", "CAN-", "TIM+", "TIM-", "CAN+", "CAN-"}));

  seen.clear();
  // The priorities are swapped, a lower value being more urgent, and only TIM is pended from
  // outside; its handler again pends CAN.
  wr(IP + kTim, 0x00, 1);
  wr(IP + kCan, 0x10, 1);
  pend(kTim);
  board_idle();
  EXPECT_EQ(seen, (std::vector<std::string>{"TIM+", "TIM-", "CAN+", "CAN-"})) << "no nesting: after the return";
  EXPECT_EQ(board.pending_irq(), -1);
}

TEST_F(Carrier, IdleLeavesDisabledInterruptsPendingAndAdvancesToTheNextEvent) {
  carrier.set_irq_handler(kTim, [] { FAIL() << "a disabled interrupt was taken"; });
  pend(kTim);
  bool ran = false;
  // Scheduled times are absolute, so idle lands on exactly 3 ms although the write in pend has
  // already moved the clock on.
  board.clock().schedule(ms(3), [&] { ran = true; });
  board_idle();
  EXPECT_TRUE(ran);
  EXPECT_EQ(carrier.now(), ms(3));
  EXPECT_EQ(carrier.stats().interrupts, 0u);
}

TEST_F(Carrier, RunEndsWhenTheClockWouldPassTheEndTime) {
  std::vector<sim::Time> ends;
  carrier.on_end([&] { ends.push_back(board.clock().now()); });
  board.clock().schedule(ms(20), [] {});
  // The loop never returns by itself: the first idle goes to the event at 20 ms, the next finds
  // none before the end and stops at 50 ms. The carrier then abandons the code and call returns
  // false.
  const bool finished = carrier.call(
      [] {
        for (;;) board_idle();
      },
      ms(50));
  EXPECT_FALSE(finished);
  EXPECT_EQ(board.clock().now(), ms(50));
  EXPECT_TRUE(carrier.call([] { rd(RCC_CR); })) << "code that returns finishes";
  EXPECT_EQ(ends, (std::vector<sim::Time>{ms(50)})) << "the end observer sees the one run that ended";
}

TEST_F(Carrier, EnabledInterruptWithoutAHandlerStopsInTheDefaultHandler) {
  enable(kUsart);  // in the second word of the bit registers
  pend(kUsart);
  const bool finished = carrier.call(
      [] {
        for (;;) board_idle();
      },
      ms(10));
  EXPECT_FALSE(finished);
  EXPECT_EQ(carrier.fault_irq(), kUsart);
  // The line stays active because its handler never returned.
  EXPECT_TRUE(board.irq_active(kUsart));
  EXPECT_EQ(board.clock().now(), ms(10)) << "the board runs on to the end with the firmware stopped";
}

TEST_F(Carrier, MainRunsFromResetUntilTheEndTimeOncePerProcess) {
  // The body runs in a child, so what the firmware run does to global state does not reach the
  // other tests. Only a string comes back, so all results are packed into one line.
  const auto summary = sim::run_in_child([] {
    sim::Board b;
    sim::HostCarrier c(b);
    const sim::RunResult r = c.run_main(ms(200));
    std::string second;
    try {
      c.run_main(ms(300));
    } catch (const std::logic_error&) {
      second = "refused";
    }
    return std::string(r.reached_end ? "end " : "no-end ") + std::to_string(r.time) + " fault " +
           std::to_string(r.fault_irq) + " returned " + std::to_string(r.main_returned) + " core " +
           std::to_string(b.core_clock_hz()) + " in-delay " + std::to_string(c.stats().loop_passes > 0) +
           " faults " + std::to_string(b.bus().faults().size()) + " second " + second;
  });
  ASSERT_TRUE(summary.has_value());
  // The time is in nanoseconds: 200 ms. A fault of -1 means no line stopped the firmware, and
  // in-delay 1 means at least one delay-loop pass was made before the end.
  EXPECT_EQ(*summary, "end 200000000 fault -1 returned 0 core 72000000 in-delay 1 faults 0 second refused");
}

// --- the heap ---------------------------------------------------------------------------------

TEST(Heap, ServesUpTo2KilobytesFirstFitAndFailsBeyond) {
  sim::Heap heap;
  sim::Heap::Scope scope(heap);
  std::vector<void*> blocks;
  for (int i = 0; i < 8; ++i) blocks.push_back(std::malloc(248));  // 8 + 248 bytes each: 8 x 256
  for (void* b : blocks) EXPECT_NE(b, nullptr);
  EXPECT_EQ(std::malloc(1), nullptr) << "the arena is full";
  // The arena figure includes the 8-byte headers, 8 x 256 = 2048, while the figure below counts
  // only the blocks' own bytes, 1984.
  EXPECT_EQ(heap.arena_in_use(), 2048u);
  EXPECT_EQ(heap.bytes_in_use(), 8u * 248u);

  std::free(blocks[3]);
  std::free(blocks[4]);
  EXPECT_EQ(std::malloc(505), nullptr) << "the merged hole is 512 bytes: 505 rounds up to 512 plus the header";
  // 504 is already a multiple of 8, and with its header it fills the 512-byte hole exactly, so
  // even one more byte is refused afterwards.
  void* big = std::malloc(504);
  EXPECT_NE(big, nullptr);
  EXPECT_EQ(std::malloc(1), nullptr);
  EXPECT_EQ(std::malloc(9), nullptr);

  std::free(big);
  // Blocks 3 and 4 are left out: they were freed above and their space went to big, so freeing
  // them again would be a double free.
  for (int i : {0, 1, 2, 5, 6, 7}) std::free(blocks[i]);
  EXPECT_EQ(heap.bytes_in_use(), 0u);
  EXPECT_EQ(heap.live_blocks(), 0u);
  // 1488 + 504 = 1992, more than the 1984 of the eight small blocks, because one large block needs
  // one header fewer.
  EXPECT_EQ(heap.peak_bytes_in_use(), 6u * 248u + 504u);
  EXPECT_EQ(heap.peak_arena_in_use(), 2048u);
  // 8 small blocks, 504, and the four refused requests for 1, 505, 1 and 9 bytes make 13. The
  // vector's own storage is not among them, so these totals hold only while it is not served from
  // this heap.
  EXPECT_EQ(heap.requests(), 13u);
  EXPECT_EQ(heap.allocations(), 9u);
  EXPECT_EQ(heap.failures(), 4u);
  EXPECT_EQ(heap.frees(), 9u);
}

TEST(Heap, FaultInjectionFailsTheChosenRequestOrAll) {
  sim::Heap heap;
  sim::Heap::Scope scope(heap);
  // Requests count from one, and only the chosen one fails; fail_all instead stays in force until
  // it is switched off.
  heap.fail_request(2);
  void* first = std::malloc(10);
  void* second = std::malloc(10);
  void* third = std::malloc(10);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  heap.fail_all(true);
  EXPECT_EQ(std::malloc(10), nullptr);
  heap.fail_all(false);
  void* fourth = std::malloc(10);
  EXPECT_NE(fourth, nullptr);
  for (void* p : {first, third, fourth}) std::free(p);
  EXPECT_EQ(heap.failures(), 2u);
}

TEST(Heap, OutsideAnActiveHeapMallocIsTheCLibrarysAndBlocksStillReturnToTheirHeap) {
  sim::Heap heap;
  void* kept;
  {
    sim::Heap::Scope scope(heap);
    // 4096 bytes cannot fit in the 2 KB arena, so the result of this request tells which allocator
    // answered: null from the heap, a block from the C library.
    EXPECT_EQ(std::malloc(4096), nullptr);
    kept = std::malloc(100);
  }
  void* large = std::malloc(4096);
  EXPECT_NE(large, nullptr);
  EXPECT_FALSE(heap.owns(large));
  std::free(large);
  // The scope has ended, so free must find the owner from the block's address and not from which
  // heap is active. Passing this pointer to the C library would corrupt it.
  std::free(kept);
  EXPECT_EQ(heap.live_blocks(), 0u);

  sim::Board board;
  {
    sim::HostCarrier carrier(board);
    EXPECT_EQ(std::malloc(4096), nullptr) << "a bound board's heap serves the firmware";
  }
  void* again = std::malloc(4096);
  EXPECT_NE(again, nullptr);
  std::free(again);
}

// --- child runs --------------------------------------------------------------------------------

int g_runs = 0;

TEST(ChildRun, EachChildStartsFromTheParentsStateAndReturnsItsBytes) {
  const auto body = [] { return "run " + std::to_string(++g_runs); };
  // Each child increments its own copy of g_runs, so both report 1 and the parent's value stays 0.
  EXPECT_EQ(sim::run_in_child(body), std::optional<std::string>("run 1"));
  EXPECT_EQ(sim::run_in_child(body), std::optional<std::string>("run 1"));
  EXPECT_EQ(g_runs, 0);

  // 3,145,745 bytes, large and not a round size, so a reply that travels in pieces must still
  // arrive whole, last short piece included.
  const std::string big(3 * 1024 * 1024 + 17, 'x');
  EXPECT_EQ(sim::run_in_child([&] { return big; }), std::optional<std::string>(big));
}

TEST(ChildRun, AChildThatCrashesOrThrowsGivesNothingAndSaysWhy) {
  std::string why;
  // The return type is spelled out because a body that only aborts, throws or exits would
  // otherwise be deduced as void.
  EXPECT_EQ(sim::run_in_child([]() -> std::string { std::abort(); }, &why), std::nullopt);
  EXPECT_NE(why.find("signal"), std::string::npos) << why;

  EXPECT_EQ(sim::run_in_child([]() -> std::string { throw std::runtime_error("no display"); }, &why), std::nullopt);
  EXPECT_EQ(why, "exception: no display");

  // _Exit ends the child without returning a string, so even an orderly exit must count as no
  // result and report its status.
  EXPECT_EQ(sim::run_in_child([]() -> std::string { std::_Exit(4); }, &why), std::nullopt);
  EXPECT_EQ(why, "child exited with status 4");
}

}  // namespace
