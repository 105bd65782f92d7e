// GPIO ports and the alternate-function block (AFIO) of the STM32F103 as register-level models.
//
// A port has 16 pins, each configured by its nibble in CRL (pins 0-7) or CRH (pins 8-15):
// MODE (bits 1:0) input or output speed, CNF (bits 3:2) the input kind or output driver. IDR
// reports the level on each pin, worked out from the pin's own driver and what the board
// outside drives onto it; ODR is set and cleared through ODR, BSRR (set wins) and BRR. The
// lock sequence on LCKR freezes the configuration of the locked pins until reset. The port
// registers take 32-bit accesses only.
#ifndef VELMORA_SIM_GPIO_H
#define VELMORA_SIM_GPIO_H

#include <array>
#include <cstdint>
#include <functional>

#include "sim/core/device.h"
#include "sim/core/model_support.h"

namespace sim {

class GpioPort : public RegisterModel {
 public:
  static constexpr std::uint32_t kGpioA = device::kGpioaBase, kGpioB = device::kGpiobBase;
  static constexpr std::uint32_t kSize = device::kBlockSize;
  static constexpr std::uint32_t CRL = 0x00, CRH = 0x04, IDR = 0x08, ODR = 0x0C, BSRR = 0x10, BRR = 0x14,
                                 LCKR = 0x18;
  static constexpr std::uint32_t kCrReset = 0x44444444u;
  static constexpr std::uint32_t LCKR_LCKK = 1u << 16;

  // What the board outside the chip does to a pin.
  enum class External {
    None,     // nothing connected: an undriven floating input reads low
    PullUp,   // a resistor to the supply: high unless the chip drives it low
    High,     // driven high
    Low,      // driven low
  };

  GpioPort(const char* name, std::uint32_t base, Bus& bus, ClockGate clock_enabled);

  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  std::uint32_t peek(std::uint32_t offset, unsigned width) override;
  void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

  void set_external(unsigned pin, External external) {
    external_.at(pin) = external;
    idr_known_ = false;
  }
  External external(unsigned pin) const { return external_.at(pin); }

  // The configuration nibble of a pin (CNF << 2 | MODE).
  unsigned nibble(unsigned pin) const;
  bool is_output(unsigned pin) const { return (nibble(pin) & 0x3u) != 0; }
  bool is_alternate_output(unsigned pin) const { return is_output(pin) && (nibble(pin) & 0x8u) != 0; }
  // The level on the pin now (what IDR bit `pin` reads while the port is clocked).
  bool level(unsigned pin) const;
  std::uint16_t odr() const { return odr_; }

  // Back to the reset state (RCC reset of the port). What the board drives stays.
  void reset();

  // Called after every write that can change what the port drives (configuration or output).
  void on_output_change(std::function<void()> observer) { output_observer_ = std::move(observer); }

 private:
  std::uint32_t idr() const;
  bool level_at(unsigned pin, bool odr_bit) const;
  void write_lckr(std::uint32_t value);

  std::function<void()> output_observer_;
  std::uint32_t crl_ = kCrReset, crh_ = kCrReset;
  std::uint16_t odr_ = 0;
  std::array<External, 16> external_{};
  // IDR as fixed levels and pins that read their ODR bit, worked out again after a change of
  // the configuration or of what the board does.
  mutable bool idr_known_ = false;
  mutable std::uint16_t idr_fixed_ = 0;
  mutable std::uint16_t idr_follows_ = 0;
  // Lock sequence: 0 idle, 1 after LCKK=1, 2 after LCKK=0, 3 after LCKK=1, 4 after the first read.
  int lock_step_ = 0;
  std::uint16_t lock_bits_ = 0;
  bool locked_ = false;
};

// AFIO: event control, remap and external-interrupt line selection, plain storage; the
// SWJ_CFG field is write-only. Reports the remaps the board wires pins by.
class Afio : public RegisterModel {
 public:
  static constexpr std::uint32_t kBase = device::kAfioBase;
  static constexpr std::uint32_t kSize = device::kBlockSize;
  static constexpr std::uint32_t EVCR = 0x00, MAPR = 0x04, EXTICR1 = 0x08, EXTICR4 = 0x14, MAPR2 = 0x1C;
  static constexpr std::uint32_t MAPR_USART1_REMAP = 1u << 2, MAPR_I2C1_REMAP = 1u << 1,
                                 MAPR_CAN_REMAP = 3u << 13, MAPR_SWJ_CFG = 7u << 24;

  Afio(Bus& bus, ClockGate clock_enabled);

  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  std::uint32_t peek(std::uint32_t offset, unsigned width) override { return read(offset, width); }  // reads have no side effects
  void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

  std::uint32_t mapr() const { return mapr_; }
  void reset();

 private:
  std::uint32_t evcr_ = 0, mapr_ = 0;
  std::array<std::uint32_t, 4> exticr_{};
};

}  // namespace sim

#endif
