// Board layer: serial port.
#ifndef VELMORA_STM32F10X_USART_H
#define VELMORA_STM32F10X_USART_H

#include "stm32f10x.h"

struct USART_InitTypeDef {
  uint32_t USART_BaudRate;
  uint16_t USART_WordLength;
  uint16_t USART_StopBits;
  uint16_t USART_Parity;
  uint16_t USART_Mode;
  uint16_t USART_HardwareFlowControl;
};

// Field values, each as it stands in its register: word length and parity in CR1, stop bits
// in CR2, flow control in CR3.
constexpr uint16_t USART_WordLength_8b = 0x0000u;
constexpr uint16_t USART_WordLength_9b = 0x1000u;
constexpr uint16_t USART_StopBits_1 = 0x0000u;
constexpr uint16_t USART_StopBits_0_5 = 0x1000u;
constexpr uint16_t USART_StopBits_2 = 0x2000u;
constexpr uint16_t USART_StopBits_1_5 = 0x3000u;
constexpr uint16_t USART_Parity_No = 0x0000u;
constexpr uint16_t USART_Parity_Even = 0x0400u;
constexpr uint16_t USART_Parity_Odd = 0x0600u;
constexpr uint16_t USART_Mode_Rx = 0x0004u;
constexpr uint16_t USART_Mode_Tx = 0x0008u;
constexpr uint16_t USART_HardwareFlowControl_None = 0x0000u;
constexpr uint16_t USART_HardwareFlowControl_RTS = 0x0100u;
constexpr uint16_t USART_HardwareFlowControl_CTS = 0x0200u;
constexpr uint16_t USART_HardwareFlowControl_RTS_CTS = 0x0300u;

// Status flags (bits of SR).
constexpr uint16_t USART_FLAG_PE = 0x0001u;
constexpr uint16_t USART_FLAG_FE = 0x0002u;
constexpr uint16_t USART_FLAG_NE = 0x0004u;
constexpr uint16_t USART_FLAG_ORE = 0x0008u;
constexpr uint16_t USART_FLAG_IDLE = 0x0010u;
constexpr uint16_t USART_FLAG_RXNE = 0x0020u;
constexpr uint16_t USART_FLAG_TC = 0x0040u;
constexpr uint16_t USART_FLAG_TXE = 0x0080u;
constexpr uint16_t USART_FLAG_LBD = 0x0100u;
constexpr uint16_t USART_FLAG_CTS = 0x0200u;

// Frame format, directions and flow control into CR1/CR2/CR3, and BRR from the bus clock
// in use (PCLK2 for USART1, PCLK1 for the others). Leaves the port disabled.
void USART_Init(USART_TypeDef* USARTx, const USART_InitTypeDef* USART_InitStruct);
// Sets or clears UE.
void USART_Cmd(USART_TypeDef* USARTx, FunctionalState NewState);
// Writes one character (9 bits at most) to DR.
void USART_SendData(USART_TypeDef* USARTx, uint16_t Data);
// SET when the flag is set in SR.
FlagStatus USART_GetFlagStatus(USART_TypeDef* USARTx, uint16_t USART_FLAG);

#endif
