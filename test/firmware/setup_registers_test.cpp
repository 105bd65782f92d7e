// Start-up set-up on the virtual board: after the configuration operations have run in their
// start-up order, the chip's registers hold the documented clock tree, pin modes, bus rates,
// timer period and interrupt priorities, and the interrupts come in the documented order.
#include <algorithm>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <vector>

#include "config.h"
#include "sim/board/board.h"
#include "sim/chip/bxcan.h"
#include "sim/core/can_frame.h"
#include "sim/core/device.h"
#include "sim/carriers/host/host_carrier.h"
#include "sim/chip/i2c.h"
#include "stm32f10x.h"

namespace {

namespace device = sim::device;

constexpr uint32_t kRccCr = device::kRccBase + 0x00, kRccCfgr = device::kRccBase + 0x04,
                   kRccApb2enr = device::kRccBase + 0x18, kRccApb1enr = device::kRccBase + 0x1C,
                   kFlashAcr = device::kFlashInterfaceBase;
constexpr uint32_t kGpioA = device::kGpioaBase, kGpioB = device::kGpiobBase;
constexpr uint32_t kI2c1 = device::kI2c1Base, kUsart1 = device::kUsart1Base, kCan1 = device::kCan1Base,
                   kTim2 = device::kTim2Base;
constexpr uint32_t kNvicIser0 = device::kNvicBase, kNvicIp = device::kNvicBase + 0x300, kScbVtor = device::kScbBase + 0x08,
                   kScbAircr = device::kScbBase + 0x0C;

// The set-up steps that start-up runs, in its order, without the page drawing.
void run_setup_until_tim() {
  RCC_Configuration();
  GPIO_Configuration();
  I2C_Configuration();
  USART_Configuration();
  CAN_Configuration();
  TIM_Configuration();
}

class PeripheralSetUp : public testing::Test {
 protected:
  // The chip's view of a register, read past the firmware.
  uint32_t chip(uint32_t address, unsigned width = 4) { return board.bus().read(address, width); }

  void firmware(const std::function<void()>& code) {
    ASSERT_TRUE(carrier.call(code, carrier.now() + sim::seconds(1))) << "the firmware did not return";
  }

  void run_full_setup() {
    firmware(run_setup_until_tim);
    firmware(NVIC_Configuration);
  }

  // Writes of the firmware to `address`, in order, while `code` runs.
  std::vector<uint32_t> writes_to(uint32_t address, const std::function<void()>& code) {
    auto writes = std::make_shared<std::vector<uint32_t>>();
    carrier.on_access([writes, address](uint32_t a, unsigned, bool write, uint32_t value) {
      if (write && a == address) writes->push_back(value);
    });
    firmware(code);
    return *writes;
  }

  sim::Board board;
  sim::HostCarrier carrier{board};
};

TEST_F(PeripheralSetUp, ClockTreeRunsAt72MHzFromTheCrystalThroughThePll) {
  run_full_setup();
  EXPECT_EQ(chip(kRccCfgr), 0x001D040Au);  // PLL x9 from HSE, APB1 /2, PLL in use
  const uint32_t on = RCC_CR_HSEON | RCC_CR_HSERDY | RCC_CR_PLLON | RCC_CR_PLLRDY;
  EXPECT_EQ(chip(kRccCr) & on, on);
  EXPECT_EQ(chip(kFlashAcr) & (FLASH_ACR_LATENCY | FLASH_ACR_PRFTBE), FLASH_ACR_LATENCY_2WS | FLASH_ACR_PRFTBE);
  EXPECT_EQ(chip(kScbVtor), 0x08000000u);
  EXPECT_EQ(board.core_clock_hz(), 72000000u);
  EXPECT_EQ(board.pclk2_hz(), 72000000u);
  EXPECT_EQ(board.pclk1_hz(), 36000000u);
  EXPECT_EQ(SystemCoreClock, 72000000u);
  EXPECT_TRUE(board.bus().faults().empty());
}

TEST_F(PeripheralSetUp, ClockSetUpStartsFromTheResetConfigurationWhateverCameBefore) {
  // Prescalers, clock output, ADC and USB dividers and a PLL setting left from an earlier run.
  board.bus().write(kRccCfgr, 4, 0x077CF890u);
  firmware(RCC_Configuration);
  EXPECT_EQ(chip(kRccCfgr), 0x001D040Au);
}

TEST_F(PeripheralSetUp, PeripheralClocksAreEnabledOneByOneInTheirOrder) {
  std::vector<uint32_t> apb1;
  carrier.on_access([&apb1](uint32_t a, unsigned, bool write, uint32_t value) {
    if (write && a == kRccApb1enr) apb1.push_back(value);
  });
  const std::vector<uint32_t> apb2 = writes_to(kRccApb2enr, RCC_Configuration);
  EXPECT_EQ(apb2, (std::vector<uint32_t>{0x00000001u, 0x00000005u, 0x0000000Du, 0x0000400Du}));
  EXPECT_EQ(apb1, (std::vector<uint32_t>{0x00200000u, 0x02200000u, 0x02200001u}));
}

TEST_F(PeripheralSetUp, PinsTakeTheirModesAndTheCanReceivePinItsPullUp) {
  run_full_setup();
  // A1 floating, A9 AF push-pull, A10 floating, A11 pulled input, A12 AF push-pull; the rest
  // keep their reset mode (floating input).
  EXPECT_EQ(chip(kGpioA + 0x00), 0x44444444u);
  EXPECT_EQ(chip(kGpioA + 0x04), 0x444B84B4u);
  EXPECT_EQ(chip(kGpioA + 0x0C), 0x00000800u);  // ODR 11: pull-up, no pull-down anywhere
  // B6 and B7 AF open-drain.
  EXPECT_EQ(chip(kGpioB + 0x00), 0xFF444444u);
  EXPECT_EQ(chip(kGpioB + 0x04), 0x44444444u);
  EXPECT_EQ(chip(kGpioB + 0x0C), 0x00000000u);
  EXPECT_TRUE(board.pin_level('A', 1));   // the released key
  EXPECT_TRUE(board.pin_level('A', 11));  // recessive bus
}

TEST_F(PeripheralSetUp, DisplayBusRunsStandardModeI2cAt40kHz) {
  run_full_setup();
  EXPECT_EQ(chip(kI2c1 + 0x04, 2) & I2C_CR2_FREQ, 36u);
  EXPECT_EQ(chip(kI2c1 + 0x1C, 2), 450u);  // standard mode, 12.5 us high and low
  EXPECT_EQ(chip(kI2c1 + 0x20, 2), 37u);
  EXPECT_EQ(chip(kI2c1 + 0x08, 2), 0x40AAu);
  EXPECT_EQ(chip(kI2c1 + 0x00, 2), I2C_CR1_PE | I2C_CR1_ACK);
  EXPECT_EQ(board.i2c1().bit_time(), sim::us(25));
}

TEST_F(PeripheralSetUp, TracePortRuns115200Baud8N1WithReceiverAndTransmitter) {
  run_full_setup();
  EXPECT_EQ(chip(kUsart1 + 0x08), 0x0271u);
  EXPECT_EQ(chip(kUsart1 + 0x0C), USART_CR1_UE | USART_CR1_TE | USART_CR1_RE);
  EXPECT_EQ(chip(kUsart1 + 0x10), 0u);
  EXPECT_EQ(chip(kUsart1 + 0x14), 0u);
}

TEST_F(PeripheralSetUp, CanControllerRunsAt125kbitInNormalModeWithStandardDataFramesAccepted) {
  run_full_setup();
  EXPECT_EQ(chip(kCan1 + 0x01C), 0x00630017u);
  EXPECT_EQ(chip(kCan1 + 0x000), CAN_MCR_DBF);  // awake, out of initialisation, no options
  EXPECT_EQ(chip(kCan1 + 0x004) & (CAN_MSR_INAK | CAN_MSR_SLAK), 0u);
  EXPECT_EQ(chip(kCan1 + 0x014), CAN_IER_FMPIE0);
  EXPECT_EQ(chip(kCan1 + 0x200) & CAN_FMR_FINIT, 0u);
  EXPECT_EQ(chip(kCan1 + 0x21C), 0x1u);  // bank 0 active
  EXPECT_EQ(chip(kCan1 + 0x20C), 0x1u);  // 32-bit scale
  EXPECT_EQ(chip(kCan1 + 0x204), 0x0u);  // mask mode
  EXPECT_EQ(chip(kCan1 + 0x214), 0x0u);  // FIFO 0
  EXPECT_EQ(chip(kCan1 + 0x240), 0x0u);  // identifier: IDE 0, RTR 0
  EXPECT_EQ(chip(kCan1 + 0x244), 0x6u);  // mask: IDE and RTR must match, the identifier is free
  EXPECT_EQ(board.can1().bit_time(), sim::us(8));
}

TEST_F(PeripheralSetUp, KeyTimerCountsAt2kHzAndHasItsUpdateFlagSet) {
  run_full_setup();
  EXPECT_EQ(chip(kTim2 + 0x28, 2), 35999u);
  EXPECT_EQ(chip(kTim2 + 0x2C, 2), 19u);
  EXPECT_EQ(chip(kTim2 + 0x00, 2), TIM_CR1_CEN);  // up-counting, every update source, running
  EXPECT_EQ(chip(kTim2 + 0x0C, 2), TIM_DIER_UIE);
  EXPECT_EQ(chip(kTim2 + 0x10, 2) & TIM_SR_UIF, TIM_SR_UIF);
}

TEST_F(PeripheralSetUp, InterruptChannelsShareOnePreemptionLevelWithCanAhead) {
  run_full_setup();
  EXPECT_EQ(chip(kScbAircr) & SCB_AIRCR_PRIGROUP, 0x700u);
  EXPECT_EQ(chip(kNvicIp + 20, 1), 0x00u);
  EXPECT_EQ(chip(kNvicIp + 28, 1), 0x10u);
  EXPECT_EQ(chip(kNvicIser0), (1u << 20) | (1u << 28));
}

TEST_F(PeripheralSetUp, FirstTimerInterruptIsPendingAsSoonAsItsChannelIsEnabled) {
  firmware(run_setup_until_tim);
  EXPECT_EQ(board.pending_irq(), -1);
  firmware(NVIC_Configuration);
  EXPECT_EQ(board.pending_irq(), TIM2_IRQn);
}

TEST_F(PeripheralSetUp, CanReceiveInterruptIsTakenFirstWhenBothArePending) {
  firmware(run_setup_until_tim);
  sim::CanFrame frame;
  frame.id = 0x160;
  frame.dlc = 2;
  frame.data = {0x2A, 0x00};
  board.can_deliver(carrier.now() + sim::us(100), frame);
  firmware([] {
    while ((CAN1->RF0R & CAN_RF0R_FMP0) == 0u) {
    }
  });
  firmware(NVIC_Configuration);
  EXPECT_EQ(board.pending_irq(), USB_LP_CAN1_RX0_IRQn);
}

// The frame that CAN_Receive takes next, with the fields a frame on the bus fixes.
struct Received {
  uint32_t id;
  bool extended, remote;
  uint8_t fmi;
  bool operator==(const Received& o) const {
    return id == o.id && extended == o.extended && remote == o.remote && fmi == o.fmi;
  }
};
std::ostream& operator<<(std::ostream& os, const Received& r) {
  return os << std::hex << "0x" << r.id << (r.extended ? " ext" : " std") << (r.remote ? " remote" : " data")
            << " fmi " << std::dec << int(r.fmi);
}

class CanFifo : public PeripheralSetUp {
 protected:
  void SetUp() override { firmware(run_setup_until_tim); }

  void deliver(uint32_t id, bool extended, bool remote) {
    sim::CanFrame frame;
    frame.id = id;
    frame.extended = extended;
    frame.remote = remote;
    frame.dlc = remote ? 0 : 1;
    frame.data[0] = static_cast<uint8_t>(id);
    next_ = std::max(next_, board.clock().now()) + sim::us(200);
    board.can_deliver(next_, frame);
  }
  // Lets every delivered frame arrive: they take turns on the bus.
  void settle() {
    board.clock().advance_to(next_);
    while (!board.can_bus_idle() && board.clock().advance_to_next_event()) {
    }
  }

  std::vector<Received> receive(unsigned count) {
    std::vector<Received> out;
    for (unsigned i = 0; i < count; ++i) {
      CanRxMsg msg{};
      firmware([&msg] { CAN_Receive(CAN1, CAN_FIFO0, &msg); });
      const bool extended = msg.IDE == CAN_Id_Extended;
      out.push_back({extended ? msg.ExtId : msg.StdId, extended, msg.RTR == CAN_RTR_Remote, msg.FMI});
    }
    return out;
  }

  sim::Time next_ = 0;
};

TEST_F(CanFifo, FilterAcceptsStandardDataFramesOfEveryIdentifierAndKeepsExtendedAndRemoteFramesOut) {
  next_ = carrier.now();
  deliver(0x160, false, false);
  deliver(0x18FF50E5, true, false);
  deliver(0x7FF, false, true);
  deliver(0x1FFFFFFF, true, true);
  deliver(0x000, false, false);
  deliver(0x7FF, false, false);
  settle();
  // Three standard data frames and no more: the others took no FIFO place.
  EXPECT_EQ(chip(kCan1 + 0x00C) & CAN_RF0R_FMP0, 3u);
  EXPECT_EQ(receive(3), (std::vector<Received>{{0x160, false, false, 0}, {0x000, false, false, 0},
                                               {0x7FF, false, false, 0}}));
  EXPECT_EQ(board.can_counters().accepted, 3u);
  EXPECT_EQ(board.can_counters().filtered_out, 3u);
  EXPECT_EQ(board.can_counters().lost_overrun, 0u);
}

TEST_F(CanFifo, FullFifoKeepsTheTwoOldestAndTheMostRecentFrame) {
  next_ = carrier.now();
  for (uint32_t id = 1; id <= 5; ++id) deliver(id, false, false);
  settle();
  EXPECT_EQ(receive(3), (std::vector<Received>{{1, false, false, 0}, {2, false, false, 0}, {5, false, false, 0}}));
  EXPECT_EQ(chip(kCan1 + 0x00C) & CAN_RF0R_FMP0, 0u);
  EXPECT_EQ(board.can_counters().lost_overrun, 2u);
}

TEST(ClockSetUpWithoutCrystal, PollsTheReadyFlag1280TimesAndGoesNoFurther) {
  sim::Board board;
  sim::HostCarrier carrier{board};
  board.set_crystal_present(false);
  bool hse_on = false;
  unsigned polls = 0;
  carrier.on_access([&](uint32_t a, unsigned, bool write, uint32_t value) {
    if (a != kRccCr) return;
    if (write) hse_on = (value & RCC_CR_HSEON) != 0;
    if (!write && hse_on) ++polls;
  });

  EXPECT_FALSE(carrier.call(RCC_Configuration, sim::ms(50))) << "start-up should stop for good";
  EXPECT_EQ(polls, 1280u);
  EXPECT_EQ(board.bus().read(kRccCfgr, 4), 0u);           // still on the internal oscillator
  EXPECT_EQ(board.bus().read(kFlashAcr, 4), 0x00000030u);  // flash untouched
  EXPECT_EQ(board.bus().read(kRccApb2enr, 4), 0u);         // no clock enabled
  EXPECT_EQ(board.core_clock_hz(), 8000000u);
}

TEST(CanSetUpWithoutConfirmation, GivesUpAfter65535PollsAndReportsFailure) {
  sim::Board board;
  sim::HostCarrier carrier{board};
  // The controller's clock is left off: it never confirms the initialisation request.
  unsigned polls = 0;
  carrier.on_access([&polls](uint32_t a, unsigned, bool write, uint32_t) {
    if (!write && a == kCan1 + 0x004) ++polls;
  });
  uint8_t status = 0xFF;
  CAN_InitTypeDef init{};
  init.CAN_Prescaler = 24;
  init.CAN_BS1 = CAN_BS1_4tq;
  init.CAN_BS2 = CAN_BS2_7tq;
  ASSERT_TRUE(carrier.call([&] { status = CAN_Init(CAN1, &init); }, sim::seconds(1)));
  EXPECT_EQ(status, CAN_InitStatus_Failed);
  EXPECT_EQ(polls, 65535u);
}

}  // namespace
