// USART1's transmit line taken out of the run as it talks: to standard output (a pipe into
// velmora-trace, a file) or to a pseudo-terminal that any terminal program opens as it would
// a USB-serial adapter.
#ifndef VELMORA_SIM_SERIAL_OUT_H
#define VELMORA_SIM_SERIAL_OUT_H

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class SerialOut {
 public:
  // Writes to `fd` (closed at the end when `owned`). Every byte is kept: a full pipe makes
  // the run wait for its reader.
  static std::unique_ptr<SerialOut> to_fd(int fd, std::string name, bool owned = false);
  // Writes to a new file (or one emptied); nothing when it cannot be made.
  static std::unique_ptr<SerialOut> to_file(const std::string& path, std::string& error);
  // A new pseudo-terminal in raw mode; name() is its terminal side (/dev/pts/N). Bytes
  // wait in the terminal until it is read; when its buffer stays full for a second (nobody
  // reads), the bytes that do not fit are dropped, as on a serial line nobody listens to.
  // At the end, what the reader has not taken yet is left to it while it keeps reading.
  static std::unique_ptr<SerialOut> pseudo_terminal(std::string& error);
  ~SerialOut();
  SerialOut(const SerialOut&) = delete;
  SerialOut& operator=(const SerialOut&) = delete;

  // Held until flush(), or sent once a block has gathered.
  void put(std::uint8_t byte) {
    held_.push_back(byte);
    if (held_.size() >= kBlock) flush();
  }
  // Sends what is held. False when the other side has gone (failure() says how).
  bool flush();

  const std::string& name() const { return name_; }
  const std::string& failure() const { return failure_; }
  std::uint64_t sent() const { return sent_; }
  std::uint64_t dropped() const { return dropped_; }

 private:
  static constexpr std::size_t kBlock = 1 << 16;
  SerialOut() = default;
  void drain_terminal();

  int fd_ = -1;
  int terminal_ = -1;  // the pseudo-terminal's own side, held open so that it stays usable
  bool owned_ = false;
  bool drop_when_full_ = false;
  std::string name_;
  std::string failure_;
  std::vector<std::uint8_t> held_;
  std::uint64_t sent_ = 0;
  std::uint64_t dropped_ = 0;
  std::optional<std::chrono::steady_clock::time_point> full_since_;
};

}  // namespace sim

#endif
