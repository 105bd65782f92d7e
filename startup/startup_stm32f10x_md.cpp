// Start-up module of the STM32F103 medium-density image: the vector table and the entry
// from reset.
//
// The table has the chip's layout: the initial stack pointer, the reset entry, the system
// exception slots and 43 peripheral interrupt slots. The handlers the instrument uses are
// referenced by name, so a missing one fails the link instead of falling back silently to
// the default handler. Every other slot holds Default_Handler, which loops for ever.
//
// The reset entry runs on the internal 8 MHz oscillator: it copies the initial values of
// .data from flash, zero-fills .bss, runs the static initialisers and calls main. Clock
// set-up is main's first step.
#include <stdint.h>

#include "stm32f10x_it.h"

// Symbols of the linker script (stm32f103x8.ld).
extern "C" {
extern uint32_t _estack[];  // top of the stack: the initial stack pointer
extern uint32_t _sidata[];  // load address of .data in flash
extern uint32_t _sdata[];
extern uint32_t _edata[];
extern uint32_t _sbss[];
extern uint32_t _ebss[];
extern void (*__preinit_array_start[])(void);
extern void (*__preinit_array_end[])(void);
extern void (*__init_array_start[])(void);
extern void (*__init_array_end[])(void);

[[noreturn]] void Reset_Handler(void);
[[noreturn]] void Default_Handler(void);
}

int main(void);

namespace {

using vector_entry = void (*)(void);

constexpr unsigned system_slot_count = 16;
constexpr unsigned peripheral_slot_count = 43;  // interrupts 0..42 of the medium-density parts
constexpr unsigned can_rx0_irq = 20;            // USB_LP_CAN1_RX0
constexpr unsigned tim2_irq = 28;

}  // namespace

// Word k of the table is fetched by the core for exception number k.
extern "C" __attribute__((section(".isr_vector"), used))
const vector_entry g_pfnVectors[system_slot_count + peripheral_slot_count] = {
    reinterpret_cast<vector_entry>(_estack),
    Reset_Handler,
    NMI_Handler,
    HardFault_Handler,
    MemManage_Handler,
    BusFault_Handler,
    UsageFault_Handler,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    SVC_Handler,
    DebugMon_Handler,
    nullptr,
    PendSV_Handler,
    SysTick_Handler,
    // Peripheral interrupts 0..19: WWDG, PVD, TAMPER, RTC, FLASH, RCC, EXTI0..EXTI4,
    // DMA1 channels 1..7, ADC1_2, USB_HP_CAN1_TX.
    Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
    Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
    Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
    Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
    // 20: USB_LP_CAN1_RX0, receive FIFO 0 of CAN1.
    USB_LP_CAN1_RX0_IRQHandler,
    // 21..27: CAN1_RX1, CAN1_SCE, EXTI9_5, TIM1_BRK, TIM1_UP, TIM1_TRG_COM, TIM1_CC.
    Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
    Default_Handler, Default_Handler,
    // 28: TIM2, the key poll.
    TIM2_IRQHandler,
    // 29..42: TIM3, TIM4, I2C1_EV, I2C1_ER, I2C2_EV, I2C2_ER, SPI1, SPI2, USART1, USART2,
    // USART3, EXTI15_10, RTCAlarm, USBWakeUp.
    Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
    Default_Handler, Default_Handler, Default_Handler, Default_Handler, Default_Handler,
    Default_Handler, Default_Handler, Default_Handler, Default_Handler,
};

static_assert(sizeof(g_pfnVectors) == 4 * (system_slot_count + peripheral_slot_count),
              "the table ends after interrupt 42, at offset 0xEC");
static_assert(system_slot_count + can_rx0_irq == 36 && system_slot_count + tim2_irq == 44,
              "slots of the two handlers the instrument uses");

extern "C" void Reset_Handler(void) {
  // Initial values of .data, word by word from flash.
  const uint32_t* source = _sidata;
  for (uint32_t* target = _sdata; target < _edata; ++target, ++source) {
    *target = *source;
  }
  // Every static variable without an initial value starts at zero.
  for (uint32_t* target = _sbss; target < _ebss; ++target) {
    *target = 0;
  }
  // Static initialisers of the C++ modules.
  for (void (**init)(void) = __preinit_array_start; init < __preinit_array_end; ++init) {
    (*init)();
  }
  for (void (**init)(void) = __init_array_start; init < __init_array_end; ++init) {
    (*init)();
  }
  main();
  // main never returns; should it, the core stops here rather than run off into flash.
  for (;;) {
  }
}

extern "C" void Default_Handler(void) {
  for (;;) {
  }
}
