#include "sim/frontends/live/serial_out.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

// How long a full pseudo-terminal may hold up the run before its bytes are dropped: long
// enough for a reader that is just starting to open it.
constexpr auto kTerminalPatience = std::chrono::seconds(1);

}  // namespace

std::unique_ptr<SerialOut> SerialOut::to_fd(int fd, std::string name, bool owned) {
  std::unique_ptr<SerialOut> out(new SerialOut);
  out->fd_ = fd;
  out->owned_ = owned;
  out->name_ = std::move(name);
  return out;
}

std::unique_ptr<SerialOut> SerialOut::to_file(const std::string& path, std::string& error) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  return to_fd(fd, path, true);
}

std::unique_ptr<SerialOut> SerialOut::pseudo_terminal(std::string& error) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    error = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
    if (master >= 0) ::close(master);
    return nullptr;
  }
  const char* path = ::ptsname(master);
  const int terminal = path == nullptr ? -1 : ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0) {
    error = std::string("cannot open the pseudo-terminal's side: ") + std::strerror(errno);
    ::close(master);
    return nullptr;
  }
  // Raw: the bytes reach the reader as they left USART1 (no CR/LF translation, no echo).
  termios mode{};
  if (::tcgetattr(terminal, &mode) == 0) {
    ::cfmakeraw(&mode);
    ::tcsetattr(terminal, TCSANOW, &mode);
  }
  const int flags = ::fcntl(master, F_GETFL);
  if (flags >= 0) ::fcntl(master, F_SETFL, flags | O_NONBLOCK);
  std::unique_ptr<SerialOut> out(new SerialOut);
  out->fd_ = master;
  out->terminal_ = terminal;
  out->owned_ = true;
  out->drop_when_full_ = true;
  out->name_ = path;
  return out;
}

SerialOut::~SerialOut() {
  drain_terminal();
  if (owned_ && fd_ >= 0) ::close(fd_);
  if (terminal_ >= 0) ::close(terminal_);
}

// Closing the pseudo-terminal hangs up its reader and discards what it has not read yet: the
// last records of a run would be lost. So the end waits while the reader still takes bytes,
// and gives up once none has been taken for the patience of a full terminal (nobody reads).
void SerialOut::drain_terminal() {
  if (terminal_ < 0 || fd_ < 0) return;
  int waiting = 0;
  int before = -1;
  auto since = std::chrono::steady_clock::now();
  while (::ioctl(terminal_, FIONREAD, &waiting) == 0 && waiting > 0) {
    const auto now = std::chrono::steady_clock::now();
    if (waiting != before) {
      before = waiting;
      since = now;
    } else if (now - since >= kTerminalPatience) {
      return;
    }
    ::poll(nullptr, 0, 5);
  }
}

bool SerialOut::flush() {
  if (!failure_.empty()) {
    held_.clear();
    return false;
  }
  std::size_t done = 0;
  while (done < held_.size()) {
    const ssize_t n = ::write(fd_, held_.data() + done, held_.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      sent_ += static_cast<std::uint64_t>(n);
      full_since_.reset();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (drop_when_full_) {
        // Full: wait for a reader for a while, then drop what does not fit until it reads.
        const auto now = std::chrono::steady_clock::now();
        if (!full_since_) full_since_ = now;
        if (now - *full_since_ >= kTerminalPatience) {
          dropped_ += held_.size() - done;
          break;
        }
      }
      pollfd p{fd_, POLLOUT, 0};
      ::poll(&p, 1, 5);
      continue;
    }
    failure_ = n < 0 && errno == EPIPE ? "the reader of " + name_ + " went away"
                                       : "cannot write " + name_ + ": " + std::strerror(n < 0 ? errno : EIO);
    held_.clear();
    return false;
  }
  held_.clear();
  return true;
}

}  // namespace sim
