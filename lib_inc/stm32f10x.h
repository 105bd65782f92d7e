// The chip: STM32F103 medium density (F103x8/xB) with its Cortex-M3 core.
//
// Register blocks are structs of reg<T> laid out as on the silicon (the offsets are checked
// below), so every access the board layer makes is the access the chip sees, in the image
// and on the virtual board alike. Register and bit names follow the reference manual letter
// for letter. Users include only this header; the board layer's per-peripheral headers are
// pulled in at its end.
#ifndef VELMORA_STM32F10X_H
#define VELMORA_STM32F10X_H

#include <stddef.h>
#include <stdint.h>

#include "reg.h"

// --- Common result and state types -----------------------------------------------------

enum FunctionalState { DISABLE = 0, ENABLE = 1 };
// These are unscoped enums, so their values convert to int and can be tested directly in a
// condition: SET and ENABLE count as true, RESET and DISABLE as false.
enum FlagStatus { RESET = 0, SET = 1 };
typedef FlagStatus ITStatus;
// Success is the non-zero value here, the reverse of the common "0 means no error" convention, so
// a result tested in a condition is true on success.
enum ErrorStatus { ERROR = 0, SUCCESS = 1 };

// Truth values of the firmware's flags (plain bool).
constexpr bool FALSE = false;
constexpr bool TRUE = true;

// --- Interrupt numbers -----------------------------------------------------------------
// Core exceptions are negative, peripheral lines 0..42 as in the medium-density vector table.

enum IRQn_Type {
  // A number plus 16 gives the exception's index in the vector table: -14 is entry 2, at byte
  // offset 0x08. The order is fixed by the core, so the numbers must not be closed up where there
  // are gaps.
  NonMaskableInt_IRQn = -14,
  MemoryManagement_IRQn = -12,
  BusFault_IRQn = -11,
  UsageFault_IRQn = -10,
  SVCall_IRQn = -5,
  DebugMonitor_IRQn = -4,
  PendSV_IRQn = -2,
  // For the core's configurable exceptions, the number plus 12 is the index into SCB_Type::SHPR:
  // SysTick -1 gives SHPR[11], SVCall -5 gives SHPR[7]. Their priorities are therefore not in the
  // NVIC's IP array.
  SysTick_IRQn = -1,

  // From here on the number is the NVIC channel itself: it indexes IP directly and is the argument
  // for NVIC_WORD and NVIC_BIT. The vector is entry 16 plus the number, so channel 0 sits at byte
  // offset 0x40.
  WWDG_IRQn = 0,
  PVD_IRQn = 1,
  TAMPER_IRQn = 2,
  RTC_IRQn = 3,
  FLASH_IRQn = 4,
  RCC_IRQn = 5,
  EXTI0_IRQn = 6,
  EXTI1_IRQn = 7,
  EXTI2_IRQn = 8,
  EXTI3_IRQn = 9,
  EXTI4_IRQn = 10,
  DMA1_Channel1_IRQn = 11,
  DMA1_Channel2_IRQn = 12,
  DMA1_Channel3_IRQn = 13,
  DMA1_Channel4_IRQn = 14,
  DMA1_Channel5_IRQn = 15,
  DMA1_Channel6_IRQn = 16,
  DMA1_Channel7_IRQn = 17,
  ADC1_2_IRQn = 18,
  USB_HP_CAN1_TX_IRQn = 19,
  USB_LP_CAN1_RX0_IRQn = 20,
  CAN1_RX1_IRQn = 21,
  CAN1_SCE_IRQn = 22,
  EXTI9_5_IRQn = 23,
  TIM1_BRK_IRQn = 24,
  TIM1_UP_IRQn = 25,
  TIM1_TRG_COM_IRQn = 26,
  TIM1_CC_IRQn = 27,
  TIM2_IRQn = 28,
  TIM3_IRQn = 29,
  TIM4_IRQn = 30,
  // The two I2C1 channels straddle a register boundary: 31 is bit 31 of NVIC word 0, while 32 is
  // bit 0 of word 1. Enabling both takes two separate register writes.
  I2C1_EV_IRQn = 31,
  I2C1_ER_IRQn = 32,
  I2C2_EV_IRQn = 33,
  I2C2_ER_IRQn = 34,
  SPI1_IRQn = 35,
  SPI2_IRQn = 36,
  USART1_IRQn = 37,
  USART2_IRQn = 38,
  USART3_IRQn = 39,
  EXTI15_10_IRQn = 40,
  RTCAlarm_IRQn = 41,
  USBWakeUp_IRQn = 42,
};

// Priority bits implemented per interrupt (bits 7:4 of each priority byte).
constexpr unsigned NVIC_PRIO_BITS = 4;

// --- Memory map ------------------------------------------------------------------------

constexpr uint32_t FLASH_BASE = 0x08000000u;  // main flash (vector table at its start)
constexpr uint32_t SRAM_BASE = 0x20000000u;
constexpr uint32_t PERIPH_BASE = 0x40000000u;

// A block's bus decides which RCC registers gate and reset it: the timers, I2C and CAN blocks
// below belong to APB1ENR and APB1RSTR, and the AFIO, GPIO and USART1 blocks to APB2ENR and
// APB2RSTR.
constexpr uint32_t APB1PERIPH_BASE = PERIPH_BASE;
constexpr uint32_t APB2PERIPH_BASE = PERIPH_BASE + 0x00010000u;
constexpr uint32_t AHBPERIPH_BASE = PERIPH_BASE + 0x00020000u;

constexpr uint32_t TIM2_BASE = APB1PERIPH_BASE + 0x0000u;
constexpr uint32_t TIM3_BASE = APB1PERIPH_BASE + 0x0400u;
constexpr uint32_t TIM4_BASE = APB1PERIPH_BASE + 0x0800u;
constexpr uint32_t I2C1_BASE = APB1PERIPH_BASE + 0x5400u;
constexpr uint32_t I2C2_BASE = APB1PERIPH_BASE + 0x5800u;
constexpr uint32_t CAN1_BASE = APB1PERIPH_BASE + 0x6400u;

constexpr uint32_t AFIO_BASE = APB2PERIPH_BASE + 0x0000u;
constexpr uint32_t GPIOA_BASE = APB2PERIPH_BASE + 0x0800u;
constexpr uint32_t GPIOB_BASE = APB2PERIPH_BASE + 0x0C00u;
constexpr uint32_t GPIOC_BASE = APB2PERIPH_BASE + 0x1000u;
// Resolves to 0x40000000 + 0x10000 + 0x3800 = 0x40013800.
constexpr uint32_t USART1_BASE = APB2PERIPH_BASE + 0x3800u;

constexpr uint32_t RCC_BASE = AHBPERIPH_BASE + 0x1000u;
// This is the controller at 0x40022000 that sets wait states and drives erase and programming.
// FLASH_BASE is the memory array itself, so the two must not be swapped.
constexpr uint32_t FLASH_R_BASE = AHBPERIPH_BASE + 0x2000u;  // flash interface registers

constexpr uint32_t SCS_BASE = 0xE000E000u;  // system control space of the core
constexpr uint32_t NVIC_BASE = SCS_BASE + 0x0100u;
constexpr uint32_t SCB_BASE = SCS_BASE + 0x0D00u;

// --- Register blocks -------------------------------------------------------------------

struct RCC_TypeDef {
  reg<uint32_t> CR;
  reg<uint32_t> CFGR;
  reg<uint32_t> CIR;
  reg<uint32_t> APB2RSTR;
  reg<uint32_t> APB1RSTR;
  reg<uint32_t> AHBENR;
  // A peripheral's clock enable bit has to be set here or in APB1ENR before its registers are
  // used; without the clock, writes to the block have no effect.
  reg<uint32_t> APB2ENR;
  reg<uint32_t> APB1ENR;
  reg<uint32_t> BDCR;
  reg<uint32_t> CSR;
};
static_assert(offsetof(RCC_TypeDef, CFGR) == 0x04, "RCC layout");
static_assert(offsetof(RCC_TypeDef, CIR) == 0x08, "RCC layout");
static_assert(offsetof(RCC_TypeDef, APB2RSTR) == 0x0C, "RCC layout");
static_assert(offsetof(RCC_TypeDef, APB1RSTR) == 0x10, "RCC layout");
static_assert(offsetof(RCC_TypeDef, AHBENR) == 0x14, "RCC layout");
static_assert(offsetof(RCC_TypeDef, APB2ENR) == 0x18, "RCC layout");
static_assert(offsetof(RCC_TypeDef, APB1ENR) == 0x1C, "RCC layout");
static_assert(offsetof(RCC_TypeDef, BDCR) == 0x20, "RCC layout");
static_assert(offsetof(RCC_TypeDef, CSR) == 0x24, "RCC layout");

struct FLASH_TypeDef {
  reg<uint32_t> ACR;
  reg<uint32_t> KEYR;
  reg<uint32_t> OPTKEYR;
  reg<uint32_t> SR;
  reg<uint32_t> CR;
  reg<uint32_t> AR;
  // Fills the hole at 0x18 so that OBR lands on 0x1C. It is a plain integer rather than a reg
  // because there is no register to access.
  uint32_t RESERVED0;
  reg<uint32_t> OBR;
  reg<uint32_t> WRPR;
};
static_assert(offsetof(FLASH_TypeDef, KEYR) == 0x04, "FLASH layout");
static_assert(offsetof(FLASH_TypeDef, SR) == 0x0C, "FLASH layout");
static_assert(offsetof(FLASH_TypeDef, AR) == 0x14, "FLASH layout");
static_assert(offsetof(FLASH_TypeDef, OBR) == 0x1C, "FLASH layout");
static_assert(offsetof(FLASH_TypeDef, WRPR) == 0x20, "FLASH layout");

// The port registers take 32-bit accesses only.
struct GPIO_TypeDef {
  // CRL configures pins 0 to 7 and CRH pins 8 to 15, four bits per pin. Pin 10, for example, is in
  // CRH at shift (10 - 8) * 4 = 8.
  reg<uint32_t> CRL;
  reg<uint32_t> CRH;
  reg<uint32_t> IDR;
  reg<uint32_t> ODR;
  // Writing 1 to bits 15:0 sets the matching pins, and writing 1 to bits 31:16 resets them; zeros
  // leave pins alone. One write changes chosen pins without a read-modify-write of ODR, so an
  // interrupt that drives other pins of the port cannot be undone by it.
  reg<uint32_t> BSRR;
  reg<uint32_t> BRR;
  reg<uint32_t> LCKR;
};
static_assert(offsetof(GPIO_TypeDef, CRH) == 0x04, "GPIO layout");
static_assert(offsetof(GPIO_TypeDef, IDR) == 0x08, "GPIO layout");
static_assert(offsetof(GPIO_TypeDef, ODR) == 0x0C, "GPIO layout");
static_assert(offsetof(GPIO_TypeDef, BSRR) == 0x10, "GPIO layout");
static_assert(offsetof(GPIO_TypeDef, BRR) == 0x14, "GPIO layout");
static_assert(offsetof(GPIO_TypeDef, LCKR) == 0x18, "GPIO layout");

struct AFIO_TypeDef {
  reg<uint32_t> EVCR;
  reg<uint32_t> MAPR;
  reg<uint32_t> EXTICR[4];
  uint32_t RESERVED0;
  reg<uint32_t> MAPR2;
};
static_assert(offsetof(AFIO_TypeDef, MAPR) == 0x04, "AFIO layout");
static_assert(offsetof(AFIO_TypeDef, EXTICR) == 0x08, "AFIO layout");
static_assert(offsetof(AFIO_TypeDef, MAPR2) == 0x1C, "AFIO layout");

struct USART_TypeDef {
  reg<uint32_t> SR;
  // One address serves two data registers: a read takes the received character and a write hands
  // over the next one to send. A read also has a side effect, as it clears RXNE.
  reg<uint32_t> DR;
  reg<uint32_t> BRR;
  reg<uint32_t> CR1;
  reg<uint32_t> CR2;
  reg<uint32_t> CR3;
  reg<uint32_t> GTPR;
};
static_assert(offsetof(USART_TypeDef, DR) == 0x04, "USART layout");
static_assert(offsetof(USART_TypeDef, BRR) == 0x08, "USART layout");
static_assert(offsetof(USART_TypeDef, CR1) == 0x0C, "USART layout");
static_assert(offsetof(USART_TypeDef, CR2) == 0x10, "USART layout");
static_assert(offsetof(USART_TypeDef, CR3) == 0x14, "USART layout");
static_assert(offsetof(USART_TypeDef, GTPR) == 0x18, "USART layout");

// 16-bit registers, each in a 32-bit slot.
struct I2C_TypeDef {
  reg<uint16_t> CR1;
  // The filler halfwords keep the 4-byte spacing: CR1 takes 0x00 and 0x01, this takes 0x02 and
  // 0x03, and CR2 starts at 0x04. Removing one would shift each register after it by two bytes.
  uint16_t RESERVED0;
  reg<uint16_t> CR2;
  uint16_t RESERVED1;
  reg<uint16_t> OAR1;
  uint16_t RESERVED2;
  reg<uint16_t> OAR2;
  uint16_t RESERVED3;
  reg<uint16_t> DR;
  uint16_t RESERVED4;
  // The order of reads matters: reading SR1 and then SR2 clears ADDR. A stray read of SR2 after
  // SR1, even for logging, can therefore release the address phase early.
  reg<uint16_t> SR1;
  uint16_t RESERVED5;
  reg<uint16_t> SR2;
  uint16_t RESERVED6;
  reg<uint16_t> CCR;
  uint16_t RESERVED7;
  reg<uint16_t> TRISE;
  uint16_t RESERVED8;
};
static_assert(offsetof(I2C_TypeDef, CR2) == 0x04, "I2C layout");
static_assert(offsetof(I2C_TypeDef, OAR1) == 0x08, "I2C layout");
static_assert(offsetof(I2C_TypeDef, OAR2) == 0x0C, "I2C layout");
static_assert(offsetof(I2C_TypeDef, DR) == 0x10, "I2C layout");
static_assert(offsetof(I2C_TypeDef, SR1) == 0x14, "I2C layout");
static_assert(offsetof(I2C_TypeDef, SR2) == 0x18, "I2C layout");
static_assert(offsetof(I2C_TypeDef, CCR) == 0x1C, "I2C layout");
static_assert(offsetof(I2C_TypeDef, TRISE) == 0x20, "I2C layout");

// bxCAN: one transmit mailbox, one receive FIFO output mailbox, one filter bank.
struct CAN_TxMailBox_TypeDef {
  reg<uint32_t> TIR;
  reg<uint32_t> TDTR;
  reg<uint32_t> TDLR;
  reg<uint32_t> TDHR;
};
// A window onto the oldest frame waiting in one FIFO, not storage for one fixed frame. Once the
// frame is released through RFOM, the same addresses show the next one, so the four words must be
// read before the release.
struct CAN_FIFOMailBox_TypeDef {
  reg<uint32_t> RIR;
  reg<uint32_t> RDTR;
  reg<uint32_t> RDLR;
  reg<uint32_t> RDHR;
};
// What the pair means depends on the bank's mode and scale. With one 32-bit filter, FR1 is the
// identifier and FR2 the mask; in list mode, both are identifiers to match exactly.
struct CAN_FilterRegister_TypeDef {
  reg<uint32_t> FR1;
  reg<uint32_t> FR2;
};
static_assert(sizeof(CAN_TxMailBox_TypeDef) == 0x10, "CAN TX mailbox layout");
static_assert(sizeof(CAN_FIFOMailBox_TypeDef) == 0x10, "CAN RX mailbox layout");
static_assert(sizeof(CAN_FilterRegister_TypeDef) == 0x08, "CAN filter bank layout");

// Valid bank numbers are 0 to 13. The constant also sizes the array at the end of CAN_TypeDef, so
// changing it trips that struct's size check.
constexpr unsigned CAN_FILTER_BANKS = 14;

struct CAN_TypeDef {
  reg<uint32_t> MCR;
  reg<uint32_t> MSR;
  reg<uint32_t> TSR;
  reg<uint32_t> RF0R;
  reg<uint32_t> RF1R;
  reg<uint32_t> IER;
  reg<uint32_t> ESR;
  reg<uint32_t> BTR;
  // BTR ends at 0x20, and 88 words are 0x160 bytes, which puts the first transmit mailbox at
  // 0x180.
  uint32_t RESERVED0[88];
  CAN_TxMailBox_TypeDef sTxMailBox[3];
  CAN_FIFOMailBox_TypeDef sFIFOMailBox[2];
  // Three transmit mailboxes end at 0x1B0 and two receive mailboxes at 0x1D0; 12 words, or 0x30
  // bytes, then lead to FMR at 0x200.
  uint32_t RESERVED1[12];
  reg<uint32_t> FMR;
  reg<uint32_t> FM1R;
  uint32_t RESERVED2;
  reg<uint32_t> FS1R;
  uint32_t RESERVED3;
  reg<uint32_t> FFA1R;
  uint32_t RESERVED4;
  reg<uint32_t> FA1R;
  // FA1R ends at 0x220, and 8 words bring the filter banks to 0x240. Fourteen banks of 8 bytes add
  // 0x70, hence the total size of 0x2B0 checked below.
  uint32_t RESERVED5[8];
  CAN_FilterRegister_TypeDef sFilterRegister[CAN_FILTER_BANKS];
};
static_assert(offsetof(CAN_TypeDef, MSR) == 0x004, "CAN layout");
static_assert(offsetof(CAN_TypeDef, TSR) == 0x008, "CAN layout");
static_assert(offsetof(CAN_TypeDef, RF0R) == 0x00C, "CAN layout");
static_assert(offsetof(CAN_TypeDef, RF1R) == 0x010, "CAN layout");
static_assert(offsetof(CAN_TypeDef, IER) == 0x014, "CAN layout");
static_assert(offsetof(CAN_TypeDef, ESR) == 0x018, "CAN layout");
static_assert(offsetof(CAN_TypeDef, BTR) == 0x01C, "CAN layout");
static_assert(offsetof(CAN_TypeDef, sTxMailBox) == 0x180, "CAN layout");
// Checks the start of the third mailbox, 0x180 + 2 * 0x10, so the array's stride is verified as
// well as its origin.
static_assert(offsetof(CAN_TypeDef, sTxMailBox) + 2 * sizeof(CAN_TxMailBox_TypeDef) == 0x1A0, "CAN layout");
static_assert(offsetof(CAN_TypeDef, sFIFOMailBox) == 0x1B0, "CAN layout");
static_assert(offsetof(CAN_TypeDef, sFIFOMailBox) + sizeof(CAN_FIFOMailBox_TypeDef) == 0x1C0, "CAN layout");
static_assert(offsetof(CAN_TypeDef, FMR) == 0x200, "CAN layout");
static_assert(offsetof(CAN_TypeDef, FM1R) == 0x204, "CAN layout");
static_assert(offsetof(CAN_TypeDef, FS1R) == 0x20C, "CAN layout");
static_assert(offsetof(CAN_TypeDef, FFA1R) == 0x214, "CAN layout");
static_assert(offsetof(CAN_TypeDef, FA1R) == 0x21C, "CAN layout");
static_assert(offsetof(CAN_TypeDef, sFilterRegister) == 0x240, "CAN layout");
static_assert(sizeof(CAN_TypeDef) == 0x2B0, "CAN layout: F13R2 is the last register, at 0x2AC");

// General-purpose and advanced timers share this layout; 16-bit registers in 32-bit slots.
// RCR and BDTR exist on the advanced timer only.
struct TIM_TypeDef {
  reg<uint16_t> CR1;
  uint16_t RESERVED0;
  reg<uint16_t> CR2;
  uint16_t RESERVED1;
  reg<uint16_t> SMCR;
  uint16_t RESERVED2;
  reg<uint16_t> DIER;
  uint16_t RESERVED3;
  // The flags are cleared by writing 0 to them, while writing 1 changes nothing. Writing the
  // complement of one flag clears that flag alone, whereas a read-modify-write could lose another
  // flag raised in between.
  reg<uint16_t> SR;
  uint16_t RESERVED4;
  reg<uint16_t> EGR;
  uint16_t RESERVED5;
  reg<uint16_t> CCMR1;
  uint16_t RESERVED6;
  reg<uint16_t> CCMR2;
  uint16_t RESERVED7;
  reg<uint16_t> CCER;
  uint16_t RESERVED8;
  reg<uint16_t> CNT;
  uint16_t RESERVED9;
  // The counter clock is the timer clock divided by PSC + 1, and an up-counter's period is ARR + 1
  // ticks. From 72 MHz, PSC = 71 gives 1 MHz and ARR = 999 then gives 1 ms.
  reg<uint16_t> PSC;
  uint16_t RESERVED10;
  reg<uint16_t> ARR;
  uint16_t RESERVED11;
  // The slot at 0x30 must stay even though the general-purpose timers lack the register, because
  // CCR1 has to land on 0x34. The same holds for BDTR at 0x44 ahead of DCR.
  reg<uint16_t> RCR;
  uint16_t RESERVED12;
  reg<uint16_t> CCR1;
  uint16_t RESERVED13;
  reg<uint16_t> CCR2;
  uint16_t RESERVED14;
  reg<uint16_t> CCR3;
  uint16_t RESERVED15;
  reg<uint16_t> CCR4;
  uint16_t RESERVED16;
  reg<uint16_t> BDTR;
  uint16_t RESERVED17;
  reg<uint16_t> DCR;
  uint16_t RESERVED18;
  reg<uint16_t> DMAR;
  uint16_t RESERVED19;
};
static_assert(offsetof(TIM_TypeDef, CR2) == 0x04, "TIM layout");
static_assert(offsetof(TIM_TypeDef, SMCR) == 0x08, "TIM layout");
static_assert(offsetof(TIM_TypeDef, DIER) == 0x0C, "TIM layout");
static_assert(offsetof(TIM_TypeDef, SR) == 0x10, "TIM layout");
static_assert(offsetof(TIM_TypeDef, EGR) == 0x14, "TIM layout");
static_assert(offsetof(TIM_TypeDef, CCMR1) == 0x18, "TIM layout");
static_assert(offsetof(TIM_TypeDef, CCMR2) == 0x1C, "TIM layout");
static_assert(offsetof(TIM_TypeDef, CCER) == 0x20, "TIM layout");
static_assert(offsetof(TIM_TypeDef, CNT) == 0x24, "TIM layout");
static_assert(offsetof(TIM_TypeDef, PSC) == 0x28, "TIM layout");
static_assert(offsetof(TIM_TypeDef, ARR) == 0x2C, "TIM layout");
static_assert(offsetof(TIM_TypeDef, CCR1) == 0x34, "TIM layout");
static_assert(offsetof(TIM_TypeDef, CCR4) == 0x40, "TIM layout");
static_assert(offsetof(TIM_TypeDef, DCR) == 0x48, "TIM layout");
static_assert(offsetof(TIM_TypeDef, DMAR) == 0x4C, "TIM layout");

// Nested vectored interrupt controller. IP holds one priority byte per interrupt.
struct NVIC_Type {
  // Writing 1 enables a channel and writing 0 does nothing, so a single bit can be written without
  // reading first. Disabling goes through ICER in the same way; clearing a bit here has no effect.
  // This chip's channels 0 to 42 need just the first two words.
  reg<uint32_t> ISER[8];
  // Each bit array takes 8 words and is followed by 24 unused ones: 32 * 4 = 0x80, the step
  // between ISER, ICER, ISPR, ICPR and IABR.
  uint32_t RESERVED0[24];
  reg<uint32_t> ICER[8];
  uint32_t RESERVED1[24];
  reg<uint32_t> ISPR[8];
  uint32_t RESERVED2[24];
  reg<uint32_t> ICPR[8];
  uint32_t RESERVED3[24];
  reg<uint32_t> IABR[8];
  uint32_t RESERVED4[56];
  // Indexed by channel number, one byte each. Only the top four bits are implemented, so a
  // priority level has to be shifted left by 4: level 5 is stored as 0x50. A lower value is more
  // urgent.
  reg<uint8_t> IP[240];
  // The 240 priority bytes end at 0x3F0; 644 words are 0xA10 bytes, which puts STIR at 0xE00.
  uint32_t RESERVED5[644];
  reg<uint32_t> STIR;
};
static_assert(offsetof(NVIC_Type, ICER) == 0x080, "NVIC layout");
static_assert(offsetof(NVIC_Type, ISPR) == 0x100, "NVIC layout");
static_assert(offsetof(NVIC_Type, ICPR) == 0x180, "NVIC layout");
static_assert(offsetof(NVIC_Type, IABR) == 0x200, "NVIC layout");
static_assert(offsetof(NVIC_Type, IP) == 0x300, "NVIC layout");
static_assert(offsetof(NVIC_Type, STIR) == 0xE00, "NVIC layout");

// A channel's place in the NVIC's bit registers (ISER, ICER, ISPR, ICPR, IABR): the word
// NVIC_WORD(channel) of the array and the bit NVIC_BIT(channel) in it.
constexpr uint32_t NVIC_WORD(uint32_t channel) { return channel >> 5; }
// USART1_IRQn, 37, gives word 37 >> 5 = 1 and bit 37 & 31 = 5, so the mask is 0x20. The literal is
// unsigned because channel 31 needs bit 31, which a signed 1 could not hold. Negative core
// exception numbers have no place in these registers and must not be passed.
constexpr uint32_t NVIC_BIT(uint32_t channel) { return 1u << (channel & 0x1Fu); }

// System control block. SHPR holds the priority bytes of the core's configurable exceptions
// (MemManage at SHPR[0] ... SysTick at SHPR[11]).
struct SCB_Type {
  reg<uint32_t> CPUID;
  reg<uint32_t> ICSR;
  reg<uint32_t> VTOR;
  reg<uint32_t> AIRCR;
  reg<uint32_t> SCR;
  reg<uint32_t> CCR;
  // Twelve byte registers fill 0x18 to 0x23, so SHCSR follows at 0x24 with no padding. As with the
  // NVIC priorities, the level goes in the upper four bits.
  reg<uint8_t> SHPR[12];
  reg<uint32_t> SHCSR;
  // Combines the memory management, bus and usage fault status. Bits are cleared by writing 1 to
  // them, so writing back the value just read clears the faults it showed.
  reg<uint32_t> CFSR;
  reg<uint32_t> HFSR;
  uint32_t RESERVED0;
  // MMFAR and BFAR hold a meaningful address only while their valid bits in CFSR are set, so check
  // and read them before clearing CFSR.
  reg<uint32_t> MMFAR;
  reg<uint32_t> BFAR;
};
static_assert(offsetof(SCB_Type, ICSR) == 0x04, "SCB layout");
static_assert(offsetof(SCB_Type, VTOR) == 0x08, "SCB layout");
static_assert(offsetof(SCB_Type, AIRCR) == 0x0C, "SCB layout");
static_assert(offsetof(SCB_Type, SCR) == 0x10, "SCB layout");
static_assert(offsetof(SCB_Type, CCR) == 0x14, "SCB layout");
static_assert(offsetof(SCB_Type, SHPR) == 0x18, "SCB layout");
static_assert(offsetof(SCB_Type, SHCSR) == 0x24, "SCB layout");
static_assert(offsetof(SCB_Type, CFSR) == 0x28, "SCB layout");
static_assert(offsetof(SCB_Type, HFSR) == 0x2C, "SCB layout");
static_assert(offsetof(SCB_Type, MMFAR) == 0x34, "SCB layout");
static_assert(offsetof(SCB_Type, BFAR) == 0x38, "SCB layout");

// --- The blocks of this chip -----------------------------------------------------------
// Each name stands for a pointer to its block (`I2C1->CR1`, `CAN_Receive(CAN1, ...)`); the
// pointer is fetched from reg.h's board_block at each use, so it is the chip address in the
// image and the host window on the virtual board.

template <typename Block, uint32_t Base>
struct board_block_at {
  // Makes `I2C1->CR1` work although I2C1 is an object and not a pointer. The functions are const
  // because the handles below are constexpr objects.
  Block* operator->() const { return board_block<Block>(Base); }
  // The implicit conversion lets a handle be passed where a function takes a block pointer, as
  // with the CAN_TypeDef* parameter of CAN_Init. A handle of another block type does not compile
  // there.
  operator Block*() const { return board_block<Block>(Base); }
};

// The handles hold no data; type and base address live in the template arguments. Being inline,
// they can be defined in a header that many source files include without duplicate definitions at
// link time.
inline constexpr board_block_at<RCC_TypeDef, RCC_BASE> RCC{};
// Built on FLASH_R_BASE, the interface registers; FLASH_BASE would overlay the struct on the
// vector table.
inline constexpr board_block_at<FLASH_TypeDef, FLASH_R_BASE> FLASH{};
inline constexpr board_block_at<GPIO_TypeDef, GPIOA_BASE> GPIOA{};
inline constexpr board_block_at<GPIO_TypeDef, GPIOB_BASE> GPIOB{};
inline constexpr board_block_at<GPIO_TypeDef, GPIOC_BASE> GPIOC{};
inline constexpr board_block_at<AFIO_TypeDef, AFIO_BASE> AFIO{};
inline constexpr board_block_at<USART_TypeDef, USART1_BASE> USART1{};
inline constexpr board_block_at<I2C_TypeDef, I2C1_BASE> I2C1{};
inline constexpr board_block_at<I2C_TypeDef, I2C2_BASE> I2C2{};
inline constexpr board_block_at<CAN_TypeDef, CAN1_BASE> CAN1{};
inline constexpr board_block_at<TIM_TypeDef, TIM2_BASE> TIM2{};
inline constexpr board_block_at<TIM_TypeDef, TIM3_BASE> TIM3{};
inline constexpr board_block_at<TIM_TypeDef, TIM4_BASE> TIM4{};
inline constexpr board_block_at<NVIC_Type, NVIC_BASE> NVIC{};
inline constexpr board_block_at<SCB_Type, SCB_BASE> SCB{};

// --- Bit definitions -------------------------------------------------------------------

// RCC_CR
constexpr uint32_t RCC_CR_HSION = 0x00000001u;
constexpr uint32_t RCC_CR_HSIRDY = 0x00000002u;
constexpr uint32_t RCC_CR_HSITRIM = 0x000000F8u;
constexpr uint32_t RCC_CR_HSICAL = 0x0000FF00u;
constexpr uint32_t RCC_CR_HSEON = 0x00010000u;
// Set by hardware once the external oscillator is stable. Wait for it, with a limit in case the
// crystal does not start, before feeding the PLL or SYSCLK from HSE.
constexpr uint32_t RCC_CR_HSERDY = 0x00020000u;
constexpr uint32_t RCC_CR_HSEBYP = 0x00040000u;
constexpr uint32_t RCC_CR_CSSON = 0x00080000u;
constexpr uint32_t RCC_CR_PLLON = 0x01000000u;
// The PLL source and multiplier can be changed only while the PLL is off, so the order is:
// configure, set PLLON, wait for this flag, then select the PLL in SW.
constexpr uint32_t RCC_CR_PLLRDY = 0x02000000u;

// RCC_CFGR
constexpr uint32_t RCC_CFGR_SW = 0x00000003u;
constexpr uint32_t RCC_CFGR_SW_HSI = 0x00000000u;
constexpr uint32_t RCC_CFGR_SW_HSE = 0x00000001u;
constexpr uint32_t RCC_CFGR_SW_PLL = 0x00000002u;
// SWS reports the clock actually in use, with the same codes as SW two bits higher: SW_PLL 0x2
// reads back as SWS_PLL 0x8. After writing SW, poll this field, since the switch is not immediate.
constexpr uint32_t RCC_CFGR_SWS = 0x0000000Cu;
constexpr uint32_t RCC_CFGR_SWS_HSI = 0x00000000u;
constexpr uint32_t RCC_CFGR_SWS_HSE = 0x00000004u;
constexpr uint32_t RCC_CFGR_SWS_PLL = 0x00000008u;
constexpr uint32_t RCC_CFGR_HPRE = 0x000000F0u;
constexpr uint32_t RCC_CFGR_HPRE_DIV1 = 0x00000000u;
constexpr uint32_t RCC_CFGR_PPRE1 = 0x00000700u;
constexpr uint32_t RCC_CFGR_PPRE1_DIV1 = 0x00000000u;
// The field starts at bit 8 and holds 100 binary for divide by two. APB1 is limited to 36 MHz, so
// a 72 MHz system clock needs this divider.
constexpr uint32_t RCC_CFGR_PPRE1_DIV2 = 0x00000400u;
constexpr uint32_t RCC_CFGR_PPRE2 = 0x00003800u;
constexpr uint32_t RCC_CFGR_PPRE2_DIV1 = 0x00000000u;
constexpr uint32_t RCC_CFGR_PPRE2_DIV2 = 0x00002000u;
constexpr uint32_t RCC_CFGR_ADCPRE = 0x0000C000u;
constexpr uint32_t RCC_CFGR_PLLSRC = 0x00010000u;
constexpr uint32_t RCC_CFGR_PLLSRC_HSI_Div2 = 0x00000000u;
constexpr uint32_t RCC_CFGR_PLLSRC_HSE = 0x00010000u;
constexpr uint32_t RCC_CFGR_PLLXTPRE = 0x00020000u;
constexpr uint32_t RCC_CFGR_PLLMUL = 0x003C0000u;
// The multiplier is the field value plus 2: 0x001C0000 >> 18 = 7 gives x9, so an 8 MHz input
// becomes 72 MHz.
constexpr uint32_t RCC_CFGR_PLLMUL9 = 0x001C0000u;  // field value 0111: x9
constexpr uint32_t RCC_CFGR_USBPRE = 0x00400000u;
constexpr uint32_t RCC_CFGR_MCO = 0x07000000u;

// RCC_CIR: the ready-interrupt clear bits (23, 20:16)
constexpr uint32_t RCC_CIR_LSIRDYC = 0x00010000u;
constexpr uint32_t RCC_CIR_LSERDYC = 0x00020000u;
constexpr uint32_t RCC_CIR_HSIRDYC = 0x00040000u;
constexpr uint32_t RCC_CIR_HSERDYC = 0x00080000u;
constexpr uint32_t RCC_CIR_PLLRDYC = 0x00100000u;
// A failed HSE with the clock security system on raises the NMI, which repeats until this bit is
// written, so the NMI handler has to write it.
constexpr uint32_t RCC_CIR_CSSC = 0x00800000u;

// FLASH_ACR
constexpr uint32_t FLASH_ACR_LATENCY = 0x00000007u;
constexpr uint32_t FLASH_ACR_LATENCY_0WS = 0x00000000u;  // SYSCLK up to 24 MHz
constexpr uint32_t FLASH_ACR_LATENCY_1WS = 0x00000001u;  // 24 to 48 MHz
// When speeding up, set the wait states before switching to the faster clock, and when slowing
// down lower them afterwards. Otherwise the core fetches faster than the flash can deliver.
constexpr uint32_t FLASH_ACR_LATENCY_2WS = 0x00000002u;  // 48 to 72 MHz
constexpr uint32_t FLASH_ACR_HLFCYA = 0x00000008u;
constexpr uint32_t FLASH_ACR_PRFTBE = 0x00000010u;
constexpr uint32_t FLASH_ACR_PRFTBS = 0x00000020u;

// GPIO: the four bits of one pin in CRL/CRH are MODE (1:0) and CNF (3:2).
constexpr uint32_t GPIO_CR_MODE = 0x3u;
// CNF reads differently by direction: with MODE at 0 it picks the input type, otherwise the output
// type. Both masks are for bit 0 and must be shifted to the pin's nibble.
constexpr uint32_t GPIO_CR_CNF = 0xCu;

// USART_SR
constexpr uint32_t USART_SR_PE = 0x0001u;
constexpr uint32_t USART_SR_FE = 0x0002u;
constexpr uint32_t USART_SR_NE = 0x0004u;
// The error flags PE, FE, NE and ORE are cleared by reading SR and then DR. While ORE stands, the
// character in DR is still the older one, and the newer one is lost.
constexpr uint32_t USART_SR_ORE = 0x0008u;
constexpr uint32_t USART_SR_IDLE = 0x0010u;
constexpr uint32_t USART_SR_RXNE = 0x0020u;
constexpr uint32_t USART_SR_TC = 0x0040u;
// TXE means DR can take another character; TC means the last stop bit has left the pin. Wait for
// TC, not TXE, before disabling the transmitter or turning a half-duplex line around.
constexpr uint32_t USART_SR_TXE = 0x0080u;
constexpr uint32_t USART_SR_LBD = 0x0100u;
constexpr uint32_t USART_SR_CTS = 0x0200u;
// USART_DR
constexpr uint32_t USART_DR_DR = 0x01FFu;
// USART_BRR
constexpr uint32_t USART_BRR_DIV_Fraction = 0x000Fu;
// The register is the divider in sixteenths, so it equals the peripheral clock divided by the baud
// rate. 72 MHz at 115200 gives 625 = 0x271: mantissa 39, fraction 1, a divider of 39.0625.
constexpr uint32_t USART_BRR_DIV_Mantissa = 0xFFF0u;
// USART_CR1
constexpr uint32_t USART_CR1_SBK = 0x0001u;
constexpr uint32_t USART_CR1_RWU = 0x0002u;
constexpr uint32_t USART_CR1_RE = 0x0004u;
constexpr uint32_t USART_CR1_TE = 0x0008u;
constexpr uint32_t USART_CR1_IDLEIE = 0x0010u;
constexpr uint32_t USART_CR1_RXNEIE = 0x0020u;
constexpr uint32_t USART_CR1_TCIE = 0x0040u;
// TXE stays set while there is nothing to send, so this enable has to be cleared when the transmit
// data runs out or the interrupt fires without end.
constexpr uint32_t USART_CR1_TXEIE = 0x0080u;
constexpr uint32_t USART_CR1_PEIE = 0x0100u;
constexpr uint32_t USART_CR1_PS = 0x0200u;
constexpr uint32_t USART_CR1_PCE = 0x0400u;
constexpr uint32_t USART_CR1_WAKE = 0x0800u;
// Selects a 9-bit word. The parity bit counts as part of the word, so eight data bits plus parity
// need both this bit and PCE.
constexpr uint32_t USART_CR1_M = 0x1000u;
constexpr uint32_t USART_CR1_UE = 0x2000u;
// USART_CR2
constexpr uint32_t USART_CR2_ADD = 0x000Fu;
constexpr uint32_t USART_CR2_LBDL = 0x0020u;
constexpr uint32_t USART_CR2_LBDIE = 0x0040u;
constexpr uint32_t USART_CR2_LBCL = 0x0100u;
constexpr uint32_t USART_CR2_CPHA = 0x0200u;
constexpr uint32_t USART_CR2_CPOL = 0x0400u;
constexpr uint32_t USART_CR2_CLKEN = 0x0800u;
constexpr uint32_t USART_CR2_STOP = 0x3000u;
constexpr uint32_t USART_CR2_LINEN = 0x4000u;
// USART_CR3
constexpr uint32_t USART_CR3_EIE = 0x0001u;
constexpr uint32_t USART_CR3_IREN = 0x0002u;
constexpr uint32_t USART_CR3_IRLP = 0x0004u;
constexpr uint32_t USART_CR3_HDSEL = 0x0008u;
constexpr uint32_t USART_CR3_NACK = 0x0010u;
constexpr uint32_t USART_CR3_SCEN = 0x0020u;
constexpr uint32_t USART_CR3_DMAR = 0x0040u;
constexpr uint32_t USART_CR3_DMAT = 0x0080u;
constexpr uint32_t USART_CR3_RTSE = 0x0100u;
constexpr uint32_t USART_CR3_CTSE = 0x0200u;
constexpr uint32_t USART_CR3_CTSIE = 0x0400u;

// I2C_CR1
constexpr uint16_t I2C_CR1_PE = 0x0001u;
constexpr uint16_t I2C_CR1_SMBUS = 0x0002u;
constexpr uint16_t I2C_CR1_SMBTYPE = 0x0008u;
constexpr uint16_t I2C_CR1_ENARP = 0x0010u;
constexpr uint16_t I2C_CR1_ENPEC = 0x0020u;
constexpr uint16_t I2C_CR1_ENGC = 0x0040u;
constexpr uint16_t I2C_CR1_NOSTRETCH = 0x0080u;
constexpr uint16_t I2C_CR1_START = 0x0100u;
constexpr uint16_t I2C_CR1_STOP = 0x0200u;
constexpr uint16_t I2C_CR1_ACK = 0x0400u;
constexpr uint16_t I2C_CR1_POS = 0x0800u;
constexpr uint16_t I2C_CR1_PEC = 0x1000u;
constexpr uint16_t I2C_CR1_ALERT = 0x2000u;
constexpr uint16_t I2C_CR1_SWRST = 0x8000u;
// I2C_CR2
constexpr uint16_t I2C_CR2_FREQ = 0x003Fu;
constexpr uint16_t I2C_CR2_ITERREN = 0x0100u;
constexpr uint16_t I2C_CR2_ITEVTEN = 0x0200u;
// Adds RxNE and TxE to the event interrupt, and takes effect only together with ITEVTEN. Without
// it, ITEVTEN still reports events such as SB, ADDR, BTF and STOPF.
constexpr uint16_t I2C_CR2_ITBUFEN = 0x0400u;
constexpr uint16_t I2C_CR2_DMAEN = 0x0800u;
constexpr uint16_t I2C_CR2_LAST = 0x1000u;
// I2C_OAR1
constexpr uint16_t I2C_OAR1_ADD0 = 0x0001u;
// A 7-bit address sits one bit up, in bits 7:1: address 0x50 is written as 0xA0.
constexpr uint16_t I2C_OAR1_ADD1_7 = 0x00FEu;
constexpr uint16_t I2C_OAR1_ADD8_9 = 0x0300u;
constexpr uint16_t I2C_OAR1_ADDMODE = 0x8000u;
// I2C_DR
constexpr uint16_t I2C_DR_DR = 0x00FFu;
// I2C_SR1
constexpr uint16_t I2C_SR1_SB = 0x0001u;
constexpr uint16_t I2C_SR1_ADDR = 0x0002u;
constexpr uint16_t I2C_SR1_BTF = 0x0004u;
constexpr uint16_t I2C_SR1_ADD10 = 0x0008u;
// Cleared by reading SR1 and then writing CR1, unlike ADDR, which needs a read of SR2.
constexpr uint16_t I2C_SR1_STOPF = 0x0010u;
constexpr uint16_t I2C_SR1_RxNE = 0x0040u;
constexpr uint16_t I2C_SR1_TxE = 0x0080u;
constexpr uint16_t I2C_SR1_BERR = 0x0100u;
constexpr uint16_t I2C_SR1_ARLO = 0x0200u;
// The error flags, this one included, are cleared by writing 0 to the flag, not by a read
// sequence.
constexpr uint16_t I2C_SR1_AF = 0x0400u;
constexpr uint16_t I2C_SR1_OVR = 0x0800u;
constexpr uint16_t I2C_SR1_PECERR = 0x1000u;
constexpr uint16_t I2C_SR1_TIMEOUT = 0x4000u;
constexpr uint16_t I2C_SR1_SMBALERT = 0x8000u;
// I2C_SR2
constexpr uint16_t I2C_SR2_MSL = 0x0001u;
constexpr uint16_t I2C_SR2_BUSY = 0x0002u;
constexpr uint16_t I2C_SR2_TRA = 0x0004u;
constexpr uint16_t I2C_SR2_GENCALL = 0x0010u;
constexpr uint16_t I2C_SR2_SMBDEFAULT = 0x0020u;
constexpr uint16_t I2C_SR2_SMBHOST = 0x0040u;
constexpr uint16_t I2C_SR2_DUALF = 0x0080u;
constexpr uint16_t I2C_SR2_PEC = 0xFF00u;
// I2C_CCR
constexpr uint16_t I2C_CCR_CCR = 0x0FFFu;
constexpr uint16_t I2C_CCR_DUTY = 0x4000u;
// In fast mode, DUTY also changes the formula for CCR, so the two bits and the count have to be
// chosen together.
constexpr uint16_t I2C_CCR_FS = 0x8000u;  // F/S: fast mode
// I2C_TRISE
constexpr uint16_t I2C_TRISE_TRISE = 0x003Fu;

// CAN_MCR
constexpr uint32_t CAN_MCR_INRQ = 0x00000001u;
// The controller is in sleep mode after a reset, so this bit has to be cleared as well as INRQ set
// to reach initialisation; MSR.SLAK and MSR.INAK confirm the change.
constexpr uint32_t CAN_MCR_SLEEP = 0x00000002u;
constexpr uint32_t CAN_MCR_TXFP = 0x00000004u;
constexpr uint32_t CAN_MCR_RFLM = 0x00000008u;
constexpr uint32_t CAN_MCR_NART = 0x00000010u;
constexpr uint32_t CAN_MCR_AWUM = 0x00000020u;
constexpr uint32_t CAN_MCR_ABOM = 0x00000040u;
constexpr uint32_t CAN_MCR_TTCM = 0x00000080u;
constexpr uint32_t CAN_MCR_RESET = 0x00008000u;
constexpr uint32_t CAN_MCR_DBF = 0x00010000u;
// CAN_MSR
constexpr uint32_t CAN_MSR_INAK = 0x00000001u;
constexpr uint32_t CAN_MSR_SLAK = 0x00000002u;
constexpr uint32_t CAN_MSR_ERRI = 0x00000004u;
constexpr uint32_t CAN_MSR_WKUI = 0x00000008u;
constexpr uint32_t CAN_MSR_SLAKI = 0x00000010u;
constexpr uint32_t CAN_MSR_TXM = 0x00000100u;
constexpr uint32_t CAN_MSR_RXM = 0x00000200u;
constexpr uint32_t CAN_MSR_SAMP = 0x00000400u;
constexpr uint32_t CAN_MSR_RX = 0x00000800u;
// CAN_TSR (mailbox empty flags only; nothing is transmitted)
constexpr uint32_t CAN_TSR_TME0 = 0x04000000u;
constexpr uint32_t CAN_TSR_TME1 = 0x08000000u;
constexpr uint32_t CAN_TSR_TME2 = 0x10000000u;
// CAN_RF0R
constexpr uint32_t CAN_RF0R_FMP0 = 0x00000003u;
constexpr uint32_t CAN_RF0R_FULL0 = 0x00000008u;
constexpr uint32_t CAN_RF0R_FOVR0 = 0x00000010u;
// Writing 1 releases the oldest frame, and hardware clears the bit once that is done. Copy the
// mailbox first, because its contents change with the release.
constexpr uint32_t CAN_RF0R_RFOM0 = 0x00000020u;
// CAN_RF1R
constexpr uint32_t CAN_RF1R_FMP1 = 0x00000003u;
constexpr uint32_t CAN_RF1R_FULL1 = 0x00000008u;
constexpr uint32_t CAN_RF1R_FOVR1 = 0x00000010u;
constexpr uint32_t CAN_RF1R_RFOM1 = 0x00000020u;
// CAN_IER
constexpr uint32_t CAN_IER_TMEIE = 0x00000001u;
constexpr uint32_t CAN_IER_FMPIE0 = 0x00000002u;
constexpr uint32_t CAN_IER_FFIE0 = 0x00000004u;
constexpr uint32_t CAN_IER_FOVIE0 = 0x00000008u;
constexpr uint32_t CAN_IER_FMPIE1 = 0x00000010u;
constexpr uint32_t CAN_IER_FFIE1 = 0x00000020u;
constexpr uint32_t CAN_IER_FOVIE1 = 0x00000040u;
constexpr uint32_t CAN_IER_EWGIE = 0x00000100u;
constexpr uint32_t CAN_IER_EPVIE = 0x00000200u;
constexpr uint32_t CAN_IER_BOFIE = 0x00000400u;
constexpr uint32_t CAN_IER_LECIE = 0x00000800u;
// Master gate for the error sources: EWGIE, EPVIE, BOFIE and LECIE raise no interrupt unless this
// bit is set too.
constexpr uint32_t CAN_IER_ERRIE = 0x00008000u;
constexpr uint32_t CAN_IER_WKUIE = 0x00010000u;
constexpr uint32_t CAN_IER_SLKIE = 0x00020000u;
// CAN_BTR
constexpr uint32_t CAN_BTR_BRP = 0x000003FFu;
// BTR fields hold the value minus one, and a bit lasts 1 + BS1 + BS2 quanta. With PCLK1 at 36 MHz,
// a prescaler of 4, 15 quanta and 2 quanta give 36 / 4 / 18 = 0.5 Mbit/s, and the timing fields
// are 0x001E0003.
constexpr uint32_t CAN_BTR_TS1 = 0x000F0000u;
constexpr uint32_t CAN_BTR_TS2 = 0x00700000u;
constexpr uint32_t CAN_BTR_SJW = 0x03000000u;
constexpr uint32_t CAN_BTR_LBKM = 0x40000000u;
constexpr uint32_t CAN_BTR_SILM = 0x80000000u;
// CAN_RI0R (the same layout in RI1R)
constexpr uint32_t CAN_RI0R_RTR = 0x00000002u;
// IDE and RTR masked out of RIR in place equal CAN_Id_Extended (0x04) and CAN_RTR_Remote (0x02),
// so no shift is needed to compare them.
constexpr uint32_t CAN_RI0R_IDE = 0x00000004u;
constexpr uint32_t CAN_RI0R_EXID = 0xFFFFFFF8u;  // bits 31:3, the 29-bit identifier
constexpr uint32_t CAN_RI0R_STID = 0xFFE00000u;  // bits 31:21, the 11-bit identifier
constexpr unsigned CAN_RI0R_EXID_SHIFT = 3;
// Standard identifier 0x123 appears in the register as 0x123 << 21 = 0x24600000. IDE must be
// checked first, since it decides whether this shift or the extended one applies.
constexpr unsigned CAN_RI0R_STID_SHIFT = 21;
// CAN_RDT0R (the same layout in RDT1R)
constexpr uint32_t CAN_RDT0R_DLC = 0x0000000Fu;
// The filter index has to be shifted down by 8. The DLC field beside it can read up to 15,
// although a frame carries at most 8 data bytes.
constexpr uint32_t CAN_RDT0R_FMI = 0x0000FF00u;
constexpr uint32_t CAN_RDT0R_TIME = 0xFFFF0000u;
// CAN_FMR
constexpr uint32_t CAN_FMR_FINIT = 0x00000001u;

// TIM_CR1
constexpr uint16_t TIM_CR1_CEN = 0x0001u;
constexpr uint16_t TIM_CR1_UDIS = 0x0002u;
// With this set, an update forced through EGR.UG does not raise UIF; only a counter overflow or
// underflow does. This allows reloading the prescaler without a false first interrupt.
constexpr uint16_t TIM_CR1_URS = 0x0004u;
constexpr uint16_t TIM_CR1_OPM = 0x0008u;
constexpr uint16_t TIM_CR1_DIR = 0x0010u;
constexpr uint16_t TIM_CR1_CMS = 0x0060u;
constexpr uint16_t TIM_CR1_ARPE = 0x0080u;
constexpr uint16_t TIM_CR1_CKD = 0x0300u;
// TIM_DIER
constexpr uint16_t TIM_DIER_UIE = 0x0001u;
constexpr uint16_t TIM_DIER_CC1IE = 0x0002u;
constexpr uint16_t TIM_DIER_CC2IE = 0x0004u;
constexpr uint16_t TIM_DIER_CC3IE = 0x0008u;
constexpr uint16_t TIM_DIER_CC4IE = 0x0010u;
constexpr uint16_t TIM_DIER_TIE = 0x0040u;
// TIM_SR
constexpr uint16_t TIM_SR_UIF = 0x0001u;
// Each flag has the same bit position as its enable in DIER, so SR & DIER leaves the sources that
// are both pending and enabled.
constexpr uint16_t TIM_SR_CC1IF = 0x0002u;
constexpr uint16_t TIM_SR_CC2IF = 0x0004u;
constexpr uint16_t TIM_SR_CC3IF = 0x0008u;
constexpr uint16_t TIM_SR_CC4IF = 0x0010u;
constexpr uint16_t TIM_SR_TIF = 0x0040u;
// TIM_EGR
constexpr uint16_t TIM_EGR_UG = 0x0001u;

// SCB_AIRCR
constexpr uint32_t SCB_AIRCR_VECTKEY = 0x05FA0000u;  // key every write must carry in bits 31:16
constexpr uint32_t SCB_AIRCR_PRIGROUP = 0x00000700u;
// Requests a reset of the whole chip. It must be written together with VECTKEY, as the core
// ignores a write without the key, and PRIGROUP should be carried over in any write that is not a
// reset.
constexpr uint32_t SCB_AIRCR_SYSRESETREQ = 0x00000004u;
// SCB_VTOR
constexpr uint32_t SCB_VTOR_TBLOFF = 0x3FFFFF80u;

// --- The board layer -------------------------------------------------------------------

#include "misc.h"
#include "stm32f10x_can.h"
#include "stm32f10x_gpio.h"
#include "stm32f10x_i2c.h"
#include "stm32f10x_rcc.h"
#include "stm32f10x_tim.h"
#include "stm32f10x_usart.h"
#include "system_stm32f10x.h"

#endif
