// Board layer: port pins.
#ifndef VELMORA_STM32F10X_GPIO_H
#define VELMORA_STM32F10X_GPIO_H

#include "stm32f10x.h"

constexpr uint16_t GPIO_Pin_0 = 0x0001u;
constexpr uint16_t GPIO_Pin_1 = 0x0002u;
constexpr uint16_t GPIO_Pin_2 = 0x0004u;
constexpr uint16_t GPIO_Pin_3 = 0x0008u;
constexpr uint16_t GPIO_Pin_4 = 0x0010u;
constexpr uint16_t GPIO_Pin_5 = 0x0020u;
constexpr uint16_t GPIO_Pin_6 = 0x0040u;
constexpr uint16_t GPIO_Pin_7 = 0x0080u;
constexpr uint16_t GPIO_Pin_8 = 0x0100u;
constexpr uint16_t GPIO_Pin_9 = 0x0200u;
constexpr uint16_t GPIO_Pin_10 = 0x0400u;
constexpr uint16_t GPIO_Pin_11 = 0x0800u;
constexpr uint16_t GPIO_Pin_12 = 0x1000u;
constexpr uint16_t GPIO_Pin_13 = 0x2000u;
constexpr uint16_t GPIO_Pin_14 = 0x4000u;
constexpr uint16_t GPIO_Pin_15 = 0x8000u;
constexpr uint16_t GPIO_Pin_All = 0xFFFFu;

// Output speed: the MODE bits of an output pin.
enum GPIOSpeed_TypeDef { GPIO_Speed_10MHz = 1, GPIO_Speed_2MHz = 2, GPIO_Speed_50MHz = 3 };

// Pin mode. Bits 3:2 are the pin's CNF field, bit 4 marks an output (MODE from the speed),
// bits 6 and 5 choose the pull-up or pull-down through the pin's ODR bit.
constexpr unsigned GPIO_MODE_OUTPUT_FLAG = 0x10u;
constexpr unsigned GPIO_MODE_PULL_DOWN_FLAG = 0x20u;
constexpr unsigned GPIO_MODE_PULL_UP_FLAG = 0x40u;
enum GPIOMode_TypeDef {
  GPIO_Mode_AIN = 0x00,          // analog input, CNF 00
  GPIO_Mode_IN_FLOATING = 0x04,  // floating input, CNF 01
  GPIO_Mode_IPD = 0x28,          // input with pull-down, CNF 10, ODR 0
  GPIO_Mode_IPU = 0x48,          // input with pull-up, CNF 10, ODR 1
  GPIO_Mode_Out_PP = 0x10,       // general-purpose push-pull, CNF 00
  GPIO_Mode_Out_OD = 0x14,       // general-purpose open-drain, CNF 01
  GPIO_Mode_AF_PP = 0x18,        // alternate-function push-pull, CNF 10
  GPIO_Mode_AF_OD = 0x1C,        // alternate-function open-drain, CNF 11
};

struct GPIO_InitTypeDef {
  uint16_t GPIO_Pin;  // one or more GPIO_Pin_x
  GPIOSpeed_TypeDef GPIO_Speed;
  GPIOMode_TypeDef GPIO_Mode;
};

enum BitAction { Bit_RESET = 0, Bit_SET = 1 };

// Configures every pin of the mask: its four bits in CRL (pins 0-7) or CRH (pins 8-15),
// written once per register, and for a pulled input its ODR bit (set for pull-up, cleared
// for pull-down) through BSRR or BRR.
void GPIO_Init(GPIO_TypeDef* GPIOx, const GPIO_InitTypeDef* GPIO_InitStruct);
// Bit_SET (1) when the pin reads high, Bit_RESET (0) when low.
uint8_t GPIO_ReadInputDataBit(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
// Sets (through BSRR) or clears (through BRR) the output bits of the pins in the mask.
void GPIO_SetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);
void GPIO_ResetBits(GPIO_TypeDef* GPIOx, uint16_t GPIO_Pin);

#endif
