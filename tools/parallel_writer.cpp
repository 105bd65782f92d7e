#include "tools/parallel_writer.h"

#include <utility>

namespace tools {

ParallelWriter::ParallelWriter(const FrameWriter& prototype, unsigned workers, Sink sink)
    : sink_(std::move(sink)), most_in_flight_(4 * (workers == 0 ? 1 : workers)) {
  if (workers == 0) workers = 1;
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this, writer = prototype.clone()]() mutable { work(std::move(writer)); });
  }
}

ParallelWriter::~ParallelWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closing_ = true;
  }
  work_ready_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void ParallelWriter::take_block() {
  if (!spare_.empty()) {
    filling_ = std::move(spare_.back());
    spare_.pop_back();
  } else {
    filling_ = std::make_unique<Block>();
    filling_->records.reserve(kBlockRecords);
  }
}

void ParallelWriter::submit() {
  if (!filling_ || filling_->records.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    to_format_.push_back(filling_.get());
    in_order_.push_back(std::move(filling_));
  }
  work_ready_.notify_one();
  write_done_blocks(false);
}

void ParallelWriter::drain() {
  submit();
  write_done_blocks(true);
}

// Writes the blocks at the front that are formatted; waits for the front one while too many
// are in flight, or for all of them.
void ParallelWriter::write_done_blocks(bool wait_for_all) {
  for (;;) {
    std::unique_ptr<Block> front;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (in_order_.empty()) return;
      if (wait_for_all || in_order_.size() > most_in_flight_) {
        block_done_.wait(lock, [this] { return in_order_.front()->done; });
      } else if (!in_order_.front()->done) {
        return;
      }
      front = std::move(in_order_.front());
      in_order_.pop_front();
    }
    if (!failed_ && !sink_(front->text.view())) failed_ = true;
    front->records.clear();
    front->text.clear();
    front->done = false;
    spare_.push_back(std::move(front));
  }
}

void ParallelWriter::work(std::unique_ptr<FrameWriter> writer) {
  for (;;) {
    Block* block = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      work_ready_.wait(lock, [this] { return closing_ || !to_format_.empty(); });
      if (to_format_.empty()) return;
      block = to_format_.front();
      to_format_.pop_front();
    }
    for (const Stamped& s : block->records) writer->frame(s.record, s.time_us, block->text);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      block->done = true;
    }
    block_done_.notify_all();
  }
}

}  // namespace tools
