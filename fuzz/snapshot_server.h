// Runs fuzz inputs from a snapshot: a server process does the expensive start once (the
// firmware's start-up on the virtual board takes more than a virtual second) and then, for
// every input, forks a worker from the state it reached, so each input starts from exactly
// that state and leaves nothing behind.
//
//   fuzzer process ──fork──► server: start() ... serve() ──fork per input──► worker
//        ▲    input, verdict and coverage in shared memory       │ runs the input, finish()
//        └───────────────────────────────────────────────────────┘
//
// The fuzzer process itself never runs the code under test. Under libFuzzer the worker
// copies the coverage counters of the whole program (the __sancov_cntrs section) into shared
// memory before it ends, and run() merges them into the fuzzer's own counters, so coverage
// guides the fuzzer as if the input had run in its process. A worker that dies (a sanitizer
// report, a signal, a hang past its real-time limit) or finishes with a failure makes run()
// return that failure; the caller aborts, and libFuzzer keeps the input as a crash.
//
// The server and its workers die with the fuzzer process (PR_SET_PDEATHSIG).
#ifndef VELMORA_FUZZ_SNAPSHOT_SERVER_H
#define VELMORA_FUZZ_SNAPSHOT_SERVER_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fuzz {

class SnapshotServer {
 public:
  static constexpr std::size_t kMaxInput = 1 << 16;
  static constexpr unsigned kWorkerSeconds = 20;  // real-time limit of one input

  // `start` runs in the server process: it brings the code under test to the snapshot and
  // calls serve() there. If it returns instead, the server reports that to every run().
  explicit SnapshotServer(std::function<void(SnapshotServer&)> start);
  ~SnapshotServer();
  SnapshotServer(const SnapshotServer&) = delete;
  SnapshotServer& operator=(const SnapshotServer&) = delete;

  // In the fuzzer process: runs one input (cut to kMaxInput bytes) in a fresh worker.
  // Returns nothing when the worker finished without a failure, else what went wrong.
  std::optional<std::string> run(const std::uint8_t* data, std::size_t size);

  // In the server, at the snapshot: waits for inputs and forks a worker for each. Returns
  // only in a worker, with that worker's input.
  std::vector<std::uint8_t> serve();

  // In the worker: ends it with `failure` (empty: the input passed). Never returns.
  [[noreturn]] void finish(const std::string& failure);

 private:
  struct Shared;

  void launch();
  void merge_coverage();

  std::function<void(SnapshotServer&)> start_;
  Shared* shared_ = nullptr;
  std::uint8_t* counters_ = nullptr;  // shared copy of the coverage counters
  std::size_t counter_count_ = 0;
  pid_t server_ = -1;
  int request_fd_ = -1;   // fuzzer -> server
  int response_fd_ = -1;  // server -> fuzzer
  bool in_worker_ = false;
};

}  // namespace fuzz

#endif
