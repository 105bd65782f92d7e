// The virtual board: the STM32F103's peripheral models on one bus and one clock, and the
// external devices wired to them (CAN source, menu key, serial sink, I2C devices).
// Both carriers (host build and emulator) run the firmware against one Board.
//
// This is the public face other parts rely on; the models behind it live in their own files.
#ifndef VELMORA_SIM_BOARD_H
#define VELMORA_SIM_BOARD_H

#include <cstdint>
#include <memory>
#include <vector>

#include "sim/bus.h"
#include "sim/can_frame.h"
#include "sim/clock.h"
#include "sim/i2c_device.h"

namespace sim {

// One byte that left USART1, with the time its stop bit ended.
struct SerialByte {
  Time time;
  std::uint8_t value;
};

// What the board counted of the CAN traffic.
struct CanCounters {
  std::uint64_t delivered = 0;     // frames put on the bus by the CAN source
  std::uint64_t accepted = 0;      // frames stored into receive FIFO 0
  std::uint64_t lost_overrun = 0;  // frames lost because FIFO 0 was full (FOVR0 events)
  std::uint64_t dropped_not_ready = 0;  // frames on the bus while the controller was not in normal mode
};

class Board {
 public:
  Board();
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  Clock& clock();
  Bus& bus();

  // --- external devices ----------------------------------------------------------------
  // A frame whose end of frame is on the bus at `at`.
  void can_deliver(Time at, const CanFrame& frame);
  // The level of the menu key pin A1 from `at` on (true = high = released). High at reset.
  void key_level(Time at, bool high);
  // Bytes that left USART1, in order.
  const std::vector<SerialByte>& serial() const;
  // Attaches a device to the I2C1 bus (the display module's link side, ...).
  void attach_i2c(I2cDevice& device);
  // Fault injection: the crystal never starts.
  void set_crystal_present(bool present);

  const CanCounters& can_counters() const;

  // --- core side, used by the carriers ---------------------------------------------------
  // The interrupt the core would take now (enabled, pending, allowed by the NVIC's
  // priorities against the active ones), or -1.
  int pending_irq() const;
  void enter_irq(int irq);  // the core takes it: pending cleared (if the line is low), active set
  void exit_irq(int irq);   // the handler returned: active cleared, a still-high line pends again
  bool irq_active(int irq) const;
  bool irq_enabled(int irq) const;
  // The core clock that the RCC model's configuration gives (8 MHz after reset, 72 MHz with the PLL).
  std::uint32_t core_clock_hz() const;

 private:
  struct Models;
  std::unique_ptr<Models> models_;
};

}  // namespace sim

#endif
