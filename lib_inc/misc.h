// Board layer: interrupt controller set-up (priority grouping, channel priority and enable).
#ifndef VELMORA_MISC_H
#define VELMORA_MISC_H

#include "stm32f10x.h"

struct NVIC_InitTypeDef {
  uint8_t NVIC_IRQChannel;                    // an IRQn_Type value 0..42
  uint8_t NVIC_IRQChannelPreemptionPriority;  // within the group bits of the current grouping
  uint8_t NVIC_IRQChannelSubPriority;         // within the sub-priority bits
  FunctionalState NVIC_IRQChannelCmd;         // ENABLE: set priority and enable; DISABLE: disable only
};

// Priority groupings, as written to AIRCR.PRIGROUP: group N has N preemption bits and
// 4 - N sub-priority bits.
constexpr uint32_t NVIC_PriorityGroup_0 = 0x700u;
constexpr uint32_t NVIC_PriorityGroup_1 = 0x600u;
constexpr uint32_t NVIC_PriorityGroup_2 = 0x500u;
constexpr uint32_t NVIC_PriorityGroup_3 = 0x400u;
constexpr uint32_t NVIC_PriorityGroup_4 = 0x300u;

// Writes the grouping into AIRCR (with the write key; the other AIRCR bits written as 0).
void NVIC_PriorityGroupConfig(uint32_t NVIC_PriorityGroup);
// ENABLE: writes the channel's priority byte under the grouping read back from AIRCR, then
// sets its enable bit. DISABLE: clears its enable bit and leaves the priority alone.
void NVIC_Init(const NVIC_InitTypeDef* NVIC_InitStruct);

#endif
