// The GDB server tests' helpers: velmora-sim --image --gdb as a child process (its port read
// from its standard error), files, and a debugger's end of the connection made of a plain
// socket, for what gdb-multiarch never sends on its own (bad checksums, stray interrupts, a
// connection dropped mid-run).
#ifndef VELMORA_TEST_FRONTENDS_GDB_SIM_UNDER_GDB_H
#define VELMORA_TEST_FRONTENDS_GDB_SIM_UNDER_GDB_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test/support/patterns.h"
#include "test/support/program.h"
#include "test/support/work_files.h"

namespace sim_under_gdb {

namespace fs = std::filesystem;

inline const std::string kSim = std::string(VELMORA_BINARY_DIR) + "/sim/velmora-sim";
inline const std::string kImage = VELMORA_IMAGE_PATH;

using test_support::read_file;
using test_support::write_file;

inline fs::path work_dir(const std::string& name) {
  const fs::path dir = fs::path(VELMORA_BINARY_DIR) / "test-work" / "gdb" / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// The determinism comparisons run a scenario twice: without gdb, its outputs in dir/plain, and
// under gdb, its outputs in dir/debugged.
//
// The run without gdb; its exit status.
inline int run_without_gdb(const fs::path& dir, const std::vector<std::string>& scenario) {
  std::vector<std::string> args = {"--image", kImage, "-q", "--out", (dir / "plain").string()};
  args.insert(args.end(), scenario.begin(), scenario.end());
  return test_support::run_program(kSim, args).status;
}
// The arguments of the run under gdb.
inline std::vector<std::string> debugged_run(const fs::path& dir, std::vector<std::string> scenario) {
  scenario.insert(scenario.end(), {"--out", (dir / "debugged").string()});
  return scenario;
}
// A run's trace and I2C log, for comparing two runs at once.
inline std::string trace_and_log(const fs::path& out) {
  return read_file(out / "trace.bin") + "\n--\n" + read_file(out / "i2c.log");
}

// A running velmora-sim with its GDB server on a free port; `-q` unless a summary is wanted.
class Server {
 public:
  Server(const fs::path& dir, std::vector<std::string> args, bool quiet = true) : err_(dir / "sim.err") {
    args.insert(args.begin(), {kSim, "--image", kImage, "--gdb", "0"});
    if (quiet) args.emplace_back("-q");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      std::FILE* e = std::fopen(err_.c_str(), "w");
      if (e == nullptr) _exit(127);
      dup2(fileno(e), 2);
      execv(kSim.c_str(), argv.data());
      _exit(127);
    }
    const test_support::Pattern waiting("waiting for gdb on 127\\.0\\.0\\.1:([0-9]+)");
    for (int i = 0; i < 200 && port_.empty(); ++i) {
      const std::string text = read_file(err_);
      if (const auto groups = waiting.search(text)) port_ = (*groups)[1];
      if (port_.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Server() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const std::string& port() const { return port_; }
  // The exit status once it has ended.
  int wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string err() const { return read_file(err_); }

 private:
  fs::path err_;
  pid_t pid_ = -1;
  std::string port_;
  bool waited_ = false;
};

// "$payload#cc", the checksum computed here rather than by the server's own code.
inline std::string packet(const std::string& payload) {
  unsigned sum = 0;
  for (const char c : payload) sum += static_cast<unsigned char>(c);
  char check[4];
  std::snprintf(check, sizeof check, "%02x", sum & 0xFFu);
  return "$" + payload + "#" + check;
}

inline std::string hex_of(const std::string& text) {
  std::string out;
  char two[3];
  for (const char c : text) {
    std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(c));
    out += two;
  }
  return out;
}

// The debugger's side of the connection, byte for byte.
class RawDebugger {
 public:
  explicit RawDebugger(const std::string& port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close();
    const int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawDebugger() { close(); }
  RawDebugger(const RawDebugger&) = delete;
  RawDebugger& operator=(const RawDebugger&) = delete;

  bool connected() const { return fd_ >= 0; }

  void send(const std::string& bytes) {
    for (std::size_t at = 0; fd_ >= 0 && at < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;
      at += static_cast<std::size_t>(n);
    }
  }

  // The first `n` bytes that arrive (fewer if the time runs out); the rest stays for later.
  std::string bytes(std::size_t n, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    fill([n](const std::string& b) { return b.size() >= n; }, timeout);
    return take(std::min(n, buffer_.size()));
  }
  // Everything up to and with the next whole packet ("+$T05thread:1;#d7"), or what came
  // within the time; what follows it stays for later.
  std::string reply(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    fill([](const std::string& b) { return packet_end(b) != std::string::npos; }, timeout);
    const std::size_t end = packet_end(buffer_);
    return take(end == std::string::npos ? buffer_.size() : end);
  }
  // Whatever arrives within the time (nothing, when the target runs or stays silent).
  std::string quiet_for(std::chrono::milliseconds time) {
    fill([](const std::string&) { return false; }, time);
    return take(buffer_.size());
  }

  // Sends a packet, expects its acknowledgement and the reply; the reply's payload, or what
  // came instead (in brackets).
  std::string ask(const std::string& payload) {
    send(packet(payload));
    const std::string got = reply();
    if (got.size() < 5 || got[0] != '+' || got[1] != '$') return "[" + got + "]";
    const std::string body = got.substr(2, got.size() - 5);
    if (packet(body) != got.substr(1)) return "[bad checksum: " + got + "]";
    return body;
  }

  // Gone: a close (FIN), or with `reset` an abort (RST), as a debugger killed by a signal.
  void close(bool reset = false) {
    if (fd_ < 0) return;
    if (reset) {
      const linger l{1, 0};
      ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    ::close(fd_);
    fd_ = -1;
  }

 private:
  static std::size_t packet_end(const std::string& b) {
    const std::size_t dollar = b.find('$');
    const std::size_t hash = dollar == std::string::npos ? std::string::npos : b.find('#', dollar);
    return hash != std::string::npos && b.size() >= hash + 3 ? hash + 3 : std::string::npos;
  }
  // Reads what the connection brings until `done` holds for what has come, or the time is up.
  template <typename Done>
  void fill(Done done, std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!done(buffer_) && fd_ >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  std::string take(std::size_t n) {
    std::string front = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return front;
  }

  int fd_ = -1;
  std::string buffer_;
};

}  // namespace sim_under_gdb

#endif
