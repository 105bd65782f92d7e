// A general-purpose timer of the STM32F103 (TIM2) as a register-level model of its time base.
//
// The counter is clocked by the timer kernel clock through the prescaler: CK_CNT =
// TIMclk / (PSC + 1). Up-counting it runs 0..ARR and wraps to 0 with an update event (UEV);
// down-counting ARR..0 and wraps to ARR. PSC is buffered and ARR is buffered when ARPE=1: the
// shadows load at each UEV. UG in EGR makes a software UEV that also restarts the counter and
// the prescaler counter. UIF is set by every UEV when URS=0 and only by overflow/underflow when
// URS=1; UDIS=1 suppresses the UEV (UG still re-initialises the counters). With OPM the counter
// stops at the next UEV. The interrupt line is UIE and UIF (and the capture/compare and trigger
// flags with their enables). The counter value is worked out from the clock; each overflow is an
// event on the clock, so UIF rises exactly then. Centre-aligned counting, slave modes,
// capture/compare matching and DMA are not modelled and report faults when selected. The
// registers take 16- and 32-bit accesses.
#ifndef VELMORA_SIM_TIM_H
#define VELMORA_SIM_TIM_H

#include <cstdint>
#include <functional>

#include "sim/core/device.h"
#include "sim/core/model_support.h"

namespace sim {

class GeneralTimer : public RegisterModel {
 public:
  static constexpr std::uint32_t kTim2 = device::kTim2Base;
  static constexpr std::uint32_t kSize = device::kBlockSize;
  static constexpr std::uint32_t CR1 = 0x00, CR2 = 0x04, SMCR = 0x08, DIER = 0x0C, SR = 0x10, EGR = 0x14,
                                 CCMR1 = 0x18, CCMR2 = 0x1C, CCER = 0x20, CNT = 0x24, PSC = 0x28, ARR = 0x2C,
                                 CCR1 = 0x34, CCR4 = 0x40, DCR = 0x48, DMAR = 0x4C;
  static constexpr std::uint32_t CR1_CEN = 1u << 0, CR1_UDIS = 1u << 1, CR1_URS = 1u << 2, CR1_OPM = 1u << 3,
                                 CR1_DIR = 1u << 4, CR1_CMS = 3u << 5, CR1_ARPE = 1u << 7, CR1_CKD = 3u << 8;
  static constexpr std::uint32_t DIER_UIE = 1u << 0, DIER_CCIE = 0xFu << 1, DIER_TIE = 1u << 6;
  static constexpr std::uint32_t SR_UIF = 1u << 0, SR_CCIF = 0xFu << 1, SR_TIF = 1u << 6, SR_CCOF = 0xFu << 9;
  static constexpr std::uint32_t EGR_UG = 1u << 0, EGR_CCG = 0xFu << 1, EGR_TG = 1u << 6;
  // The reset value of ARR is not agreed between sources; no behaviour here depends on it.
  static constexpr std::uint16_t kArrReset = 0xFFFF;

  GeneralTimer(const GeneralTimer&) = delete;
  GeneralTimer& operator=(const GeneralTimer&) = delete;
  GeneralTimer(const char* name, std::uint32_t base, Clock& clock, Bus& bus,
               std::function<std::uint32_t()> timer_clock_hz, ClockGate clock_enabled,
               std::function<void(bool)> irq_line);
  // Takes its wrap off the clock, which outlives it.
  ~GeneralTimer() override;

  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  std::uint32_t peek(std::uint32_t offset, unsigned width) override { return read(offset, width); }  // reads have no side effects
  void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

  // The kernel clock changed (RCC): the counter goes on at the new rate from now.
  void clock_changed();
  bool counting() const { return (cr1_ & CR1_CEN) != 0; }
  std::uint16_t counter() const;
  // When the next overflow/underflow happens, or kNever while stopped.
  Time next_wrap_time() const { return counting() ? wrap_time_ : kNever; }
  // When the counter next changes its value, or kNever while stopped.
  Time next_count_time() const;
  void reset();

 private:
  struct Position {
    std::uint32_t cnt;
    std::uint32_t pscc;  // prescaler counter, 0..PSC
  };
  std::uint64_t cycles_at(Time t) const;
  Time time_of_cycle(std::uint64_t k) const;
  Position position_now() const;
  [[gnu::noinline]] std::uint16_t counter_anew() const;  // counter() at a new count
  void rebase(Position p);  // the counter is at `p` now; reschedules the wrap
  void schedule_wrap();
  void wrap();
  void software_update();
  void write_cr1(std::uint32_t value);
  void update_irq();

  Clock& clock_;
  std::function<std::uint32_t()> timer_clock_hz_;
  std::function<void(bool)> irq_line_;

  std::uint32_t cr1_ = 0, cr2_ = 0, smcr_ = 0, dier_ = 0, sr_ = 0, ccmr1_ = 0, ccmr2_ = 0, ccer_ = 0;
  std::uint32_t psc_ = 0, arr_ = kArrReset, dcr_ = 0;
  std::uint32_t ccr_[4] = {0, 0, 0, 0};
  // Shadow (active) prescaler and auto-reload.
  std::uint32_t psc_shadow_ = 0, arr_shadow_ = kArrReset;

  // Counting: kernel clock edges at origin_ + k / hz_; the counter was at base_ at edge k_base_.
  Time origin_ = 0;
  std::uint64_t hz_ = 1;
  std::uint64_t k_base_ = 0;
  Position base_{0, 0};
  std::uint64_t k_wrap_ = 0;
  Time wrap_time_ = kNever;
  Clock::EventId wrap_event_ = 0;
  bool wrap_scheduled_ = false;
  bool irq_level_ = false;

  // The counter's value as last read and the time it next counts: the same until then, unless
  // a register write, a wrap, a clock change or a reset (each forgets it) moves the counter.
  mutable bool count_known_ = false;
  mutable std::uint16_t count_ = 0;
  mutable Time count_until_ = 0;
};

}  // namespace sim

#endif
