// General-purpose timers: time base, update interrupt and counter enable.
#include "stm32f10x_tim.h"

void TIM_TimeBaseInit(TIM_TypeDef* TIMx, const TIM_TimeBaseInitTypeDef* TIM_TimeBaseInitStruct) {
  const uint16_t layout_bits = TIM_CR1_DIR | TIM_CR1_CMS | TIM_CR1_CKD;
  TIMx->CR1 = static_cast<uint16_t>((TIMx->CR1 & ~layout_bits) | TIM_TimeBaseInitStruct->TIM_CounterMode |
                                    TIM_TimeBaseInitStruct->TIM_ClockDivision);
  TIMx->ARR = TIM_TimeBaseInitStruct->TIM_Period;
  TIMx->PSC = TIM_TimeBaseInitStruct->TIM_Prescaler;
  // The prescaler is buffered: an update event loads it now instead of at the first overflow.
  TIMx->EGR = TIM_EGR_UG;
}

void TIM_ITConfig(TIM_TypeDef* TIMx, uint16_t TIM_IT, FunctionalState NewState) {
  if (NewState != DISABLE) {
    TIMx->DIER |= TIM_IT;
  } else {
    TIMx->DIER &= static_cast<uint16_t>(~TIM_IT);
  }
}

void TIM_UpdateRequestConfig(TIM_TypeDef* TIMx, uint16_t TIM_UpdateSource) {
  if (TIM_UpdateSource != TIM_UpdateSource_Global) {
    TIMx->CR1 |= TIM_CR1_URS;
  } else {
    TIMx->CR1 &= static_cast<uint16_t>(~TIM_CR1_URS);
  }
}

void TIM_Cmd(TIM_TypeDef* TIMx, FunctionalState NewState) {
  if (NewState != DISABLE) {
    TIMx->CR1 |= TIM_CR1_CEN;
  } else {
    TIMx->CR1 &= static_cast<uint16_t>(~TIM_CR1_CEN);
  }
}

ITStatus TIM_GetITStatus(TIM_TypeDef* TIMx, uint16_t TIM_IT) {
  const bool flagged = (TIMx->SR & TIM_IT) != 0u;
  const bool enabled = (TIMx->DIER & TIM_IT) != 0u;
  return flagged && enabled ? SET : RESET;
}

// The flags clear on writing 0 and ignore a written 1, so this clears only the given ones.
void TIM_ClearITPendingBit(TIM_TypeDef* TIMx, uint16_t TIM_IT) { TIMx->SR = static_cast<uint16_t>(~TIM_IT); }
