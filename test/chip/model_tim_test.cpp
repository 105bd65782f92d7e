// The TIM2 model against the reference manual: reset values, the update period
// (PSC+1)(ARR+1)/TIMclk with the doubled timer clock behind an APB1 prescaler, the buffered
// prescaler and auto-reload, UG with the update-request source rule, UIF's rc_w0 rule, one-pulse
// mode and the interrupt line.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "test/support/board_access.h"
#include "sim/board/board.h"
#include "sim/core/device.h"
#include "sim/chip/nvic.h"
#include "sim/chip/tim.h"

namespace {

using namespace board_access;
using sim::ms;
using sim::us;

constexpr std::uint32_t TIM2 = sim::device::kTim2Base;
// These are absolute bus addresses, because the tests go through Access; code that calls the timer
// model directly has to subtract TIM2 to get the register offset.
constexpr std::uint32_t CR1 = TIM2 + 0x00, DIER = TIM2 + 0x0C, SR = TIM2 + 0x10, EGR = TIM2 + 0x14,
                        CNT = TIM2 + 0x24, PSC = TIM2 + 0x28, ARR = TIM2 + 0x2C;
constexpr std::uint32_t CEN = 1u << 0, URS = 1u << 2, OPM = 1u << 3, ARPE = 1u << 7, UIF = 1u << 0;

class Tim2 : public ::testing::Test {
 protected:
  // The clock comes first, then the TIM2 enable bit, without which every register access here
  // would be a fault. PCLK1 is 36 MHz after this, but the APB1 /2 prescaler doubles the timer
  // clock back to 72 MHz.
  Tim2() {
    a.clock_to_72mhz();
    a.wr(RCC_APB1ENR, 1u << 0);
  }
  // The time base as the firmware sets it up: 2 kHz counter, 20 counts.
  void time_base_10ms() {
    // 72 MHz / (35999 + 1) gives 2 kHz, so a count lasts 0.5 ms and 19 + 1 counts last 10 ms.
    a.wr(PSC, 35999, 2);
    a.wr(ARR, 19, 2);
    // UG loads the buffered prescaler now; otherwise the first period would still run at the old
    // one.
    a.wr(EGR, 1, 2);
    // UG has also set UIF, so it is cleared to make the next flag a sign of a real overflow.
    a.wr(SR, 0, 2);
  }
  bool uif() { return (a.rd(SR, 2) & UIF) != 0; }
  sim::Board board;
  Access a{board};
};

TEST_F(Tim2, RegistersComeOutOfResetCleared) {
  for (std::uint32_t offset : {0x00u, 0x04u, 0x08u, 0x0Cu, 0x10u, 0x18u, 0x1Cu, 0x20u, 0x24u, 0x28u, 0x34u, 0x48u}) {
    EXPECT_EQ(a.rd(TIM2 + offset, 2), 0u) << std::hex << offset;
  }
  EXPECT_EQ(a.faults(), "");
}

TEST_F(Tim2, UpdateFlagRisesEvery10msWithPrescaler35999AndPeriod19At72MHz) {
  time_base_10ms();
  ASSERT_FALSE(uif());
  const sim::Time t0 = a.now();
  a.wr(CR1, CEN, 2);
  a.advance_to(t0 + ms(5));
  EXPECT_EQ(a.rd(CNT, 2), 10u) << "0.5 ms per count";
  // One nanosecond before the wrap the counter must still hold its last value, 19; the wrap to 0
  // and the flag belong to the exact 10 ms moment.
  a.advance_to(t0 + ms(10) - 1);
  EXPECT_FALSE(uif());
  EXPECT_EQ(a.rd(CNT, 2), 19u);
  a.advance_to(t0 + ms(10));
  EXPECT_TRUE(uif());
  EXPECT_EQ(a.rd(CNT, 2), 0u);
  a.wr(SR, 0, 2);
  a.advance_to(t0 + ms(20) - 1);
  EXPECT_FALSE(uif());
  a.advance_to(t0 + ms(20));
  EXPECT_TRUE(uif());
  EXPECT_EQ(a.faults(), "");
}

TEST_F(Tim2, TimerClockIsPclk1OrTwiceItBehindAnApb1Prescaler) {
  struct Case {
    std::uint32_t cfgr;  // on HSI, 8 MHz
    sim::Time period;    // of PSC 7999, ARR 9
  };
  // The period is 8000 x 10 = 80000 timer clocks: 10 ms at 8 MHz, 20 ms at 4 MHz and 40 ms at 2
  // MHz.
  const std::vector<Case> cases = {
      {0x00000000, ms(10)},  // APB1 /1: TIMclk = PCLK1 = 8 MHz
      {0x00000400, ms(10)},  // APB1 /2: PCLK1 4 MHz, TIMclk 8 MHz
      {0x00000500, ms(20)},  // APB1 /4: PCLK1 2 MHz, TIMclk 4 MHz
      {0x00000090, ms(40)},  // AHB /4, APB1 /1: 2 MHz
  };
  for (const Case& c : cases) {
    // The fixture's board already runs from the PLL, so each case takes a new one that is still on
    // HSI.
    sim::Board fresh;
    Access b{fresh};
    b.wr(RCC_CFGR, c.cfgr);
    b.wr(RCC_APB1ENR, 1);
    b.wr(PSC, 7999, 2);
    b.wr(ARR, 9, 2);
    b.wr(EGR, 1, 2);
    b.wr(SR, 0, 2);
    b.wr(CR1, CEN, 2);
    b.advance_by(c.period - 1);
    EXPECT_EQ(b.rd(SR, 2) & UIF, 0u) << std::hex << c.cfgr;
    b.advance_by(1);
    EXPECT_EQ(b.rd(SR, 2) & UIF, UIF) << std::hex << c.cfgr;
    EXPECT_EQ(b.faults(), "");
  }
}

TEST_F(Tim2, PrescalerIsBufferedUntilTheNextUpdateEvent) {
  a.wr(PSC, 35999, 2);
  a.wr(ARR, 19, 2);
  EXPECT_EQ(a.rd(PSC, 2), 35999u) << "the preload reads back at once";
  // No UG is written before the start, so the 35999 sits in the preload only. 20 / 72 MHz is 277.8
  // ns, which makes 278 the first whole nanosecond with the flag up.
  const sim::Time t0 = a.now();
  a.wr(CR1, CEN, 2);
  // Still counting at the reset prescaler (/1): 20 timer clocks of 1/72 MHz.
  a.advance_to(t0 + 277);
  EXPECT_FALSE(uif());
  a.advance_to(t0 + 278);
  EXPECT_TRUE(uif());
  a.wr(SR, 0, 2);
  // From that update on the new prescaler counts.
  a.advance_to(t0 + 278 + ms(10) - 1);
  EXPECT_FALSE(uif());
  a.advance_to(t0 + 278 + ms(10));
  EXPECT_TRUE(uif());
}

TEST_F(Tim2, SoftwareUpdateSetsTheFlagOnlyWhenUpdateRequestSourceIsGlobal) {
  struct Case {
    std::uint32_t cr1;
    bool uif;
  };
  // The order of the cases matters: UG in the first one loads prescaler 35999, so in the CEN cases
  // 3 ms is only 6 counts. At /1 the counter would overflow during the wait and set UIF even with
  // URS.
  for (const Case& c : std::vector<Case>{{0, true}, {URS, false}, {CEN, true}, {CEN | URS, false}}) {
    a.wr(SR, 0, 2);
    a.wr(CR1, 0, 2);
    a.wr(PSC, 35999, 2);
    a.wr(ARR, 19, 2);
    a.wr(CR1, c.cr1, 2);
    a.advance_by(ms(3));
    a.wr(EGR, 1, 2);
    EXPECT_EQ(uif(), c.uif) << "CR1 " << c.cr1;
    EXPECT_EQ(a.rd(CNT, 2), 0u) << "UG restarts the counter";
    EXPECT_EQ(a.rd(EGR, 2), 0u) << "UG clears itself";
  }
  // With URS=1 the overflow still sets the flag.
  a.wr(SR, 0, 2);
  // The last case left CEN and URS set and its UG put the counter at 0 at this same moment, so a
  // full 10 ms period starts here.
  const sim::Time t0 = a.now();
  a.advance_to(t0 + ms(10));
  EXPECT_TRUE(uif());
}

TEST_F(Tim2, UpdateFlagClearsByWritingZeroOnly) {
  a.wr(EGR, 1, 2);
  ASSERT_TRUE(uif());
  // Ones leave the flag alone; only the 0 in bit 0 of the second write clears it.
  a.wr(SR, 0xFFFF, 2);
  EXPECT_TRUE(uif());
  a.wr(SR, 0xFFFE, 2);
  EXPECT_FALSE(uif());
}

TEST_F(Tim2, AutoReloadTakesEffectAtOnceWithoutPreloadAndAtTheUpdateWithIt) {
  struct Case {
    std::uint32_t arpe;
    sim::Time first, second;  // updates after the start with ARR 19 -> 9 written at 2 ms
  };
  // At 2 ms the counter is at 4. Without preload the new ARR 9 ends this period after 10 counts,
  // at 5 ms; with ARPE the running period keeps its 20 counts and only the next one is 5 ms long,
  // giving 10 and 15 ms.
  for (const Case& c : std::vector<Case>{{0, ms(5), ms(10)}, {ARPE, ms(10), ms(15)}}) {
    sim::Board fresh;
    Access b{fresh};
    b.clock_to_72mhz();
    b.wr(RCC_APB1ENR, 1);
    b.wr(CR1, c.arpe, 2);
    b.wr(PSC, 35999, 2);
    b.wr(ARR, 19, 2);
    // With ARPE already set, this UG is what brings ARR 19 into effect before the counter starts.
    b.wr(EGR, 1, 2);
    b.wr(SR, 0, 2);
    const sim::Time t0 = b.now();
    b.wr(CR1, c.arpe | CEN, 2);
    b.advance_to(t0 + ms(2));
    b.wr(ARR, 9, 2);
    std::vector<sim::Time> updates;
    while (updates.size() < 2) {
      // Jumping to the wrap the model itself predicts gives the update time to the nanosecond, and
      // the UIF check confirms that an update came with it.
      b.advance_to(fresh.tim2().next_wrap_time());
      if (b.rd(SR, 2) & UIF) {
        updates.push_back(b.now() - t0);
        b.wr(SR, 0, 2);
      }
    }
    EXPECT_EQ(updates, (std::vector<sim::Time>{c.first, c.second})) << "ARPE " << c.arpe;
  }
}

TEST_F(Tim2, OnePulseModeStopsTheCounterAtTheUpdate) {
  time_base_10ms();
  a.wr(CR1, OPM | CEN, 2);
  // 25 ms would hold two periods, but the update at 10 ms clears CEN and leaves the counter at 0.
  // The flag staying down for another 20 ms shows that no second period ran.
  a.advance_by(ms(25));
  EXPECT_TRUE(uif());
  EXPECT_EQ(a.rd(CR1, 2) & CEN, 0u);
  EXPECT_EQ(a.rd(CNT, 2), 0u);
  a.wr(SR, 0, 2);
  a.advance_by(ms(20));
  EXPECT_FALSE(uif());
}

TEST_F(Tim2, TheCounterHoldsItsValueUpToEachCountAndWritesAndClockChangesMoveItAtOnce) {
  constexpr std::uint32_t DIR = 1u << 4;
  time_base_10ms();
  const sim::Time t0 = a.now();
  const sim::Time count = us(500);
  a.wr(CR1, CEN, 2);
  for (std::uint32_t k = 0; k < 3; ++k) {
    a.advance_to(t0 + k * count + count - 1);
    EXPECT_EQ(a.rd(CNT, 2), k);
    EXPECT_EQ(a.rd(CNT, 2), k) << "read twice between two counts";
    // The predicted change must be the very moment at which the next read differs, neither earlier
    // nor later.
    EXPECT_EQ(board.next_value_change(CNT), t0 + (k + 1) * count);
    a.advance_to(t0 + (k + 1) * count);
    EXPECT_EQ(a.rd(CNT, 2), k + 1) << "at the count's own moment";
  }
  const sim::Time t1 = a.now();
  // The write falls exactly on a count, so the next step is a full 500 us away.
  a.wr(CNT, 7, 2);
  EXPECT_EQ(a.rd(CNT, 2), 7u) << "a write is seen by the next read at the same moment";
  a.wr(CR1, CEN | DIR, 2);
  a.advance_to(t1 + count);
  EXPECT_EQ(a.rd(CNT, 2), 6u) << "counting down";
  // APB1 at /4: the timer clock halves, a count takes 1 ms from now on.
  a.wr(RCC_CFGR, 0x001D0502);
  EXPECT_EQ(a.rd(CNT, 2), 6u);
  EXPECT_EQ(board.next_value_change(CNT), t1 + count + ms(1));
  a.advance_to(t1 + count + ms(1) - 1);
  EXPECT_EQ(a.rd(CNT, 2), 6u);
  a.advance_to(t1 + count + ms(1));
  EXPECT_EQ(a.rd(CNT, 2), 5u);
  a.wr(CR1, 0, 2);
  a.advance_by(ms(5));
  EXPECT_EQ(a.rd(CNT, 2), 5u) << "stopped";
  EXPECT_EQ(board.next_value_change(CNT), sim::kNever);
  EXPECT_EQ(a.faults(), "");
}

TEST_F(Tim2, InterruptLineIsUpdateFlagAndEnableTogether) {
  const sim::Nvic& nvic = board.nvic();
  a.wr(EGR, 1, 2);  // UIF set, UIE still off
  EXPECT_FALSE(nvic.line(28));
  // The line follows the level of flag and enable together, so enabling the interrupt after the
  // flag has risen still raises it.
  a.wr(DIER, 1, 2);
  EXPECT_TRUE(nvic.line(28));
  EXPECT_TRUE(nvic.pending(28));
  a.wr(SR, 0, 2);
  EXPECT_FALSE(nvic.line(28));
  EXPECT_EQ(a.faults(), "");
}

TEST_F(Tim2, UnmodelledFeaturesAndAccessesAreFaults) {
  a.wr(CR1, 1u << 5, 2);           // centre-aligned
  a.wr(TIM2 + 0x08, 0x0004, 2);    // slave mode
  a.wr(DIER, 1u << 1, 2);          // CC1 interrupt
  a.rd(CNT, 1);                    // byte access
  a.rd(TIM2 + 0x30, 2);            // RCR: advanced timers only
  a.wr(RCC_APB1ENR, 0);
  a.rd(CNT, 2);                    // unclocked
  // One fault for each wrong access; switching the clock off through RCC is a valid write and adds
  // none.
  EXPECT_EQ(a.fault_count(), 6u) << a.faults();
}

TEST(Tim2Alone, ATimerThatIsGoneLeavesNoWrapOnTheClock) {
  sim::Clock clock;
  sim::Bus bus;
  // Declared outside the timer's scope, since the callback refers to it and it is read after the
  // timer is gone.
  int updates = 0;
  {
    sim::GeneralTimer timer("TIM2", TIM2, clock, bus, [] { return 1'000'000u; }, sim::ClockGate{},
                            [&updates](bool high) { updates += high ? 1 : 0; });
    // PSC stays 0 after this write, so at 1 MHz the 999 + 1 counts make 1 ms.
    timer.write(PSC - TIM2, 4, 0);
    timer.write(ARR - TIM2, 4, 999);  // 1 ms
    timer.write(DIER - TIM2, 4, sim::GeneralTimer::DIER_UIE);
    timer.write(CR1 - TIM2, 4, CEN);
    clock.advance_to(ms(1));
    EXPECT_EQ(updates, 1);
    EXPECT_EQ(clock.next_event_time(), ms(2)) << "the next wrap";
  }
  // The clock outlives the timer, so a wrap left scheduled would fire into a destroyed object when
  // time moves on to 10 ms.
  EXPECT_EQ(clock.next_event_time(), sim::kNever);
  clock.advance_to(ms(10));
  EXPECT_EQ(updates, 1);
}

}  // namespace
