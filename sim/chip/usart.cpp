#include "sim/chip/usart.h"

namespace sim {

namespace {
constexpr std::uint32_t kUsartClearedByZero = Usart::SR_RXNE | Usart::SR_TC | Usart::SR_LBD | Usart::SR_CTS;
constexpr std::uint32_t kUsartErrorFlags = Usart::SR_PE | Usart::SR_FE | Usart::SR_NE | Usart::SR_ORE | Usart::SR_IDLE;
// Writable bits of each register (the rest are reserved and read as zero).
constexpr std::uint32_t kUsartDrWritable = 0x01FFu;    // up to nine data bits
constexpr std::uint32_t kUsartBrrWritable = 0xFFFFu;   // DIV_Mantissa, DIV_Fraction
constexpr std::uint32_t kUsartCr1Writable = 0x3FFFu;   // SBK..UE
constexpr std::uint32_t kUsartCr2Writable = 0x7F7Fu;   // all but bits 7 and 15
constexpr std::uint32_t kUsartCr3Writable = 0x07FFu;   // EIE..CTSIE
constexpr std::uint32_t kUsartGtprWritable = 0xFFFFu;  // PSC, GT
}  // namespace

Usart::Usart(Clock& clock, Bus& bus, std::function<std::uint32_t()> pclk_hz, ClockGate clock_enabled)
    : RegisterModel("USART1", kBase, bus, std::move(clock_enabled)), clock_(clock), pclk_hz_(std::move(pclk_hz)) {}

void Usart::reset() {
  if (shifting_) {
    clock_.cancel(frame_event_);
    probe_(Driver::usart1, clock_.now(), true);  // the frame is cut off; the line idles
  }
  sr_ = kSrReset;
  brr_ = cr1_ = cr2_ = cr3_ = gtpr_ = 0;
  tdr_ = rdr_ = 0;
  sr_read_ = shifting_ = shifting_idle_ = false;
  update_irq();
}

Time Usart::frame_time() const {
  // In half bits: start bit, data bits, stop bits (1, 0.5, 2, 1.5).
  static constexpr unsigned kStopHalfBits[4] = {2, 1, 4, 3};
  const unsigned half_bits = 2 + ((cr1_ & CR1_M) != 0 ? 18 : 16) + kStopHalfBits[(cr2_ & CR2_STOP) >> 12];
  const std::uint64_t divider = brr_ < 16 ? 16 : brr_;
  const std::uint64_t pclk = pclk_hz_();
  // One bit lasts BRR / PCLK seconds.
  return (static_cast<std::uint64_t>(half_bits) * divider * 1000000000ull + pclk) / (2 * pclk);
}

// SR without arming the clear sequence, DR without consuming the byte.
std::uint32_t Usart::peek(std::uint32_t offset, unsigned width) {
  if (!clocked()) return 0;
  if (offset == SR) return sr_;
  if (offset == DR) return rdr_;
  return read(offset, width);
}

std::uint32_t Usart::read(std::uint32_t offset, unsigned width) {
  if (!admit(offset, width, false, kHalf | kWord)) return 0;
  switch (offset) {
    case SR:
      sr_read_ = true;
      return sr_;
    case DR: {
      const std::uint32_t v = rdr_;
      sr_ &= ~SR_RXNE;
      if (sr_read_) sr_ &= ~kUsartErrorFlags;
      update_irq();
      return v;
    }
    case BRR:
      return brr_;
    case CR1:
      return cr1_;
    case CR2:
      return cr2_;
    case CR3:
      return cr3_;
    case GTPR:
      return gtpr_;
    default:
      fault(offset, width, false, "register not modelled");
      return 0;
  }
}

void Usart::write(std::uint32_t offset, unsigned width, std::uint32_t value) {
  if (!admit(offset, width, true, kHalf | kWord)) return;
  switch (offset) {
    case SR:
      // rc_w0 flags clear on 0, the others are read-only.
      sr_ &= value | ~kUsartClearedByZero;
      update_irq();
      break;
    case DR:
      if (sr_read_) sr_ &= ~SR_TC;
      sr_read_ = false;
      tdr_ = static_cast<std::uint16_t>(value & kUsartDrWritable);
      sr_ &= ~SR_TXE;
      if (transmitter_on() && !shifting_) {
        start_frame(false, tdr_);
        sr_ |= SR_TXE;
      }
      update_irq();
      break;
    case BRR:
      if (shifting_) fault(offset, width, true, "BRR changed during a transfer");
      brr_ = value & kUsartBrrWritable;
      break;
    case CR1:
      write_cr1(value & kUsartCr1Writable);
      break;
    case CR2:
      cr2_ = value & kUsartCr2Writable;
      break;
    case CR3:
      cr3_ = value & kUsartCr3Writable;
      break;
    case GTPR:
      gtpr_ = value & kUsartGtprWritable;
      break;
    default:
      fault(offset, width, true, "register not modelled");
      break;
  }
}

void Usart::write_cr1(std::uint32_t value) {
  const bool was_on = transmitter_on();
  cr1_ = value;
  if (!was_on && transmitter_on() && !shifting_) {
    // Enabling the transmitter sends an idle frame before the first data frame.
    start_frame(true, 0x1FFu);
  }
  update_irq();
}

void Usart::start_frame(bool idle, std::uint16_t data) {
  if (brr_ < 16) fault(BRR, 4, true, "transmitter started with BRR below 16");
  shifting_ = true;
  shifting_idle_ = idle;
  shifter_ = data;
  if (!idle && probe_.attached()) draw_frame(data);
  frame_event_ = schedule(clock_, clock_.now() + frame_time(), [this] { frame_done(); });
}

// Start bit, data bits LSB first, then the line stays high (stop bits, idle). Bit k begins
// k x BRR / PCLK after the start, rounded to the nanosecond.
void Usart::draw_frame(std::uint16_t data) {
  const std::uint64_t divider = brr_ < 16 ? 16 : brr_;
  const std::uint64_t pclk = pclk_hz_();
  const Time start = clock_.now();
  const unsigned data_bits = (cr1_ & CR1_M) != 0 ? 9 : 8;
  const std::uint32_t frame = (std::uint32_t{data} & ((1u << data_bits) - 1)) << 1 | 1u << (data_bits + 1);
  bool level = true;
  for (unsigned k = 0; k <= data_bits + 1; ++k) {
    const bool bit = ((frame >> k) & 1u) != 0;
    if (bit == level) continue;
    level = bit;
    probe_(Driver::usart1, start + (k * divider * 1000000000ull + pclk / 2) / pclk, bit);
  }
}

void Usart::frame_done() {
  shifting_ = false;
  if (!shifting_idle_ && sink_) sink_(clock_.now(), shifter_);
  if ((sr_ & SR_TXE) == 0 && transmitter_on()) {
    start_frame(false, tdr_);
    sr_ |= SR_TXE;
  } else if ((sr_ & SR_TXE) != 0) {
    sr_ |= SR_TC;
  }
  update_irq();
}

void Usart::update_irq() {
  const bool level = ((cr1_ & CR1_TXEIE) && (sr_ & SR_TXE)) || ((cr1_ & CR1_TCIE) && (sr_ & SR_TC)) ||
                     ((cr1_ & CR1_RXNEIE) && (sr_ & (SR_RXNE | SR_ORE))) ||
                     ((cr1_ & CR1_IDLEIE) && (sr_ & SR_IDLE)) || ((cr1_ & CR1_PEIE) && (sr_ & SR_PE));
  if (level != irq_level_) {
    irq_level_ = level;
    if (irq_line_) irq_line_(level);
  }
}

}  // namespace sim
