/*
 * Turns each bus condition or byte into a batch of timed line drives, handed to the probe in one
 * go with times counted from t. The byte calls remember their start and bit time, and
 * addressee_ack and master_ack place the ninth bit from them, so an acknowledge has to come before
 * the next byte begins.
 */
#include "sim/chip/i2c_lines.h"

namespace sim {

// Works from bit_, so the caller stores the bit time first. With bit_ = 8 and count = 9, SCL first
// rises at t + 4 and falls for the last time at t + 72.
void I2cLines::clock_pulses(Time t, unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    probe_(Driver::i2c1_scl, t + i * bit_, false);
    probe_(Driver::i2c1_scl, t + i * bit_ + bit_ / 2, true);
  }
  probe_(Driver::i2c1_scl, t + count * bit_, false);
}

void I2cLines::start(Time t, Time bit) {
  if (!probe_.attached()) return;
  bit_ = bit;
  probe_(Driver::i2c1_sda, t + bit / 4, true);
  probe_(Driver::i2c1_scl, t + bit / 2, true);
  probe_(Driver::i2c1_sda, t + 3 * bit / 4, false);
  probe_(Driver::i2c1_scl, t + bit, false);
}

void I2cLines::stop(Time t, Time bit) {
  if (!probe_.attached()) return;
  probe_(Driver::i2c1_sda, t + bit / 4, false);
  probe_(Driver::i2c1_scl, t + bit / 2, true);
  probe_(Driver::i2c1_sda, t + 3 * bit / 4, true);
}

void I2cLines::byte_out(Time t, Time bit, std::uint8_t byte) {
  if (!probe_.attached()) return;
  byte_start_ = t;
  bit_ = bit;
  for (unsigned i = 0; i < 8; ++i) probe_(Driver::i2c1_sda, t + i * bit + bit / 4, ((byte >> (7 - i)) & 1u) != 0);
  probe_(Driver::i2c1_sda, t + 8 * bit + bit / 4, true);
  clock_pulses(t, 9);
  ack_pending_ = true;
}

void I2cLines::addressee_ack(bool ack) {
  // Only byte_out with a probe attached sets the flag, so this also covers the unobserved case.
  if (!ack_pending_) return;
  ack_pending_ = false;
  if (!ack) return;
  probe_(Driver::i2c1_addressee, byte_start_ + 8 * bit_ + bit_ / 4, false);
  probe_(Driver::i2c1_addressee, byte_start_ + 9 * bit_ + bit_ / 4, true);
}

void I2cLines::byte_in(Time t, Time bit, std::uint8_t byte) {
  if (!probe_.attached()) return;
  byte_start_ = t;
  bit_ = bit;
  probe_(Driver::i2c1_sda, t + bit / 4, true);
  for (unsigned i = 0; i < 8; ++i) {
    probe_(Driver::i2c1_addressee, t + i * bit + bit / 4, ((byte >> (7 - i)) & 1u) != 0);
  }
  probe_(Driver::i2c1_addressee, t + 8 * bit + bit / 4, true);
  clock_pulses(t, 9);
}

void I2cLines::master_ack(bool ack) {
  if (!probe_.attached()) return;
  probe_(Driver::i2c1_sda, byte_start_ + 8 * bit_ + bit_ / 4, !ack);
  probe_(Driver::i2c1_sda, byte_start_ + 9 * bit_ + bit_ / 4, true);
}

void I2cLines::release(Time t) {
  // Cleared ahead of the probe check, so that settled_before() no longer waits for the cut byte.
  ack_pending_ = false;
  if (!probe_.attached()) return;
  probe_(Driver::i2c1_scl, t, true);
  probe_(Driver::i2c1_sda, t, true);
  probe_(Driver::i2c1_addressee, t, true);
}

}  // namespace sim
