// Plumbing shared by the register models of the virtual board: the block's base address for
// fault reports, the clock gate (an unclocked block reads 0 and drops writes) and the check of
// access widths and alignment.
#ifndef VELMORA_SIM_MODEL_SUPPORT_H
#define VELMORA_SIM_MODEL_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "sim/core/bus.h"
#include "sim/core/clock.h"

namespace sim {

// Widths a register accepts, as a set of bits: 1 << width.
enum : unsigned { kByte = 1u << 1, kHalf = 1u << 2, kWord = 1u << 4 };

// Whether a peripheral is clocked, asked at every access of it: its enable bit set and its
// reset bit clear in two of the RCC model's registers, read where they are kept (no call);
// or any test the caller gives; or, empty, always.
class ClockGate {
 public:
  ClockGate() = default;
  ClockGate(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): no gate
  template <typename Test, typename = std::enable_if_t<std::is_invocable_r_v<bool, Test&> &&
                                                       !std::is_same_v<std::decay_t<Test>, ClockGate>>>
  ClockGate(Test test) : test_(std::move(test)) {}  // NOLINT(google-explicit-constructor)

  static ClockGate bits(const std::uint32_t& enable, const std::uint32_t& reset, std::uint32_t mask) {
    ClockGate gate;
    gate.enable_ = &enable;
    gate.reset_ = &reset;
    gate.mask_ = mask;
    return gate;
  }

  bool operator()() const {
    if (enable_ != nullptr) return (*enable_ & mask_) != 0 && (*reset_ & mask_) == 0;
    return tested();
  }
  // False for a peripheral that is always clocked.
  explicit operator bool() const { return enable_ != nullptr || static_cast<bool>(test_); }

 private:
  const std::uint32_t* enable_ = nullptr;
  const std::uint32_t* reset_ = nullptr;
  std::uint32_t mask_ = 0;
  std::function<bool()> test_;

  [[gnu::noinline]] bool tested() const { return !test_ || test_(); }
};

class RegisterModel : public Peripheral {
 public:
  const char* name() const override { return name_; }
  std::uint32_t base() const { return base_; }

 protected:
  RegisterModel(const char* name, std::uint32_t base, Bus& bus, ClockGate clock_enabled)
      : name_(name), base_(base), bus_(bus), clock_enabled_(std::move(clock_enabled)) {}

  void fault(std::uint32_t offset, unsigned width, bool write, const std::string& what) {
    bus_.fault(base_ + offset, width, write, std::string(name_) + ": " + what);
  }

  // True if the access may go ahead: the block is clocked, the width is one of `widths` and
  // the address is aligned to it. Otherwise reports the fault and returns false.
  bool admit(std::uint32_t offset, unsigned width, bool write, unsigned widths) {
    if (clock_enabled_ && !clock_enabled_()) {
      return refuse(offset, width, write, "access while the peripheral clock is off");
    }
    // The widths allowed are powers of two, so the alignment is a mask.
    if (width > 4 || ((1u << width) & widths) == 0 || (offset & (width - 1)) != 0) {
      return refuse(offset, width, write, "access width not allowed for this register");
    }
    return true;
  }
  // Reports the fault; false.
  [[gnu::cold, gnu::noinline]] bool refuse(std::uint32_t offset, unsigned width, bool write, const char* what) {
    fault(offset, width, write, what);
    return false;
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
  ClockGate clock_enabled_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace sim

#endif
