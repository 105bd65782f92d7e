// The RCC and flash interface models against the reference manual: reset values, the clock
// tree up to 72 MHz, ready flags and the switch status, the write rules of the PLL and of the
// oscillators in use, the prescaler encodings, and the faults of wrong accesses.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "test/support/board_access.h"
#include "sim/board/board.h"
#include "sim/core/device.h"
#include "sim/chip/nvic.h"
#include "sim/chip/rcc.h"

namespace {

using namespace board_access;
using sim::us;

constexpr std::uint32_t HSEON = 1u << 16, HSERDY = 1u << 17, PLLON = 1u << 24, PLLRDY = 1u << 25;
constexpr std::uint32_t SWS = 3u << 2;

class Rcc : public ::testing::Test {
 protected:
  sim::Board board;
  Access a{board};
};

TEST_F(Rcc, RegistersComeOutOfResetWithTheManualsValues) {
  struct Case {
    std::uint32_t address;
    std::uint32_t value;
  };
  const std::vector<Case> cases = {
      {RCC_CR, 0x00000083},   {RCC_CFGR, 0},      {RCC_CIR, 0},         {RCC_APB2RSTR, 0}, {RCC_APB1RSTR, 0},
      {RCC_AHBENR, 0x14},     {RCC_APB2ENR, 0},   {RCC_APB1ENR, 0},     {RCC_CSR, 0x0C000000},
      {FLASH_ACR, 0x00000030},
  };
  for (const Case& c : cases) EXPECT_EQ(a.rd(c.address), c.value) << std::hex << c.address;
  EXPECT_EQ(board.core_clock_hz(), 8000000u);
  EXPECT_EQ(board.pclk1_hz(), 8000000u);
  EXPECT_EQ(board.pclk2_hz(), 8000000u);
  EXPECT_EQ(a.faults(), "");
}

TEST_F(Rcc, DocumentedSequenceReaches72And36MegahertzAndSwitchesOnlyOncePllIsReady) {
  a.set(RCC_CR, HSEON);
  EXPECT_EQ(a.rd(RCC_CR) & HSERDY, 0u) << "the crystal needs its start-up time";
  a.advance_by(sim::Rcc::kHseStartup);
  EXPECT_NE(a.rd(RCC_CR) & HSERDY, 0u);

  a.wr(FLASH_ACR, 0x12);
  // SW=PLL requested before the PLL runs: the switch waits for PLLRDY.
  a.wr(RCC_CFGR, 0x001D0402);
  EXPECT_EQ(a.rd(RCC_CFGR), 0x001D0402u);
  a.set(RCC_CR, PLLON);
  a.advance_by(sim::Rcc::kPllLock - 1);
  EXPECT_EQ(a.rd(RCC_CR) & PLLRDY, 0u);
  EXPECT_EQ(a.rd(RCC_CFGR) & SWS, 0u) << "SWS must stay on HSI until the PLL is ready";
  EXPECT_EQ(board.core_clock_hz(), 8000000u);

  a.advance_by(1);
  EXPECT_NE(a.rd(RCC_CR) & PLLRDY, 0u);
  EXPECT_EQ(a.rd(RCC_CFGR), 0x001D040Au);
  EXPECT_EQ(board.core_clock_hz(), 72000000u);
  EXPECT_EQ(board.pclk2_hz(), 72000000u);
  EXPECT_EQ(board.pclk1_hz(), 36000000u);
  EXPECT_EQ(board.rcc().apb1_timer_hz(), 72000000u) << "APB1 prescaler /2 doubles the timer clock";
  EXPECT_EQ(a.faults(), "");
}

TEST_F(Rcc, WithoutTheCrystalHserdyNeverRisesAndNothingSwitchesToIt) {
  board.set_crystal_present(false);
  a.set(RCC_CR, HSEON);
  a.wr(RCC_CFGR, 0x001D0400);
  a.set(RCC_CR, PLLON);
  a.wr(RCC_CFGR, 0x001D0401);  // SW=HSE
  a.advance_by(sim::seconds(1));
  EXPECT_EQ(a.rd(RCC_CR) & (HSERDY | PLLRDY), 0u);
  EXPECT_EQ(a.rd(RCC_CFGR) & SWS, 0u);
  EXPECT_EQ(board.core_clock_hz(), 8000000u);
}

TEST_F(Rcc, PllConfigurationIsIgnoredWhileThePllIsOn) {
  a.clock_to_72mhz();
  a.advance_by(us(10));
  ASSERT_EQ(a.faults(), "");
  a.wr(RCC_CFGR, 0x0009040A);  // PLLMUL x4 while the PLL runs
  EXPECT_EQ(a.rd(RCC_CFGR), 0x001D040Au);
  EXPECT_EQ(board.core_clock_hz(), 72000000u);
  ASSERT_EQ(a.fault_count(), 1u);
  EXPECT_NE(a.faults().find("PLLON=1"), std::string::npos) << a.faults();
}

TEST_F(Rcc, OscillatorsFeedingTheSystemClockCannotBeSwitchedOff) {
  a.clock_to_72mhz();
  a.advance_by(us(10));
  a.clear(RCC_CR, PLLON | HSEON | 1u);  // PLL, crystal and HSI all at once
  const std::uint32_t cr = a.rd(RCC_CR);
  EXPECT_NE(cr & PLLON, 0u);
  EXPECT_NE(cr & HSEON, 0u);
  EXPECT_EQ(cr & 1u, 0u) << "HSI is not in use and goes off";
  EXPECT_EQ(board.core_clock_hz(), 72000000u);

  // Back on HSI first: then the PLL may go off, and the crystal after it.
  a.set(RCC_CR, 1u);
  a.advance_by(sim::Rcc::kHsiStartup);
  a.wr(RCC_CFGR, 0x001D0400);
  EXPECT_EQ(a.rd(RCC_CFGR) & SWS, 0u);
  a.clear(RCC_CR, PLLON);
  a.clear(RCC_CR, HSEON);
  EXPECT_EQ(a.rd(RCC_CR) & (PLLON | PLLRDY | HSEON | HSERDY), 0u);
}

TEST_F(Rcc, BusPrescalersFollowTheirEncodings) {
  struct Case {
    std::uint32_t cfgr;
    std::uint32_t hclk, pclk1, pclk2, tim_apb1;
  };
  // On HSI (8 MHz): HPRE 7:4, PPRE1 10:8, PPRE2 13:11.
  const std::vector<Case> cases = {
      {0x00000000, 8000000, 8000000, 8000000, 8000000},   // all /1
      {0x00000070, 8000000, 8000000, 8000000, 8000000},   // HPRE 0111 is still /1
      {0x00000080, 4000000, 4000000, 4000000, 4000000},   // HPRE /2
      {0x000000C0, 125000, 125000, 125000, 125000},       // HPRE 1100 = /64
      {0x00000400, 8000000, 4000000, 8000000, 8000000},   // PPRE1 /2: timers at 2 x PCLK1
      {0x00000700, 8000000, 500000, 8000000, 1000000},    // PPRE1 /16
      {0x00000300, 8000000, 8000000, 8000000, 8000000},   // PPRE1 011 is /1
      {0x00002800, 8000000, 8000000, 2000000, 8000000},   // PPRE2 101 = /4
  };
  for (const Case& c : cases) {
    a.wr(RCC_CFGR, c.cfgr);
    EXPECT_EQ(board.core_clock_hz(), c.hclk) << std::hex << c.cfgr;
    EXPECT_EQ(board.pclk1_hz(), c.pclk1) << std::hex << c.cfgr;
    EXPECT_EQ(board.pclk2_hz(), c.pclk2) << std::hex << c.cfgr;
    EXPECT_EQ(board.rcc().apb1_timer_hz(), c.tim_apb1) << std::hex << c.cfgr;
  }
  EXPECT_EQ(a.faults(), "");
}

TEST_F(Rcc, ReadyInterruptFlagRisesWithItsEnableAndClearsByWritingItsClearBit) {
  a.wr(RCC_CIR, 1u << 11);  // HSERDYIE
  a.set(RCC_CR, HSEON);
  a.advance_by(sim::Rcc::kHseStartup);
  EXPECT_EQ(a.rd(RCC_CIR), (1u << 11) | (1u << 3));
  EXPECT_TRUE(board.nvic().pending(5)) << "RCC global interrupt";
  a.wr(RCC_CIR, (1u << 11) | (1u << 19));  // HSERDYC
  EXPECT_EQ(a.rd(RCC_CIR), 1u << 11);

  // Without its enable the PLL's flag stays down.
  a.set(RCC_CR, PLLON);
  a.advance_by(sim::Rcc::kPllLock);
  EXPECT_NE(a.rd(RCC_CR) & PLLRDY, 0u);
  EXPECT_EQ(a.rd(RCC_CIR) & (1u << 4), 0u);
}

TEST_F(Rcc, RaisingTheClockAboveTheFlashLatencyBandIsReported) {
  a.set(RCC_CR, HSEON);
  a.advance_by(sim::Rcc::kHseStartup);
  a.wr(RCC_CFGR, 0x001D0400);
  a.set(RCC_CR, PLLON);
  a.advance_by(sim::Rcc::kPllLock);
  a.wr(RCC_CFGR, 0x001D0402);  // 72 MHz with zero wait states
  ASSERT_EQ(a.fault_count(), 1u);
  EXPECT_NE(a.faults().find("flash latency"), std::string::npos) << a.faults();
}

// Each block on the board answers only while its own enable bit is set and its own reset bit
// clear, on its own bus: the same bit on the other bus does not let it answer.
TEST_F(Rcc, EachPeripheralIsGatedByItsOwnEnableAndResetBitsOnItsOwnBus) {
  struct Case {
    const char* name;
    std::uint32_t address;  // a register the block lets read as a word
    bool apb1;
    unsigned bit;
  };
  const std::vector<Case> cases = {
      {"TIM2", sim::device::kTim2Base, true, 0},    {"I2C1", sim::device::kI2c1Base, true, 21},
      {"bxCAN", sim::device::kCan1Base, true, 25},   {"AFIO", sim::device::kAfioBase, false, 0},
      {"GPIOA", sim::device::kGpioaBase, false, 2}, {"GPIOB", sim::device::kGpiobBase, false, 3},
      {"USART1", sim::device::kUsart1Base, false, 14},
  };
  const auto refused = [&] {
    std::size_t n = 0;
    for (const auto& f : board.bus().faults()) n += f.what.find("clock is off") != std::string::npos ? 1 : 0;
    return n;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t enable = c.apb1 ? RCC_APB1ENR : RCC_APB2ENR, other = c.apb1 ? RCC_APB2ENR : RCC_APB1ENR;
    const std::uint32_t reset = c.apb1 ? RCC_APB1RSTR : RCC_APB2RSTR;
    const std::uint32_t bit = 1u << c.bit;
    std::size_t expected = refused();
    a.rd(c.address);
    EXPECT_EQ(refused(), ++expected) << "not enabled";
    a.set(other, bit);
    a.rd(c.address);
    EXPECT_EQ(refused(), ++expected) << "enabled on the other bus only";
    a.clear(other, bit);
    a.set(enable, bit);
    a.rd(c.address);
    EXPECT_EQ(refused(), expected) << "enabled";
    a.set(reset, bit);
    a.rd(c.address);
    EXPECT_EQ(refused(), ++expected) << "held in reset";
    a.clear(reset, bit);
    a.rd(c.address);
    EXPECT_EQ(refused(), expected) << "out of reset";
    a.clear(enable, bit);
  }
}

TEST_F(Rcc, PeripheralClockEnableGatesItsRegisters) {
  constexpr std::uint32_t kUsartBrr = sim::device::kUsart1Base + 0x08;
  a.wr(kUsartBrr, 0x271);
  EXPECT_EQ(a.rd(kUsartBrr), 0u);
  EXPECT_EQ(a.fault_count(), 2u) << "the write and the read of the unclocked USART";
  a.set(RCC_APB2ENR, 1u << 14);
  a.wr(kUsartBrr, 0x271);
  EXPECT_EQ(a.rd(kUsartBrr), 0x271u);
  EXPECT_EQ(a.fault_count(), 2u);
  // Held in reset the block is back at its reset values and not accessible.
  a.set(RCC_APB2RSTR, 1u << 14);
  EXPECT_EQ(a.rd(kUsartBrr), 0u);
  a.clear(RCC_APB2RSTR, 1u << 14);
  EXPECT_EQ(a.rd(kUsartBrr), 0u);
  EXPECT_EQ(a.fault_count(), 3u);
}

TEST_F(Rcc, WrongWidthsAndUnmodelledAddressesAreFaults) {
  struct Case {
    std::uint32_t address;
    unsigned width;
  };
  const std::vector<Case> cases = {
      {RCC_CR, 2},       // RCC takes words only
      {RCC_CR + 1, 1},   // nor bytes
      {RCC_BDCR, 4},     // backup domain: not modelled
      {0x40021028, 4},   // past the register map
      {0x40022004, 4},   // flash key register: not modelled
      {0x40007000, 4},   // PWR: no model at all
      {0x40010400, 4},   // EXTI
  };
  for (const Case& c : cases) {
    const std::size_t before = a.fault_count();
    EXPECT_EQ(a.rd(c.address, c.width), 0u);
    a.wr(c.address, 0xFFFFFFFF, c.width);
    EXPECT_EQ(a.fault_count(), before + 2) << std::hex << c.address << " width " << c.width;
  }
  EXPECT_EQ(a.rd(RCC_CR), 0x00000083u) << "faulty writes change nothing";
}

}  // namespace
