// Module stm32f10x_it: the exception and interrupt handlers of the instrument.
#include "stm32f10x_it.h"

#include <stdint.h>

#include "display.h"
#include "holder.h"
#include "main.h"
#include "stm32f10x.h"

CanRxMsg ResponseMessage;

namespace {

// The key level read at the end of the previous timer run: 1 high, 0 low (pressed).
uint8_t key_state;
// TRUE once a press has switched the page; FALSE again after a run that sees the key high.
bool press_flag;

constexpr uint8_t can_payload_size = 8;

// Sends one trace byte and waits until it has left the transmitter completely.
void trace_byte(uint8_t b) {
  USART_SendData(USART1, static_cast<uint16_t>(b));
  while (USART_GetFlagStatus(USART1, USART_FLAG_TC) != SET) {
  }
}

}  // namespace

// --- System exceptions -----------------------------------------------------------------
// None of these is expected: no SysTick is configured, no SVC issued, and the separate
// fault enables stay off, so every fault arrives as a hard fault. A fault stops the
// instrument here; the display keeps its last picture and the trace stops.

extern "C" void NMI_Handler(void) {}

extern "C" void HardFault_Handler(void) {
  for (;;) {
  }
}

extern "C" void MemManage_Handler(void) {
  for (;;) {
  }
}

extern "C" void BusFault_Handler(void) {
  for (;;) {
  }
}

extern "C" void UsageFault_Handler(void) {
  for (;;) {
  }
}

extern "C" void SVC_Handler(void) {}

extern "C" void DebugMon_Handler(void) {}

extern "C" void PendSV_Handler(void) {}

extern "C" void SysTick_Handler(void) {}

// --- CAN frame intake ------------------------------------------------------------------
// Takes one frame from receive FIFO 0, writes its trace record (identifier high byte, low
// byte, length, data, 0x0D 0x0A) to USART1 and hands the identifier and the payload,
// padded with zeros to eight bytes, to the decoder. The record is complete on the wire
// before the decoder sees the frame. Only standard data frames reach FIFO 0 (the
// acceptance filter keeps extended and remote frames out), so StdId and the data bytes
// are always those of the frame just received.

extern "C" void USB_LP_CAN1_RX0_IRQHandler(void) {
  uint8_t can_data[can_payload_size];

  CAN_Receive(CAN1, CAN_FIFO0, &ResponseMessage);

  // A length code of 9..15 still means eight data bytes; the record then shows 8, so a
  // reader that finds the end of a record from its length byte stays in step.
  const uint8_t length =
      ResponseMessage.DLC > can_payload_size ? can_payload_size : ResponseMessage.DLC;

  trace_byte(static_cast<uint8_t>(ResponseMessage.StdId >> 8));
  trace_byte(static_cast<uint8_t>(ResponseMessage.StdId));
  trace_byte(length);
  for (uint8_t i = 0; i < length; i++) {
    can_data[i] = ResponseMessage.Data[i];
    trace_byte(ResponseMessage.Data[i]);
  }
  trace_byte(0x0D);
  trace_byte(0x0A);
  for (uint8_t i = length; i < can_payload_size; i++) {
    can_data[i] = 0;
  }

  new_can_message(static_cast<uint16_t>(ResponseMessage.StdId), can_data);
}

// --- Menu key --------------------------------------------------------------------------
// Every 10 ms: a press is two successive low samples of the key (the one kept from the
// previous run and the first read of this one) while the latch is clear. A press advances
// the page, draws it and sets the latch; a run with either sample high clears the latch.

extern "C" void TIM2_IRQHandler(void) {
  if (TIM_GetITStatus(TIM2, TIM_IT_Update) != SET) {
    return;
  }
  // Cleared before any other work, so an update during a long page drawing is flagged anew.
  TIM_ClearITPendingBit(TIM2, TIM_IT_Update);

  const bool pressed = key_state == 0 && GPIO_ReadInputDataBit(GPIOA, GPIO_Pin_1) == 0;
  if (pressed) {
    if (press_flag == FALSE) {
      // The page is set before it is drawn: its refresh operations draw only while it is current.
      if (menu_item == 1) {
        menu_item = 0;
      } else {
        menu_item++;
      }
      if (menu_item == 0) {
        display_show_menu0();
      } else {
        display_show_menu1();
      }
      press_flag = TRUE;
    }
  } else {
    press_flag = FALSE;
  }

  // Read after any drawing, so a release during a long drawing is seen by the next run.
  key_state = GPIO_ReadInputDataBit(GPIOA, GPIO_Pin_1);
}
