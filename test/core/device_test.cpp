// The virtual board's device data against the firmware's own chip header: both describe the
// same STM32F103, so every base address and interrupt number the sim side uses must be the one
// the firmware programs.
#include "sim/core/device.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "stm32f10x.h"

namespace {

namespace device = sim::device;

// Both values share one unsigned type, so addresses and interrupt numbers can go through the same
// comparison; the name serves only to tell the rows apart in a failure message.
struct Fact {
  const char* name;
  std::uint32_t sim;
  std::uint32_t firmware;
};

TEST(DeviceData, BaseAddressesAreTheFirmwares) {
  const std::vector<Fact> facts = {
      {"flash", device::kFlashBase, FLASH_BASE},
      {"SRAM", device::kSramBase, SRAM_BASE},
      {"peripherals", device::kPeripheralBase, PERIPH_BASE},
      {"TIM2", device::kTim2Base, TIM2_BASE},
      {"I2C1", device::kI2c1Base, I2C1_BASE},
      {"CAN1", device::kCan1Base, CAN1_BASE},
      {"AFIO", device::kAfioBase, AFIO_BASE},
      {"GPIOA", device::kGpioaBase, GPIOA_BASE},
      {"GPIOB", device::kGpiobBase, GPIOB_BASE},
      {"GPIOC", device::kGpiocBase, GPIOC_BASE},
      {"USART1", device::kUsart1Base, USART1_BASE},
      {"RCC", device::kRccBase, RCC_BASE},
      {"flash interface", device::kFlashInterfaceBase, FLASH_R_BASE},
      {"system control space", device::kScsBase, SCS_BASE},
      {"NVIC", device::kNvicBase, NVIC_BASE},
      {"SCB", device::kScbBase, SCB_BASE},
  };
  for (const Fact& f : facts) EXPECT_EQ(f.sim, f.firmware) << f.name;
}

TEST(DeviceData, InterruptNumbersAreTheFirmwares) {
  // The last row compares a count, not an interrupt number: numbering starts at 0, so the number
  // of lines is the highest number plus one.
  const std::vector<Fact> facts = {
      {"RCC", device::kIrqRcc, RCC_IRQn},
      {"CAN1 FIFO 0", device::kIrqCanRx0, USB_LP_CAN1_RX0_IRQn},
      {"CAN1 FIFO 1", device::kIrqCanRx1, CAN1_RX1_IRQn},
      {"TIM2", device::kIrqTim2, TIM2_IRQn},
      {"I2C1 events", device::kIrqI2c1Event, I2C1_EV_IRQn},
      {"I2C1 errors", device::kIrqI2c1Error, I2C1_ER_IRQn},
      {"USART1", device::kIrqUsart1, USART1_IRQn},
      {"lines", device::kIrqLines, USBWakeUp_IRQn + 1},
  };
  for (const Fact& f : facts) EXPECT_EQ(f.sim, f.firmware) << f.name;
}

// Each 32-bit NVIC register word covers 32 lines, so the word is irq / 32 and the bit is irq % 32.
TEST(DeviceData, NvicWordAndBitOfALine) {
  struct Case {
    int irq;
    unsigned word;
    std::uint32_t bit;
  };
  for (const Case& c : {Case{0, 0, 1u}, Case{TIM2_IRQn, 0, 1u << 28}, Case{31, 0, 1u << 31}, Case{32, 1, 1u},
                        Case{USART1_IRQn, 1, 1u << 5}}) {
    EXPECT_EQ(device::nvic_word(c.irq), c.word) << c.irq;
    EXPECT_EQ(device::nvic_bit(c.irq), c.bit) << c.irq;
  }
}

}  // namespace
