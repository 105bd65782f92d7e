// The flash interface of the STM32F103 as a register-level model: the access control register
// (wait states, half-cycle access, prefetch), checked against the system clock it must cover.
#ifndef VELMORA_SIM_FLASH_H
#define VELMORA_SIM_FLASH_H

#include <cstdint>
#include <functional>

#include "sim/core/device.h"
#include "sim/core/model_support.h"

namespace sim {

// The flash interface: only the access control register (latency, half-cycle access,
// prefetch) is modelled; PRFTBS mirrors PRFTBE. The programming registers report faults.
class FlashInterface : public RegisterModel {
 public:
  static constexpr std::uint32_t kBase = device::kFlashInterfaceBase;
  static constexpr std::uint32_t kSize = device::kBlockSize;
  static constexpr std::uint32_t ACR = 0x00;
  static constexpr std::uint32_t ACR_LATENCY = 7u << 0, ACR_HLFCYA = 1u << 3, ACR_PRFTBE = 1u << 4,
                                 ACR_PRFTBS = 1u << 5;
  static constexpr std::uint32_t kAcrReset = 0x00000030u;

  // `sysclk_hz` lets the model report a latency too low for the system clock.
  FlashInterface(Bus& bus, std::function<std::uint32_t()> sysclk_hz);

  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  std::uint32_t peek(std::uint32_t offset, unsigned width) override { return read(offset, width); }  // reads have no side effects
  void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

  unsigned latency() const { return acr_ & ACR_LATENCY; }
  // Reports a fault if the wait states do not cover the system clock (0 up to 24 MHz, 1 up to
  // 48 MHz, 2 above): the chip would fetch wrong instructions.
  void check_latency(bool write);

 private:
  std::uint32_t acr_ = kAcrReset;
  std::function<std::uint32_t()> sysclk_hz_;
};

}  // namespace sim

#endif
