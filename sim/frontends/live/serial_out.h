// USART1's transmit line taken out of the run as it talks: to standard output (a pipe into
// velmora-trace, a file) or to a pseudo-terminal that any terminal program opens as it would
// a USB-serial adapter.
#ifndef VELMORA_SIM_SERIAL_OUT_H
#define VELMORA_SIM_SERIAL_OUT_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class SerialOut {
 public:
  // Writes to `fd` (not closed at the end). Every byte is kept: a full pipe makes the run
  // wait for its reader.
  static std::unique_ptr<SerialOut> to_fd(int fd, std::string name);
  // A new pseudo-terminal in raw mode; path() names its terminal side (/dev/pts/N). Bytes
  // wait in the terminal until it is read; when its buffer stays full (nobody reads), the
  // bytes that do not fit are dropped, as on a serial line nobody listens to.
  static std::unique_ptr<SerialOut> pseudo_terminal(std::string& error);
  ~SerialOut();
  SerialOut(const SerialOut&) = delete;
  SerialOut& operator=(const SerialOut&) = delete;

  void put(std::uint8_t byte) { held_.push_back(byte); }
  // Sends what is held. False when the other side has gone (failure() says how).
  bool flush();

  const std::string& name() const { return name_; }
  const std::string& failure() const { return failure_; }
  std::uint64_t sent() const { return sent_; }
  std::uint64_t dropped() const { return dropped_; }

 private:
  SerialOut() = default;

  int fd_ = -1;
  int terminal_ = -1;  // the pseudo-terminal's own side, held open so that it stays usable
  bool owned_ = false;
  bool drop_when_full_ = false;
  std::string name_;
  std::string failure_;
  std::vector<std::uint8_t> held_;
  std::uint64_t sent_ = 0;
  std::uint64_t dropped_ = 0;
};

}  // namespace sim

#endif
