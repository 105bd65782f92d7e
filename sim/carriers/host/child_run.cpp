/*
 * Forks, runs the work in the child and carries its outcome to the parent over a pipe as one
 * framed message. The parent reads until end of file, reaps the child, then checks exit status,
 * length and tag in that order before it hands the bytes back.
 */
#include "sim/carriers/host/child_run.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>

namespace sim {

namespace {

// A write may take only part of the data, so the loop continues from where it stopped and retries
// when a signal interrupts it.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// In the child: a one-byte tag (0 = result, 1 = exception text), the length and the bytes.
void send(int fd, char tag, const std::string& bytes) {
  // A 3-byte result travels as 1 + 8 + 3 = 12 bytes. The length is in host byte order, which suits
  // two copies of one process.
  const std::uint64_t length = bytes.size();
  // Stops at the first failed write; exit status 3 then tells the parent that the message is
  // incomplete.
  const bool ok = write_all(fd, &tag, 1) &&
                  write_all(fd, reinterpret_cast<const char*>(&length), sizeof length) &&
                  write_all(fd, bytes.data(), bytes.size());
  ::close(fd);
  // _exit: no atexit handlers, no flushing of the parent's copied stdio buffers.
  ::_exit(ok ? 0 : 3);
}

void set(std::string* failure, std::string what) {
  if (failure != nullptr) *failure = std::move(what);
}

}  // namespace

std::optional<std::string> run_in_child(const std::function<std::string()>& body, std::string* failure) {
  int fds[2];
  if (::pipe(fds) != 0) {
    set(failure, std::string("pipe failed: ") + std::strerror(errno));
    return std::nullopt;
  }
  std::fflush(nullptr);  // nothing buffered before the fork is written twice
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    set(failure, std::string("fork failed: ") + std::strerror(errno));
    return std::nullopt;
  }
  if (pid == 0) {
    ::close(fds[0]);
    try {
      std::string result = body();
      // send() leaves through _exit, which would drop output that body left in stdio buffers.
      std::fflush(nullptr);
      send(fds[1], 0, result);
    } catch (const std::exception& e) {
      send(fds[1], 1, std::string("exception: ") + e.what());
    } catch (...) {
      send(fds[1], 1, "exception of unknown type");
    }
  }

  ::close(fds[1]);
  std::string received;
  char buffer[65536];
  // Reading comes before waitpid: a child with more output than the pipe holds blocks until it is
  // drained, so waiting first could deadlock. End of file arrives only because the parent has
  // closed its own write end.
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  // The status is judged before the bytes, so a crash is reported as such and not as a short
  // message.
  if (WIFSIGNALED(status)) {
    set(failure, std::string("child killed by signal ") + std::to_string(WTERMSIG(status)) + " (" +
                     strsignal(WTERMSIG(status)) + ")");
    return std::nullopt;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    set(failure, "child exited with status " + std::to_string(WEXITSTATUS(status)));
    return std::nullopt;
  }
  std::uint64_t length = 0;
  if (received.size() < 1 + sizeof length) {
    set(failure, "child exited without sending its result");
    return std::nullopt;
  }
  std::memcpy(&length, received.data() + 1, sizeof length);
  if (received.size() != 1 + sizeof length + length) {
    set(failure, "child's result was cut short");
    return std::nullopt;
  }
  std::string bytes = received.substr(1 + sizeof length);
  // Tag 1: the payload is the exception's text, which becomes the failure.
  if (received[0] != 0) {
    set(failure, bytes);
    return std::nullopt;
  }
  return bytes;
}

}  // namespace sim
