// The levels on the board's external lines (and two internal ones) as the models and devices
// drive them, for a logic capture. Whoever drives a line reports each change of its drive
// with the time it takes effect; the observer combines the drivers of a line.
//
// The I2C lines are open drain: each is low while any of its drivers pulls it low. Every other
// line has one driver.
//
// Drives are reported in time order per driver, mostly as they happen or ahead of time (a
// byte's bits when it starts shifting out). A drive reported at `at` replaces whatever the
// same driver had announced for after `at` (a transfer cut short). A few drives are known only
// afterwards (the acknowledge of a byte, known at its end); the board tells how far back such
// a late drive can still reach (Board::lines_settled_before).
//
// Nothing a driver does depends on whether anyone observes: reporting never changes a run.
#ifndef VELMORA_SIM_LINE_OBSERVER_H
#define VELMORA_SIM_LINE_OBSERVER_H

#include <cstddef>
#include <cstdint>

#include "sim/core/clock.h"

namespace sim {

// The lines, by their role on the board.
enum class Line : std::uint8_t {
  can_rx,       // A11: CAN receive, the transceiver's output (recessive high)
  usart1_tx,    // A9: the serial trace
  i2c1_scl,     // B6
  i2c1_sda,     // B7
  key,          // A1: the menu key, low while pressed
  can_rx0_isr,  // high while the CAN FIFO 0 handler runs
  tim2_isr,     // high while the TIM2 handler runs
};
constexpr std::size_t kLineCount = 7;

enum class Driver : std::uint8_t {
  can_bus,         // the bus as the transceiver reports it: the frames' bits and the receivers' ACK
  usart1,          // USART1's transmitter
  i2c1_scl,        // I2C1 (the master) on SCL
  i2c1_sda,        // I2C1 on SDA
  i2c1_addressee,  // the addressed device on SDA: its acknowledge bits and the bytes it sends
  i2c_holder,      // a device holding SDA low (a stuck bus)
  gpio_scl,        // B6 driven as a general-purpose output
  gpio_sda,        // B7 driven as a general-purpose output
  key,
  can_rx0_isr,
  tim2_isr,
};
constexpr std::size_t kDriverCount = 11;

constexpr Line line_of(Driver d) {
  switch (d) {
    case Driver::can_bus: return Line::can_rx;
    case Driver::usart1: return Line::usart1_tx;
    case Driver::i2c1_scl:
    case Driver::gpio_scl: return Line::i2c1_scl;
    case Driver::i2c1_sda:
    case Driver::i2c1_addressee:
    case Driver::i2c_holder:
    case Driver::gpio_sda: return Line::i2c1_sda;
    case Driver::key: return Line::key;
    case Driver::can_rx0_isr: return Line::can_rx0_isr;
    case Driver::tim2_isr: return Line::tim2_isr;
  }
  return Line::can_rx;
}

// The level of each line at reset: the ISR lines low, all others released (high).
constexpr bool line_idle_level(Line l) { return l != Line::can_rx0_isr && l != Line::tim2_isr; }

class LineObserver {
 public:
  virtual ~LineObserver() = default;
  // `driver` holds its line at `high` from `at` on (true = high or released).
  virtual void drive(Driver driver, Time at, bool high) = 0;
};

// Reports to an observer if one is attached; the drivers hold one of these.
class LineProbe {
 public:
  void attach(LineObserver* observer) { observer_ = observer; }
  bool attached() const { return observer_ != nullptr; }
  void operator()(Driver driver, Time at, bool high) const {
    if (observer_ != nullptr) observer_->drive(driver, at, high);
  }

 private:
  LineObserver* observer_ = nullptr;
};

}  // namespace sim

#endif
