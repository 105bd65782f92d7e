#include "sim/chip/gpio.h"

namespace sim {

GpioPort::GpioPort(const char* name, std::uint32_t base, Bus& bus, ClockGate clock_enabled)
    : RegisterModel(name, base, bus, std::move(clock_enabled)) {
  external_.fill(External::None);
}

void GpioPort::reset() {
  crl_ = crh_ = kCrReset;
  odr_ = 0;
  lock_step_ = 0;
  lock_bits_ = 0;
  locked_ = false;
  idr_known_ = false;
}

unsigned GpioPort::nibble(unsigned pin) const {
  const std::uint32_t cr = pin < 8 ? crl_ : crh_;
  return (cr >> (4 * (pin % 8))) & 0xFu;
}

bool GpioPort::level(unsigned pin) const { return level_at(pin, ((odr_ >> pin) & 1u) != 0); }

bool GpioPort::level_at(unsigned pin, bool odr_bit) const {
  const unsigned n = nibble(pin);
  const unsigned mode = n & 0x3u;
  const unsigned cnf = n >> 2;
  const External ext = external_.at(pin);
  const bool ext_high = ext == External::High || ext == External::PullUp;
  if (mode == 0) {
    switch (cnf) {
      case 0:  // analog: the Schmitt trigger is off, IDR reads 0
        return false;
      case 2:  // pull-up or pull-down, chosen by the ODR bit
        return ext == External::None ? odr_bit : ext_high;
      default:  // floating
        return ext_high;
    }
  }
  switch (cnf) {
    case 0:  // general-purpose push-pull
      return odr_bit;
    case 1:  // general-purpose open-drain: low, or released to what the board does
      return odr_bit && ext_high;
    case 2:  // alternate-function push-pull: the peripheral's idle level
      return true;
    default:  // alternate-function open-drain: released by an idle peripheral
      return ext_high;
  }
}

std::uint32_t GpioPort::idr() const {
  if (!idr_known_) {
    // A pin's level is fixed by its configuration and what the board does, or follows its
    // ODR bit (never the opposite of it): two masks give every pin at once.
    idr_fixed_ = 0;
    idr_follows_ = 0;
    for (unsigned pin = 0; pin < 16; ++pin) {
      const bool low = level_at(pin, false);
      if (low) idr_fixed_ |= static_cast<std::uint16_t>(1u << pin);
      if (!low && level_at(pin, true)) idr_follows_ |= static_cast<std::uint16_t>(1u << pin);
    }
    idr_known_ = true;
  }
  return idr_fixed_ | (odr_ & idr_follows_);
}

// LCKR without stepping the lock key sequence.
std::uint32_t GpioPort::peek(std::uint32_t offset, unsigned width) {
  if (!clocked()) return 0;
  if (offset == LCKR) return lock_bits_ | (locked_ ? LCKR_LCKK : 0u);
  return read(offset, width);
}

std::uint32_t GpioPort::read(std::uint32_t offset, unsigned width) {
  if (!admit(offset, width, false, kWord)) return 0;
  switch (offset) {
    case CRL:
      return crl_;
    case CRH:
      return crh_;
    case IDR:
      return idr();
    case ODR:
      return odr_;
    case BSRR:
    case BRR:
      return 0;  // write-only
    case LCKR: {
      std::uint32_t v = lock_bits_;
      if (locked_) {
        v |= LCKR_LCKK;
      } else if (lock_step_ == 3) {
        // First read of the key sequence: reads 0, and the lock is now active.
        locked_ = true;
      } else {
        lock_step_ = 0;
      }
      return v;
    }
    default:
      fault(offset, width, false, "register not modelled");
      return 0;
  }
}

void GpioPort::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
  if (!admit(offset, width, true, kWord)) return;
  // Nibbles of locked pins keep their configuration.
  auto merge_cr = [this](std::uint32_t old, std::uint32_t v, unsigned first_pin) {
    if (!locked_) return v;
    std::uint32_t keep = 0;
    for (unsigned k = 0; k < 8; ++k) {
      if ((lock_bits_ >> (first_pin + k)) & 1u) keep |= 0xFu << (4 * k);
    }
    return (old & keep) | (v & ~keep);
  };
  switch (offset) {
    case CRL:
      crl_ = merge_cr(crl_, value, 0);
      idr_known_ = false;
      break;
    case CRH:
      crh_ = merge_cr(crh_, value, 8);
      idr_known_ = false;
      break;
    case IDR:
      fault(offset, width, true, "IDR is read-only");
      break;
    case ODR:
      odr_ = static_cast<std::uint16_t>(value);
      break;
    case BSRR: {
      const std::uint16_t set = static_cast<std::uint16_t>(value);
      const std::uint16_t clear = static_cast<std::uint16_t>(value >> 16);
      odr_ = static_cast<std::uint16_t>((odr_ & ~clear) | set);  // set wins
      break;
    }
    case BRR:
      odr_ = static_cast<std::uint16_t>(odr_ & ~value);
      break;
    case LCKR:
      write_lckr(value);
      break;
    default:
      fault(offset, width, true, "register not modelled");
      return;
  }
  if (output_observer_ && offset != IDR && offset != LCKR) output_observer_();
}

void GpioPort::write_lckr(std::uint32_t value) {
  if (locked_) return;  // frozen until reset
  const bool key = (value & LCKR_LCKK) != 0;
  const std::uint16_t bits = static_cast<std::uint16_t>(value);
  if (lock_step_ != 0 && bits != lock_bits_) lock_step_ = 0;  // the bits must not change meanwhile
  lock_bits_ = bits;
  if (lock_step_ == 0 || lock_step_ == 3) {
    lock_step_ = key ? 1 : 0;
  } else if (lock_step_ == 1) {
    lock_step_ = key ? 1 : 2;
  } else {  // step 2
    lock_step_ = key ? 3 : 0;
  }
}

// --- AFIO ------------------------------------------------------------------------------

Afio::Afio(Bus& bus, ClockGate clock_enabled) : RegisterModel("AFIO", kBase, bus, std::move(clock_enabled)) {}

void Afio::reset() {
  evcr_ = mapr_ = 0;
  exticr_.fill(0);
}

std::uint32_t Afio::read(std::uint32_t offset, unsigned width) {
  if (!admit(offset, width, false, kWord)) return 0;
  if (offset == EVCR) return evcr_;
  if (offset == MAPR) return mapr_ & ~MAPR_SWJ_CFG;
  if (offset >= EXTICR1 && offset <= EXTICR4) return exticr_[(offset - EXTICR1) / 4];
  if (offset == MAPR2) return 0;  // no remap bits on medium-density parts
  fault(offset, width, false, "register not modelled");
  return 0;
}

void Afio::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
  if (!admit(offset, width, true, kWord)) return;
  if (offset == EVCR) {
    evcr_ = value & 0xFFu;
  } else if (offset == MAPR) {
    mapr_ = value & (0x001FFFFFu | MAPR_SWJ_CFG);
  } else if (offset >= EXTICR1 && offset <= EXTICR4) {
    exticr_[(offset - EXTICR1) / 4] = value & 0xFFFFu;
  } else if (offset != MAPR2) {
    fault(offset, width, true, "register not modelled");
  }
}

}  // namespace sim
