// Serial port: frame format, baud divider, enable and polled transmit.
#include "stm32f10x_usart.h"

#include "board_timing.h"

void USART_Init(USART_TypeDef* USARTx, const USART_InitTypeDef* USART_InitStruct) {
  USARTx->CR2 = (USARTx->CR2 & ~USART_CR2_STOP) | USART_InitStruct->USART_StopBits;

  const uint32_t frame_bits = USART_CR1_M | USART_CR1_PCE | USART_CR1_PS | USART_CR1_TE | USART_CR1_RE;
  // UE is outside the mask, so the port stays enabled or disabled as it was, while TE or RE is
  // switched off if the new mode leaves it out.
  USARTx->CR1 = (USARTx->CR1 & ~frame_bits) | USART_InitStruct->USART_WordLength | USART_InitStruct->USART_Parity |
                USART_InitStruct->USART_Mode;

  USARTx->CR3 = (USARTx->CR3 & ~(USART_CR3_RTSE | USART_CR3_CTSE)) | USART_InitStruct->USART_HardwareFlowControl;

  // USART1 hangs on APB2, the others on APB1.
  const board_clocks clocks = board_clocks_from_cfgr(RCC->CFGR);
  const bool on_apb2 = USARTx == static_cast<USART_TypeDef*>(USART1);
  // The divider comes from CFGR as it stands now, so set up the clock tree first and call again
  // after a bus clock change.
  USARTx->BRR = usart_brr(on_apb2 ? clocks.pclk2 : clocks.pclk1, USART_InitStruct->USART_BaudRate);
}

void USART_Cmd(USART_TypeDef* USARTx, FunctionalState NewState) {
  if (NewState != DISABLE) {
    USARTx->CR1 |= USART_CR1_UE;
  } else {
    USARTx->CR1 &= ~USART_CR1_UE;
  }
}

// Does not wait: the caller polls for an empty data register with USART_GetFlagStatus first.
void USART_SendData(USART_TypeDef* USARTx, uint16_t Data) { USARTx->DR = Data & USART_DR_DR; }

FlagStatus USART_GetFlagStatus(USART_TypeDef* USARTx, uint16_t USART_FLAG) {
  return (USARTx->SR & USART_FLAG) != 0u ? SET : RESET;
}
