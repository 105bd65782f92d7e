// I2C1 of the STM32F103 as a register-level model: the master transmitter and receiver with
// the chip's status flags, their set and clear rules, and bus timing from CCR and PCLK1.
//
// The model drives the devices attached to it (sim::I2cDevice) at the moments the bus would
// carry each condition and byte. Time moves only by the clock: START, address and data bytes
// and STOP are events scheduled on it; register reads report the state at clock.now().
//
// Timing: one bit time is the SCL period (standard mode 2 x CCR, fast mode 3 x CCR or, with
// DUTY, 25 x CCR, in PCLK1 cycles); a START or a STOP takes one bit time, a byte with its
// acknowledge bit nine. A receiver puts the byte into DR (RxNE) when its eighth bit is in,
// while the master's acknowledge bit is still on the bus.
#ifndef VELMORA_SIM_I2C_H
#define VELMORA_SIM_I2C_H

#include <cstdint>
#include <functional>
#include <vector>

#include "sim/core/device.h"
#include "sim/core/bus.h"
#include "sim/core/clock.h"
#include "sim/core/i2c_device.h"
#include "sim/core/line_observer.h"
#include "sim/core/model_support.h"
#include "sim/chip/i2c_lines.h"

namespace sim {

// One transfer on the bus: from a START (or repeated START) to the STOP or the next repeated
// START. Reported to the observer when it ends.
struct I2cTransfer {
  Time start = 0;  // the START condition was complete (SB set)
  Time end = 0;    // the STOP condition was complete, or the next START began
  bool address_sent = false;
  std::uint8_t address_byte = 0;  // 7-bit address << 1 | read bit
  bool address_acked = false;
  std::vector<std::uint8_t> data;  // data bytes clocked after the address, in order
  std::vector<bool> acked;         // per data byte: the receiver's acknowledge (device's or master's)
  bool stopped = false;            // ended by a STOP (not by a repeated START, PE=0 or SWRST)
};

class I2cMaster final : public Peripheral {
 public:
  static constexpr std::uint32_t kBase = device::kI2c1Base;
  static constexpr std::uint32_t kSize = device::kBlockSize;

  // Register offsets.
  static constexpr std::uint32_t CR1 = 0x00, CR2 = 0x04, OAR1 = 0x08, OAR2 = 0x0C, DR = 0x10, SR1 = 0x14,
                                 SR2 = 0x18, CCR = 0x1C, TRISE = 0x20;
  // CR1 bits.
  static constexpr std::uint16_t CR1_PE = 1u << 0, CR1_START = 1u << 8, CR1_STOP = 1u << 9, CR1_ACK = 1u << 10,
                                 CR1_POS = 1u << 11, CR1_SWRST = 1u << 15;
  // CR2 bits.
  static constexpr std::uint16_t CR2_ITERREN = 1u << 8, CR2_ITEVTEN = 1u << 9, CR2_ITBUFEN = 1u << 10;
  // SR1 bits.
  static constexpr std::uint16_t SR1_SB = 1u << 0, SR1_ADDR = 1u << 1, SR1_BTF = 1u << 2, SR1_ADD10 = 1u << 3,
                                 SR1_STOPF = 1u << 4, SR1_RXNE = 1u << 6, SR1_TXE = 1u << 7, SR1_BERR = 1u << 8,
                                 SR1_ARLO = 1u << 9, SR1_AF = 1u << 10, SR1_OVR = 1u << 11,
                                 SR1_PECERR = 1u << 12, SR1_TIMEOUT = 1u << 14, SR1_SMBALERT = 1u << 15;
  // SR2 bits.
  static constexpr std::uint16_t SR2_MSL = 1u << 0, SR2_BUSY = 1u << 1, SR2_TRA = 1u << 2;
  // CCR bits.
  static constexpr std::uint16_t CCR_CCR = 0x0FFFu, CCR_DUTY = 1u << 14, CCR_FS = 1u << 15;
  // TRISE reset value.
  static constexpr std::uint16_t kTriseReset = 0x0002;

  // `irq_line` is the event interrupt (I2C1_EV); the error interrupt has its own setter.
  I2cMaster(Clock& clock, Bus& bus_for_faults, std::function<std::uint32_t()> pclk1_hz,
            ClockGate clock_enabled, std::function<void(bool level)> irq_line);
  ~I2cMaster() override;
  I2cMaster(const I2cMaster&) = delete;
  I2cMaster& operator=(const I2cMaster&) = delete;

  const char* name() const override { return "I2C1"; }
  std::uint32_t read(std::uint32_t offset, unsigned width) override;
  std::uint32_t peek(std::uint32_t offset, unsigned width) override;
  void write(std::uint32_t offset, unsigned width, std::uint32_t value) override;

  // A device on the bus. Every device sees every START, address byte and STOP; the first one
  // that acknowledges the address byte takes part in the data bytes that follow.
  void attach(I2cDevice& device);

  // The error interrupt line (I2C1_ER): ITERREN and any of BERR, ARLO, AF, OVR, PECERR,
  // TIMEOUT, SMBALERT.
  void set_error_irq_line(std::function<void(bool level)> line);

  // Called with every transfer when it ends.
  void set_transfer_observer(std::function<void(const I2cTransfer&)> observer);

  // What the software did to the peripheral as a whole: PE cleared while set, SWRST written 1.
  enum class Control { disabled, software_reset };
  void set_control_observer(std::function<void(Control)> observer);

  // Fault injection: the bus-line filters report a busy bus, as after power-up on an affected
  // chip. While stuck, SR2.BUSY reads 1 and no START goes out. It ends when the test calls
  // set_busy_stuck(false), or with an SWRST pulse (SWRST written 1) that follows a toggling
  // of both bus lines reported through bus_lines_toggled(); an SWRST alone leaves it stuck.
  void set_busy_stuck(bool stuck);
  bool busy_stuck() const { return busy_stuck_; }
  // The bus lines were driven through a low and back to high by other means (GPIO).
  void bus_lines_toggled();

  // One bit time at the current CCR and PCLK1, in nanoseconds.
  Time bit_time() const;

  // SCL and SDA as this master (and the device it addressed) drive them, for a capture
  // (sim/chip/i2c_lines.h); drives before lines_settled_before() are final.
  void observe(LineObserver* observer) { lines_.observe(observer); }
  Time lines_settled_before() const { return lines_.settled_before(); }

 private:
  enum class Phase {
    Idle,         // not master
    Starting,     // START (or repeated START) condition on the bus
    WaitAddress,  // SB set: waiting for the address byte in DR
    Address,      // address byte on the bus
    Master,       // master between bytes: SCL held low until software or the next byte moves on
    TxByte,       // a data byte leaving the shifter
    RxByte,       // a data byte coming into the shifter (bits 1..8)
    RxAckBit,     // the master's acknowledge bit after a received byte
    Stopping,     // STOP condition on the bus
  };

  void reset_registers();
  std::uint16_t sr1() const { return sr1_; }
  std::uint16_t sr2() const;
  bool line_busy() const;
  bool pe() const { return (cr1_ & CR1_PE) != 0; }

  void write_cr1(std::uint16_t value);
  void disable();
  void software_reset();
  void kick();  // acts on START/STOP requests when the bus is at a boundary
  void begin_start();
  void start_done();
  void send_address();
  void address_done();
  void after_addr_cleared();
  void begin_tx_byte();
  void tx_byte_done();
  void begin_rx_byte();
  void rx_eighth_bit();
  void rx_ack_bit_done();
  void begin_stop();
  void stop_done();
  void poll_start();
  void finish_transfer(bool stopped);
  using Step = void (I2cMaster::*)();
  void schedule(Time delay, Step step);
  void cancel_pending();
  void update_irq();
  void fault(std::uint32_t offset, unsigned width, bool write, const char* what);

  Clock& clock_;
  Bus& bus_;
  std::function<std::uint32_t()> pclk1_hz_;
  ClockGate clock_enabled_;
  std::function<void(bool)> irq_line_;
  std::function<void(bool)> error_irq_line_;
  std::function<void(const I2cTransfer&)> observer_;
  std::function<void(Control)> control_observer_;
  std::vector<I2cDevice*> devices_;

  // Registers (16 bits each).
  std::uint16_t cr1_ = 0, cr2_ = 0, oar1_ = 0, oar2_ = 0, dr_ = 0, sr1_ = 0, ccr_ = 0, trise_ = kTriseReset;
  bool msl_ = false, tra_ = false;

  Phase phase_ = Phase::Idle;
  bool sr1_read_ = false;          // SR1 read since the last DR access / ADDR clear
  bool tx_dr_full_ = false;        // transmitter: DR holds a byte not yet in the shifter
  std::uint8_t shifter_ = 0;
  bool rx_shifter_full_ = false;   // receiver: a complete byte waits in the shifter (DR was full)
  bool rx_ack_ = false;            // the acknowledge decided for the byte being received
  bool pos_ack_ = false;           // POS=1: the acknowledge latched for the next byte
  bool bus_owned_ = false;         // this master put a START on the bus and no STOP yet
  I2cDevice* target_ = nullptr;    // the device that acknowledged the address
  bool busy_stuck_ = false;
  bool lines_toggled_ = false;
  bool start_wait_ = false;        // a START waits for the bus to become free
  Clock::EventId pending_ = 0;     // the scheduled step, 0 if none
  Step pending_step_ = &I2cMaster::poll_start;  // the step of the scheduled event
  bool have_pending_ = false;
  bool irq_level_ = false;
  bool error_irq_level_ = false;
  bool can_shift_ = false;          // the address was acknowledged and no NACK came since
  I2cTransfer transfer_;
  bool in_transfer_ = false;
  I2cLines lines_;
};

}  // namespace sim

#endif
