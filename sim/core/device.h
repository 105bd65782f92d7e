// The STM32F103 (medium density) as the virtual board sees it: where the memories and the
// modelled register blocks sit in the address space, and which interrupt line each modelled
// peripheral drives. The chip models, the board, the carriers, the instrument and the tests
// take these facts from here; the firmware has its own copy in lib_inc/stm32f10x.h, and
// test/core/device_test.cpp checks that the two agree.
#ifndef VELMORA_SIM_DEVICE_H
#define VELMORA_SIM_DEVICE_H

#include <cstdint>

namespace sim::device {

// --- Memories and regions ----------------------------------------------------------------

constexpr std::uint32_t kFlashBase = 0x08000000u;  // main flash; the vector table sits at its start
constexpr std::uint32_t kFlashSize = 0x00010000u;  // 64 KB
constexpr std::uint32_t kSramBase = 0x20000000u;
constexpr std::uint32_t kSramSize = 0x00005000u;   // 20 KB
// The peripheral region as far as the modelled blocks reach (up to the flash interface).
constexpr std::uint32_t kPeripheralBase = 0x40000000u;
constexpr std::uint32_t kPeripheralSize = 0x00024000u;
// The core's system control space: NVIC, SCB (and SysTick, not modelled).
constexpr std::uint32_t kScsBase = 0xE000E000u;
constexpr std::uint32_t kScsSize = 0x00001000u;

// Every peripheral register block spans 1 KB of address space.
constexpr std::uint32_t kBlockSize = 0x400u;

// --- Register blocks ---------------------------------------------------------------------

constexpr std::uint32_t kApb1Base = kPeripheralBase;
constexpr std::uint32_t kApb2Base = kPeripheralBase + 0x00010000u;
constexpr std::uint32_t kAhbBase = kPeripheralBase + 0x00020000u;

constexpr std::uint32_t kTim2Base = kApb1Base + 0x0000u;
constexpr std::uint32_t kI2c1Base = kApb1Base + 0x5400u;
constexpr std::uint32_t kCan1Base = kApb1Base + 0x6400u;
constexpr std::uint32_t kAfioBase = kApb2Base + 0x0000u;
constexpr std::uint32_t kGpioaBase = kApb2Base + 0x0800u;
constexpr std::uint32_t kGpiobBase = kApb2Base + 0x0C00u;
constexpr std::uint32_t kGpiocBase = kApb2Base + 0x1000u;  // on the chip, not on this board
constexpr std::uint32_t kUsart1Base = kApb2Base + 0x3800u;
constexpr std::uint32_t kRccBase = kAhbBase + 0x1000u;
constexpr std::uint32_t kFlashInterfaceBase = kAhbBase + 0x2000u;
constexpr std::uint32_t kNvicBase = kScsBase + 0x0100u;  // ISER0, the first NVIC register
constexpr std::uint32_t kScbBase = kScsBase + 0x0D00u;   // CPUID, the first SCB register

// --- Interrupt lines ---------------------------------------------------------------------

constexpr int kIrqLines = 43;  // peripheral lines 0..42 of the medium-density vector table
constexpr int kIrqRcc = 5;
constexpr int kIrqCanRx0 = 20;  // bxCAN receive FIFO 0 (shared with the USB low-priority line)
constexpr int kIrqCanRx1 = 21;
constexpr int kIrqTim2 = 28;
constexpr int kIrqI2c1Event = 31;
constexpr int kIrqI2c1Error = 32;
constexpr int kIrqUsart1 = 37;

// An interrupt line's place in the NVIC's bit registers (ISER, ICER, ISPR, ICPR, IABR): the
// word at 4 * nvic_word(irq) from the register's first word, the bit nvic_bit(irq) in it.
constexpr unsigned nvic_word(int irq) { return static_cast<unsigned>(irq) / 32u; }
constexpr std::uint32_t nvic_bit(int irq) { return 1u << (static_cast<unsigned>(irq) % 32u); }

}  // namespace sim::device

#endif
