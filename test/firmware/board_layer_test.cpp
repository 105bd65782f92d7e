// The board layer: its calculators (clock tree from CFGR, baud divider, I2C clock control and
// rise time, CAN bit timing, timer period, interrupt priority bytes), and the run-time
// operations that the handlers and the display transport rely on, on the virtual board.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <vector>

#include "board_timing.h"
#include "config.h"
#include "sim/board/board.h"
#include "sim/core/can_frame.h"
#include "sim/core/device.h"
#include "sim/carriers/host/host_carrier.h"
#include "sim/core/i2c_device.h"
#include "sim/chip/nvic.h"
#include "stm32f10x.h"

namespace {

// Frequencies are in Hz. `tim_apb1` stands apart from `pclk1` because the timers on APB1 run at
// twice PCLK1 as soon as the APB1 prescaler is not 1.
struct ClockCase {
  const char* what;
  uint32_t cfgr;
  uint32_t sysclk, hclk, pclk1, pclk2, tim_apb1;
};

TEST(ClockTree, FrequenciesFollowTheSelectedSourceAndPrescalers) {
  // The source is taken from SWS, the switch status, and not from the requested SW: 0x001D040A and
  // 0x001D0402 differ only there and give 72 MHz and 8 MHz. In the last row 8 MHz / 16 gives HCLK
  // 500000, / 16 gives PCLK1 31250, doubled for the timers to 62500, and HCLK / 4 gives PCLK2
  // 125000.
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
  uint16_t brr;
};

// BRR holds the divider in sixteenths, with the fraction in the low four bits, so it equals the
// peripheral clock over the baud rate, rounded. 36000000 / 9600 is 3750, or 0x0EA6. 72000000 /
// 88253 is 815.84, which rounds to 816, or 0x0330: the fraction overflows its four bits and the
// whole part goes from 50 to 51.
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

// `freq` is the bus clock in MHz. `ccr` is the complete register word: bit 15 marks fast mode, bit
// 14 the 16/9 duty cycle, and the rest is the clock divider.
struct I2cCase {
  const char* what;
  uint32_t pclk1, speed;
  bool duty_16_9;
  uint16_t freq, ccr, trise;
};

// Standard mode divides by twice the speed: 36000000 / 80000 = 450. Fast mode divides by 3 or,
// with duty 16/9, by 25 times the speed and drops the remainder: 36000000 / 1200000 = 30 (0x801E),
// 36000000 / 10000000 = 3 (0xC003). At 2 MHz that last quotient is 0 and is raised to 1. Rise time
// is `freq` + 1 in standard mode; in fast mode it is 300 ns worth of clocks plus 1, so 10 + 1 = 11
// at 36 MHz.
TEST(I2cClockControl, StandardAndFastModeValues) {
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

// 600000 / 200000 gives 3, which is raised to 4, while 800000 / 200000 gives exactly 4 and stays.
// The pair pins both sides of the limit.
TEST(I2cClockControl, StandardModeIsClampedToTheMinimumOfFour) {
  EXPECT_EQ(i2c_ccr(600000, 100000, false), 4u);  // 3 would be below what the peripheral allows
  EXPECT_EQ(i2c_ccr(800000, 100000, false), 4u);
}

// The segment and jump width constants are already register codes, one less than the quanta in
// their names, whereas `prescaler` is the real divisor and has 1 subtracted on the way into BTR.
struct CanCase {
  const char* what;
  uint8_t mode, sjw, bs1, bs2;
  uint16_t prescaler;
  uint32_t btr;
};

// For the vehicle bus, prescaler 24 becomes 0x17 in the low bits, four quanta become 3 at bit 16
// and seven become 6 at bit 20, giving 0x00630017. The row with every field at its top shows that
// no field spills into its neighbour.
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

// These two helpers take real quanta counts, not the register codes of `can_btr`, and add the one
// synchronisation quantum themselves. 36000000 / (24 * 12) is 125000, and the sample point is 5 /
// 12, cut to 416 per mille. The second setting reaches the same rate with 16 quanta but samples at
// 14 / 16.
TEST(CanBitTiming, VehicleBusRunsAt125kWithAnEarlySamplePoint) {
  EXPECT_EQ(can_bit_rate(36000000, 24, 4, 7), 125000u);
  EXPECT_EQ(can_sample_point_permille(4, 7), 416u);
  EXPECT_EQ(can_bit_rate(36000000, 18, 13, 2), 125000u);
  EXPECT_EQ(can_sample_point_permille(13, 2), 875u);
}

// Prescaler and period are register values, each one less than the count it stands for: 72000000 /
// (36000 * 20) = 100 Hz. The longest period, close to 60 s in nanoseconds, does not fit in 32
// bits, so the calculation and its result have to be wider.
TEST(TimerPeriod, UpdateRateIsTheTimerClockOverPrescalerTimesPeriod) {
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

// Only the upper four bits of the byte are in use. Group 1 leaves one bit for preemption and three
// for sub-priority, so 1 and 5 make binary 1101, or 0xD0. Values too large for their field are
// masked and do not disturb the other one: in group 2, 7 and 7 become 3 and 3, or 0xF0.
TEST(InterruptPriority, GroupingSplitsTheUpperNibbleBetweenPreemptionAndSubPriority) {
  const PriorityCase cases[] = {
      {NVIC_PriorityGroup_0, 0, 0, 0x00}, {NVIC_PriorityGroup_0, 0, 1, 0x10},
      {NVIC_PriorityGroup_0, 0, 15, 0xF0}, {NVIC_PriorityGroup_0, 3, 1, 0x10},  // no preemption bits
      {NVIC_PriorityGroup_1, 1, 5, 0xD0}, {NVIC_PriorityGroup_2, 2, 3, 0xB0},
      {NVIC_PriorityGroup_3, 5, 1, 0xB0}, {NVIC_PriorityGroup_4, 15, 3, 0xF0},  // no sub-priority bits
      {NVIC_PriorityGroup_4, 1, 0, 0x10}, {NVIC_PriorityGroup_2, 7, 7, 0xF0},   // cut to the fields
  };
  for (const PriorityCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "group 0x" << std::hex << c.group << " preemption " << std::dec
                                    << int(c.preemption) << " sub " << int(c.sub));
    // The group constant carries the field at its AIRCR position; the shift by 8 turns it into the
    // plain PRIGROUP number that the calculator expects.
    EXPECT_EQ(nvic_priority_byte(c.group >> 8, c.preemption, c.sub), c.byte);
  }
}

// With these groupings the sub-priority would lie wholly in the low four bits, which this chip
// does not implement. The 1 is therefore dropped and preemption 9 alone fills the upper half.
TEST(InterruptPriority, GroupingsBelowThreeHaveNoSubPriorityBits) {
  for (uint32_t prigroup = 0; prigroup <= 3; ++prigroup) {
    SCOPED_TRACE(prigroup);
    EXPECT_EQ(nvic_priority_byte(prigroup, 9, 1), 0x90u);
  }
}

// --- Run-time operations on the virtual board ------------------------------------------

constexpr uint32_t kCan = sim::device::kCan1Base;
constexpr uint32_t kCanRf0r = kCan + 0x0C;
constexpr uint32_t kI2cSr1 = sim::device::kI2c1Base + 0x14, kI2cSr2 = sim::device::kI2c1Base + 0x18,
                   kI2cCr1 = sim::device::kI2c1Base;
constexpr uint32_t kTim2Sr = sim::device::kTim2Base + 0x10;

// A device that acknowledges its address (0x08) and every byte.
class AcknowledgingDevice : public sim::I2cDevice {
 public:
  void start() override {}
  // The lowest bit of the address byte is the transfer direction, so the shift accepts both 0x10
  // (write) and 0x11 (read).
  bool address(uint8_t address_byte) override { return (address_byte >> 1) == 0x08; }
  bool write_byte(uint8_t) override { return true; }
  uint8_t read_byte() override { return 0x06; }
  void stop() override {}
};

// One register access of the firmware.
struct Access {
  uint32_t address;
  bool write;
  uint32_t value;
  bool operator==(const Access& o) const { return address == o.address && write == o.write && value == o.value; }
};
std::ostream& operator<<(std::ostream& os, const Access& a) {
  return os << std::hex << (a.write ? "write 0x" : "read 0x") << a.address << " = 0x" << a.value;
}

// Runs board layer functions as firmware on a virtual board and then looks at the chip's registers
// from outside. Each test gets a new board with clocks and pins set up and configures the
// peripheral it needs itself.
class BoardLayer : public testing::Test {
 protected:
  BoardLayer() {
    // The hook is installed once and does nothing while `recording_` is null; `accesses` switches
    // it on for one piece of code. Both ends of the window are included, so equal bounds select a
    // single register.
    carrier.on_access([this](uint32_t a, unsigned, bool w, uint32_t v) {
      if (recording_ && a >= window_from_ && a <= window_to_) recording_->push_back({a, w, v});
    });
  }

  void SetUp() override {
    board.attach_i2c(device);
    firmware([] {
      RCC_Configuration();
      GPIO_Configuration();
    });
  }

  // Code that hangs, for example in a flag loop, is cut off after one simulated second. The ASSERT
  // returns from this helper only, so a calling test records the failure and still runs its
  // following lines.
  void firmware(const std::function<void()>& code) {
    ASSERT_TRUE(carrier.call(code, carrier.now() + sim::seconds(1))) << "the firmware did not return";
  }
  // Frames take turns on the bus: lets every frame offered until `last_offer` arrive.
  void until_can_bus_quiet(sim::Time last_offer) {
    // The clock goes to the last offer first, because the bus can be idle between two offers and
    // the loop below would then stop too early. That loop also ends when no event is left, so it
    // cannot spin on a bus that stays busy.
    board.clock().advance_to(last_offer);
    while (!board.can_bus_idle() && board.clock().advance_to_next_event()) {
    }
  }

  // Accesses of the firmware in a window of addresses, in order, while `code` runs.
  std::vector<Access> accesses(uint32_t from, uint32_t to, const std::function<void()>& code) {
    std::vector<Access> seen;
    recording_ = &seen;
    window_from_ = from;
    window_to_ = to;
    firmware(code);
    // `recording_` points to a local vector and must be null again before this function returns,
    // or the next firmware access would write through a dangling pointer.
    recording_ = nullptr;
    return seen;
  }

  // `width` is in bytes: the tests read CAN registers as 32-bit words and the I2C and timer
  // registers as 16-bit halves.
  uint32_t chip(uint32_t address, unsigned width = 4) { return board.bus().read(address, width); }

  // Declaration order matters here: the carrier is built from the board and must come after it,
  // and the device is destroyed last, after the board it was attached to.
  AcknowledgingDevice device;
  sim::Board board;
  sim::HostCarrier carrier{board};

 private:
  std::vector<Access>* recording_ = nullptr;
  uint32_t window_from_ = 0, window_to_ = 0;
};

struct FrameCase {
  const char* what;
  sim::CanFrame frame;
  uint8_t ide, rtr, dlc;
  std::vector<uint8_t> data;
};

TEST_F(BoardLayer, CanReceiveFillsTheIdentifierOfTheFrameKindOnly) {
  // The instrument's filter lets only standard data frames in; this one lets every frame in,
  // so that the receive operation meets every kind.
  firmware([] {
    CAN_Configuration();
    // Zero-initialised masks compare no bits, so bank 0 accepts every identifier and frame kind.
    // The call has to follow CAN_Configuration, whose own filter it replaces.
    CAN_FilterInitTypeDef every_frame{};
    every_frame.CAN_FilterNumber = 0;
    every_frame.CAN_FilterMode = CAN_FilterMode_IdMask;
    every_frame.CAN_FilterScale = CAN_FilterScale_16bit;
    every_frame.CAN_FilterFIFOAssignment = CAN_FIFO0;
    every_frame.CAN_FilterActivation = ENABLE;
    CAN_FilterInit(&every_frame);
  });
  const FrameCase cases[] = {
      {"standard data frame", {0x160, false, false, 2, {0x2A, 0x00}}, CAN_Id_Standard, CAN_RTR_Data, 2,
       {0x2A, 0x00, 0, 0, 0, 0, 0, 0}},
      {"extended data frame", {0x18FF50E5, true, false, 8, {1, 2, 3, 4, 5, 6, 7, 8}}, CAN_Id_Extended, CAN_RTR_Data,
       8, {1, 2, 3, 4, 5, 6, 7, 8}},
      {"standard remote frame", {0x7FF, false, true, 3, {}}, CAN_Id_Standard, CAN_RTR_Remote, 3,
       {0, 0, 0, 0, 0, 0, 0, 0}},
      {"length code 15 carries eight bytes", {0x001, false, false, 15, {9, 8, 7, 6, 5, 4, 3, 2}}, CAN_Id_Standard,
       CAN_RTR_Data, 15, {9, 8, 7, 6, 5, 4, 3, 2}},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.what);
    board.can_deliver(carrier.now() + sim::us(200), c.frame);
    CanRxMsg msg{};
    // The two patterns show which identifier field was written: a standard frame must leave
    // 0x55555555 in ExtId, an extended one 0xAAAAAAAA in StdId.
    msg.StdId = 0xAAAAAAAAu;
    msg.ExtId = 0x55555555u;
    firmware([&msg] {
      // The frame is offered 200 us ahead, so the firmware waits for it here; the time limit in
      // `firmware` ends the loop if it never arrives.
      while ((CAN1->RF0R & CAN_RF0R_FMP0) == 0u) {
      }
      CAN_Receive(CAN1, CAN_FIFO0, &msg);
    });
    EXPECT_EQ(msg.StdId, c.frame.extended ? 0xAAAAAAAAu : c.frame.id);
    EXPECT_EQ(msg.ExtId, c.frame.extended ? c.frame.id : 0x55555555u);
    EXPECT_EQ(msg.IDE, c.ide);
    EXPECT_EQ(msg.RTR, c.rtr);
    EXPECT_EQ(msg.DLC, c.dlc);
    EXPECT_EQ(msg.FMI, 0u);
    EXPECT_EQ(std::vector<uint8_t>(msg.Data, msg.Data + 8), c.data);
    EXPECT_EQ(chip(kCanRf0r) & CAN_RF0R_FMP0, 0u) << "the entry is released";
  }
}

// FIFO 0 holds three frames, so the fourth sets the overrun flag and the pending count stays at 3.
// FULL0 and FOVR0 are cleared by writing 1, so a read-modify-write of RF0R would wipe them; the
// expected list therefore has one plain write of RFOM0 and no read.
TEST_F(BoardLayer, CanReceiveReleasesTheEntryWithoutClearingTheOverrunFlags) {
  firmware(CAN_Configuration);
  for (uint32_t id = 1; id <= 4; ++id) {
    sim::CanFrame frame;
    frame.id = id;
    board.can_deliver(carrier.now() + sim::us(100) * id, frame);
  }
  until_can_bus_quiet(carrier.now() + sim::us(400));
  ASSERT_EQ(chip(kCanRf0r), 3u | CAN_RF0R_FULL0 | CAN_RF0R_FOVR0);

  CanRxMsg msg{};
  const std::vector<Access> rf0r = accesses(kCanRf0r, kCanRf0r, [&msg] { CAN_Receive(CAN1, CAN_FIFO0, &msg); });
  EXPECT_EQ(rf0r, (std::vector<Access>{{kCanRf0r, true, CAN_RF0R_RFOM0}}));
  EXPECT_EQ(msg.StdId, 1u);
  EXPECT_EQ(chip(kCanRf0r), 2u | CAN_RF0R_FULL0 | CAN_RF0R_FOVR0);
}

struct FilterCase {
  const char* what;
  CAN_FilterInitTypeDef init;
  uint32_t fr1, fr2;
};

// With 16-bit scale each register pairs a mask (upper half) with its identifier (lower half): the
// low pair 0x4444 and 0x2222 goes to the first register, the high pair to the second. With 32-bit
// scale the first register is the identifier, 0x1111 over 0x2222, and the second the mask or, in
// list mode, a second identifier.
TEST_F(BoardLayer, CanFilterInitPlacesIdentifiersAndMasksByScaleModeAndFifo) {
  firmware(CAN_Configuration);
  const FilterCase cases[] = {
      {"two 16-bit masks, FIFO 0", {0x1111, 0x2222, 0x3333, 0x4444, CAN_Filter_FIFO0, 3, CAN_FilterMode_IdMask,
                                    CAN_FilterScale_16bit, ENABLE},
       0x44442222u, 0x33331111u},
      {"one 32-bit list, FIFO 1", {0x1111, 0x2222, 0x3333, 0x4444, CAN_Filter_FIFO1, 5, CAN_FilterMode_IdList,
                                   CAN_FilterScale_32bit, ENABLE},
       0x11112222u, 0x33334444u},
  };
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.what);
    firmware([&c] { CAN_FilterInit(&c.init); });
    const uint32_t bank = c.init.CAN_FilterNumber, bit = 1u << bank;
    // Each bank takes eight bytes from offset 0x240, so bank 3 sits at 0x258 and 0x25C. The
    // registers checked after these two hold one bit per bank: scale, mode, FIFO and activation.
    EXPECT_EQ(chip(kCan + 0x240 + 8 * bank), c.fr1);
    EXPECT_EQ(chip(kCan + 0x244 + 8 * bank), c.fr2);
    EXPECT_EQ(chip(kCan + 0x20C) & bit, c.init.CAN_FilterScale == CAN_FilterScale_32bit ? bit : 0u);
    EXPECT_EQ(chip(kCan + 0x204) & bit, c.init.CAN_FilterMode == CAN_FilterMode_IdList ? bit : 0u);
    EXPECT_EQ(chip(kCan + 0x214) & bit, c.init.CAN_FilterFIFOAssignment == CAN_Filter_FIFO1 ? bit : 0u);
    EXPECT_EQ(chip(kCan + 0x21C) & bit, bit);
    // FINIT must be clear again afterwards, since the filters do not take part in reception while
    // it is set.
    EXPECT_EQ(chip(kCan + 0x200) & CAN_FMR_FINIT, 0u);
  }
  EXPECT_EQ(chip(kCan + 0x21C), 0x29u) << "bank 0 of the set-up stays active";
}

TEST_F(BoardLayer, CanFilterWithAnExactMaskPassesOnlyItsIdentifier) {
  firmware(CAN_Configuration);
  // Bank 0 again, as one 16-bit filter pair: the first wants standard 0x160 exactly, the second
  // standard 0x7E0 exactly; remote and extended flags must be clear.
  firmware([] {
    CAN_FilterInitTypeDef filter{};
    filter.CAN_FilterNumber = 0;
    filter.CAN_FilterMode = CAN_FilterMode_IdMask;
    filter.CAN_FilterScale = CAN_FilterScale_16bit;
    // In a 16-bit filter the standard identifier fills bits 15 to 5, with the remote flag in bit 4
    // and the extended flag in bit 3. Mask 0xFFF8 compares all of these and leaves out the three
    // lowest bits, which belong to extended identifiers.
    filter.CAN_FilterIdLow = 0x160 << 5;
    filter.CAN_FilterMaskIdLow = 0xFFF8;
    filter.CAN_FilterIdHigh = 0x7E0 << 5;
    filter.CAN_FilterMaskIdHigh = 0xFFF8;
    filter.CAN_FilterFIFOAssignment = CAN_Filter_FIFO0;
    filter.CAN_FilterActivation = ENABLE;
    CAN_FilterInit(&filter);
  });
  // 0x161 and 0x060 each differ from 0x160 in a single bit, at the bottom and near the top of the
  // identifier, so one ignored mask bit there would let a wrong frame in.
  const uint32_t ids[] = {0x160, 0x161, 0x7E0, 0x060};
  sim::Time at = carrier.now();
  for (uint32_t id : ids) {
    sim::CanFrame frame;
    frame.id = id;
    at += sim::us(200);
    board.can_deliver(at, frame);
  }
  until_can_bus_quiet(at);
  std::vector<uint32_t> received;
  std::vector<uint8_t> matched;
  firmware([&] {
    while ((CAN1->RF0R & CAN_RF0R_FMP0) != 0u) {
      CanRxMsg msg{};
      CAN_Receive(CAN1, CAN_FIFO0, &msg);
      received.push_back(msg.StdId);
      matched.push_back(msg.FMI);
    }
  });
  EXPECT_EQ(received, (std::vector<uint32_t>{0x160, 0x7E0}));
  // FMI is the number of the filter that matched within the FIFO: the low pair of bank 0 is 0 and
  // the high pair is 1.
  EXPECT_EQ(matched, (std::vector<uint8_t>{0, 1}));
}

TEST_F(BoardLayer, I2cCheckEventReadsSr1ThenSr2AndNeedsTheExactStatus) {
  firmware(I2C_Configuration);
  auto wait = [](uint32_t event) {
    for (int i = 0; i < 100000; ++i) {
      if (I2C_CheckEvent(I2C1, event) == SUCCESS) return true;
    }
    return false;
  };
  // Each result starts with the opposite of what is expected, so a check that was not reached
  // cannot pass.
  ErrorStatus busy_and_master_only = SUCCESS;
  ErrorStatus transmitter_again = SUCCESS;
  ErrorStatus byte_transmitting = ERROR;
  bool selected = false, addressed = false;
  firmware([&] {
    I2C1->CR1 |= I2C_CR1_START;
    selected = wait(I2C_EVENT_MASTER_MODE_SELECT);
    // SB is set as well, so a word without it does not match.
    busy_and_master_only = I2C_CheckEvent(I2C1, 0x00030000u);
    // Writing DR after SR1 was read ends the start phase. 0x10 is device address 0x08 with the
    // direction bit clear, for writing.
    I2C1->DR = 0x10;
    addressed = wait(I2C_EVENT_MASTER_TRANSMITTER_MODE_SELECTED);
    // That check read SR2 after SR1 and so ended the address phase: ADDR is gone.
    transmitter_again = I2C_CheckEvent(I2C1, I2C_EVENT_MASTER_TRANSMITTER_MODE_SELECTED);
    byte_transmitting = I2C_CheckEvent(I2C1, I2C_EVENT_MASTER_BYTE_TRANSMITTING);
  });
  EXPECT_TRUE(selected);
  EXPECT_EQ(busy_and_master_only, ERROR);
  EXPECT_TRUE(addressed);
  EXPECT_EQ(transmitter_again, ERROR);
  EXPECT_EQ(byte_transmitting, SUCCESS);

  // The order is part of the contract: ADDR is cleared by reading SR1 and then SR2, so swapped
  // reads would leave the address phase open.
  const std::vector<Access> reads =
      accesses(kI2cSr1, kI2cSr2, [] { (void)I2C_CheckEvent(I2C1, I2C_EVENT_MASTER_BYTE_TRANSMITTING); });
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].address, kI2cSr1);
  EXPECT_EQ(reads[1].address, kI2cSr2);
  EXPECT_FALSE(reads[0].write || reads[1].write);
}

TEST_F(BoardLayer, I2cAcknowledgeAndSoftwareResetChangeOnlyTheirOwnBit) {
  firmware(I2C_Configuration);
  ASSERT_EQ(chip(kI2cCr1, 2), I2C_CR1_PE | I2C_CR1_ACK);
  firmware([] { I2C_AcknowledgeConfig(I2C1, DISABLE); });
  EXPECT_EQ(chip(kI2cCr1, 2), I2C_CR1_PE);
  firmware([] { I2C_AcknowledgeConfig(I2C1, ENABLE); });
  EXPECT_EQ(chip(kI2cCr1, 2), I2C_CR1_PE | I2C_CR1_ACK);

  // Software reset is a level, not a pulse: SWRST stays set until the second call clears it, and
  // the peripheral is held in reset in between.
  firmware([] { I2C_SoftwareResetCmd(I2C1, ENABLE); });
  EXPECT_EQ(chip(kI2cCr1, 2) & I2C_CR1_SWRST, I2C_CR1_SWRST);
  firmware([] { I2C_SoftwareResetCmd(I2C1, DISABLE); });
  EXPECT_EQ(chip(kI2cCr1, 2) & I2C_CR1_SWRST, 0u);
  // The reset took the set-up with it; set up again, the peripheral is as before.
  firmware(I2C_Configuration);
  EXPECT_EQ(chip(sim::device::kI2c1Base + 0x1C, 2), 450u);
  EXPECT_EQ(chip(kI2cCr1, 2), I2C_CR1_PE | I2C_CR1_ACK);
}

TEST_F(BoardLayer, TimerStatusNeedsTheFlagAndTheEnableAndClearingTouchesOnlyTheFlag) {
  ITStatus after_time_base = SET, after_enable = RESET, after_clear = SET;
  firmware([&] {
    TIM_TimeBaseInitTypeDef base{};
    base.TIM_Prescaler = 35999;
    base.TIM_Period = 19;
    // Nothing in this test starts the counter, so the update flag seen below comes from the time
    // base set-up itself. That is why an interrupt is pending as soon as it is enabled.
    TIM_TimeBaseInit(TIM2, &base);
    after_time_base = TIM_GetITStatus(TIM2, TIM_IT_Update);  // flag set, interrupt not enabled
    TIM_ITConfig(TIM2, TIM_IT_Update, ENABLE);
    after_enable = TIM_GetITStatus(TIM2, TIM_IT_Update);
  });
  const std::vector<Access> sr = accesses(kTim2Sr, kTim2Sr, [&] {
    TIM_ClearITPendingBit(TIM2, TIM_IT_Update);
    after_clear = TIM_GetITStatus(TIM2, TIM_IT_Update);  // enabled, flag clear
  });
  EXPECT_EQ(after_time_base, RESET);
  EXPECT_EQ(after_enable, SET);
  EXPECT_EQ(after_clear, RESET);
  ASSERT_FALSE(sr.empty());
  // Timer flags are cleared by writing 0, and ones leave the others alone, so 0xFFFE clears the
  // update flag only. The write must come first, without a read before it: a read-modify-write
  // could lose a flag raised in between.
  EXPECT_EQ(sr.front(), (Access{kTim2Sr, true, 0xFFFEu}));
  EXPECT_EQ(chip(kTim2Sr, 2) & TIM_SR_UIF, 0u);
}

TEST_F(BoardLayer, NvicDisableLeavesThePriorityAndEnableWritesItUnderTheGrouping) {
  auto channel = [this](uint8_t irq, uint8_t preemption, uint8_t sub, FunctionalState state) {
    firmware([=] {
      NVIC_InitTypeDef init{};
      init.NVIC_IRQChannel = irq;
      init.NVIC_IRQChannelPreemptionPriority = preemption;
      init.NVIC_IRQChannelSubPriority = sub;
      init.NVIC_IRQChannelCmd = state;
      NVIC_Init(&init);
    });
  };
  firmware([] { NVIC_PriorityGroupConfig(NVIC_PriorityGroup_0); });
  EXPECT_EQ(board.nvic().prigroup(), 7u);

  channel(TIM2_IRQn, 0, 1, ENABLE);
  EXPECT_TRUE(board.irq_enabled(TIM2_IRQn));
  EXPECT_EQ(board.nvic().priority(TIM2_IRQn), 0x10u);
  // Sub-priority 5 would give 0x50 if the disabling call wrote it; the byte staying at 0x10 shows
  // that the priority is skipped.
  channel(TIM2_IRQn, 0, 5, DISABLE);
  EXPECT_FALSE(board.irq_enabled(TIM2_IRQn));
  EXPECT_EQ(board.nvic().priority(TIM2_IRQn), 0x10u);

  firmware([] { NVIC_PriorityGroupConfig(NVIC_PriorityGroup_2); });
  EXPECT_EQ(board.nvic().prigroup(), 5u);
  channel(USB_LP_CAN1_RX0_IRQn, 1, 2, ENABLE);
  // Group 2 splits the four bits two and two: preemption 1 and sub-priority 2 make binary 0110, or
  // 0x60.
  EXPECT_EQ(board.nvic().priority(USB_LP_CAN1_RX0_IRQn), 0x60u);
  EXPECT_TRUE(board.irq_enabled(USB_LP_CAN1_RX0_IRQn));
  EXPECT_FALSE(board.irq_enabled(TIM2_IRQn)) << "enabling one channel leaves the others";
}

TEST_F(BoardLayer, GpioReadFollowsTheKeyPinLevel) {
  // 0xFF is neither Bit_SET nor Bit_RESET, so a read that did not happen would fail both checks.
  // The key pulls its pin low when pressed.
  uint8_t released = 0xFF, pressed = 0xFF;
  firmware([&] { released = GPIO_ReadInputDataBit(GPIOA, GPIO_Pin_1); });
  board.key_level(carrier.now() + sim::us(10), false);
  board.clock().advance_to(carrier.now() + sim::us(20));
  firmware([&] { pressed = GPIO_ReadInputDataBit(GPIOA, GPIO_Pin_1); });
  EXPECT_EQ(released, Bit_SET);
  EXPECT_EQ(pressed, Bit_RESET);
}

TEST_F(BoardLayer, UsartSendsEachByteWhenTheTransmissionOfThePreviousOneIsComplete) {
  firmware(USART_Configuration);
  // Enabling the transmitter sends an idle frame first; at start-up the page drawing lies
  // between the set-up and the first record.
  board.clock().advance_to(carrier.now() + sim::ms(1));
  const std::vector<uint8_t> record = {0x01, 0x60, 0x02, 0x2A, 0x0D, 0x0A};
  firmware([&record] {
    for (uint8_t b : record) {
      USART_SendData(USART1, b);
      while (USART_GetFlagStatus(USART1, USART_FLAG_TC) != SET) {
      }
    }
  });
  std::vector<uint8_t> sent;
  for (const sim::SerialByte& b : board.serial()) sent.push_back(b.value);
  EXPECT_EQ(sent, record);
  for (size_t i = 1; i < board.serial().size(); ++i) {
    // A byte takes ten bits with start and stop, or 86.8 us at 115200 Bd. The subtracted 1 allows
    // for rounding in the simulated times.
    EXPECT_GE(board.serial()[i].time - board.serial()[i - 1].time, sim::us(86.8) - 1) << "byte " << i;
  }
}

}  // namespace
