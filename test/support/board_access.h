// Register access to a bare virtual board for the model tests: reads and writes at chip
// addresses straight on its bus, the clock moved by hand, and the access faults as text.
#ifndef VELMORA_TEST_BOARD_ACCESS_H
#define VELMORA_TEST_BOARD_ACCESS_H

#include <cstdint>
#include <cstdio>
#include <string>

#include "sim/board/board.h"
#include "sim/chip/flash.h"
#include "sim/chip/rcc.h"
#include "sim/core/clock.h"

namespace board_access {

constexpr std::uint32_t RCC_CR = sim::Rcc::kBase + sim::Rcc::CR, RCC_CFGR = sim::Rcc::kBase + sim::Rcc::CFGR,
                        RCC_CIR = sim::Rcc::kBase + sim::Rcc::CIR, RCC_APB2RSTR = sim::Rcc::kBase + sim::Rcc::APB2RSTR,
                        RCC_APB1RSTR = sim::Rcc::kBase + sim::Rcc::APB1RSTR,
                        RCC_AHBENR = sim::Rcc::kBase + sim::Rcc::AHBENR, RCC_APB2ENR = sim::Rcc::kBase + sim::Rcc::APB2ENR,
                        RCC_APB1ENR = sim::Rcc::kBase + sim::Rcc::APB1ENR, RCC_BDCR = sim::Rcc::kBase + sim::Rcc::BDCR,
                        RCC_CSR = sim::Rcc::kBase + sim::Rcc::CSR,
                        FLASH_ACR = sim::FlashInterface::kBase + sim::FlashInterface::ACR;

struct Access {
  sim::Board& board;

  std::uint32_t rd(std::uint32_t address, unsigned width = 4) { return board.bus().read(address, width); }
  void wr(std::uint32_t address, std::uint32_t value, unsigned width = 4) { board.bus().write(address, width, value); }
  void set(std::uint32_t address, std::uint32_t bits) { wr(address, rd(address) | bits); }
  void clear(std::uint32_t address, std::uint32_t bits) { wr(address, rd(address) & ~bits); }
  sim::Time now() { return board.clock().now(); }
  void advance_to(sim::Time t) { board.clock().advance_to(t); }
  void advance_by(sim::Time dt) { board.clock().advance_by(dt); }

  // All access faults so far, one per line; empty if there were none.
  std::string faults() const {
    std::string text;
    for (const auto& f : board.bus().faults()) {
      char address[16];
      std::snprintf(address, sizeof address, "%08X", static_cast<unsigned>(f.address));
      text += std::string(f.write ? "write " : "read ") + address + "/" + std::to_string(f.width) + ": " + f.what + "\n";
    }
    return text;
  }
  std::size_t fault_count() const { return board.bus().faults().size(); }

  // The documented way up to 72 MHz: crystal, two wait states with prefetch, AHB /1, APB2 /1,
  // APB1 /2, PLL from the crystal times 9, PLL as system clock.
  void clock_to_72mhz() {
    set(RCC_CR, 1u << 16);
    while ((rd(RCC_CR) & (1u << 17)) == 0) advance_by(sim::us(1));
    wr(FLASH_ACR, 0x12);
    wr(RCC_CFGR, 0x001D0400);
    set(RCC_CR, 1u << 24);
    while ((rd(RCC_CR) & (1u << 25)) == 0) advance_by(sim::us(1));
    wr(RCC_CFGR, 0x001D0402);
  }
};

}  // namespace board_access

#endif
