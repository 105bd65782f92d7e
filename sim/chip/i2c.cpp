// I2C1 master model. See i2c.h for the timing; the flag rules follow the reference manual:
//
//   SB    set when the START is complete; cleared by an SR1 read followed by a DR write (the
//         address byte, which then goes out) or by PE=0.
//   ADDR  set when the address byte is acknowledged; cleared by an SR1 read followed by an SR2
//         read, also when ADDR became set between the two reads; or by PE=0.
//   TxE   set with ADDR for a write, and whenever DR moves into the shifter; cleared by a DR
//         write, by START/STOP and by PE=0. Not set again after a NACK.
//   BTF   transmitter: a byte ended with DR empty (SCL stretched). Receiver: a byte is complete
//         in the shifter while DR still holds the previous one. Cleared when DR is accessed and
//         the transfer moves on (a DR write hands the byte to the shifter; a DR read takes the
//         byte waiting in the shifter), by a STOP while transmitting, and by PE=0.
//   RxNE  set when a received byte is in DR (after its eighth bit); cleared by a DR read.
//   AF    a NACK; cleared by writing 0. The master keeps the bus until software asks for a
//         STOP or a repeated START.
//   MSL   set with SB, cleared when the STOP is complete (or PE=0).
//   BUSY  follows the bus lines: this master between START and STOP, a device holding SDA
//         low, or the stuck-filter fault.
//   TRA   from the R/W bit of the acknowledged address; cleared by STOP and repeated START.
//
// A STOP or repeated START requested while a byte is on the bus goes out after that byte;
// requested while the master holds SCL low between bytes, it goes out at once. PE=0 during a
// transfer ends it at once (the devices see a STOP).
//
// This file holds the register side; the steps on the bus are in i2c_sequencer.cpp.
#include "sim/chip/i2c.h"

#include <string>
#include <utility>

namespace sim {

namespace {

constexpr std::uint16_t kCr1Writable = 0xBFFB;  // all but bit 2 and bit 14 (reserved)
constexpr std::uint16_t kCr2Writable = 0x1F3F;
constexpr std::uint16_t kOar1Writable = 0xC3FF;
constexpr std::uint16_t kOar2Writable = 0x00FF;
constexpr std::uint16_t kDrWritable = 0x00FF;
constexpr std::uint16_t kCcrWritable = 0xCFFF;
constexpr std::uint16_t kTriseWritable = 0x003F;
constexpr std::uint16_t kSr1ErrorFlags = 0xDF00;  // BERR ARLO AF OVR PECERR TIMEOUT SMBALERT (rc_w0)
constexpr std::uint16_t kCcrMinimum = 4;

}  // namespace

I2cMaster::I2cMaster(Clock& clock, Bus& bus_for_faults, std::function<std::uint32_t()> pclk1_hz,
                     ClockGate clock_enabled, std::function<void(bool level)> irq_line)
    : clock_(clock),
      bus_(bus_for_faults),
      pclk1_hz_(std::move(pclk1_hz)),
      clock_enabled_(std::move(clock_enabled)),
      irq_line_(std::move(irq_line)) {}

I2cMaster::~I2cMaster() { cancel_pending(); }

void I2cMaster::attach(I2cDevice& device) { devices_.push_back(&device); }

void I2cMaster::set_error_irq_line(std::function<void(bool level)> line) { error_irq_line_ = std::move(line); }

void I2cMaster::set_transfer_observer(std::function<void(const I2cTransfer&)> observer) {
  observer_ = std::move(observer);
}

void I2cMaster::set_busy_stuck(bool stuck) {
  busy_stuck_ = stuck;
  lines_toggled_ = false;
}

void I2cMaster::bus_lines_toggled() {
  if (busy_stuck_) lines_toggled_ = true;
}

Time I2cMaster::bit_time() const {
  std::uint64_t ccr = ccr_ & CCR_CCR;
  std::uint64_t ticks;
  if ((ccr_ & CCR_FS) == 0) {
    if (ccr < kCcrMinimum) ccr = kCcrMinimum;
    ticks = 2 * ccr;  // T_high = T_low = CCR
  } else if ((ccr_ & CCR_DUTY) == 0) {
    if (ccr < kCcrMinimum) ccr = kCcrMinimum;
    ticks = 3 * ccr;  // T_high = CCR, T_low = 2 x CCR
  } else {
    if (ccr < 1) ccr = 1;
    ticks = 25 * ccr;  // T_high = 9 x CCR, T_low = 16 x CCR
  }
  std::uint64_t hz = pclk1_hz_ ? pclk1_hz_() : 0;
  if (hz == 0) hz = 1;
  return (ticks * 1000000000ull + hz / 2) / hz;
}

// --- register access ------------------------------------------------------------------------

void I2cMaster::fault(std::uint32_t offset, unsigned width, bool write, const char* what) {
  bus_.fault(kBase + offset, width, write, std::string("I2C1: ") + what);
}

std::uint16_t I2cMaster::sr2() const {
  std::uint16_t v = 0;
  if (msl_) v |= SR2_MSL;
  if (line_busy()) v |= SR2_BUSY;
  if (tra_) v |= SR2_TRA;
  return v;
}

bool I2cMaster::line_busy() const {
  if (busy_stuck_ || bus_owned_) return true;
  for (const I2cDevice* d : devices_) {
    if (d->holds_bus()) return true;
  }
  return false;
}

// SR1 and SR2 without the ADDR clear sequence, DR without releasing the byte behind it.
std::uint32_t I2cMaster::peek(std::uint32_t offset, unsigned width) {
  if (clock_enabled_ && !clock_enabled_()) return 0;
  if (offset == SR1) return sr1_;
  if (offset == SR2) return sr2();
  if (offset == DR) return dr_;
  return read(offset, width);
}

std::uint32_t I2cMaster::read(std::uint32_t offset, unsigned width) {
  if (clock_enabled_ && !clock_enabled_()) {
    fault(offset, width, false, "read while the peripheral clock is off");
    return 0;
  }
  if (width != 2 && width != 4) {
    fault(offset, width, false, "registers take half-word or word accesses only");
    return 0;
  }
  const bool in_reset = (cr1_ & CR1_SWRST) != 0;
  std::uint16_t v = 0;
  switch (offset) {
    case CR1: v = cr1_; break;
    case CR2: v = cr2_; break;
    case OAR1: v = oar1_; break;
    case OAR2: v = oar2_; break;
    case CCR: v = ccr_; break;
    case TRISE: v = trise_; break;
    case SR1:
      v = sr1_;
      if (!in_reset) sr1_read_ = true;
      break;
    case SR2:
      v = sr2();
      if (!in_reset && sr1_read_ && (sr1_ & SR1_ADDR) != 0) {
        // The second half of the ADDR sequence; it does not matter whether ADDR was already
        // set when SR1 was read.
        sr1_ &= static_cast<std::uint16_t>(~SR1_ADDR);
        sr1_read_ = false;
        after_addr_cleared();
        update_irq();
      }
      break;
    case DR:
      v = dr_;
      if (!in_reset) {
        sr1_read_ = false;
        if (rx_shifter_full_) {
          // The byte waiting in the shifter moves up; RxNE stays set for it.
          dr_ = shifter_;
          rx_shifter_full_ = false;
          sr1_ &= static_cast<std::uint16_t>(~SR1_BTF);
          kick();
        } else {
          sr1_ &= static_cast<std::uint16_t>(~SR1_RXNE);
        }
        update_irq();
      }
      break;
    default:
      fault(offset, width, false, "no register at this offset");
      return 0;
  }
  // Only the ADDR sequence and a DR read change flags; other reads leave the lines as they are.
  return v;
}

void I2cMaster::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
  if (clock_enabled_ && !clock_enabled_()) {
    fault(offset, width, true, "write while the peripheral clock is off");
    return;
  }
  if (width != 2 && width != 4) {
    fault(offset, width, true, "registers take half-word or word accesses only");
    return;
  }
  const std::uint16_t v = static_cast<std::uint16_t>(value);
  const bool in_reset = (cr1_ & CR1_SWRST) != 0;
  if (in_reset && offset != CR1) {
    // Held in reset: only CR1 (to release SWRST) takes writes.
    if (offset > TRISE || offset % 4 != 0) fault(offset, width, true, "no register at this offset");
    return;
  }
  switch (offset) {
    case CR1: write_cr1(v); break;
    case CR2: cr2_ = v & kCr2Writable; break;
    case OAR1: oar1_ = v & kOar1Writable; break;
    case OAR2: oar2_ = v & kOar2Writable; break;
    case CCR:
      if (pe()) fault(offset, width, true, "CCR written while PE=1");
      ccr_ = v & kCcrWritable;
      break;
    case TRISE:
      if (pe()) fault(offset, width, true, "TRISE written while PE=1");
      trise_ = v & kTriseWritable;
      break;
    case SR1:
      // Error flags are rc_w0; the event flags are read-only and ignore writes.
      sr1_ &= static_cast<std::uint16_t>(v | ~kSr1ErrorFlags);
      break;
    case SR2: fault(offset, width, true, "SR2 is read-only"); break;
    case DR: {
      dr_ = v & kDrWritable;
      const bool sequence = sr1_read_;
      sr1_read_ = false;
      if ((sr1_ & SR1_SB) != 0) {
        // Without the SR1 read first, SB stays set and the byte waits in DR.
        if (sequence) {
          sr1_ &= static_cast<std::uint16_t>(~SR1_SB);
          send_address();
        }
      } else if (msl_ && tra_ && phase_ != Phase::Address) {
        tx_dr_full_ = true;
        sr1_ &= static_cast<std::uint16_t>(~(SR1_TXE | SR1_BTF));
        kick();
      }
      break;
    }
    default: fault(offset, width, true, "no register at this offset"); break;
  }
  update_irq();
}

void I2cMaster::set_control_observer(std::function<void(Control)> observer) {
  control_observer_ = std::move(observer);
}

void I2cMaster::write_cr1(std::uint16_t value) {
  if ((value & CR1_SWRST) != 0) {
    software_reset();
    if (control_observer_) control_observer_(Control::software_reset);
    return;
  }
  const bool was_enabled = pe();
  const bool start_was_set = (cr1_ & CR1_START) != 0;
  cr1_ = value & kCr1Writable;
  if (!pe()) {
    // START, STOP and ACK cannot be held while the peripheral is off.
    cr1_ &= static_cast<std::uint16_t>(~(CR1_START | CR1_STOP | CR1_ACK));
    if (was_enabled) {
      disable();
      if (control_observer_) control_observer_(Control::disabled);
    }
    return;
  }
  if (!start_was_set && (cr1_ & CR1_START) != 0) {
    const std::uint16_t ccr = ccr_ & CCR_CCR;
    const bool duty = (ccr_ & CCR_FS) != 0 && (ccr_ & CCR_DUTY) != 0;
    if (ccr < (duty ? 1 : kCcrMinimum)) fault(CR1, 2, true, "START with CCR below its minimum");
  }
  if ((cr1_ & CR1_STOP) != 0 && !bus_owned_ && phase_ == Phase::Idle && (cr1_ & CR1_START) == 0) {
    // Nothing to stop: the bit does not stay set.
    cr1_ &= static_cast<std::uint16_t>(~CR1_STOP);
  }
  kick();
}

void I2cMaster::reset_registers() {
  cr1_ = cr2_ = oar1_ = oar2_ = dr_ = sr1_ = ccr_ = 0;
  trise_ = kTriseReset;
  msl_ = tra_ = false;
  sr1_read_ = tx_dr_full_ = rx_shifter_full_ = rx_ack_ = pos_ack_ = false;
  shifter_ = 0;
  can_shift_ = false;
}

void I2cMaster::disable() {
  cancel_pending();
  const bool had_bus = bus_owned_;
  lines_.release(clock_.now());
  bus_owned_ = false;
  start_wait_ = false;
  phase_ = Phase::Idle;
  sr1_ = 0;
  msl_ = tra_ = false;
  sr1_read_ = tx_dr_full_ = rx_shifter_full_ = false;
  can_shift_ = false;
  target_ = nullptr;
  if (had_bus) {
    for (I2cDevice* d : devices_) d->stop();
    finish_transfer(false);
  }
}

void I2cMaster::software_reset() {
  disable();
  reset_registers();
  cr1_ = CR1_SWRST;
  if (busy_stuck_ && lines_toggled_) {
    busy_stuck_ = false;
    lines_toggled_ = false;
  }
}

void I2cMaster::update_irq() {
  const std::uint16_t events = SR1_SB | SR1_ADDR | SR1_ADD10 | SR1_STOPF | SR1_BTF;
  const bool ev = (cr2_ & CR2_ITEVTEN) != 0 &&
                  ((sr1_ & events) != 0 || ((cr2_ & CR2_ITBUFEN) != 0 && (sr1_ & (SR1_TXE | SR1_RXNE)) != 0));
  const bool er = (cr2_ & CR2_ITERREN) != 0 && (sr1_ & kSr1ErrorFlags) != 0;
  if (ev != irq_level_) {
    irq_level_ = ev;
    if (irq_line_) irq_line_(ev);
  }
  if (er != error_irq_level_) {
    error_irq_level_ = er;
    if (error_irq_line_) error_irq_line_(er);
  }
}

}  // namespace sim
