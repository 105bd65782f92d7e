// Peripheral clock gating and the clock frequencies in use.
#include "stm32f10x_rcc.h"

#include "board_timing.h"

// Gates peripheral clocks and reports the frequencies in use. A peripheral's clock must be on
// before its registers are set up, as writes to an unclocked one are lost.
void RCC_APB2PeriphClockCmd(uint32_t RCC_APB2Periph, FunctionalState NewState) {
  if (NewState != DISABLE) {
    RCC->APB2ENR |= RCC_APB2Periph;
  } else {
    RCC->APB2ENR &= ~RCC_APB2Periph;
  }
}

void RCC_APB1PeriphClockCmd(uint32_t RCC_APB1Periph, FunctionalState NewState) {
  if (NewState != DISABLE) {
    RCC->APB1ENR |= RCC_APB1Periph;
  } else {
    RCC->APB1ENR &= ~RCC_APB1Periph;
  }
}

void RCC_GetClocksFreq(RCC_ClocksTypeDef* RCC_Clocks) {
  // Decoded from CFGR at each call, so figures taken before a clock change go stale.
  const board_clocks clocks = board_clocks_from_cfgr(RCC->CFGR);
  RCC_Clocks->SYSCLK_Frequency = clocks.sysclk;
  RCC_Clocks->HCLK_Frequency = clocks.hclk;
  RCC_Clocks->PCLK1_Frequency = clocks.pclk1;
  RCC_Clocks->PCLK2_Frequency = clocks.pclk2;
}
