// The board layer's calculators: clock tree from CFGR, baud divider, I2C clock control and
// rise time, CAN bit timing, timer period and interrupt priority bytes.
#include <gtest/gtest.h>

#include <cstdint>

#include "board_timing.h"

namespace {

// Feeds register values, clock rates and peripheral settings to the board's timing functions and
// compares what comes back with fixed numbers. The table-driven tests name the current row in a
// scoped trace, so a failed expectation tells which input broke while the remaining rows still
// run. No state passes between tests: the clock rates used further down, such as 36 MHz for APB1,
// are typed in rather than taken from the clock tree's result.
struct ClockCase {
  const char* what;
  uint32_t cfgr;
  // tim_apb1 is twice pclk1 whenever APB1 is divided, and equal to it at /1. With HCLK at 500 kHz
  // and APB1 /16, pclk1 is 31250 and the timers get 62500.
  uint32_t sysclk, hclk, pclk1, pclk2, tim_apb1;
};

TEST(ClockTree, FrequenciesFollowTheSelectedSourceAndPrescalers) {
  // The source comes from the status bits (SWS), not the request bits (SW): 0x001D0402 asks for
  // the PLL but still reports the internal RC, so SYSCLK stays at 8 MHz while the APB1 /2 already
  // applies.
  const ClockCase cases[] = {
      {"reset: internal RC, all /1", 0x00000000u, 8000000, 8000000, 8000000, 8000000, 8000000},
      {"system set-up as read back (SWS = PLL)", 0x001D040Au, 72000000, 72000000, 36000000, 72000000, 72000000},
      {"system set-up before the switch is reported", 0x001D0402u, 8000000, 8000000, 4000000, 8000000, 8000000},
      {"crystal selected directly", 0x00000005u, 8000000, 8000000, 8000000, 8000000, 8000000},
      {"PLL from HSI/2, field 1111 is x16", 0x003C000Au, 64000000, 64000000, 64000000, 64000000, 64000000},
      {"PLL from HSE/2 x9", 0x001F000Au, 36000000, 36000000, 36000000, 36000000, 36000000},
      {"AHB /512", 0x000000F0u, 8000000, 15625, 15625, 15625, 15625},
      {"AHB /64 (there is no /32)", 0x000000C0u, 8000000, 125000, 125000, 125000, 125000},
      {"AHB /16, APB1 /16, APB2 /4", 0x00002FB0u, 8000000, 500000, 31250, 125000, 62500},
  };
  for (const ClockCase& c : cases) {
    SCOPED_TRACE(c.what);
    const board_clocks clocks = board_clocks_from_cfgr(c.cfgr);
    EXPECT_EQ(clocks.sysclk, c.sysclk);
    EXPECT_EQ(clocks.hclk, c.hclk);
    EXPECT_EQ(clocks.pclk1, c.pclk1);
    EXPECT_EQ(clocks.pclk2, c.pclk2);
    EXPECT_EQ(clocks.tim_apb1, c.tim_apb1);
  }
}

struct BaudCase {
  uint32_t pclk, baud;
  // Whole part in the upper twelve bits, sixteenths in the low four, which makes the value pclk /
  // baud rounded to nearest: 8000000 / 115200 = 69.4 gives 69, or 0x45.
  uint16_t brr;
};

TEST(UsartBaudDivider, RoundsUsartdivToTheNearestSixteenth) {
  const BaudCase cases[] = {
      {72000000, 115200, 0x0271},  // 39 + 1/16, exact
      {72000000, 9600, 0x1D4C},    // 468.75
      {36000000, 9600, 0x0EA6},    // 234.375 -> 234 + 6/16
      {72000000, 88253, 0x0330},   // 50.99: the fraction rounds to 16 and carries
      {8000000, 115200, 0x0045},   // 4.34 -> 4 + 5/16
  };
  for (const BaudCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pclk << " Hz, " << c.baud << " Bd");
    EXPECT_EQ(usart_brr(c.pclk, c.baud), c.brr);
  }
}

struct I2cCase {
  const char* what;
  uint32_t pclk1, speed;
  bool duty_16_9;
  // ccr carries mode flags above the divider: bit 15 for fast mode, bit 14 for duty 16/9. freq is
  // in whole MHz.
  uint16_t freq, ccr, trise;
};

TEST(I2cClockControl, StandardAndFastModeValues) {
  // The divider is pclk1 over 2, 3 or 25 times the speed for standard, fast duty 2 and fast duty
  // 16/9, cut down: 36 MHz / (25 x 400 kHz) = 3.6 gives 3. Rise time is freq + 1 in standard mode;
  // in fast mode it is 300 ns worth of clocks plus 1, so 10.8 becomes 10 + 1 = 11.
  const I2cCase cases[] = {
      {"40 kHz standard", 36000000, 40000, false, 36, 450, 37},
      {"100 kHz standard", 36000000, 100000, false, 36, 0x00B4, 37},
      {"20 kHz standard", 36000000, 20000, false, 36, 0x0384, 37},
      {"duty cycle is ignored in standard mode", 36000000, 40000, true, 36, 450, 37},
      {"400 kHz fast, duty 2", 36000000, 400000, false, 36, 0x801E, 11},
      {"400 kHz fast, duty 16/9", 36000000, 400000, true, 36, 0xC003, 11},
      {"100 kHz from 8 MHz", 8000000, 100000, false, 8, 40, 9},
      {"fast mode never below 1", 2000000, 400000, true, 2, 0xC001, 1},
  };
  for (const I2cCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(i2c_freq(c.pclk1), c.freq);
    EXPECT_EQ(i2c_ccr(c.pclk1, c.speed, c.duty_16_9), c.ccr);
    EXPECT_EQ(i2c_trise(c.pclk1, c.speed), c.trise);
  }
}

TEST(I2cClockControl, StandardModeIsClampedToTheMinimumOfFour) {
  EXPECT_EQ(i2c_ccr(600000, 100000, false), 4u);  // 3 would be below what the peripheral allows
  EXPECT_EQ(i2c_ccr(800000, 100000, false), 4u);
}

struct CanCase {
  const char* what;
  uint8_t mode, sjw, bs1, bs2;
  // Needs 16 bits, as the largest prescaler is 1024; the register holds it less one, so 24 is
  // stored as 0x17.
  uint16_t prescaler;
  uint32_t btr;
};

TEST(CanBitTiming, FieldsLandInTheirBtrPositions) {
  const CanCase cases[] = {
      {"vehicle bus", CAN_Mode_Normal, CAN_SJW_1tq, CAN_BS1_4tq, CAN_BS2_7tq, 24, 0x00630017},
      {"loop-back", CAN_Mode_LoopBack, CAN_SJW_1tq, CAN_BS1_4tq, CAN_BS2_7tq, 24, 0x40630017},
      {"silent loop-back", CAN_Mode_Silent_LoopBack, CAN_SJW_1tq, CAN_BS1_4tq, CAN_BS2_7tq, 24, 0xC0630017},
      {"swapped segments", CAN_Mode_Normal, CAN_SJW_1tq, CAN_BS1_7tq, CAN_BS2_4tq, 24, 0x00360017},
      {"every field at its top", CAN_Mode_Normal, CAN_SJW_4tq, CAN_BS1_16tq, CAN_BS2_8tq, 1024, 0x037F03FF},
      {"prescaler 1", CAN_Mode_Normal, CAN_SJW_2tq, CAN_BS1_13tq, CAN_BS2_2tq, 1, 0x011C0000},
  };
  for (const CanCase& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(can_btr(c.mode, c.sjw, c.bs1, c.bs2, c.prescaler), c.btr);
  }
}

TEST(CanBitTiming, VehicleBusRunsAt125kWithAnEarlySamplePoint) {
  // These two helpers take segment lengths in quanta, not the CAN_BSx constants, and add the one
  // sync quantum themselves: 36 MHz / 24 / (1 + 4 + 7) = 125000, sampled at 5/12, cut to 416
  // permille.
  EXPECT_EQ(can_bit_rate(36000000, 24, 4, 7), 125000u);
  EXPECT_EQ(can_sample_point_permille(4, 7), 416u);
  EXPECT_EQ(can_bit_rate(36000000, 18, 13, 2), 125000u);
  EXPECT_EQ(can_sample_point_permille(13, 2), 875u);
}

TEST(TimerPeriod, UpdateRateIsTheTimerClockOverPrescalerTimesPeriod) {
  // Prescaler and period are passed as register values, one less than the divisors: 72 MHz /
  // (36000 x 20) = 100 Hz.
  EXPECT_EQ(tim_update_rate_hz(72000000, 35999, 19), 100u);
  EXPECT_EQ(tim_update_period_ns(72000000, 35999, 19), 10000000u);
  EXPECT_EQ(tim_update_rate_hz(72000000, 71, 999), 1000u);
  EXPECT_EQ(tim_update_period_ns(72000000, 71, 999), 1000000u);
  // With the timer wrongly taken at PCLK1 the poll would run at half the rate.
  EXPECT_EQ(tim_update_period_ns(36000000, 35999, 19), 20000000u);
  // The widest counter: 65536 x 65536 counts at 72 MHz.
  EXPECT_EQ(tim_update_period_ns(72000000, 0xFFFF, 0xFFFF), 59652323555u);
}

struct PriorityCase {
  uint32_t group;  // NVIC_PriorityGroup_x as written to AIRCR
  uint8_t preemption, sub, byte;
};

TEST(InterruptPriority, GroupingSplitsTheUpperNibbleBetweenPreemptionAndSubPriority) {
  // Arguments wider than their field lose the upper bits: with two bits each, 7 and 7 become 3 and
  // 3, giving 0xF0.
  const PriorityCase cases[] = {
      {NVIC_PriorityGroup_0, 0, 0, 0x00}, {NVIC_PriorityGroup_0, 0, 1, 0x10},
      {NVIC_PriorityGroup_0, 0, 15, 0xF0}, {NVIC_PriorityGroup_0, 3, 1, 0x10},  // no preemption bits
      {NVIC_PriorityGroup_1, 1, 5, 0xD0}, {NVIC_PriorityGroup_2, 2, 3, 0xB0},
      {NVIC_PriorityGroup_3, 5, 1, 0xB0}, {NVIC_PriorityGroup_4, 15, 3, 0xF0},  // no sub-priority bits
      {NVIC_PriorityGroup_4, 1, 0, 0x10}, {NVIC_PriorityGroup_2, 7, 7, 0xF0},   // cut to the fields
  };
  for (const PriorityCase& c : cases) {
    // The int casts make the uint8_t values print as numbers instead of characters, and std::dec
    // undoes the hex set for the group.
    SCOPED_TRACE(testing::Message() << "group 0x" << std::hex << c.group << " preemption " << std::dec
                                    << int(c.preemption) << " sub " << int(c.sub));
    EXPECT_EQ(nvic_priority_byte(c.group >> 8, c.preemption, c.sub), c.byte);
  }
}

TEST(InterruptPriority, GroupingsBelowThreeHaveNoSubPriorityBits) {
  for (uint32_t prigroup = 0; prigroup <= 3; ++prigroup) {
    SCOPED_TRACE(prigroup);
    // All four upper bits go to preemption here, so 9 fills the nibble and the sub-priority of 1
    // leaves no mark.
    EXPECT_EQ(nvic_priority_byte(prigroup, 9, 1), 0x90u);
  }
}

}  // namespace
