// The virtual board: the STM32F103's peripheral models on one bus and one clock, and the
// external devices wired to them (CAN source, menu key, serial sink, I2C devices).
// Both carriers (host build and emulator) run the firmware against one Board.
//
// The models sit at their blocks' addresses and drive their interrupt lines as sim/core/device.h
// gives them: TIM2, I2C1, bxCAN, AFIO, GPIOA, GPIOB, USART1, RCC, the flash interface, and the
// NVIC and SCB in the system control space. Any other address reports an AccessFault.
//
// Wiring outside the chip: the menu key on A1 (a pull-up; the key pulls the pin low while
// pressed), the CAN transceiver's receive output on A11 (recessive high), pull-ups on the I2C
// lines B6 and B7. A byte from USART1 counts as sent only while its transmit pin (A9, or B6
// with the USART1 remap) is configured as an alternate-function output.
//
// This is the public face other parts rely on; the models behind it live in their own files.
#ifndef VELMORA_SIM_BOARD_H
#define VELMORA_SIM_BOARD_H

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "sim/core/bus.h"
#include "sim/core/can_frame.h"
#include "sim/core/clock.h"
#include "sim/core/device.h"
#include "sim/core/i2c_device.h"
#include "sim/core/line_observer.h"

namespace sim {

class Rcc;
class FlashInterface;
class Nvic;
class Afio;
class GpioPort;
class Usart;
class GeneralTimer;
class I2cMaster;
class BxCan;
class Heap;
struct I2cTransfer;

// One byte that left USART1, with the time its stop bit ended.
struct SerialByte {
  Time time;
  std::uint8_t value;
  bool operator==(const SerialByte& o) const { return time == o.time && value == o.value; }
};

// What the board counted of the CAN traffic.
struct CanCounters {
  std::uint64_t offered = 0;       // frames the CAN source offered to the bus
  std::uint64_t delivered = 0;     // of these, frames whose end of frame was on the bus
  std::uint64_t accepted = 0;      // frames stored into receive FIFO 0
  std::uint64_t lost_overrun = 0;  // frames lost because FIFO 0 was full (FOVR0 events)
  std::uint64_t dropped_not_ready = 0;  // frames on the bus while the controller was not in normal mode
  std::uint64_t filtered_out = 0;  // frames in normal mode that no acceptance filter let in
  // Waits for the bus, from a frame's offer to its start of frame (frames take turns).
  std::uint64_t waited = 0;        // frames that found the bus busy or lost arbitration
  Time wait_total = 0;
  Time wait_longest = 0;
};

class Board {
 public:
  Board();
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  Clock& clock() { return *clock_; }
  Bus& bus() { return *bus_; }

  // --- external devices ----------------------------------------------------------------
  // A frame offered to the CAN bus at `at` by another node. It starts at once if the bus is
  // idle, else after the frame on the bus and the frames waiting that win arbitration
  // (sim/board/can_bus.h); the controller takes it at its end of frame.
  void can_deliver(Time at, const CanFrame& frame);
  // The same for `at` = now, as the last thing the caller's event does, when the caller has
  // found nothing else due at this moment before its event began: what can_deliver's own event
  // would do next is done at once.
  // `ack_slot`: the frame's ACK slot when worked out beforehand (CanBus::offer_last), or 0.
  void can_deliver_now(const CanFrame& frame, std::uint8_t ack_slot = 0);
  // No frame is on the CAN bus or waiting for it.
  bool can_bus_idle() const;
  // Called with every frame at its end of frame, just before the controller takes it.
  void on_can_end_of_frame(std::function<void(const CanFrame&)> observer);
  // Called with each frame the CAN controller accepted from the bus (acknowledged it at its end
  // of frame, whether or not a filter then let it into a receive FIFO), with the time it was
  // offered to the bus, in the order they were offered: offered again at those times, the same
  // frames take the same turns on the bus.
  void on_can_received(std::function<void(Time offered_at, const CanFrame&)> observer);
  // The level of the menu key pin A1 from `at` on (true = high = released). High at reset.
  void key_level(Time at, bool high);
  // Bytes that left USART1, in order.
  const std::vector<SerialByte>& serial() const;
  // Called with each byte as it leaves USART1 (at the end of its stop bit); observers add up.
  void on_serial(std::function<void(const SerialByte&)> observer);
  // Whether serial() keeps the bytes (the default); a long run that sends them out as they
  // come does without.
  void keep_serial(bool keep);
  // Attaches a device to the I2C1 bus (the display module's link side, ...).
  void attach_i2c(I2cDevice& device);
  // Fault injection: the crystal never starts.
  void set_crystal_present(bool present);

  const CanCounters& can_counters() const;

  // --- core side, used by the carriers ---------------------------------------------------
  // The interrupt the core would take now (enabled, pending, allowed by the NVIC's
  // priorities against the active ones), or -1.
  int pending_irq() const;
  // The core takes it: pending cleared, active set. A line that is still high does not pend
  // again while its handler is active unless it falls and rises again; it pends at exit.
  void enter_irq(int irq);
  void exit_irq(int irq);   // the handler returned: active cleared, a still-high line pends again
  bool irq_active(int irq) const;
  bool irq_enabled(int irq) const;
  // The core clock that the RCC model's configuration gives (8 MHz after reset, 72 MHz with the PLL).
  // Kept up to date by the RCC model's notice of each clock change, so that asking costs nothing.
  std::uint32_t core_clock_hz() const { return core_hz_; }
  std::uint32_t pclk1_hz() const;
  std::uint32_t pclk2_hz() const;

  // True if a read of `address` may return a new value although no event has run on the clock
  // (a counter that follows the time). Every other register changes only by an access or at
  // an event, which lets a carrier skip a busy-wait to the next event.
  bool changes_without_event(std::uint32_t address) const {
    return (address & ~3u) == kTim2Counter && tim2_counting();
  }
  // For such a register, the time its value may next change (a counter's next count);
  // kNever for every other register.
  Time next_value_change(std::uint32_t address) const;

  // --- observation and fault injection ----------------------------------------------------
  // Called with every I2C transfer on the bus when it ends.
  void on_i2c_transfer(std::function<void(const I2cTransfer&)> observer);
  // Called when the software clears I2C1's PE, pulses its SWRST, or drives both of its lines
  // (B6, B7) as general-purpose outputs through a low and back to high (a bus clear by hand).
  enum class I2cControl { disabled, software_reset, bus_cleared };
  void on_i2c_control(std::function<void(I2cControl)> observer);
  // USART1 frames that ended while the transmit pin was not an alternate-function output.
  std::uint64_t serial_frames_not_on_pin() const;
  // The level on a pin of port A or B as the chip sees it (IDR).
  bool pin_level(char port, unsigned pin) const;
  // A device on the I2C bus started or stopped holding SDA low (DisplayLink::hold_bus_until);
  // the board looks again at `recheck_at`, when the hold is to end.
  void i2c_hold_changed(Time recheck_at);

  // Reports every drive of the external lines, and of the CAN and TIM2 handlers' lines, to
  // `observer` (nullptr: to nobody). A run goes exactly the same with or without it.
  void observe_lines(LineObserver* observer);
  // Every drive still to be reported takes effect at or after this time.
  Time lines_settled_before() const;

  // The firmware's 2 KB heap (sim/heap.h); the host carrier makes it the active one.
  Heap& heap();

  // The models. The I2C1 and bxCAN models are made anew when the firmware resets them through
  // RCC, so keep no reference to those across such a reset.
  Rcc& rcc();
  FlashInterface& flash();
  Nvic& nvic();
  Afio& afio();
  GpioPort& gpioa();
  GpioPort& gpiob();
  Usart& usart1();
  GeneralTimer& tim2();
  I2cMaster& i2c1();
  BxCan& can1();

 private:
  struct Models;
  // TIM2's CNT, the only register that follows the time without events.
  static constexpr std::uint32_t kTim2Counter = device::kTim2Base + 0x24u;
  bool tim2_counting() const;

  std::unique_ptr<Models> models_;
  // Asked on every register access by the carriers: held here, not behind models_.
  Clock* clock_ = nullptr;
  Bus* bus_ = nullptr;
  std::uint32_t core_hz_ = 0;
};

}  // namespace sim

#endif
