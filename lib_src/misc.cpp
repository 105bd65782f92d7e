// Interrupt controller: priority grouping, channel priority and enable.
#include "misc.h"

#include "board_timing.h"

// Splits the priority bits into preemption and subpriority, then sets up single channels. The
// grouping comes first, since NVIC_Init encodes each priority with the PRIGROUP field it reads
// back from AIRCR.
void NVIC_PriorityGroupConfig(uint32_t NVIC_PriorityGroup) {
  SCB->AIRCR = SCB_AIRCR_VECTKEY | (NVIC_PriorityGroup & SCB_AIRCR_PRIGROUP);
}

void NVIC_Init(const NVIC_InitTypeDef* NVIC_InitStruct) {
  const uint8_t channel = NVIC_InitStruct->NVIC_IRQChannel;
  if (channel >= sizeof(NVIC_Type::IP)) return;
  const uint32_t word = NVIC_WORD(channel);
  const uint32_t bit = NVIC_BIT(channel);

  if (NVIC_InitStruct->NVIC_IRQChannelCmd != DISABLE) {
    const uint32_t prigroup = (SCB->AIRCR & SCB_AIRCR_PRIGROUP) >> 8;
    NVIC->IP[channel] = nvic_priority_byte(prigroup, NVIC_InitStruct->NVIC_IRQChannelPreemptionPriority,
                                           NVIC_InitStruct->NVIC_IRQChannelSubPriority);
    // Enabled only once its priority is in place; ISER ignores zero bits, so the other channels
    // keep their state.
    NVIC->ISER[word] = bit;
  } else {
    NVIC->ICER[word] = bit;
  }
}
