// A device on the I2C bus of the virtual board, seen from the bus: the I2C1 model (master)
// calls these at the moments the bus carries them. The display module's link side is one.
#ifndef VELMORA_SIM_I2C_DEVICE_H
#define VELMORA_SIM_I2C_DEVICE_H

#include <cstdint>

namespace sim {

class I2cDevice {
 public:
  virtual ~I2cDevice() = default;
  // A START (or repeated START) condition was put on the bus.
  virtual void start() = 0;
  // The address byte after a START (7-bit address << 1 | read bit). Returns true to acknowledge.
  virtual bool address(std::uint8_t address_byte) = 0;
  // A byte written by the master. Returns true to acknowledge.
  virtual bool write_byte(std::uint8_t byte) = 0;
  // The next byte the master reads; `ack` is the master's answer after it (false = NACK).
  virtual std::uint8_t read_byte() = 0;
  virtual void read_acknowledged(bool ack) { (void)ack; }
  // A STOP condition was put on the bus.
  virtual void stop() = 0;
  // While true the device holds SDA low: the bus reads busy and no START can go out.
  virtual bool holds_bus() const { return false; }
};

}  // namespace sim

#endif
