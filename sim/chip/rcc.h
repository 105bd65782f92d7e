// Reset and clock control (RCC) of the STM32F103 as a register-level model: the internal 8 MHz
// oscillator (HSI), the 8 MHz crystal oscillator (HSE), the PLL and the system clock switch, the
// bus prescalers, the clock-ready interrupt flags and the peripheral clock-enable and reset
// registers. Ready flags rise after start-up times on the clock; the switch status SWS follows
// SW only once the selected source is ready; the PLL configuration is writable only while the
// PLL is off; HSEON, PLLON and HSION cannot be cleared while their oscillator feeds the system
// clock. With the crystal absent HSERDY never rises. The flash interface is in flash.h.
#ifndef VELMORA_SIM_RCC_H
#define VELMORA_SIM_RCC_H

#include <cstdint>
#include <functional>
#include <vector>

#include "sim/core/device.h"
#include "sim/core/model_support.h"

namespace sim {

class Rcc : public RegisterModel {
 public:
  static constexpr std::uint32_t kBase = device::kRccBase;
  static constexpr std::uint32_t kSize = device::kBlockSize;

  static constexpr std::uint32_t CR = 0x00, CFGR = 0x04, CIR = 0x08, APB2RSTR = 0x0C, APB1RSTR = 0x10,
                                 AHBENR = 0x14, APB2ENR = 0x18, APB1ENR = 0x1C, BDCR = 0x20, CSR = 0x24;
  // CR bits.
  static constexpr std::uint32_t CR_HSION = 1u << 0, CR_HSIRDY = 1u << 1, CR_HSITRIM = 0x1Fu << 3,
                                 CR_HSICAL = 0xFFu << 8, CR_HSEON = 1u << 16, CR_HSERDY = 1u << 17,
                                 CR_HSEBYP = 1u << 18, CR_CSSON = 1u << 19, CR_PLLON = 1u << 24,
                                 CR_PLLRDY = 1u << 25;
  // CFGR fields.
  static constexpr std::uint32_t CFGR_SW = 3u << 0, CFGR_SWS = 3u << 2, CFGR_HPRE = 0xFu << 4,
                                 CFGR_PPRE1 = 7u << 8, CFGR_PPRE2 = 7u << 11, CFGR_ADCPRE = 3u << 14,
                                 CFGR_PLLSRC = 1u << 16, CFGR_PLLXTPRE = 1u << 17, CFGR_PLLMUL = 0xFu << 18,
                                 CFGR_USBPRE = 1u << 22, CFGR_MCO = 7u << 24;
  // CIR bits: flags (read), enables, clears (write 1).
  static constexpr std::uint32_t CIR_LSIRDYF = 1u << 0, CIR_LSERDYF = 1u << 1, CIR_HSIRDYF = 1u << 2,
                                 CIR_HSERDYF = 1u << 3, CIR_PLLRDYF = 1u << 4, CIR_CSSF = 1u << 7,
                                 CIR_ENABLES = 0x1Fu << 8, CIR_CLEARS = (0x1Fu << 16) | (1u << 23);
  // CSR bits.
  static constexpr std::uint32_t CSR_LSION = 1u << 0, CSR_LSIRDY = 1u << 1, CSR_RMVF = 1u << 24,
                                 CSR_FLAGS = 0xFCu << 24;
  // Reset values.
  static constexpr std::uint32_t kCrReset = 0x00000083u, kAhbenrReset = 0x00000014u, kCsrReset = 0x0C000000u;
  // Implemented bits of the clock-enable and reset registers (medium density).
  static constexpr std::uint32_t kApb2Bits = 0x00005E7Du, kApb1Bits = 0x1AE64807u, kAhbBits = 0x00000055u;

  // Oscillator frequencies and the start-up times the model uses. The crystal's start-up sits
  // well inside a polled start-up budget of 1280 reads at 8 MHz.
  static constexpr std::uint32_t kHsiHz = 8000000u, kHseHz = 8000000u;
  static constexpr Time kHsiStartup = 2000;      // 2 us
  static constexpr Time kHseStartup = 200000;    // 200 us
  static constexpr Time kPllLock = 100000;       // 100 us
  static constexpr Time kLsiStartup = 85000;     // 85 us

  enum class Source { Hsi = 0, Hse = 1, Pll = 2 };

  Rcc(Clock& clock, Bus& bus);

  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  std::uint32_t peek(std::uint32_t offset, unsigned width) override { return read(offset, width); }  // reads have no side effects
  void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

  // Fault injection: without the crystal HSERDY never rises.
  void set_crystal_present(bool present);
  bool crystal_present() const { return crystal_present_; }

  // The clock tree as configured now.
  Source system_clock_source() const { return static_cast<Source>(sws_); }
  std::uint32_t pll_output_hz() const;
  std::uint32_t sysclk_hz() const;
  std::uint32_t hclk_hz() const;
  std::uint32_t pclk1_hz() const;
  std::uint32_t pclk2_hz() const;
  // Timer kernel clocks: twice the bus clock when the bus prescaler is not 1.
  std::uint32_t apb1_timer_hz() const;
  std::uint32_t apb2_timer_hz() const;

  // Clock gates: enable bit set and reset bit clear.
  bool ahb_clocked(std::uint32_t mask) const { return (ahbenr_ & mask) != 0; }
  bool apb1_clocked(std::uint32_t mask) const { return (apb1enr_ & mask) != 0 && (apb1rstr_ & mask) == 0; }
  bool apb2_clocked(std::uint32_t mask) const { return (apb2enr_ & mask) != 0 && (apb2rstr_ & mask) == 0; }
  // The same as gates for the models, which read the bits in place at every access.
  ClockGate apb1_gate(std::uint32_t mask) const { return ClockGate::bits(apb1enr_, apb1rstr_, mask); }
  ClockGate apb2_gate(std::uint32_t mask) const { return ClockGate::bits(apb2enr_, apb2rstr_, mask); }

  // Called after any change of SYSCLK, HCLK, PCLK1 or PCLK2.
  void on_clock_change(std::function<void()> observer) { clock_observers_.push_back(std::move(observer)); }
  // Called when reset bits rise: (1 for APB1 / 2 for APB2, the bits that went to 1).
  void on_peripheral_reset(std::function<void(int bus, std::uint32_t bits)> observer) {
    reset_observers_.push_back(std::move(observer));
  }
  // The RCC global interrupt (clock-ready flags with their enables).
  void set_irq_line(std::function<void(bool)> line) { irq_line_ = std::move(line); }

 private:
  std::uint32_t read_cr() const;
  std::uint32_t read_cfgr() const { return cfgr_ | (sws_ << 2); }
  void write_cr(std::uint32_t value);
  void write_cfgr(std::uint32_t value);
  bool source_ready(unsigned source) const;
  bool source_in_use_hse() const;
  bool source_in_use_hsi() const;
  bool pll_input_ready() const;
  void start_pll_lock();
  void hsi_ready();
  void hse_ready();
  void pll_locked();
  void try_switch();
  void ready_flag(std::uint32_t flag, std::uint32_t enable);
  void update_irq();
  void notify_clock_change();

  Clock& clock_;
  bool crystal_present_ = true;

  // CR
  bool hsion_ = true, hsirdy_ = true, hseon_ = false, hserdy_ = false, hsebyp_ = false, csson_ = false;
  bool pllon_ = false, pllrdy_ = false;
  std::uint32_t hsitrim_ = 16;
  Clock::EventId hsi_event_ = 0, hse_event_ = 0, pll_event_ = 0, lsi_event_ = 0;
  // CFGR without SWS, and SWS.
  std::uint32_t cfgr_ = 0, sws_ = 0;
  // PCLK1 follows CFGR and the clock source alone; I2C1 asks for it at every step on its bus.
  mutable std::uint32_t pclk1_cfgr_ = 0, pclk1_sws_ = ~0u, pclk1_ = 0;
  std::uint32_t cir_flags_ = 0, cir_enables_ = 0;
  std::uint32_t apb2rstr_ = 0, apb1rstr_ = 0, ahbenr_ = kAhbenrReset, apb2enr_ = 0, apb1enr_ = 0;
  bool lsion_ = false, lsirdy_ = false;
  std::uint32_t csr_flags_ = kCsrReset;

  bool irq_level_ = false;
  std::function<void(bool)> irq_line_;
  std::vector<std::function<void()>> clock_observers_;
  std::vector<std::function<void(int, std::uint32_t)>> reset_observers_;
};

}  // namespace sim

#endif
