/*
 * Keeps one long-lived child process at a prepared state and forks a fresh copy of it per input.
 * run() puts the input in shared memory and sends one byte down the request pipe; serve() forks a
 * worker, waits for it and answers with one byte, after which run() reads the verdict. The bytes
 * carry no data: they hand the shared memory from one process to the other, so it needs no lock.
 * The constructor maps that memory before launch() forks, which is what makes it common to all
 * three processes.
 */
#include "fuzz/snapshot_server.h"

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The coverage counters of every instrumented module, laid out by the linker in one section
// (present only in a libFuzzer build; elsewhere both symbols are null).
extern "C" {
extern std::uint8_t __start___sancov_cntrs[] __attribute__((weak, visibility("hidden")));
extern std::uint8_t __stop___sancov_cntrs[] __attribute__((weak, visibility("hidden")));
// Sanitizer run-time hooks, present only in sanitizer builds.
void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));
void __sanitizer_print_stack_trace(void) __attribute__((weak));
}

namespace fuzz {

namespace {

constexpr std::size_t kMessageMax = 16384;

// Loops because write() may take fewer bytes than asked or be interrupted by a signal. False means
// the rest could not be written.
bool write_all(int fd, const void* data, std::size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// One byte, or false at the end of the pipe.
bool read_byte(int fd) {
  char c = 0;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 is end of file: every write end of the pipe is closed, so the peer has gone.
    return n == 1;
  }
}

// In the server and its workers: a fatal signal prints where it happened, then ends the
// process with it. The fuzzer's own handlers, inherited through the fork, would report the
// wrong input.
extern "C" void worker_fatal_signal(int sig) {
  static const char text[] = "worker: fatal signal\n";
  (void)!::write(2, text, sizeof text - 1);
  if (__sanitizer_print_stack_trace != nullptr) __sanitizer_print_stack_trace();
  // With the default action back in place, the raised signal ends the process itself, so waitpid()
  // reports a death by that signal and not an ordinary exit.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void take_own_signals() {
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(nullptr);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) std::signal(sig, worker_fatal_signal);
  // SIGALRM needs its default action: the worker's alarm() then kills it, and serve() recognises
  // that signal as the time limit.
  for (int sig : {SIGALRM, SIGINT, SIGTERM, SIGUSR1, SIGUSR2, SIGXFSZ}) std::signal(sig, SIG_DFL);
}

}  // namespace

// Lives in a MAP_SHARED mapping, so writes made after a fork stay visible on both sides. run()
// fills the input, the server clears the verdict before each worker, and the worker or the server
// sets it.
struct SnapshotServer::Shared {
  std::size_t input_size;
  std::uint8_t input[kMaxInput];
  int finished;  // the worker reached finish()
  int failed;
  char message[kMessageMax];
};

SnapshotServer::SnapshotServer(std::function<void(SnapshotServer&)> start) : start_(std::move(start)) {
  void* memory = ::mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    std::perror("snapshot server: mmap");
    std::abort();
  }
  shared_ = static_cast<Shared*>(memory);
  const std::uint8_t* first = __start___sancov_cntrs;
  const std::uint8_t* last = __stop___sancov_cntrs;
  // Without the section both symbols are null, counter_count_ stays 0 and every coverage step is
  // skipped.
  if (first != nullptr && last > first) {
    counter_count_ = static_cast<std::size_t>(last - first);
    void* counters = ::mmap(nullptr, counter_count_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (counters == MAP_FAILED) {
      std::perror("snapshot server: mmap");
      std::abort();
    }
    counters_ = static_cast<std::uint8_t*>(counters);
  }
}

SnapshotServer::~SnapshotServer() {
  // A worker holds a forked copy of this object; its pipe ends were closed in serve().
  if (in_worker_) return;
  if (request_fd_ >= 0) ::close(request_fd_);
  if (response_fd_ >= 0) ::close(response_fd_);
  if (server_ > 0) {
    ::kill(server_, SIGKILL);
    while (::waitpid(server_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  ::munmap(shared_, sizeof(Shared));
  if (counters_ != nullptr) ::munmap(counters_, counter_count_);
}

void SnapshotServer::launch() {
  int request[2];
  int response[2];
  if (::pipe(request) != 0 || ::pipe(response) != 0) {
    std::perror("snapshot server: pipe");
    std::abort();
  }
  // Output still buffered at the fork would exist in both processes and could be printed twice.
  std::fflush(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("snapshot server: fork");
    std::abort();
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl() took effect, no death signal would come; a changed parent
    // pid reveals that.
    if (::getppid() != parent) ::_exit(0);
    ::close(request[1]);
    ::close(response[0]);
    // The server keeps just its own two ends. Had it kept the request pipe's write end, it would
    // hold the pipe open itself and read_byte() could not see the fuzzer leave.
    request_fd_ = request[0];
    response_fd_ = response[1];
    take_own_signals();
    start_(*this);
    // The start ended without reaching the snapshot: every input fails with that.
    for (;;) {
      if (!read_byte(request_fd_)) ::_exit(0);
      shared_->finished = 1;
      shared_->failed = 1;
      std::snprintf(shared_->message, kMessageMax, "the start ended before it reached the snapshot");
      if (!write_all(response_fd_, "x", 1)) ::_exit(0);
    }
  }
  ::close(request[0]);
  ::close(response[1]);
  request_fd_ = request[1];
  response_fd_ = response[0];
  server_ = pid;
}

std::vector<std::uint8_t> SnapshotServer::serve() {
  for (;;) {
    if (!read_byte(request_fd_)) ::_exit(0);  // the fuzzer has gone
    // The worker's counters start from zero, so what it reports is the input's own coverage.
    if (counter_count_ != 0) std::memset(__start___sancov_cntrs, 0, counter_count_);
    shared_->finished = 0;
    shared_->failed = 0;
    shared_->message[0] = '\0';
    std::fflush(nullptr);
    const pid_t server = ::getpid();
    const pid_t worker = ::fork();
    if (worker < 0) {
      shared_->finished = 1;
      shared_->failed = 1;
      std::snprintf(shared_->message, kMessageMax, "fork of a worker failed: %s", std::strerror(errno));
    } else if (worker == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != server) ::_exit(0);
      in_worker_ = true;
      ::close(request_fd_);
      ::close(response_fd_);
      take_own_signals();
      ::alarm(kWorkerSeconds);
      // Control returns into start_ inside the worker, which runs the input and ends in finish().
      // The vector holds exactly input_size bytes, not the whole buffer.
      return std::vector<std::uint8_t>(shared_->input, shared_->input + shared_->input_size);
    } else {
      int status = 0;
      while (::waitpid(worker, &status, 0) < 0 && errno == EINTR) {
      }
      // A signal overrides whatever finish() stored. An exit with status 0 passes this check only
      // if finished is set, so code under test that calls exit(0) by itself counts as a failure.
      if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        shared_->failed = 1;
        std::snprintf(shared_->message, kMessageMax, "the worker was ended by signal %d (%s)%s", sig, strsignal(sig),
                      sig == SIGALRM ? ": the input ran longer than the real-time limit" : "");
      } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || shared_->finished == 0) {
        shared_->failed = 1;
        std::snprintf(shared_->message, kMessageMax, "the worker exited with status %d (see the report above)",
                      WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      }
    }
    if (!write_all(response_fd_, "x", 1)) ::_exit(0);
  }
}

void SnapshotServer::finish(const std::string& failure) {
  shared_->failed = failure.empty() ? 0 : 1;
  // Leaves room for the terminator: a 20000-byte failure text is cut to 16383 bytes.
  const std::size_t n = std::min(failure.size(), kMessageMax - 1);
  std::memcpy(shared_->message, failure.data(), n);
  shared_->message[n] = '\0';
  if (counter_count_ != 0) std::memcpy(counters_, __start___sancov_cntrs, counter_count_);
  shared_->finished = 1;
  std::fflush(nullptr);
  ::_exit(0);
}

void SnapshotServer::merge_coverage() {
  if (counter_count_ == 0) return;
  for (std::size_t i = 0; i < counter_count_; ++i) {
    // Keeps the larger count per counter: 5 from the worker over 3 here gives 5, while 2 over 3
    // leaves 3.
    if (counters_[i] > __start___sancov_cntrs[i]) __start___sancov_cntrs[i] = counters_[i];
  }
  // A worker that dies before finish() copies no counters; zeros here keep the previous input's
  // coverage from being credited to it.
  std::memset(counters_, 0, counter_count_);
}

std::optional<std::string> SnapshotServer::run(const std::uint8_t* data, std::size_t size) {
  if (server_ < 0) launch();
  const std::size_t n = std::min(size, kMaxInput);
  shared_->input_size = n;
  if (n != 0) std::memcpy(shared_->input, data, n);
  if (!write_all(request_fd_, "x", 1) || !read_byte(response_fd_)) {
    ::close(request_fd_);
    ::close(response_fd_);
    // With the descriptors and server_ back at -1, the next run() launches a new server and
    // repeats the start.
    request_fd_ = response_fd_ = -1;
    while (::waitpid(server_, nullptr, 0) < 0 && errno == EINTR) {
    }
    server_ = -1;
    return std::string("the snapshot server died (see the report above)");
  }
  merge_coverage();
  if (shared_->failed != 0) return std::string(shared_->message);
  return std::nullopt;
}

}  // namespace fuzz
