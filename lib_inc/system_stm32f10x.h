// Board layer: the system clock set-up run first at start-up.
#ifndef VELMORA_SYSTEM_STM32F10X_H
#define VELMORA_SYSTEM_STM32F10X_H

#include <stdint.h>

// The core clock in Hz: 8 MHz (internal RC) after reset, 72 MHz once SystemInit has run.
extern uint32_t SystemCoreClock;

// Puts the clock tree back to its reset state, then runs the core at 72 MHz from the 8 MHz
// crystal through the PLL (AHB 72 MHz, APB2 72 MHz, APB1 36 MHz, flash with two wait states)
// and points the vector table at the start of flash. Stays in an endless loop if the
// crystal does not report ready within 1280 polls.
void SystemInit(void);

// Recomputes SystemCoreClock from the clock configuration registers.
void SystemCoreClockUpdate(void);

#endif
