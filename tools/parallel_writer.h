// Formatting of a long trace on worker threads: records are gathered in blocks, each block
// is formatted by a worker with its own copy of the writer, and the text of the blocks goes
// out in the order of the records. The reader stays on the caller's thread.
//
// Every copy starts from the prototype's state and writes a block as the prototype would have
// written it; this holds for the writers of frame_writers.h, whose state after their first
// record (header written, first time kept) does not change from one record to the next,
// except for caches.
#ifndef VELMORA_TOOLS_PARALLEL_WRITER_H
#define VELMORA_TOOLS_PARALLEL_WRITER_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/frame_writers.h"

namespace tools {

class ParallelWriter {
 public:
  // Takes the text of each block in order; returns false when writing failed, which stops
  // the writing of further blocks.
  using Sink = std::function<bool(std::string_view)>;

  ParallelWriter(const FrameWriter& prototype, unsigned workers, Sink sink);
  ~ParallelWriter();
  ParallelWriter(const ParallelWriter&) = delete;
  ParallelWriter& operator=(const ParallelWriter&) = delete;

  void add(const TraceRecord& record, std::uint64_t time_us) {
    if (!filling_) take_block();
    filling_->records.push_back({record, time_us});
    if (filling_->records.size() >= kBlockRecords) submit();
  }
  // Formats and writes out everything added so far; the workers stay for more.
  void drain();
  bool failed() const { return failed_; }

  static constexpr std::size_t kBlockRecords = 4096;

 private:
  struct Stamped {
    TraceRecord record;
    std::uint64_t time_us;
  };
  struct Block {
    std::vector<Stamped> records;
    TextBuffer text{1u << 18};
    bool done = false;
  };

  void take_block();
  void submit();
  void write_done_blocks(bool wait_for_all);
  void work(std::unique_ptr<FrameWriter> writer);

  Sink sink_;
  bool failed_ = false;
  std::unique_ptr<Block> filling_;
  std::deque<std::unique_ptr<Block>> in_order_;  // submitted, in the order of their records
  std::deque<Block*> to_format_;
  std::vector<std::unique_ptr<Block>> spare_;
  std::size_t most_in_flight_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable block_done_;
  bool closing_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace tools

#endif
