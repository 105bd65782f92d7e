/*
 * Keeps the timer's count as a known position at a known kernel clock edge and derives later
 * values arithmetically, so nothing runs per tick. One scheduled event marks the next wrap, where
 * the shadow registers load and the following wrap is planned. Operations that disturb the count
 * first take the current position, then change the state, then rebase and reschedule. The
 * remembered count used by repeated reads must be dropped whenever the count may move.
 */
#include "sim/chip/tim.h"

namespace sim {

namespace {
using u128 = unsigned __int128;
constexpr std::uint64_t kNsPerSecond = 1000000000ull;
constexpr std::uint32_t kClearedByZero = GeneralTimer::SR_UIF | GeneralTimer::SR_CCIF | GeneralTimer::SR_TIF |
                                         GeneralTimer::SR_CCOF;
// Writable bits of each register (the rest are reserved and read as zero).
constexpr std::uint32_t kCr1Writable = 0x03FFu;   // CEN..CKD
constexpr std::uint32_t kCr2Writable = 0x00F8u;   // CCDS, MMS, TI1S
constexpr std::uint32_t kSmcrWritable = 0xFFF7u;  // all but bit 3
constexpr std::uint32_t kSmcrSlaveMode = 0x0007u;  // SMS
constexpr std::uint32_t kDierWritable = 0x5F5Fu;  // interrupt and DMA enables
constexpr std::uint32_t kDierDmaEnables = 0x5F00u;  // UDE, CCxDE, TDE
constexpr std::uint32_t kCcerWritable = 0x3333u;  // CCxE and CCxP of the four channels
constexpr std::uint32_t kDcrWritable = 0x1F1Fu;   // DBA, DBL
constexpr std::uint32_t kHalfWord = 0xFFFFu;      // CCMRx, CNT, PSC, ARR, CCRx: 16 bits
}  // namespace

// The frequency callback is asked only when counting starts or clock_changed() runs; hz_ holds its
// answer in between.
GeneralTimer::GeneralTimer(const char* name, std::uint32_t base, Clock& clock, Bus& bus,
                           std::function<std::uint32_t()> timer_clock_hz, ClockGate clock_enabled,
                           std::function<void(bool)> irq_line)
    : RegisterModel(name, base, bus, std::move(clock_enabled)),
      clock_(clock),
      timer_clock_hz_(std::move(timer_clock_hz)),
      irq_line_(std::move(irq_line)) {}

GeneralTimer::~GeneralTimer() {
  // The scheduled action captures this, so it must not outlive the object.
  if (wrap_scheduled_) clock_.cancel(wrap_event_);
}

void GeneralTimer::reset() {
  count_known_ = false;
  if (wrap_scheduled_) clock_.cancel(wrap_event_);
  wrap_scheduled_ = false;
  wrap_time_ = kNever;
  // Clearing CR1 also stops the counter; origin_ and hz_ may keep old values because the next
  // start sets both.
  cr1_ = cr2_ = smcr_ = dier_ = sr_ = ccmr1_ = ccmr2_ = ccer_ = psc_ = dcr_ = 0;
  arr_ = arr_shadow_ = kArrReset;
  psc_shadow_ = 0;
  for (auto& c : ccr_) c = 0;
  base_ = {0, 0};
  update_irq();
}

// Rounds down to the last edge at or before t, which must not precede origin_. The product needs
// 128 bits: at 72 MHz it would overflow 64 bits after about 256 seconds.
std::uint64_t GeneralTimer::cycles_at(Time t) const {
  return static_cast<std::uint64_t>(static_cast<u128>(t - origin_) * hz_ / kNsPerSecond);
}

// Rounds up so that cycles_at() of the result already includes edge k. At 72 MHz edge 1 falls at
// 13.9 ns: 14 converts back to 1, whereas 13 would give 0.
Time GeneralTimer::time_of_cycle(std::uint64_t k) const {
  return origin_ + static_cast<Time>((static_cast<u128>(k) * kNsPerSecond + hz_ - 1) / hz_);
}

GeneralTimer::Position GeneralTimer::position_now() const {
  if (!counting()) return base_;
  const std::uint64_t elapsed = cycles_at(clock_.now()) - k_base_;
  const std::uint64_t period = psc_shadow_ + 1ull;
  // Cycles already in the prescaler count towards the next tick. With PSC 7, pscc 5 and 20 elapsed
  // cycles the total is 25, giving 3 ticks and a new pscc of 1.
  const std::uint64_t total = base_.pscc + elapsed;
  const std::uint64_t ticks = total / period;
  Position p{base_.cnt, static_cast<std::uint32_t>(total % period)};
  if ((cr1_ & CR1_DIR) == 0) {
    p.cnt = static_cast<std::uint32_t>((base_.cnt + ticks) & 0xFFFFu);
  } else {
    // Stops at 0 instead of going below it; the reload from ARR belongs to wrap().
    p.cnt = static_cast<std::uint32_t>(base_.cnt >= ticks ? base_.cnt - ticks : 0);
  }
  return p;
}

Time GeneralTimer::next_count_time() const {
  if (!counting()) return kNever;
  if (count_known_ && clock_.now() < count_until_) return count_until_;
  const std::uint64_t period = psc_shadow_ + 1ull;
  const std::uint64_t total = base_.pscc + (cycles_at(clock_.now()) - k_base_);
  // The next multiple of the period strictly above the total: 25 with period 8 gives 32.
  // Subtracting the starting pscc turns that back into cycles since k_base_.
  const std::uint64_t next_total = (total / period + 1) * period;
  return time_of_cycle(k_base_ + (next_total - base_.pscc));
}

std::uint16_t GeneralTimer::counter() const {
  // A firmware that waits on the counter reads it many times between two counts.
  if (counting() && count_known_ && clock_.now() < count_until_) return count_;
  return counter_anew();
}

std::uint16_t GeneralTimer::counter_anew() const {
  if (!counting()) return static_cast<std::uint16_t>(base_.cnt);
  count_ = static_cast<std::uint16_t>(position_now().cnt);
  // Must be cleared first, or next_count_time() could hand back the remembered limit instead of
  // working out a new one.
  count_known_ = false;
  count_until_ = next_count_time();
  count_known_ = true;
  return count_;
}

// Direction, shadows and CEN must already hold their new values, since the wrap is planned from
// them. While stopped only the position is stored.
void GeneralTimer::rebase(Position p) {
  base_ = p;
  if (counting()) {
    k_base_ = cycles_at(clock_.now());
    schedule_wrap();
  }
}

void GeneralTimer::schedule_wrap() {
  if (wrap_scheduled_) clock_.cancel(wrap_event_);
  wrap_scheduled_ = false;
  wrap_time_ = kNever;
  if (!counting()) return;
  std::uint64_t ticks;
  if ((cr1_ & CR1_DIR) == 0) {
    // Up to ARR, or past it to 0xFFFF if the counter is already above ARR.
    ticks = base_.cnt <= arr_shadow_ ? arr_shadow_ - base_.cnt + 1ull : 0x10000ull - base_.cnt;
  } else {
    // Reaching 0 takes cnt ticks and the underflow one more.
    ticks = base_.cnt + 1ull;
  }
  // The first tick is shorter by the cycles already in the prescaler. From 0 with ARR 999 and PSC
  // 7 the wrap is 8000 cycles away, or 7995 if pscc is 5.
  const std::uint64_t cycles = ticks * (psc_shadow_ + 1ull) - base_.pscc;
  k_wrap_ = k_base_ + cycles;
  wrap_time_ = time_of_cycle(k_wrap_);
  // Straight on the clock (the destructor takes it off): an action of one pointer, which the
  // clock's function object holds without an allocation, for the wrap of every period.
  wrap_event_ = clock_.schedule(wrap_time_, [this] { wrap(); });
  wrap_scheduled_ = true;
}

void GeneralTimer::wrap() {
  count_known_ = false;
  wrap_scheduled_ = false;
  // Continues from the planned edge, not from the clock reading, so successive periods join
  // without rounding drift.
  k_base_ = k_wrap_;
  const bool uev = (cr1_ & CR1_UDIS) == 0;
  // The shadows load before base_ is set because a down-counter restarts from the new ARR. With
  // UDIS set the old shadows serve another period.
  if (uev) {
    psc_shadow_ = psc_;
    arr_shadow_ = arr_;
    sr_ |= SR_UIF;  // overflow and underflow set UIF whatever URS says
  }
  base_ = {(cr1_ & CR1_DIR) == 0 ? 0u : arr_shadow_, 0};
  // Clearing CEN before schedule_wrap() leaves a one-pulse timer stopped with no event pending.
  if (uev && (cr1_ & CR1_OPM) != 0) cr1_ &= ~CR1_CEN;
  schedule_wrap();
  update_irq();
}

void GeneralTimer::software_update() {
  const bool uev = (cr1_ & CR1_UDIS) == 0;
  if (uev) {
    psc_shadow_ = psc_;
    arr_shadow_ = arr_;
    if ((cr1_ & CR1_URS) == 0) sr_ |= SR_UIF;
  }
  // Both counters restart even under UDIS; only the shadow load and UIF depend on it.
  rebase({(cr1_ & CR1_DIR) == 0 ? 0u : arr_shadow_, 0});
  update_irq();
}

void GeneralTimer::clock_changed() {
  count_known_ = false;
  if (!counting()) return;
  // Has to be read while origin_ and hz_ still describe the old rate. Edges are then numbered from
  // 0 at the new origin.
  const Position p = position_now();
  origin_ = clock_.now();
  hz_ = timer_clock_hz_();
  k_base_ = 0;
  base_ = p;
  schedule_wrap();
}

void GeneralTimer::write_cr1(std::uint32_t value) {
  value &= kCr1Writable;
  if ((value & CR1_CMS) != 0) fault(CR1, 2, true, "centre-aligned counting is not modelled");
  // Taken before cr1_ changes, because the old CEN and DIR decide how far the count has come.
  const Position p = position_now();
  const bool start = (value & CR1_CEN) != 0 && !counting();
  cr1_ = value;
  if (start) {
    origin_ = clock_.now();
    hz_ = timer_clock_hz_();
  }
  // Stopping freezes the position in base_, prescaler count included, so a later start resumes
  // from it.
  if (!counting()) {
    if (wrap_scheduled_) clock_.cancel(wrap_event_);
    wrap_scheduled_ = false;
    wrap_time_ = kNever;
    base_ = p;
    return;
  }
  rebase(p);
}

std::uint32_t GeneralTimer::read(std::uint32_t offset, unsigned width) {
  if (!admit(offset, width, false, kHalf | kWord)) return 0;
  switch (offset) {
    case CR1:
      return cr1_;
    case CR2:
      return cr2_;
    case SMCR:
      return smcr_;
    case DIER:
      return dier_;
    case SR:
      return sr_;
    case EGR:
      return 0;  // write-only
    case CCMR1:
      return ccmr1_;
    case CCMR2:
      return ccmr2_;
    case CCER:
      return ccer_;
    case CNT:
      return counter();
    case PSC:
      return psc_;
    case ARR:
      return arr_;
    case DCR:
      return dcr_;
    default:
      if (offset >= CCR1 && offset <= CCR4) return ccr_[(offset - CCR1) / 4];
      refuse(offset, width, false, "register not modelled");
      return 0;
  }
}

void GeneralTimer::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
  count_known_ = false;
  if (!admit(offset, width, true, kHalf | kWord)) return;
  switch (offset) {
    case CR1:
      write_cr1(value);
      break;
    case CR2:
      cr2_ = value & kCr2Writable;
      break;
    case SMCR:
      if ((value & kSmcrSlaveMode) != 0) fault(offset, width, true, "slave modes are not modelled");
      smcr_ = value & kSmcrWritable;
      break;
    case DIER:
      if ((value & (DIER_CCIE | DIER_TIE)) != 0) {
        fault(offset, width, true, "capture/compare and trigger interrupts are not modelled");
      }
      if ((value & kDierDmaEnables) != 0) fault(offset, width, true, "DMA requests are not modelled");
      dier_ = value & kDierWritable;
      update_irq();
      break;
    case SR:
      // Bits outside the mask are forced to 1 and survive. Writing 0xFFFE clears UIF alone, and
      // writing 1 never sets a flag.
      sr_ &= value | ~kClearedByZero;
      update_irq();
      break;
    case EGR:
      if ((value & (EGR_CCG | EGR_TG)) != 0) {
        // The EGR bits sit at the same positions as their SR flags, so they are copied unshifted.
        sr_ |= (value & EGR_CCG) | (value & EGR_TG);
        update_irq();
      }
      if ((value & EGR_UG) != 0) software_update();
      break;
    case CCMR1:
      ccmr1_ = value & kHalfWord;
      break;
    case CCMR2:
      ccmr2_ = value & kHalfWord;
      break;
    case CCER:
      ccer_ = value & kCcerWritable;
      break;
    case CNT:
      // Only the count is replaced; the prescaler keeps its progress into the current tick.
      rebase({value & kHalfWord, position_now().pscc});
      break;
    case PSC:
      psc_ = value & kHalfWord;  // takes effect at the next update event
      break;
    case ARR:
      arr_ = value & kHalfWord;
      // Without preload the new limit applies at once and the wrap is replanned. Lowering ARR to
      // 99 with the count at 500 puts the wrap 65036 ticks away, through 0xFFFF.
      if ((cr1_ & CR1_ARPE) == 0) {
        const Position p = position_now();
        arr_shadow_ = arr_;
        rebase(p);
      }
      break;
    case DCR:
      dcr_ = value & kDcrWritable;
      break;
    default:
      if (offset >= CCR1 && offset <= CCR4) {
        ccr_[(offset - CCR1) / 4] = value & kHalfWord;
        break;
      }
      fault(offset, width, true, "register not modelled");
      break;
  }
}

// Must follow each change of sr_ or dier_. The capture/compare enables and flags share bit
// positions, so one AND pairs them; the callback hears only level changes.
void GeneralTimer::update_irq() {
  const bool level = ((dier_ & DIER_UIE) && (sr_ & SR_UIF)) || (dier_ & sr_ & SR_CCIF) ||
                     ((dier_ & DIER_TIE) && (sr_ & SR_TIF));
  if (level != irq_level_) {
    irq_level_ = level;
    if (irq_line_) irq_line_(level);
  }
}

}  // namespace sim
