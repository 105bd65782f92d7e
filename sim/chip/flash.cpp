/*
 * Models the flash access control register: a write stores its writable bits, then compares the
 * stored wait states with the clock frequency fetched at that moment.
 */
#include "sim/chip/flash.h"

#include <utility>

namespace sim {

FlashInterface::FlashInterface(Bus& bus, std::function<std::uint32_t()> sysclk_hz)
    : RegisterModel("FLASH", kBase, bus, nullptr), sysclk_hz_(std::move(sysclk_hz)) {}

std::uint32_t FlashInterface::read(std::uint32_t offset, unsigned width) {
  if (!admit(offset, width, false, kWord)) return 0;
  if (offset != ACR) {
    fault(offset, width, false, "register not modelled");
    return 0;
  }
  return acr_;
}

void FlashInterface::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
  if (!admit(offset, width, true, kWord)) return;
  if (offset != ACR) {
    fault(offset, width, true, "register not modelled");
    return;
  }
  if ((value & ACR_LATENCY) > 2) fault(offset, width, true, "reserved LATENCY value");
  // Drops a written PRFTBS, so PRFTBE alone decides it: writing 0x12 ends as 0x32, writing 0x20 as
  // 0.
  acr_ = value & (ACR_LATENCY | ACR_HLFCYA | ACR_PRFTBE);
  if ((acr_ & ACR_PRFTBE) != 0) acr_ |= ACR_PRFTBS;
  // Must come after the store, because latency() reads acr_.
  check_latency(true);
}

void FlashInterface::check_latency(bool write) {
  const std::uint32_t hz = sysclk_hz_();
  // Each limit belongs to the lower step: exactly 48 MHz needs 1, 72 MHz needs 2.
  const unsigned needed = hz > 48000000u ? 2 : hz > 24000000u ? 1 : 0;
  if (latency() < needed) fault(ACR, 4, write, "flash latency too low for the system clock");
}

}  // namespace sim
