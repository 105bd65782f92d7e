// USART1 of the STM32F103 as a register-level model of its transmitter.
//
// A byte written to DR waits in the transmit data register (TXE=0) until the shifter is free,
// then shifts out as one frame: start bit, 8 or 9 data bits (M), stop bits (CR2.STOP), each bit
// BRR / PCLK2 long. TXE rises when the data register empties into the shifter; TC rises at the
// end of a frame when no byte waits. TC is cleared by the sequence "SR read, then DR write", or
// by writing 0 to it. Setting TE sends one idle frame first. Every data frame that ends is
// reported with the time its stop bit ended. The receiver keeps its flags at rest (nothing is
// wired to RX). The registers take 16- and 32-bit accesses.
#ifndef VELMORA_SIM_USART_H
#define VELMORA_SIM_USART_H

#include <cstdint>
#include <functional>

#include "sim/core/device.h"
#include "sim/core/line_observer.h"
#include "sim/core/model_support.h"

namespace sim {

class Usart : public RegisterModel {
 public:
  static constexpr std::uint32_t kBase = device::kUsart1Base;
  static constexpr std::uint32_t kSize = device::kBlockSize;
  static constexpr std::uint32_t SR = 0x00, DR = 0x04, BRR = 0x08, CR1 = 0x0C, CR2 = 0x10, CR3 = 0x14,
                                 GTPR = 0x18;
  static constexpr std::uint32_t SR_PE = 1u << 0, SR_FE = 1u << 1, SR_NE = 1u << 2, SR_ORE = 1u << 3,
                                 SR_IDLE = 1u << 4, SR_RXNE = 1u << 5, SR_TC = 1u << 6, SR_TXE = 1u << 7,
                                 SR_LBD = 1u << 8, SR_CTS = 1u << 9;
  static constexpr std::uint32_t CR1_RE = 1u << 2, CR1_TE = 1u << 3, CR1_IDLEIE = 1u << 4,
                                 CR1_RXNEIE = 1u << 5, CR1_TCIE = 1u << 6, CR1_TXEIE = 1u << 7,
                                 CR1_PEIE = 1u << 8, CR1_M = 1u << 12, CR1_UE = 1u << 13;
  static constexpr std::uint32_t CR2_STOP = 3u << 12;
  static constexpr std::uint32_t kSrReset = 0x000000C0u;

  Usart(Clock& clock, Bus& bus, std::function<std::uint32_t()> pclk_hz, ClockGate clock_enabled);

  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  std::uint32_t peek(std::uint32_t offset, unsigned width) override;
  void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

  // Each data frame that has left the transmitter: the time its stop bit ended and the data.
  void on_frame(std::function<void(Time, std::uint16_t)> sink) { sink_ = std::move(sink); }
  void set_irq_line(std::function<void(bool)> line) { irq_line_ = std::move(line); }
  // The transmitter's output for a capture: each data frame's bits when it starts to shift
  // out, at the bit time BRR / PCLK gives (Driver::usart1).
  void observe(LineObserver* observer) { probe_.attach(observer); }

  // Duration of one frame with the current BRR, word length, stop bits and PCLK, in ns.
  Time frame_time() const;
  void reset();

 private:
  bool transmitter_on() const { return (cr1_ & CR1_UE) != 0 && (cr1_ & CR1_TE) != 0; }
  void write_cr1(std::uint32_t value);
  void start_frame(bool idle, std::uint16_t data);
  void frame_done();
  void draw_frame(std::uint16_t data);
  void update_irq();

  Clock& clock_;
  std::function<std::uint32_t()> pclk_hz_;
  std::function<void(Time, std::uint16_t)> sink_;
  std::function<void(bool)> irq_line_;

  std::uint32_t sr_ = kSrReset;
  std::uint32_t brr_ = 0, cr1_ = 0, cr2_ = 0, cr3_ = 0, gtpr_ = 0;
  std::uint16_t tdr_ = 0, rdr_ = 0;
  bool sr_read_ = false;     // first half of the TC (and error) clearing sequence
  bool shifting_ = false;    // a frame is on the line
  bool shifting_idle_ = false;
  std::uint16_t shifter_ = 0;
  Clock::EventId frame_event_ = 0;
  bool irq_level_ = false;
  LineProbe probe_;
};

}  // namespace sim

#endif
