// Plumbing shared by the register models of the virtual board: the block's base address for
// fault reports, the clock gate (an unclocked block reads 0 and drops writes) and the check of
// access widths and alignment.
#ifndef VELMORA_SIM_MODEL_SUPPORT_H
#define VELMORA_SIM_MODEL_SUPPORT_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "sim/core/bus.h"
#include "sim/core/clock.h"

namespace sim {

// Widths a register accepts, as a set of bits: 1 << width.
enum : unsigned { kByte = 1u << 1, kHalf = 1u << 2, kWord = 1u << 4 };

class RegisterModel : public Peripheral {
 public:
  const char* name() const override { return name_; }
  std::uint32_t base() const { return base_; }

 protected:
  RegisterModel(const char* name, std::uint32_t base, Bus& bus, std::function<bool()> clock_enabled)
      : name_(name), base_(base), bus_(bus), clock_enabled_(std::move(clock_enabled)) {}

  void fault(std::uint32_t offset, unsigned width, bool write, const std::string& what) {
    bus_.fault(base_ + offset, width, write, std::string(name_) + ": " + what);
  }

  // True if the access may go ahead: the block is clocked, the width is one of `widths` and
  // the address is aligned to it. Otherwise reports the fault and returns false.
  bool admit(std::uint32_t offset, unsigned width, bool write, unsigned widths) {
    if (clock_enabled_ && !clock_enabled_()) {
      fault(offset, width, write, "access while the peripheral clock is off");
      return false;
    }
    // The widths allowed are powers of two, so the alignment is a mask.
    if (width > 4 || ((1u << width) & widths) == 0 || (offset & (width - 1)) != 0) {
      fault(offset, width, write, "access width not allowed for this register");
      return false;
    }
    return true;
  }

  bool clocked() const { return !clock_enabled_ || clock_enabled_(); }

  // Schedules `action` unless the model is gone by then.
  Clock::EventId schedule(Clock& clock, Time at, std::function<void()> action) {
    std::weak_ptr<bool> alive = alive_;
    return clock.schedule(at, [alive, action = std::move(action)] {
      if (!alive.expired()) action();
    });
  }

 private:
  const char* name_;
  std::uint32_t base_;
  Bus& bus_;
  std::function<bool()> clock_enabled_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace sim

#endif
