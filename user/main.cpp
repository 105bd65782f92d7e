// Module main: sets up clocks, pins and peripherals in their fixed order, draws the drive
// page and enables the two interrupt channels; then the main line idles for ever and the
// CAN receive and timer handlers do all the work.
#include "main.h"

#include "config.h"
#include "reg.h"

uint8_t menu_item;

int main(void) {
  RCC_Configuration();
  GPIO_Configuration();

  // Start-up delay, more than 1.1 s at 72 MHz: the display module needs it to come up
  // before the first I2C traffic. The counter is volatile so the loop survives
  // optimisation; no peripheral is touched meanwhile.
  for (volatile int nTime = 0; nTime < 0x1000000; ++nTime) {
    board_loop_pass();
  }

  I2C_Configuration();
  USART_Configuration();
  CAN_Configuration();      // frames are accepted into receive FIFO 0 from here on
  TIM_Configuration();      // the timer runs, its update flag is already set
  DISPLAY_Configuration();  // the drive page, with both interrupt channels still off
  NVIC_Configuration();     // both handlers may run from here on

  // Idle: no sleep, no wait for interrupts, no watchdog.
  for (;;) {
    board_idle();
  }
}
