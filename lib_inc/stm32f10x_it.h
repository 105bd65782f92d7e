// Module stm32f10x_it: the exception and interrupt handlers of the instrument.
//
// After start-up all work happens in two handlers of one preemption level: the CAN receive
// handler (a frame from receive FIFO 0 is traced on USART1 and decoded) and the timer
// handler (the menu key is polled every 10 ms and a press switches the page). The system
// exception handlers either return at once or, for the faults, stop in an endless loop.
// The vector table refers to every handler here by its C name.
#ifndef VELMORA_STM32F10X_IT_H
#define VELMORA_STM32F10X_IT_H

#include "stm32f10x.h"

extern "C" {
void NMI_Handler(void);
void HardFault_Handler(void);
void MemManage_Handler(void);
void BusFault_Handler(void);
void UsageFault_Handler(void);
void SVC_Handler(void);
void DebugMon_Handler(void);
void PendSV_Handler(void);
void SysTick_Handler(void);

// Interrupt 20: CAN1 receive FIFO 0 holds a frame.
void USB_LP_CAN1_RX0_IRQHandler(void);
// Interrupt 28: update of timer 2, every 10 ms.
void TIM2_IRQHandler(void);
}

// The last frame taken from receive FIFO 0; zero at reset.
extern CanRxMsg ResponseMessage;

#endif
