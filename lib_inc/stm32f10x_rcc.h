// Board layer: peripheral clock gating and the clock frequencies in use.
#ifndef VELMORA_STM32F10X_RCC_H
#define VELMORA_STM32F10X_RCC_H

#include "stm32f10x.h"

// Clock enable bits of APB2ENR.
constexpr uint32_t RCC_APB2Periph_AFIO = 0x00000001u;
constexpr uint32_t RCC_APB2Periph_GPIOA = 0x00000004u;
constexpr uint32_t RCC_APB2Periph_GPIOB = 0x00000008u;
constexpr uint32_t RCC_APB2Periph_GPIOC = 0x00000010u;
constexpr uint32_t RCC_APB2Periph_GPIOD = 0x00000020u;
constexpr uint32_t RCC_APB2Periph_GPIOE = 0x00000040u;
constexpr uint32_t RCC_APB2Periph_ADC1 = 0x00000200u;
constexpr uint32_t RCC_APB2Periph_ADC2 = 0x00000400u;
constexpr uint32_t RCC_APB2Periph_TIM1 = 0x00000800u;
constexpr uint32_t RCC_APB2Periph_SPI1 = 0x00001000u;
constexpr uint32_t RCC_APB2Periph_USART1 = 0x00004000u;

// Clock enable bits of APB1ENR.
constexpr uint32_t RCC_APB1Periph_TIM2 = 0x00000001u;
constexpr uint32_t RCC_APB1Periph_TIM3 = 0x00000002u;
constexpr uint32_t RCC_APB1Periph_TIM4 = 0x00000004u;
constexpr uint32_t RCC_APB1Periph_WWDG = 0x00000800u;
constexpr uint32_t RCC_APB1Periph_SPI2 = 0x00004000u;
constexpr uint32_t RCC_APB1Periph_USART2 = 0x00020000u;
constexpr uint32_t RCC_APB1Periph_USART3 = 0x00040000u;
constexpr uint32_t RCC_APB1Periph_I2C1 = 0x00200000u;
constexpr uint32_t RCC_APB1Periph_I2C2 = 0x00400000u;
constexpr uint32_t RCC_APB1Periph_USB = 0x00800000u;
constexpr uint32_t RCC_APB1Periph_CAN1 = 0x02000000u;
constexpr uint32_t RCC_APB1Periph_BKP = 0x08000000u;
constexpr uint32_t RCC_APB1Periph_PWR = 0x10000000u;

struct RCC_ClocksTypeDef {
  uint32_t SYSCLK_Frequency;
  uint32_t HCLK_Frequency;
  uint32_t PCLK1_Frequency;
  uint32_t PCLK2_Frequency;
};

// Sets (ENABLE) or clears (DISABLE) the given enable bits, the others unchanged.
void RCC_APB2PeriphClockCmd(uint32_t RCC_APB2Periph, FunctionalState NewState);
void RCC_APB1PeriphClockCmd(uint32_t RCC_APB1Periph, FunctionalState NewState);

// The frequencies the current clock configuration gives, computed from CFGR and the 8 MHz
// crystal.
void RCC_GetClocksFreq(RCC_ClocksTypeDef* RCC_Clocks);

#endif
