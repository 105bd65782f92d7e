// System clock set-up: the clock tree from reset state to 72 MHz on the crystal and PLL.
#include "system_stm32f10x.h"

#include "board_timing.h"
#include "stm32f10x.h"

uint32_t SystemCoreClock = HSI_VALUE;

namespace {

// Polls of the crystal's ready flag before the start-up gives up.
constexpr uint32_t HSE_STARTUP_TIMEOUT = 0x0500u;

// Where the vector table lives: the start of flash.
constexpr uint32_t VECT_TAB_OFFSET = 0x0u;

// Back to the reset configuration, so that a restart behaves like power-on: the internal
// oscillator on and selected, all prescalers /1, crystal, clock security and PLL off, and
// every clock interrupt disabled with its flag cleared.
void reset_clock_tree() {
  RCC->CR |= RCC_CR_HSION;
  RCC->CFGR &= ~(RCC_CFGR_SW | RCC_CFGR_HPRE | RCC_CFGR_PPRE1 | RCC_CFGR_PPRE2 | RCC_CFGR_ADCPRE | RCC_CFGR_MCO);
  RCC->CR &= ~(RCC_CR_HSEON | RCC_CR_CSSON | RCC_CR_PLLON);
  RCC->CR &= ~RCC_CR_HSEBYP;  // writable only now that the crystal oscillator is off
  RCC->CFGR &= ~(RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMUL | RCC_CFGR_USBPRE);
  RCC->CIR = RCC_CIR_LSIRDYC | RCC_CIR_LSERDYC | RCC_CIR_HSIRDYC | RCC_CIR_HSERDYC | RCC_CIR_PLLRDYC | RCC_CIR_CSSC;
}

bool start_crystal() {
  RCC->CR |= RCC_CR_HSEON;
  for (uint32_t poll = 0; poll < HSE_STARTUP_TIMEOUT; ++poll) {
    if ((RCC->CR & RCC_CR_HSERDY) != 0u) return true;
  }
  return false;
}

}  // namespace

void SystemInit(void) {
  reset_clock_tree();

  if (!start_crystal()) {
    // Without the crystal none of the bus rates would be right: stop here.
    for (;;) {
      board_idle();
    }
  }

  // Two wait states and the prefetch buffer before the clock goes above 48 MHz.
  FLASH->ACR |= FLASH_ACR_PRFTBE;
  FLASH->ACR = (FLASH->ACR & ~FLASH_ACR_LATENCY) | FLASH_ACR_LATENCY_2WS;

  RCC->CFGR |= RCC_CFGR_HPRE_DIV1;
  RCC->CFGR |= RCC_CFGR_PPRE2_DIV1;
  RCC->CFGR |= RCC_CFGR_PPRE1_DIV2;

  RCC->CFGR &= ~(RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMUL);
  RCC->CFGR |= RCC_CFGR_PLLSRC_HSE | RCC_CFGR_PLLMUL9;

  RCC->CR |= RCC_CR_PLLON;
  while ((RCC->CR & RCC_CR_PLLRDY) == 0u) {
  }

  RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_SW) | RCC_CFGR_SW_PLL;
  while ((RCC->CFGR & RCC_CFGR_SWS) != RCC_CFGR_SWS_PLL) {
  }

  SCB->VTOR = FLASH_BASE | VECT_TAB_OFFSET;

  SystemCoreClockUpdate();
}

void SystemCoreClockUpdate(void) { SystemCoreClock = board_clocks_from_cfgr(RCC->CFGR).hclk; }
