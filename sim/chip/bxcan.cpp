// bxCAN model. Modes follow the request bits of MCR:
//
//   INRQ=1, SLEEP=0  -> Initialization (INAK=1), acknowledged one bit time after the request
//   INRQ=0, SLEEP=1  -> Sleep (SLAK=1, SLAKI), acknowledged one bit time after the request
//   INRQ=0, SLEEP=0  -> Normal, once 11 consecutive recessive bits have been seen; the bus is
//                       recessive between the frames that receive() reports, so this takes
//                       11 bit times of the BTR in force at the request
//   INRQ=1, SLEEP=1  -> no change (a sleeping controller must be told to clear SLEEP as well)
//
// A master reset (MCR.RESET) returns the controller registers and the FIFOs to their reset
// state and the controller to Sleep; the filter registers keep their contents.
//
// Frames seen in Sleep set WKUI (and with AWUM clear SLEEP, starting the way to Normal);
// frames seen outside Normal mode, or with LBKM set (the receiver listens to its own
// transmitter then), are not received.
#include "sim/chip/bxcan.h"

#include <string>
#include <utility>

namespace sim {

namespace {

constexpr std::uint32_t kMcrReset = 0x00010002u;
constexpr std::uint32_t kTsrReset = 0x1C000000u;
constexpr std::uint32_t kBtrReset = 0x01230000u;
constexpr std::uint32_t kFmrReset = 0x2A1C0E01u;
constexpr std::uint32_t kMcrWritable = 0x000180FFu;
constexpr std::uint32_t kMsrClearable = 0x0000001Cu;  // ERRI WKUI SLAKI (rc_w1)
constexpr std::uint32_t kTsrClearable = 0x000F0F0Fu;  // RQCPx TXOKx ALSTx TERRx (rc_w1)
constexpr std::uint32_t kIerWritable = 0x00038F7Fu;
constexpr std::uint32_t kEsrWritable = 0x00000070u;  // LEC
constexpr std::uint32_t kBtrWritable = 0xC37F03FFu;
constexpr std::uint32_t kBankBits = 0x00003FFFu;
constexpr std::uint32_t kTxMailboxes = 0x180u, kTxEnd = 0x1B0u;
constexpr std::uint32_t kRxEnd = 0x1D0u;
constexpr std::uint32_t kBanksEnd = 0x240u + 8u * BxCan::kBanks;
constexpr std::uint32_t kTxrq = 1u << 0;

// The identifier as RIxR and the 32-bit filters lay it out (bit 0 is always 0).
std::uint32_t id32(const CanFrame& f) {
  std::uint32_t v = f.extended ? ((f.id & kExtendedIdMask) << BxCan::RIR_EXID_SHIFT) | BxCan::RIR_IDE
                               : (f.id & kStandardIdMask) << BxCan::RIR_STID_SHIFT;
  if (f.remote) v |= BxCan::RIR_RTR;
  return v;
}

// The identifier as the 16-bit filters lay it out: STID[10:0] 15:5, RTR 4, IDE 3, EXID[17:15] 2:0.
std::uint32_t id16(const CanFrame& f) {
  std::uint32_t v;
  if (f.extended) {
    const std::uint32_t id = f.id & kExtendedIdMask;
    v = ((id >> BxCan::kExtendedStidShift) << BxCan::F16_STID_SHIFT) | BxCan::F16_IDE |
        ((id >> BxCan::kExtendedExidHighShift) & BxCan::F16_EXID_HIGH);
  } else {
    v = (f.id & kStandardIdMask) << BxCan::F16_STID_SHIFT;
  }
  if (f.remote) v |= BxCan::F16_RTR;
  return v;
}

}  // namespace

BxCan::BxCan(Clock& clock, Bus& bus_for_faults, std::function<std::uint32_t()> pclk1_hz,
             ClockGate clock_enabled, std::function<void(bool level)> irq_line)
    : clock_(clock),
      bus_(bus_for_faults),
      pclk1_hz_(std::move(pclk1_hz)),
      clock_enabled_(std::move(clock_enabled)),
      irq_line_(std::move(irq_line)) {
  reset_core();
  fmr_ = kFmrReset;
  bank_.fill(kUndefined);
}

BxCan::~BxCan() {
  if (transition_pending_) clock_.cancel(transition_event_);
}

void BxCan::set_fifo1_irq_line(std::function<void(bool level)> line) { fifo1_irq_line_ = std::move(line); }

Time BxCan::bit_time() const {
  std::uint64_t hz = pclk1_hz_ ? pclk1_hz_() : 0;
  if (hz == 0) hz = 1;
  // Asked for every frame on the bus: worked out again only when BTR or PCLK1 changed.
  if (btr_ == bit_time_btr_ && hz == bit_time_hz_) return bit_time_;
  const std::uint64_t brp = (btr_ & 0x3FFu) + 1;
  const std::uint64_t ts1 = ((btr_ >> 16) & 0xFu) + 1;
  const std::uint64_t ts2 = ((btr_ >> 20) & 0x7u) + 1;
  const std::uint64_t ticks = brp * (1 + ts1 + ts2);
  bit_time_btr_ = btr_;
  bit_time_hz_ = hz;
  bit_time_ = (ticks * 1000000000ull + hz / 2) / hz;
  return bit_time_;
}

void BxCan::fault(std::uint32_t offset, unsigned width, bool write, const char* what) {
  bus_.fault(kBase + offset, width, write, std::string("bxCAN: ") + what);
}

void BxCan::reset_core() {
  if (transition_pending_) clock_.cancel(transition_event_);
  transition_pending_ = false;
  mcr_ = kMcrReset;
  msr_flags_ = 0;
  mode_ = Mode::Sleep;
  tsr_ = kTsrReset;
  ier_ = 0;
  esr_ = 0;
  btr_ = kBtrReset;
  for (unsigned m = 0; m < 3; ++m) {
    tx_[4 * m] = kUndefined & ~kTxrq;
    tx_[4 * m + 1] = tx_[4 * m + 2] = tx_[4 * m + 3] = kUndefined;
  }
  fifo_ = {};
}

// --- modes ----------------------------------------------------------------------------------

void BxCan::write_mcr(std::uint32_t value) {
  if ((value & MCR_RESET) != 0) {
    reset_core();
    return;
  }
  mcr_ = value & kMcrWritable & ~MCR_RESET;
  request_mode();
}

void BxCan::request_mode() {
  const bool inrq = (mcr_ & MCR_INRQ) != 0;
  const bool sleep = (mcr_ & MCR_SLEEP) != 0;
  Mode target = mode_;
  if (inrq && !sleep) target = Mode::Init;
  if (!inrq && sleep) target = Mode::Sleep;
  if (!inrq && !sleep) target = Mode::Normal;
  if (transition_pending_) {
    if (transition_target_ == target) return;
    clock_.cancel(transition_event_);
    transition_pending_ = false;
  }
  if (target == mode_) return;
  // Init and Sleep are entered at the end of the current bit; Normal after 11 recessive bits.
  const Time delay = target == Mode::Normal ? 11 * bit_time() : bit_time();
  transition_pending_ = true;
  transition_target_ = target;
  transition_event_ = clock_.schedule_in(delay, [this, target] {
    transition_pending_ = false;
    enter_mode(target);
  });
}

void BxCan::enter_mode(Mode mode) {
  if (mode == Mode::Sleep && mode_ != Mode::Sleep) msr_flags_ |= MSR_SLAKI;
  mode_ = mode;
}

// --- register access ------------------------------------------------------------------------

std::uint32_t BxCan::read_rfr(unsigned fifo) const {
  const Fifo& f = fifo_[fifo];
  return f.pending | (f.full ? RFR_FULL : 0u) | (f.overrun ? RFR_FOVR : 0u);
}

void BxCan::write_rfr(unsigned fifo, std::uint32_t value) {
  Fifo& f = fifo_[fifo];
  if ((value & RFR_FULL) != 0) f.full = false;
  if ((value & RFR_FOVR) != 0) f.overrun = false;
  if ((value & RFR_RFOM) != 0 && f.pending > 0) {
    // The oldest entry is released and the next one moves into the output mailbox.
    for (unsigned i = 1; i < f.pending; ++i) f.slot[i - 1] = f.slot[i];
    --f.pending;
  }
}

std::uint32_t BxCan::read_mailbox(unsigned fifo, unsigned word) const {
  const Fifo& f = fifo_[fifo];
  if (f.pending == 0) return kUndefined;
  const Stored& s = f.slot[0];
  switch (word) {
    case 0: return s.rir;
    case 1: return s.rdtr;
    case 2: return s.rdlr;
    default: return s.rdhr;
  }
}

std::uint32_t BxCan::read(std::uint32_t offset, unsigned width) {
  if (clock_enabled_ && !clock_enabled_()) {
    fault(offset, width, false, "read while the peripheral clock is off");
    return 0;
  }
  if (width != 4 || offset % 4 != 0) {
    fault(offset, width, false, "registers take aligned word accesses only");
    return 0;
  }
  switch (offset) {
    case MCR: return mcr_;
    case MSR:
      return (mode_ == Mode::Init ? MSR_INAK : 0u) | (mode_ == Mode::Sleep ? MSR_SLAK : 0u) | msr_flags_ |
             MSR_SAMP | MSR_RX;  // an idle bus reads recessive
    case TSR: return tsr_;
    case RF0R: return read_rfr(0);
    case RF1R: return read_rfr(1);
    case IER: return ier_;
    case ESR: return esr_;
    case BTR: return btr_;
    case FMR: return fmr_;
    case FM1R: return fm1r_;
    case FS1R: return fs1r_;
    case FFA1R: return ffa1r_;
    case FA1R: return fa1r_;
    default: break;
  }
  if (offset >= kTxMailboxes && offset < kTxEnd) return tx_[(offset - kTxMailboxes) / 4];
  if (offset >= RI0R && offset < kRxEnd) return read_mailbox((offset - RI0R) / 16, (offset % 16) / 4);
  if (offset >= F0R1 && offset < kBanksEnd) return bank_[(offset - F0R1) / 4];
  fault(offset, width, false, "no register at this offset");
  return 0;
}

void BxCan::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
  if (clock_enabled_ && !clock_enabled_()) {
    fault(offset, width, true, "write while the peripheral clock is off");
    return;
  }
  if (width != 4 || offset % 4 != 0) {
    fault(offset, width, true, "registers take aligned word accesses only");
    return;
  }
  const bool finit = (fmr_ & FMR_FINIT) != 0;
  if (offset >= FM1R) plan_stale_ = true;  // the filter registers and banks
  switch (offset) {
    case MCR: write_mcr(value); break;
    case MSR: msr_flags_ &= ~(value & kMsrClearable); break;
    case TSR: tsr_ &= ~(value & kTsrClearable); break;  // ABRQx: nothing is ever pending
    case RF0R: write_rfr(0, value); break;
    case RF1R: write_rfr(1, value); break;
    case IER: ier_ = value & kIerWritable; break;
    case ESR: esr_ = (esr_ & ~kEsrWritable) | (value & kEsrWritable); break;
    case BTR:
      if (mode_ != Mode::Init) {
        fault(offset, width, true, "BTR written outside initialization mode");
      } else {
        btr_ = value & kBtrWritable;
      }
      break;
    case FMR: fmr_ = (kFmrReset & ~FMR_FINIT) | (value & FMR_FINIT); break;
    case FM1R:
    case FS1R:
    case FFA1R:
      if (!finit) {
        fault(offset, width, true, "filter configuration written outside filter initialization mode");
      } else {
        (offset == FM1R ? fm1r_ : offset == FS1R ? fs1r_ : ffa1r_) = value & kBankBits;
      }
      break;
    case FA1R: fa1r_ = value & kBankBits; break;
    default:
      if (offset >= kTxMailboxes && offset < kTxEnd) {
        const unsigned index = (offset - kTxMailboxes) / 4;
        if ((tsr_ & (1u << (26 + index / 4))) == 0) {
          fault(offset, width, true, "transmit mailbox written while not empty");
        } else if (index % 4 == 0 && (value & kTxrq) != 0) {
          fault(offset, width, true, "transmit request: transmission is not modelled");
          tx_[index] = value & ~kTxrq;
        } else {
          tx_[index] = value;
        }
      } else if (offset >= RI0R && offset < kRxEnd) {
        fault(offset, width, true, "receive mailboxes are read-only");
      } else if (offset >= F0R1 && offset < kBanksEnd) {
        const unsigned index = (offset - F0R1) / 4;
        if (!finit && (fa1r_ & (1u << (index / 2))) != 0) {
          fault(offset, width, true, "active filter bank written outside filter initialization mode");
        } else {
          bank_[index] = value;
        }
      } else {
        fault(offset, width, true, "no register at this offset");
      }
      break;
  }
  update_irq();
}

// --- reception ------------------------------------------------------------------------------

void BxCan::plan_filters() const {
  planned_ = 0;
  std::array<unsigned, 2> next_number{};  // filter numbers are counted per FIFO in bank order
  std::array<ActiveBank, kBanks> banks{};
  std::array<int, kBanks> rank{};
  unsigned active = 0;
  for (unsigned bank = 0; bank < kBanks; ++bank) {
    ActiveBank b;
    b.fifo = (ffa1r_ >> bank) & 1u;
    b.scale32 = ((fs1r_ >> bank) & 1u) != 0;
    b.list = ((fm1r_ >> bank) & 1u) != 0;
    b.first = next_number[b.fifo];
    next_number[b.fifo] += b.scale32 ? (b.list ? 2 : 1) : (b.list ? 4 : 2);
    if (((fa1r_ >> bank) & 1u) == 0) continue;
    b.r1 = bank_[2 * bank];
    b.r2 = bank_[2 * bank + 1];
    rank[active] = (b.scale32 ? 2 : 0) + (b.list ? 1 : 0);
    banks[active++] = b;
  }
  // Highest rank first; of equal rank, bank order.
  for (int r = 3; r >= 0; --r) {
    for (unsigned i = 0; i < active; ++i) {
      if (rank[i] == r) plan_[planned_++] = banks[i];
    }
  }
  plan_stale_ = false;
}

bool BxCan::match(const CanFrame& frame, unsigned& fifo, unsigned& fmi) const {
  if (plan_stale_) plan_filters();
  const std::uint32_t v32 = id32(frame);
  const std::uint32_t v16 = id16(frame);
  // The best candidate by priority (32-bit over 16-bit, list over mask, then bank and filter
  // order) is the first bank of the plan that passes the frame.
  for (unsigned k = 0; k < planned_; ++k) {
    const ActiveBank& b = plan_[k];
    const std::uint32_t r1 = b.r1;
    const std::uint32_t r2 = b.r2;
    int hit = -1;
    if (b.scale32) {
      const std::uint32_t v = v32 & ~1u;
      if (b.list) {
        if (v == (r1 & ~1u)) {
          hit = 0;
        } else if (v == (r2 & ~1u)) {
          hit = 1;
        }
      } else if (((v ^ r1) & r2 & ~1u) == 0) {
        hit = 0;
      }
    } else {
      const std::uint32_t lo1 = r1 & 0xFFFFu, hi1 = r1 >> 16, lo2 = r2 & 0xFFFFu, hi2 = r2 >> 16;
      if (b.list) {
        const std::uint32_t ids[4] = {lo1, hi1, lo2, hi2};
        for (int i = 0; i < 4 && hit < 0; ++i) {
          if (v16 == ids[i]) hit = i;
        }
      } else if (((v16 ^ lo1) & hi1) == 0) {
        hit = 0;
      } else if (((v16 ^ lo2) & hi2) == 0) {
        hit = 1;
      }
    }
    if (hit >= 0) {
      fifo = b.fifo;
      fmi = b.first + static_cast<unsigned>(hit);
      return true;
    }
  }
  return false;
}

void BxCan::store(unsigned fifo, const Stored& entry) {
  Fifo& f = fifo_[fifo];
  ++counters_.accepted[fifo];
  if (f.pending < 3) {
    f.slot[f.pending++] = entry;
    if (f.pending == 3) f.full = true;
    return;
  }
  // Overrun: one message is lost.
  f.overrun = true;
  ++counters_.lost_overrun[fifo];
  if ((mcr_ & MCR_RFLM) == 0) f.slot[2] = entry;  // unlocked: the newest is overwritten
}

bool BxCan::receive(const CanFrame& frame) {
  const bool clocked = !clock_enabled_ || clock_enabled_();
  if (clocked && mode_ == Mode::Sleep) {
    msr_flags_ |= MSR_WKUI;
    if ((mcr_ & MCR_AWUM) != 0) {
      mcr_ &= ~MCR_SLEEP;
      request_mode();  // the mode changes later, at an event
    }
  }
  if (!clocked || mode_ != Mode::Normal || (btr_ & BTR_LBKM) != 0) {
    ++counters_.dropped_not_ready;
    return false;  // as acknowledges(): not clocked, not in normal mode or in loop-back
  }
  // In normal mode without loop-back: the controller acknowledges unless it is silent.
  const bool acknowledged = (btr_ & BTR_SILM) == 0;
  unsigned fifo = 0, fmi = 0;
  if ((fmr_ & FMR_FINIT) != 0 || !match(frame, fifo, fmi)) {
    ++counters_.filtered_out;
    return acknowledged;
  }
  Stored s;
  s.rir = id32(frame);
  std::uint32_t time = 0;
  if ((mcr_ & MCR_TTCM) != 0) {
    // The model knows a frame's end, not its start: the bit counter at the end of frame.
    time = static_cast<std::uint32_t>((clock_.now() / bit_time()) & 0xFFFFu);
  }
  s.rdtr = (frame.dlc & 0xFu) | (fmi << 8) | (time << 16);
  const auto& d = frame.data;
  s.rdlr = d[0] | (std::uint32_t{d[1]} << 8) | (std::uint32_t{d[2]} << 16) | (std::uint32_t{d[3]} << 24);
  s.rdhr = d[4] | (std::uint32_t{d[5]} << 8) | (std::uint32_t{d[6]} << 16) | (std::uint32_t{d[7]} << 24);
  store(fifo, s);
  update_irq();
  return acknowledged;
}

bool BxCan::acknowledges() const {
  const bool clocked = !clock_enabled_ || clock_enabled_();
  return clocked && mode_ == Mode::Normal && (btr_ & (BTR_LBKM | BTR_SILM)) == 0;
}

void BxCan::update_irq() {
  for (unsigned i = 0; i < 2; ++i) {
    const Fifo& f = fifo_[i];
    const unsigned shift = 3 * i;
    const bool level = ((ier_ & (IER_FMPIE0 << shift)) != 0 && f.pending != 0) ||
                       ((ier_ & (IER_FFIE0 << shift)) != 0 && f.full) ||
                       ((ier_ & (IER_FOVIE0 << shift)) != 0 && f.overrun);
    if (level == irq_level_[i]) continue;
    irq_level_[i] = level;
    const auto& line = i == 0 ? irq_line_ : fifo1_irq_line_;
    if (line) line(level);
  }
}

}  // namespace sim
