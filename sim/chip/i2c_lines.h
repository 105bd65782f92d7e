// How the I2C1 master (and, for it, the addressed device) drives SCL and SDA, for a capture.
//
// The bus sequencer calls these as it puts each condition and byte on the bus; the drives
// go to a line observer (sim/core/line_observer.h) with the times they take effect. With a
// bit time T, every bit slot [t, t+T) holds SCL low for its first half and high for its
// second; SDA changes a quarter bit into the low half, so it never moves while SCL is high
// except for the conditions:
//
//   START  [t, t+T): SDA released at T/4, SCL high at T/2, SDA low at 3T/4, SCL low at T
//   STOP   [t, t+T): SDA low at T/4, SCL high at T/2, SDA released at 3T/4
//   byte   [t, t+9T): eight data bits MSB first, then the acknowledge bit; SCL low at 9T,
//          where the master holds it until the next byte or condition
//
// The acknowledge of a byte the master sends is known only when the byte ends, so until
// then nothing after its acknowledge slot is final (settled_before).
#ifndef VELMORA_SIM_I2C_LINES_H
#define VELMORA_SIM_I2C_LINES_H

#include <cstdint>

#include "sim/core/clock.h"
#include "sim/core/line_observer.h"

namespace sim {

class I2cLines {
 public:
  void observe(LineObserver* observer) { probe_.attach(observer); }

  void start(Time t, Time bit);
  void stop(Time t, Time bit);
  // The master sends `byte` and releases SDA for the acknowledge bit.
  void byte_out(Time t, Time bit, std::uint8_t byte);
  // At the end of that byte: the addressee acknowledged it (SDA low in the ninth bit) or not.
  void addressee_ack(bool ack);
  // The addressee sends `byte`; the master clocks it.
  void byte_in(Time t, Time bit, std::uint8_t byte);
  // After the eighth bit of that byte: the master's acknowledge (false: NACK).
  void master_ack(bool ack);
  // The master lets go of both lines at `t` (disabled, reset): whatever it had begun is cut.
  void release(Time t);

  Time settled_before() const { return ack_pending_ ? byte_start_ + 8 * bit_ + bit_ / 4 : kNever; }

 private:
  void clock_pulses(Time t, unsigned count);

  LineProbe probe_;
  Time byte_start_ = 0;
  Time bit_ = 0;
  bool ack_pending_ = false;
};

}  // namespace sim

#endif
