// Board layer: general-purpose timers (time base and update interrupt).
#ifndef VELMORA_STM32F10X_TIM_H
#define VELMORA_STM32F10X_TIM_H

#include "stm32f10x.h"

struct TIM_TimeBaseInitTypeDef {
  uint16_t TIM_Prescaler;  // counter clock = timer clock / (TIM_Prescaler + 1)
  uint16_t TIM_CounterMode;
  uint16_t TIM_Period;     // auto-reload value
  uint16_t TIM_ClockDivision;
  uint8_t TIM_RepetitionCounter;  // advanced timer only; not used by the general-purpose timers
};

// Counter modes and clock division, as they stand in CR1.
constexpr uint16_t TIM_CounterMode_Up = 0x0000u;
constexpr uint16_t TIM_CounterMode_Down = 0x0010u;
constexpr uint16_t TIM_CounterMode_CenterAligned1 = 0x0020u;
constexpr uint16_t TIM_CounterMode_CenterAligned2 = 0x0040u;
constexpr uint16_t TIM_CounterMode_CenterAligned3 = 0x0060u;
constexpr uint16_t TIM_CKD_DIV1 = 0x0000u;
constexpr uint16_t TIM_CKD_DIV2 = 0x0100u;
constexpr uint16_t TIM_CKD_DIV4 = 0x0200u;

// Interrupt sources: the same bit in DIER (enable) and SR (flag).
constexpr uint16_t TIM_IT_Update = 0x0001u;
constexpr uint16_t TIM_IT_CC1 = 0x0002u;
constexpr uint16_t TIM_IT_CC2 = 0x0004u;
constexpr uint16_t TIM_IT_CC3 = 0x0008u;
constexpr uint16_t TIM_IT_CC4 = 0x0010u;
constexpr uint16_t TIM_IT_Trigger = 0x0040u;
constexpr uint16_t TIM_FLAG_Update = 0x0001u;

// Update request source: every update event (Global) or counter overflow/underflow only
// (Regular).
constexpr uint16_t TIM_UpdateSource_Global = 0x0000u;
constexpr uint16_t TIM_UpdateSource_Regular = 0x0001u;

// Counter mode and clock division into CR1, ARR and PSC, then a software update event (UG),
// which loads the prescaler at once and, with the update source Global, sets the update flag.
void TIM_TimeBaseInit(TIM_TypeDef* TIMx, const TIM_TimeBaseInitTypeDef* TIM_TimeBaseInitStruct);
// Sets or clears interrupt enable bits of DIER.
void TIM_ITConfig(TIM_TypeDef* TIMx, uint16_t TIM_IT, FunctionalState NewState);
// Clears (Global) or sets (Regular) URS.
void TIM_UpdateRequestConfig(TIM_TypeDef* TIMx, uint16_t TIM_UpdateSource);
// Sets or clears CEN.
void TIM_Cmd(TIM_TypeDef* TIMx, FunctionalState NewState);
// SET only if the source's flag is set in SR and its interrupt enabled in DIER.
ITStatus TIM_GetITStatus(TIM_TypeDef* TIMx, uint16_t TIM_IT);
// Clears the source's flag only (SR written with 0 at that bit, 1 elsewhere).
void TIM_ClearITPendingBit(TIM_TypeDef* TIMx, uint16_t TIM_IT);

#endif
