// Port pins: mode set-up and input reads.
#include "stm32f10x_gpio.h"

namespace {

constexpr unsigned PINS_PER_CONTROL_REGISTER = 8;

// The four configuration bits of a pin in this mode and speed.
constexpr uint32_t gpio_pin_config(GPIOMode_TypeDef mode, GPIOSpeed_TypeDef speed) {
  const uint32_t cnf = static_cast<uint32_t>(mode) & GPIO_CR_CNF;
  const bool output = (static_cast<uint32_t>(mode) & GPIO_MODE_OUTPUT_FLAG) != 0u;
  return output ? cnf | (static_cast<uint32_t>(speed) & GPIO_CR_MODE) : cnf;
}
static_assert(gpio_pin_config(GPIO_Mode_IN_FLOATING, GPIO_Speed_50MHz) == 0x4u, "floating input");
static_assert(gpio_pin_config(GPIO_Mode_IPU, GPIO_Speed_50MHz) == 0x8u, "pulled input");
static_assert(gpio_pin_config(GPIO_Mode_AF_PP, GPIO_Speed_50MHz) == 0xBu, "AF push-pull 50 MHz");
static_assert(gpio_pin_config(GPIO_Mode_AF_OD, GPIO_Speed_50MHz) == 0xFu, "AF open-drain 50 MHz");

// A control register value with the pins of `pins` (bit k = pin k of this register) set
// to `config`.
constexpr uint32_t gpio_control_value(uint32_t current, uint32_t pins, uint32_t config) {
  for (unsigned k = 0; k < PINS_PER_CONTROL_REGISTER; ++k) {
    if ((pins & (1u << k)) != 0u) {
      current = (current & ~(0xFu << (4u * k))) | (config << (4u * k));
    }
  }
  return current;
}
static_assert(gpio_control_value(0x44444444u, 0xC0u, 0xFu) == 0xFF444444u, "pins 6 and 7");

}  // namespace

void GPIO_Init(GPIO_TypeDef* GPIOx, const GPIO_InitTypeDef* GPIO_InitStruct) {
  const uint32_t config = gpio_pin_config(GPIO_InitStruct->GPIO_Mode, GPIO_InitStruct->GPIO_Speed);
  const uint32_t low_pins = GPIO_InitStruct->GPIO_Pin & 0x00FFu;
  const uint32_t high_pins = (GPIO_InitStruct->GPIO_Pin >> 8) & 0x00FFu;

  if (low_pins != 0u) GPIOx->CRL = gpio_control_value(GPIOx->CRL, low_pins, config);
  if (high_pins != 0u) GPIOx->CRH = gpio_control_value(GPIOx->CRH, high_pins, config);

  // A pulled input pulls towards its ODR bit.
  const uint32_t mode = static_cast<uint32_t>(GPIO_InitStruct->GPIO_Mode);
  if ((mode & GPIO_MODE_PULL_UP_FLAG) != 0u) GPIOx->BSRR = GPIO_InitStruct->GPIO_Pin;
  if ((mode & GPIO_MODE_PULL_DOWN_FLAG) != 0u) GPIOx->BRR = GPIO_InitStruct->GPIO_Pin;
}

uint8_t GPIO_ReadInputDataBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) {
  return (GPIOx->IDR & GPIO_Pin) != 0u ? static_cast<uint8_t>(Bit_SET) : static_cast<uint8_t>(Bit_RESET);
}

void GPIO_SetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) { GPIOx->BSRR = GPIO_Pin; }

void GPIO_ResetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin) { GPIOx->BRR = GPIO_Pin; }
