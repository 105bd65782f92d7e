// The GPIO and AFIO models against the reference manual: reset state, the configuration
// nibbles and the level each gives on IDR, the set/reset registers, the lock sequence, the
// key pin's level over time, and the faults of unclocked and wrong accesses.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "test/support/board_access.h"
#include "sim/board/board.h"
#include "sim/core/device.h"
#include "sim/chip/gpio.h"

namespace {

using namespace board_access;
using External = sim::GpioPort::External;

constexpr std::uint32_t GPIOA = sim::device::kGpioaBase, GPIOB = sim::device::kGpiobBase, AFIO = sim::device::kAfioBase;
constexpr std::uint32_t CRL = 0x00, CRH = 0x04, IDR = 0x08, ODR = 0x0C, BSRR = 0x10, BRR = 0x14, LCKR = 0x18;

class Gpio : public ::testing::Test {
 protected:
  Gpio() { a.wr(RCC_APB2ENR, 0x0D); }  // AFIO, GPIOA, GPIOB
  sim::Board board;
  Access a{board};
};

TEST_F(Gpio, PortsComeOutOfResetAsFloatingInputsReadingTheBoardsLevels) {
  for (std::uint32_t port : {GPIOA, GPIOB}) {
    EXPECT_EQ(a.rd(port + CRL), 0x44444444u);
    EXPECT_EQ(a.rd(port + CRH), 0x44444444u);
    EXPECT_EQ(a.rd(port + ODR), 0u);
    EXPECT_EQ(a.rd(port + LCKR), 0u);
  }
  // A1: the key's pull-up; A11: the CAN transceiver's recessive level; B6, B7: I2C pull-ups.
  EXPECT_EQ(a.rd(GPIOA + IDR), 0x0802u);
  EXPECT_EQ(a.rd(GPIOB + IDR), 0x00C0u);
  EXPECT_EQ(a.faults(), "");
}

TEST_F(Gpio, EachNibbleGivesThePinTheLevelOfItsModeAndDriver) {
  struct Case {
    unsigned nibble;
    bool odr;
    External external;
    bool level;
  };
  const std::vector<Case> cases = {
      {0x0, true, External::High, false},    // analog: IDR reads 0
      {0x4, false, External::None, false},   // floating, nothing connected
      {0x4, false, External::PullUp, true},  // floating on an external pull-up
      {0x4, true, External::Low, false},     // floating, driven low
      {0x8, true, External::None, true},     // pull-up (ODR=1)
      {0x8, false, External::None, false},   // pull-down (ODR=0)
      {0x8, true, External::Low, false},     // pull-up overdriven low
      {0x8, false, External::High, true},    // pull-down overdriven high
      {0x3, true, External::None, true},     // push-pull high
      {0x1, false, External::PullUp, false}, // push-pull low (10 MHz)
      {0x7, true, External::PullUp, true},   // open-drain released onto a pull-up
      {0x7, false, External::PullUp, false}, // open-drain pulling low
      {0x7, true, External::Low, false},     // open-drain released, someone else pulls low
      {0xB, false, External::None, true},    // alternate push-pull: the peripheral's idle level
      {0xF, false, External::Low, false},    // alternate open-drain, line held low outside
      {0xF, false, External::PullUp, true},
  };
  for (unsigned pin : {5u, 13u}) {
    const std::uint32_t cr = GPIOA + (pin < 8 ? CRL : CRH);
    const unsigned shift = 4 * (pin % 8);
    for (const Case& c : cases) {
      a.wr(cr, (0x44444444u & ~(0xFu << shift)) | (c.nibble << shift));
      a.wr(GPIOA + ODR, c.odr ? 1u << pin : 0u);
      board.gpioa().set_external(pin, c.external);
      const std::uint32_t idr = a.rd(GPIOA + IDR);
      EXPECT_EQ(((idr >> pin) & 1u) != 0, c.level) << "pin " << pin << " nibble " << c.nibble;
      EXPECT_EQ(idr & 0x0802u, 0x0802u) << "the other pins keep their levels";
    }
  }
  EXPECT_EQ(a.faults(), "");
}

TEST_F(Gpio, IdrFollowsEveryChangeOfConfigurationOutputAndBoard) {
  // Each step changes one thing the levels depend on, after IDR was read.
  a.wr(GPIOA + CRL, 0x44344444u);  // A5 push-pull
  a.wr(GPIOA + BSRR, 1u << 5);
  EXPECT_EQ(a.rd(GPIOA + IDR), 0x0822u);
  a.wr(GPIOA + BRR, 1u << 5);
  EXPECT_EQ(a.rd(GPIOA + IDR), 0x0802u) << "output low";
  a.wr(GPIOA + ODR, 1u << 5);
  a.wr(GPIOA + CRL, 0x44744444u);  // open-drain, released onto nothing: low
  EXPECT_EQ(a.rd(GPIOA + IDR), 0x0802u);
  board.gpioa().set_external(5, External::PullUp);
  EXPECT_EQ(a.rd(GPIOA + IDR), 0x0822u) << "released onto a pull-up";
  a.wr(GPIOA + CRH, 0x44B44444u);  // A13 alternate push-pull: high
  EXPECT_EQ(a.rd(GPIOA + IDR), 0x2822u);
  a.wr(RCC_APB2RSTR, 1u << 2);  // GPIOA reset: floating inputs again
  a.wr(RCC_APB2RSTR, 0);
  EXPECT_EQ(a.rd(GPIOA + IDR), 0x0822u) << "A5 floats on its pull-up";
  board.gpioa().set_external(5, External::None);
  EXPECT_EQ(a.rd(GPIOA + IDR), 0x0802u);
  EXPECT_EQ(a.faults(), "");
}

TEST_F(Gpio, KeyLevelChangesThePinAtTheScheduledTimes) {
  board.key_level(sim::ms(5), false);
  board.key_level(sim::ms(7), true);
  EXPECT_EQ(a.rd(GPIOA + IDR) & 0x2u, 0x2u);
  a.advance_to(sim::ms(5) - 1);
  EXPECT_EQ(a.rd(GPIOA + IDR) & 0x2u, 0x2u);
  a.advance_to(sim::ms(5));
  EXPECT_EQ(a.rd(GPIOA + IDR) & 0x2u, 0u) << "pressed: low";
  EXPECT_FALSE(board.pin_level('A', 1));
  a.advance_to(sim::ms(7));
  EXPECT_EQ(a.rd(GPIOA + IDR) & 0x2u, 0x2u) << "released: high again";
}

TEST_F(Gpio, BsrrSetsAndResetsWithSetWinningAndBrrResets) {
  a.wr(GPIOB + ODR, 0x00F0);
  a.wr(GPIOB + BSRR, 0x00010001);  // set and reset pin 0 at once: set wins
  EXPECT_EQ(a.rd(GPIOB + ODR), 0x00F1u);
  a.wr(GPIOB + BSRR, 0x00100000);  // reset pin 4
  EXPECT_EQ(a.rd(GPIOB + ODR), 0x00E1u);
  a.wr(GPIOB + BRR, 0x0080);
  EXPECT_EQ(a.rd(GPIOB + ODR), 0x0061u);
  a.wr(GPIOB + ODR, 0xFFFF1234u);
  EXPECT_EQ(a.rd(GPIOB + ODR), 0x1234u) << "only 16 pins";
  EXPECT_EQ(a.rd(GPIOB + BSRR), 0u);
  EXPECT_EQ(a.rd(GPIOB + BRR), 0u);
  EXPECT_EQ(a.faults(), "");
}

TEST_F(Gpio, LockSequenceFreezesTheLockedPinsConfiguration) {
  const std::uint32_t key = 1u << 16;
  a.wr(GPIOA + LCKR, key | 0x0002);
  a.wr(GPIOA + LCKR, 0x0002);
  a.wr(GPIOA + LCKR, key | 0x0002);
  EXPECT_EQ(a.rd(GPIOA + LCKR), 0x0002u);
  EXPECT_EQ(a.rd(GPIOA + LCKR), key | 0x0002u) << "second read confirms the lock";
  a.wr(GPIOA + CRL, 0x33333333);
  EXPECT_EQ(a.rd(GPIOA + CRL), 0x33333343u) << "pin 1 keeps its nibble";

  // A sequence with a wrong step locks nothing.
  a.wr(GPIOB + LCKR, key | 0x0001);
  a.wr(GPIOB + LCKR, key | 0x0001);
  a.wr(GPIOB + LCKR, 0x0001);
  EXPECT_EQ(a.rd(GPIOB + LCKR) & key, 0u);
  a.wr(GPIOB + CRL, 0x33333333);
  EXPECT_EQ(a.rd(GPIOB + CRL), 0x33333333u);
  EXPECT_EQ(a.faults(), "");
}

TEST_F(Gpio, UnclockedPortReadsZeroIgnoresWritesAndReportsIt) {
  a.wr(RCC_APB2ENR, 0x09);  // GPIOA off
  EXPECT_EQ(a.rd(GPIOA + IDR), 0u);
  a.wr(GPIOA + CRL, 0x33333333);
  EXPECT_EQ(a.fault_count(), 2u);
  a.wr(RCC_APB2ENR, 0x0D);
  EXPECT_EQ(a.rd(GPIOA + CRL), 0x44444444u);
  EXPECT_EQ(a.fault_count(), 2u);
}

TEST_F(Gpio, PortRegistersTakeWordsOnlyAndUnmappedOffsetsAreFaults) {
  struct Case {
    std::uint32_t address;
    unsigned width;
  };
  const std::vector<Case> cases = {{GPIOA + ODR, 2}, {GPIOA + ODR, 1}, {GPIOA + 0x1C, 4}, {GPIOA + 0x3FC, 4},
                                   {GPIOB + IDR + 2, 2}, {sim::device::kGpiocBase, 4} /* GPIOC: not on this board */};
  for (const Case& c : cases) {
    const std::size_t before = a.fault_count();
    a.rd(c.address, c.width);
    a.wr(c.address, 0, c.width);
    EXPECT_EQ(a.fault_count(), before + 2) << std::hex << c.address;
  }
  a.wr(GPIOA + IDR, 0);
  EXPECT_EQ(a.fault_count(), 2 * cases.size() + 1) << "IDR is read-only";
}

TEST_F(Gpio, AfioStoresRemapsAndHidesTheWriteOnlyDebugField) {
  a.wr(AFIO + 0x04, 0x02000004);  // SWJ_CFG=010 and USART1_REMAP
  EXPECT_EQ(a.rd(AFIO + 0x04), 0x00000004u);
  a.wr(AFIO + 0x08, 0x12345678);
  EXPECT_EQ(a.rd(AFIO + 0x08), 0x5678u);
  a.wr(RCC_APB2ENR, 0x0C);  // AFIO off
  EXPECT_EQ(a.rd(AFIO + 0x04), 0u);
  EXPECT_EQ(a.fault_count(), 1u);
}

}  // namespace
