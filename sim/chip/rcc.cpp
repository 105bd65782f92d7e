/*
 * Models the clock tree: register writes switch oscillators and the PLL on, and scheduled events
 * make them ready after their start-up time. A ready HSI or HSE can let the PLL begin to lock, and
 * any of the three can complete a system clock switch asked for earlier. cfgr_ holds what software
 * requested, sws_ the source actually in use, and the frequencies are computed from both. Clock
 * observers hear of changes, reset observers of newly set reset bits, and the interrupt line
 * follows the flags in cir_flags_.
 */
#include "sim/chip/rcc.h"

namespace sim {

namespace {

std::uint32_t ahb_divider(std::uint32_t hpre) {
  if ((hpre & 0x8u) == 0) return 1;
  // The steps skip 32: HPRE 0xB divides by 16 and 0xC by 64.
  static constexpr std::uint32_t kDividers[8] = {2, 4, 8, 16, 64, 128, 256, 512};
  return kDividers[hpre & 0x7u];
}

std::uint32_t apb_divider(std::uint32_t ppre) {
  if ((ppre & 0x4u) == 0) return 1;
  // PPRE 4, 5, 6 and 7 give 2, 4, 8 and 16.
  return 2u << (ppre & 0x3u);
}

}  // namespace

Rcc::Rcc(Clock& clock, Bus& bus) : RegisterModel("RCC", kBase, bus, nullptr), clock_(clock) {}

// Looked at when write_cr turns HSEON on, so a crystal that appears later does not start an
// oscillator already waiting.
void Rcc::set_crystal_present(bool present) { crystal_present_ = present; }

std::uint32_t Rcc::pll_output_hz() const {
  std::uint32_t input;
  if ((cfgr_ & CFGR_PLLSRC) != 0) {
    input = (cfgr_ & CFGR_PLLXTPRE) != 0 ? kHseHz / 2 : kHseHz;
  } else {
    input = kHsiHz / 2;
  }
  // Field value 7 multiplies by 9. Value 15 would give 17 and is held at 16.
  std::uint32_t mul = ((cfgr_ & CFGR_PLLMUL) >> 18) + 2;
  if (mul > 16) mul = 16;
  return input * mul;
}

std::uint32_t Rcc::sysclk_hz() const {
  switch (static_cast<Source>(sws_)) {
    case Source::Hse:
      return kHseHz;
    case Source::Pll:
      return pll_output_hz();
    case Source::Hsi:
    default:
      return kHsiHz;
  }
}

std::uint32_t Rcc::hclk_hz() const { return sysclk_hz() / ahb_divider((cfgr_ & CFGR_HPRE) >> 4); }
std::uint32_t Rcc::pclk1_hz() const {
  // The result depends on nothing but these two values, so they serve as the cache key. Any new
  // input to the APB1 frequency has to join them.
  if (cfgr_ != pclk1_cfgr_ || sws_ != pclk1_sws_) {
    pclk1_cfgr_ = cfgr_;
    pclk1_sws_ = sws_;
    pclk1_ = hclk_hz() / apb_divider((cfgr_ & CFGR_PPRE1) >> 8);
  }
  return pclk1_;
}
std::uint32_t Rcc::pclk2_hz() const { return hclk_hz() / apb_divider((cfgr_ & CFGR_PPRE2) >> 11); }

// Timers run at twice the bus clock once the bus is divided: an APB1 clock of 36 MHz with a
// divider of 2 gives them 72 MHz.
std::uint32_t Rcc::apb1_timer_hz() const {
  return apb_divider((cfgr_ & CFGR_PPRE1) >> 8) == 1 ? pclk1_hz() : 2 * pclk1_hz();
}
std::uint32_t Rcc::apb2_timer_hz() const {
  return apb_divider((cfgr_ & CFGR_PPRE2) >> 11) == 1 ? pclk2_hz() : 2 * pclk2_hz();
}

std::uint32_t Rcc::read_cr() const {
  std::uint32_t v = (hsitrim_ << 3);
  if (hsion_) v |= CR_HSION;
  if (hsirdy_) v |= CR_HSIRDY;
  if (hseon_) v |= CR_HSEON;
  if (hserdy_) v |= CR_HSERDY;
  if (hsebyp_) v |= CR_HSEBYP;
  if (csson_) v |= CR_CSSON;
  if (pllon_) v |= CR_PLLON;
  if (pllrdy_) v |= CR_PLLRDY;
  return v;
}

std::uint32_t Rcc::read(std::uint32_t offset, unsigned width) {
  if (!admit(offset, width, false, kWord)) return 0;
  switch (offset) {
    case CR:
      return read_cr();
    case CFGR:
      return read_cfgr();
    case CIR:
      return cir_flags_ | cir_enables_;
    case APB2RSTR:
      return apb2rstr_;
    case APB1RSTR:
      return apb1rstr_;
    case AHBENR:
      return ahbenr_;
    case APB2ENR:
      return apb2enr_;
    case APB1ENR:
      return apb1enr_;
    case CSR:
      return csr_flags_ | (lsion_ ? CSR_LSION : 0u) | (lsirdy_ ? CSR_LSIRDY : 0u);
    default:
      fault(offset, width, false, "register not modelled");
      return 0;
  }
}

void Rcc::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
  if (!admit(offset, width, true, kWord)) return;
  switch (offset) {
    case CR:
      write_cr(value);
      break;
    case CFGR:
      write_cfgr(value);
      break;
    case CIR: {
      cir_enables_ = value & CIR_ENABLES;
      // Writing one to bits 16 to 20 clears flags 0 to 4, so 1 << 20 clears bit 4. The flags
      // themselves cannot be set by a write.
      cir_flags_ &= ~((value >> 16) & 0x1Fu);
      if ((value & (1u << 23)) != 0) cir_flags_ &= ~CIR_CSSF;
      update_irq();
      break;
    }
    case APB2RSTR:
    case APB1RSTR: {
      std::uint32_t& rstr = offset == APB2RSTR ? apb2rstr_ : apb1rstr_;
      const std::uint32_t bits = offset == APB2RSTR ? kApb2Bits : kApb1Bits;
      // Only bits going from 0 to 1 are announced: with 0x1 stored, writing 0x3 reports 0x2 if
      // both bits exist. Rewriting a held reset does not repeat it.
      const std::uint32_t rising = value & bits & ~rstr;
      rstr = value & bits;
      if (rising != 0) {
        for (auto& observer : reset_observers_) observer(offset == APB2RSTR ? 2 : 1, rising);
      }
      break;
    }
    case AHBENR:
      ahbenr_ = value & kAhbBits;
      break;
    case APB2ENR:
      apb2enr_ = value & kApb2Bits;
      break;
    case APB1ENR:
      apb1enr_ = value & kApb1Bits;
      break;
    case CSR: {
      const bool on = (value & CSR_LSION) != 0;
      // Acts on changes of LSION only, so writing it again does not restart the start-up time.
      if (on && !lsion_) {
        lsi_event_ = schedule(clock_, clock_.now() + kLsiStartup, [this] {
          lsirdy_ = true;
          ready_flag(CIR_LSIRDYF, 1u << 8);
        });
      } else if (!on && lsion_) {
        // Keeps a start-up still under way from setting LSIRDY after the switch-off.
        clock_.cancel(lsi_event_);
        lsirdy_ = false;
      }
      lsion_ = on;
      if ((value & CSR_RMVF) != 0) csr_flags_ = 0;
      break;
    }
    default:
      fault(offset, width, true, "register not modelled");
      break;
  }
}

bool Rcc::source_in_use_hse() const {
  const auto s = static_cast<Source>(sws_);
  // A PLL fed by HSE counts as use of HSE, which keeps software from stopping the oscillator
  // underneath it.
  return s == Source::Hse || (s == Source::Pll && (cfgr_ & CFGR_PLLSRC) != 0);
}

bool Rcc::source_in_use_hsi() const {
  const auto s = static_cast<Source>(sws_);
  return s == Source::Hsi || (s == Source::Pll && (cfgr_ & CFGR_PLLSRC) == 0);
}

bool Rcc::pll_input_ready() const { return (cfgr_ & CFGR_PLLSRC) != 0 ? hserdy_ : hsirdy_; }

bool Rcc::source_ready(unsigned source) const {
  switch (static_cast<Source>(source)) {
    case Source::Hsi:
      return hsirdy_;
    case Source::Hse:
      return hserdy_;
    case Source::Pll:
      return pllrdy_;
  }
  return false;
}

// The oscillators are handled before the PLL, because the PLL steps test the ready flags updated
// just above them.
void Rcc::write_cr(std::uint32_t value) {
  hsitrim_ = (value & CR_HSITRIM) >> 3;
  csson_ = (value & CR_CSSON) != 0;

  // HSI: cannot be switched off while it feeds the system clock.
  bool hsion = (value & CR_HSION) != 0;
  if (!hsion && source_in_use_hsi()) hsion = true;
  if (hsion && !hsion_) {
    hsi_event_ = schedule(clock_, clock_.now() + kHsiStartup, [this] { hsi_ready(); });
  } else if (!hsion && hsion_) {
    clock_.cancel(hsi_event_);
    hsirdy_ = false;
  }
  hsion_ = hsion;

  // HSEBYP is writable only while the crystal oscillator is off.
  if (!hseon_) hsebyp_ = (value & CR_HSEBYP) != 0;

  bool hseon = (value & CR_HSEON) != 0;
  if (!hseon && source_in_use_hse()) hseon = true;
  if (hseon && !hseon_) {
    // Without a crystal HSEON still reads as set but HSERDY stays clear, so firmware sees an
    // oscillator that does not start.
    if (crystal_present_) {
      hse_event_ = schedule(clock_, clock_.now() + kHseStartup, [this] { hse_ready(); });
    }
  } else if (!hseon && hseon_) {
    clock_.cancel(hse_event_);
    hserdy_ = false;
  }
  hseon_ = hseon;

  bool pllon = (value & CR_PLLON) != 0;
  if (!pllon && static_cast<Source>(sws_) == Source::Pll) pllon = true;
  if (pllon && !pllon_ && pll_output_hz() > 72000000u) {
    fault(CR, 4, true, "PLL switched on with an output above 72 MHz");
  }
  if (!pllon && pllon_) {
    clock_.cancel(pll_event_);
    // Zero means that no lock is under way; start_pll_lock depends on it.
    pll_event_ = 0;
    pllrdy_ = false;
  }
  pllon_ = pllon;
  if (pllon_ && !pll_input_ready()) {
    // The PLL lost (or never had) its input.
    clock_.cancel(pll_event_);
    // PLLON stays set, so the lock starts afresh from hsi_ready or hse_ready once the input is
    // back.
    pll_event_ = 0;
    pllrdy_ = false;
  }
  start_pll_lock();
}

void Rcc::start_pll_lock() {
  // Can be called at any time: the conditions allow one lock event at a time, and none once
  // locked.
  if (pllon_ && !pllrdy_ && pll_event_ == 0 && pll_input_ready()) {
    pll_event_ = schedule(clock_, clock_.now() + kPllLock, [this] { pll_locked(); });
  }
}

void Rcc::hsi_ready() {
  hsirdy_ = true;
  ready_flag(CIR_HSIRDYF, 1u << 10);
  start_pll_lock();
  // Completes a switch whose SW was written before this source was ready.
  try_switch();
}

void Rcc::hse_ready() {
  hserdy_ = true;
  ready_flag(CIR_HSERDYF, 1u << 11);
  start_pll_lock();
  try_switch();
}

void Rcc::pll_locked() {
  // The event has run, so its handle no longer stands for a pending lock.
  pll_event_ = 0;
  pllrdy_ = true;
  ready_flag(CIR_PLLRDYF, 1u << 12);
  try_switch();
}

void Rcc::write_cfgr(std::uint32_t value) {
  // Taken before cfgr_ and sws_ change, to compare with the result at the end.
  const std::uint32_t before_hz[3] = {hclk_hz(), pclk1_hz(), pclk2_hz()};
  constexpr std::uint32_t kPllFields = CFGR_PLLSRC | CFGR_PLLXTPRE | CFGR_PLLMUL;
  constexpr std::uint32_t kPlain = CFGR_HPRE | CFGR_PPRE1 | CFGR_PPRE2 | CFGR_ADCPRE | CFGR_USBPRE | CFGR_MCO;

  // Starts from the old value, so that a refused SW or PLL field keeps its setting while the
  // prescalers in the same write still take effect.
  std::uint32_t next = (cfgr_ & ~kPlain) | (value & kPlain);
  if ((value & CFGR_SW) == CFGR_SW) {
    fault(CFGR, 4, true, "SW=11 is not an allowed clock source (ignored)");
  } else {
    next = (next & ~CFGR_SW) | (value & CFGR_SW);
  }
  if (pllon_) {
    if ((value & kPllFields) != (cfgr_ & kPllFields)) {
      fault(CFGR, 4, true, "PLL configuration written while PLLON=1 (ignored)");
    }
  } else {
    next = (next & ~kPllFields) | (value & kPllFields);
  }
  cfgr_ = next;
  const std::uint32_t sw = cfgr_ & CFGR_SW;
  // A source that is not ready leaves sws_ alone; SW stays stored and try_switch follows it when
  // the source's ready event comes.
  if (sw != sws_ && source_ready(sw)) sws_ = sw;
  const std::uint32_t after_hz[3] = {hclk_hz(), pclk1_hz(), pclk2_hz()};
  // A write that leaves all three frequencies alone, such as one to the ADC prescaler, disturbs
  // nobody.
  if (before_hz[0] != after_hz[0] || before_hz[1] != after_hz[1] || before_hz[2] != after_hz[2]) {
    notify_clock_change();
  }
}

void Rcc::try_switch() {
  const std::uint32_t sw = cfgr_ & CFGR_SW;
  if (sw == sws_ || !source_ready(sw)) return;
  sws_ = sw;
  notify_clock_change();
}

void Rcc::ready_flag(std::uint32_t flag, std::uint32_t enable) {
  // A flag is latched only if its interrupt is enabled at that moment; enabling it afterwards does
  // not bring back a past event.
  if ((cir_enables_ & enable) != 0) {
    cir_flags_ |= flag;
    update_irq();
  }
}

void Rcc::update_irq() {
  // Looks at the flags alone, so turning an enable off does not lower the line; clearing the flag
  // does.
  const bool level = cir_flags_ != 0;
  if (level != irq_level_) {
    irq_level_ = level;
    if (irq_line_) irq_line_(level);
  }
}

void Rcc::notify_clock_change() {
  if (pclk1_hz() > 36000000u) fault(CFGR, 4, true, "APB1 clock above 36 MHz");
  // Runs after sws_ and cfgr_ are final, so observers that ask for a frequency get the new one.
  for (auto& observer : clock_observers_) observer();
}

}  // namespace sim
