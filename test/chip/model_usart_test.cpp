// The USART1 model against the reference manual: reset values, frame timing from BRR and
// PCLK2, the TXE and TC rules (TC cleared only by an SR read followed by a DR write, or by
// writing 0), the idle frame after TE, the pin the bytes leave by, and wrong accesses.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "test/support/board_access.h"
#include "sim/board/board.h"
#include "sim/core/device.h"

namespace sim {
void PrintTo(const SerialByte& b, std::ostream* os) { *os << "{" << b.time << " ns, 0x" << std::hex << int(b.value) << std::dec << "}"; }
}  // namespace sim

namespace {

using namespace board_access;
using sim::SerialByte;

constexpr std::uint32_t USART = sim::device::kUsart1Base;
constexpr std::uint32_t SR = USART + 0x00, DR = USART + 0x04, BRR = USART + 0x08, CR1 = USART + 0x0C,
                        CR2 = USART + 0x10, CR3 = USART + 0x14, GTPR = USART + 0x18;
constexpr std::uint32_t GPIOA_CRH = sim::device::kGpioaBase + 0x04;
constexpr std::uint32_t TC = 1u << 6, TXE = 1u << 7;
constexpr std::uint32_t kUeTeRe = 0x200C;
// Ten bits of 625 / 72 MHz each.
constexpr sim::Time kFrame = 86806;


class Usart : public ::testing::Test {
 protected:
  Usart() {
    a.clock_to_72mhz();
    a.wr(RCC_APB2ENR, (1u << 14) | (1u << 2));  // USART1, GPIOA
    a.wr(GPIOA_CRH, 0x444444B4);                // A9 alternate-function push-pull
    a.wr(BRR, 0x0271);
  }
  // Transmitter on, and its idle frame over.
  void enable() {
    a.wr(CR1, kUeTeRe);
    a.advance_by(sim::ms(1));
  }
  sim::Board board;
  Access a{board};
};

TEST_F(Usart, RegistersComeOutOfResetWithTheManualsValues) {
  a.wr(BRR, 0);  // undo the fixture's BRR
  a.wr(RCC_APB2RSTR, 1u << 14);
  a.wr(RCC_APB2RSTR, 0);
  EXPECT_EQ(a.rd(SR), 0xC0u);
  for (std::uint32_t r : {BRR, CR1, CR2, CR3, GTPR}) EXPECT_EQ(a.rd(r), 0u) << std::hex << r;
  EXPECT_EQ(a.faults(), "");
}

TEST_F(Usart, ByteLeavesTenBitTimesAfterTheDataRegisterWrite) {
  enable();
  EXPECT_EQ(a.rd(SR) & (TC | TXE), TC | TXE);
  const sim::Time t0 = a.now();
  a.wr(DR, 0x55);
  EXPECT_EQ(a.rd(SR) & (TC | TXE), TXE) << "data moved straight into the idle shifter; TC cleared by SR read + DR write";
  a.advance_to(t0 + kFrame - 1);
  EXPECT_TRUE(board.serial().empty());
  EXPECT_EQ(a.rd(SR) & TC, 0u);
  a.advance_to(t0 + kFrame);
  EXPECT_EQ(board.serial(), (std::vector<SerialByte>{{t0 + kFrame, 0x55}}));
  EXPECT_EQ(a.rd(SR) & (TC | TXE), TC | TXE);
  EXPECT_EQ(a.faults(), "");
}

// A debugger's read: the status register without arming TC's clear sequence, nothing when
// the clock is off, and no access fault either way.
TEST_F(Usart, ADebuggersPeekChangesNoFlagAndRecordsNoFault) {
  enable();
  EXPECT_EQ(board.bus().peek(SR, 4) & (TC | TXE), TC | TXE);
  a.wr(DR, 0x55);
  EXPECT_EQ(board.bus().peek(SR, 4) & TC, TC) << "a peek is not the SR read of the clear sequence";
  EXPECT_EQ(a.rd(SR) & TC, TC);
  a.wr(RCC_APB2ENR, 1u << 2);  // USART1's clock off
  EXPECT_EQ(board.bus().peek(BRR, 4), 0u);
  EXPECT_EQ(board.bus().peek(USART + 0x3FC, 4), 0u);  // no register there
  EXPECT_EQ(a.faults(), "");
}

TEST_F(Usart, SecondByteWaitsInTheDataRegisterUntilTheShifterIsFree) {
  enable();
  const sim::Time t0 = a.now();
  a.rd(SR);
  a.wr(DR, 'A');
  a.rd(SR);
  a.wr(DR, 'B');
  EXPECT_EQ(a.rd(SR) & (TC | TXE), 0u);
  a.advance_to(t0 + kFrame);
  EXPECT_EQ(a.rd(SR) & (TC | TXE), TXE) << "B went into the shifter, TC waits for the end of B";
  a.advance_to(t0 + 2 * kFrame);
  EXPECT_EQ(board.serial(), (std::vector<SerialByte>{{t0 + kFrame, 'A'}, {t0 + 2 * kFrame, 'B'}}));
  EXPECT_EQ(a.rd(SR) & TC, TC);
}

TEST_F(Usart, TransmissionCompleteClearsOnlyBySrReadThenDrWriteOrByWritingZero) {
  enable();
  // No SR read before this DR write: TC stays set although a byte is on the line.
  a.wr(DR, 0x11);
  EXPECT_EQ(a.rd(SR) & TC, TC);
  // The read just made starts the sequence; the next DR write completes it.
  a.wr(DR, 0x22);
  EXPECT_EQ(a.rd(SR) & TC, 0u);
  a.advance_by(3 * kFrame);
  EXPECT_EQ(a.rd(SR) & TC, TC);
  a.wr(SR, 0xFFFFFFFF);  // writing 1 changes nothing
  EXPECT_EQ(a.rd(SR) & TC, TC);
  a.wr(SR, ~TC);  // rc_w0
  EXPECT_EQ(a.rd(SR) & (TC | TXE), TXE) << "TXE is read-only";
  EXPECT_EQ(board.serial().size(), 2u);
}

TEST_F(Usart, EnablingTheTransmitterSendsAnIdleFrameFirst) {
  const sim::Time t0 = a.now();
  a.wr(CR1, kUeTeRe);
  a.rd(SR);
  a.wr(DR, 0x7E);
  a.advance_to(t0 + 2 * kFrame);
  EXPECT_EQ(board.serial(), (std::vector<SerialByte>{{t0 + 2 * kFrame, 0x7E}}));
}

TEST_F(Usart, FrameLengthFollowsWordLengthStopBitsBaudDividerAndPclk2) {
  struct Case {
    std::uint32_t cr1_m, cr2_stop, brr;
    bool apb2_half;
    sim::Time frame;
  };
  const std::vector<Case> cases = {
      {0, 0, 0x0271, false, 86806},   // 8N1 at 115200 Bd
      {1, 0, 0x0271, false, 95486},   // 9 data bits
      {0, 2, 0x0271, false, 95486},   // 2 stop bits
      {0, 1, 0x0271, false, 82465},   // 0.5 stop bit
      {0, 3, 0x0271, false, 91146},   // 1.5 stop bits
      {0, 0, 0x1D4C, false, 1041667}, // 9600 Bd: 7500 / 72 MHz per bit
      {0, 0, 0x0271, true, 173611},   // same BRR at PCLK2 = 36 MHz: half the rate
  };
  for (const Case& c : cases) {
    a.wr(RCC_CFGR, c.apb2_half ? 0x001D240A : 0x001D040A);
    a.wr(CR1, 0);
    a.wr(BRR, c.brr);
    a.wr(CR2, c.cr2_stop << 12);
    a.wr(CR1, kUeTeRe | (c.cr1_m << 12));
    a.advance_by(sim::ms(2));
    const std::size_t before = board.serial().size();
    const sim::Time t0 = a.now();
    a.rd(SR);
    a.wr(DR, 0x42);
    a.advance_to(t0 + c.frame - 1);
    EXPECT_EQ(board.serial().size(), before) << "brr " << c.brr << " stop " << c.cr2_stop;
    a.advance_to(t0 + c.frame);
    ASSERT_EQ(board.serial().size(), before + 1) << "brr " << c.brr << " stop " << c.cr2_stop;
    EXPECT_EQ(board.serial().back().time, t0 + c.frame);
  }
  EXPECT_EQ(a.faults(), "");
}

TEST_F(Usart, BytesDoNotReachTheLineWhileTheTransmitPinIsNoAlternateFunctionOutput) {
  a.wr(GPIOA_CRH, 0x44444444);
  enable();
  a.rd(SR);
  a.wr(DR, 0x55);
  a.advance_by(2 * kFrame);
  EXPECT_TRUE(board.serial().empty());
  EXPECT_EQ(board.serial_frames_not_on_pin(), 1u);
  EXPECT_EQ(a.rd(SR) & TC, TC) << "the transmitter itself finished the frame";
}

TEST_F(Usart, UnclockedOrByteWideAccessesAreFaults) {
  a.wr(RCC_APB2ENR, 1u << 2);  // USART1 off
  EXPECT_EQ(a.rd(SR), 0u);
  a.wr(DR, 0x55);
  a.wr(RCC_APB2ENR, (1u << 14) | (1u << 2));
  EXPECT_EQ(a.rd(SR, 1), 0u);
  a.wr(DR, 0x55, 1);
  EXPECT_EQ(a.rd(USART + 0x1C), 0u);
  EXPECT_EQ(a.fault_count(), 5u);
  EXPECT_EQ(a.rd(SR, 2), 0xC0u) << "half-words are fine";
  a.advance_by(sim::ms(1));
  EXPECT_TRUE(board.serial().empty());
}

}  // namespace
