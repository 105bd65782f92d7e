// The NVIC and SCB models against the Cortex-M3 rules: enable, pending and active registers,
// priority bytes with four implemented bits, PRIGROUP with the AIRCR key, the order in which
// pending interrupts are taken and when one may pre-empt another, level lines, and ICSR/VTOR.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "test/support/board_access.h"
#include "sim/board/board.h"
#include "sim/chip/nvic.h"
#include "sim/core/device.h"

namespace {

using namespace board_access;

using sim::device::nvic_bit;
using sim::device::nvic_word;

// Drives a simulated board's interrupt controller from two sides: registers are read and written
// through the Access helper, while request lines, handler entry and handler return are driven
// directly on the board and its Nvic. A typical test enables and pends lines by register, then
// asks pending_irq() which one would be taken, with -1 for none. That call only reports;
// enter_irq() and exit_irq() make a line active and inactive, so a test must call them in that
// order. The table-driven tests build a fresh board per case, so no priority, pending or active
// state carries over.
constexpr std::uint32_t kScs = sim::Nvic::kBase;
constexpr std::uint32_t ISER0 = kScs + sim::Nvic::ISER, ISER1 = ISER0 + 4, ICER0 = kScs + sim::Nvic::ICER,
                        ISPR0 = kScs + sim::Nvic::ISPR, ICPR0 = kScs + sim::Nvic::ICPR, IABR0 = kScs + sim::Nvic::IABR,
                        IP = kScs + sim::Nvic::IP, STIR = kScs + sim::Nvic::STIR, ICSR = kScs + sim::Nvic::ICSR,
                        VTOR = kScs + sim::Nvic::VTOR, AIRCR = kScs + sim::Nvic::AIRCR, CPUID = kScs + sim::Nvic::CPUID;

class Nvic : public ::testing::Test {
 protected:
  void group(unsigned prigroup) { a.wr(AIRCR, 0x05FA0000u | (prigroup << 8)); }
  // One byte per line, so the IRQ number is the byte offset; width 1 leaves the neighbouring
  // priorities alone.
  void priority(int irq, std::uint8_t value) { a.wr(IP + static_cast<std::uint32_t>(irq), value, 1); }
  // A plain write is enough, with no read first: zeros written to the set registers change
  // nothing, so other lines keep their state.
  void enable_and_pend(int irq) {
    a.wr(ISER0 + 4 * nvic_word(irq), nvic_bit(irq));
    a.wr(ISPR0 + 4 * nvic_word(irq), nvic_bit(irq));
  }
  sim::Board board;
  Access a{board};
};

TEST_F(Nvic, SetAndClearRegistersWorkBitByBitOnTheImplementedLines) {
  a.wr(ISER0, (1u << 20) | (1u << 28));
  a.wr(ISER1, 0xFFFFFFFF);
  EXPECT_EQ(a.rd(ISER0), (1u << 20) | (1u << 28));
  EXPECT_EQ(a.rd(ICER0), (1u << 20) | (1u << 28));
  EXPECT_EQ(a.rd(ISER1), 0x7FFu) << "lines 32..42 only";
  a.wr(ICER0, 1u << 20);
  EXPECT_EQ(a.rd(ISER0), 1u << 28);
  EXPECT_TRUE(board.irq_enabled(28));
  EXPECT_FALSE(board.irq_enabled(20));

  a.wr(ISPR0, 1u << 5);
  // STIR takes a line number, not a mask: 37 = 32 + 5, hence bit 5 of the second pending word.
  a.wr(STIR, 37);
  EXPECT_EQ(a.rd(ISPR0), 1u << 5);
  EXPECT_EQ(a.rd(ISPR0 + 4), 1u << 5) << "IRQ 37 by the software trigger";
  a.wr(ICPR0, 1u << 5);
  EXPECT_EQ(a.rd(ICPR0), 0u);
  EXPECT_EQ(a.rd(ISER0 + 8), 0u) << "ISER2 exists and reads zero";
  EXPECT_EQ(a.faults(), "");
}

TEST_F(Nvic, PriorityBytesKeepTheirUpperFourBits) {
  priority(20, 0xFF);
  priority(28, 0x1F);
  EXPECT_EQ(a.rd(IP + 20, 1), 0xF0u);
  EXPECT_EQ(a.rd(IP + 28, 4), 0x10u);
  // The lowest byte belongs to the lowest number: IRQ 20 gets 0x00, 21 gets 0x10, 22 gets 0x20 and
  // 23 gets 0x30.
  a.wr(IP + 20, 0x30201000u);  // word access: IRQ 20..23
  EXPECT_EQ(board.nvic().priority(20), 0x00);
  EXPECT_EQ(board.nvic().priority(23), 0x30);
  EXPECT_EQ(a.rd(IP + 20, 2), 0x1000u);
  a.wr(IP + 43, 0xF0, 1);
  EXPECT_EQ(a.rd(IP + 43, 1), 0u) << "no line 43";
  EXPECT_EQ(a.faults(), "");
}

TEST_F(Nvic, AircrTakesWritesOnlyWithTheKeyAndReadsBackFa05) {
  EXPECT_EQ(a.rd(AIRCR), 0xFA050000u);
  a.wr(AIRCR, 0x00000700);
  EXPECT_EQ(a.rd(AIRCR), 0xFA050000u) << "no key: ignored";
  EXPECT_EQ(a.fault_count(), 1u);
  // Reads return 0xFA05 in the upper half but writes need 0x05FA, so a read-modify-write must
  // replace that half or it is refused and counted as a fault.
  a.wr(AIRCR, 0xFA050500);
  EXPECT_EQ(board.nvic().prigroup(), 0u) << "the read-back value is not the key";
  a.wr(AIRCR, 0x05FA0700);
  EXPECT_EQ(a.rd(AIRCR), 0xFA050700u);
  EXPECT_EQ(board.nvic().prigroup(), 7u);
  EXPECT_EQ(a.fault_count(), 2u);
}

TEST_F(Nvic, HigherPriorityIsTakenFirstAndEqualPriorityByLowerNumber) {
  struct Case {
    unsigned prigroup;
    std::uint8_t p20, p28, p5;
    int first;
  };
  // With prigroup 5 the group is bits 7:6: 0x40 and 0x50 both give 01, and bits 5:4 (0 against 1)
  // then put IRQ 20 first.
  const std::vector<Case> cases = {
      {7, 0x00, 0x10, 0x10, 20},  // the firmware's set-up: CAN sub-priority 0, timer 1
      {7, 0x10, 0x00, 0x10, 28},  // lower value first, whatever the number
      {7, 0x20, 0x20, 0x20, 5},   // all equal: lowest number
      {3, 0x20, 0x10, 0x30, 28},  // with group bits too
      {5, 0x40, 0x50, 0x50, 20},  // same group (01), sub-priority decides
  };
  for (const Case& c : cases) {
    sim::Board fresh;
    Access b{fresh};
    b.wr(AIRCR, 0x05FA0000u | (c.prigroup << 8));
    b.wr(IP + 20, c.p20, 1);
    b.wr(IP + 28, c.p28, 1);
    b.wr(IP + 5, c.p5, 1);
    b.wr(ISER0, (1u << 5) | (1u << 20) | (1u << 28));
    // One write pends all three lines, so order of arrival cannot influence the choice.
    b.wr(ISPR0, (1u << 5) | (1u << 20) | (1u << 28));
    EXPECT_EQ(fresh.pending_irq(), c.first) << "prigroup " << c.prigroup;
  }
}

TEST_F(Nvic, OnlyAStrictlyHigherGroupPriorityPreemptsAnActiveHandler) {
  struct Case {
    unsigned prigroup;
    std::uint8_t running, newcomer;
    bool preempts;
  };
  // With prigroup 4 the group is the value shifted right by 5: 0x10 gives 0, equal to the
  // newcomer's 0, while 0x20 gives 1 and is pre-empted.
  const std::vector<Case> cases = {
      {7, 0x10, 0x00, false},  // no group bits: nothing pre-empts
      {3, 0x10, 0x00, true},   // four group bits: 0 beats 1
      {3, 0x10, 0x10, false},  // equal group never pre-empts
      {4, 0x10, 0x00, false},  // groups [7:5]: both group 0, only the sub-priority differs
      {4, 0x20, 0x00, true},
  };
  for (const Case& c : cases) {
    sim::Board fresh;
    Access b{fresh};
    b.wr(AIRCR, 0x05FA0000u | (c.prigroup << 8));
    b.wr(IP + 28, c.running, 1);
    b.wr(IP + 20, c.newcomer, 1);
    b.wr(ISER0, (1u << 20) | (1u << 28));
    b.wr(ISPR0, 1u << 28);
    ASSERT_EQ(fresh.pending_irq(), 28);
    // The running line must be active before the newcomer is pended; otherwise both would merely
    // compete as pending and pre-emption would not be tested.
    fresh.enter_irq(28);
    b.wr(ISPR0, 1u << 20);
    EXPECT_EQ(fresh.pending_irq(), c.preempts ? 20 : -1) << "prigroup " << c.prigroup;
    fresh.exit_irq(28);
    EXPECT_EQ(fresh.pending_irq(), 20) << "taken once the handler has returned";
  }
}

TEST_F(Nvic, PendingIsLatchedWhileDisabledAndTakenOnceEnabled) {
  board.nvic().set_line(28, true);
  // The line drops again before anything is checked, so only the latched request can explain the
  // pending bit.
  board.nvic().set_line(28, false);
  EXPECT_EQ(board.pending_irq(), -1);
  EXPECT_EQ(a.rd(ISPR0), 1u << 28);
  a.wr(ISER0, 1u << 28);
  EXPECT_EQ(board.pending_irq(), 28);
}

TEST_F(Nvic, LevelLinePendsAgainAtReturnWhileStillHigh) {
  sim::Nvic& nvic = board.nvic();
  a.wr(ISER0, 1u << 20);
  nvic.set_line(20, true);
  board.enter_irq(20);
  EXPECT_FALSE(nvic.pending(20)) << "entry clears pending";
  EXPECT_EQ(a.rd(IABR0), 1u << 20);
  a.wr(ICPR0, 1u << 20);
  EXPECT_FALSE(nvic.pending(20));
  // Return samples the line: it is still high, so the request pends again although it was cleared
  // inside the handler.
  board.exit_irq(20);
  EXPECT_TRUE(nvic.pending(20)) << "line still high at return";
  EXPECT_EQ(a.rd(IABR0), 0u);

  a.wr(ICPR0, 1u << 20);
  EXPECT_TRUE(nvic.pending(20)) << "clearing has no effect while the line is high";
  board.enter_irq(20);
  nvic.set_line(20, false);
  nvic.set_line(20, true);  // a new request during the handler
  EXPECT_TRUE(nvic.pending(20));
  // Low before the return, so the pending bit seen afterwards comes from the rise during the
  // handler and not from the level.
  nvic.set_line(20, false);
  board.exit_irq(20);
  EXPECT_TRUE(nvic.pending(20)) << "the request is remembered";
  board.enter_irq(20);
  board.exit_irq(20);
  EXPECT_FALSE(nvic.pending(20)) << "low line at return: nothing more";
}

TEST_F(Nvic, IcsrShowsTheActiveAndThePendingVector) {
  priority(28, 0x10);
  enable_and_pend(20);
  enable_and_pend(28);
  // Vector numbers are the IRQ number plus 16, so IRQ 20 shows as 36 in the pending field from bit
  // 12; bit 22 says an interrupt is pending.
  EXPECT_EQ(a.rd(ICSR), (36u << 12) | (1u << 22));
  board.enter_irq(20);
  // Bit 11 is set because no other handler is active beneath this one. IRQ 28 (vector 44) is shown
  // as pending even though its lower priority keeps it waiting.
  EXPECT_EQ(a.rd(ICSR), 36u | (1u << 11) | (44u << 12) | (1u << 22));
  board.exit_irq(20);
  board.enter_irq(28);
  EXPECT_EQ(a.rd(ICSR), 44u | (1u << 11));
}

TEST_F(Nvic, ScbIdentifiesTheCoreAndTakesAnAlignedVectorTable) {
  EXPECT_EQ(a.rd(CPUID), 0x411FC231u);
  a.wr(VTOR, 0x08000000);
  EXPECT_EQ(a.rd(VTOR), 0x08000000u);
  EXPECT_EQ(a.faults(), "");
  // 16 system entries plus 43 lines make 59 words, or 236 bytes, rounded up to the next power of
  // two; 0x80 is only 128-byte aligned.
  a.wr(VTOR, 0x08000080);  // a 59-entry table needs 256-byte alignment
  EXPECT_EQ(a.fault_count(), 1u);
}

TEST_F(Nvic, WrongAccessesToTheSystemControlSpaceAreFaults) {
  a.wr(IABR0, 1);              // read-only
  a.rd(ISER0, 1);              // words only
  a.rd(kScs + 0x010u);         // SysTick: not modelled
  a.wr(ICSR, 1u << 28);        // PendSV: not modelled
  // The key is correct here, so the fault comes from the reset bit itself; the request is also
  // recorded, as reset_requested() shows below.
  a.wr(AIRCR, 0x05FA0004u);    // SYSRESETREQ: not modelled
  EXPECT_EQ(a.fault_count(), 5u) << a.faults();
  EXPECT_TRUE(board.nvic().reset_requested());
}

}  // namespace
