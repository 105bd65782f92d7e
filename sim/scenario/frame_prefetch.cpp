#include "sim/scenario/frame_prefetch.h"

#include <utility>

namespace sim {

FramePrefetch::FramePrefetch(std::shared_ptr<FrameSource> source, std::size_t block, std::size_t blocks)
    : source_(std::move(source)), block_(block == 0 ? 1 : block), blocks_(blocks == 0 ? 1 : blocks) {}

FramePrefetch::~FramePrefetch() { stop(); }

void FramePrefetch::stop() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (reader_.joinable()) reader_.join();
  if (preparer_.joinable()) preparer_.join();
}

FrameSource::Status FramePrefetch::next(ScheduledFrame& frame) {
  const ScheduledFrame* in_place = nullptr;
  const Status status = next_in_place(in_place);
  if (status == Status::frame) frame = *in_place;
  return status;
}

FrameSource::Status FramePrefetch::next_in_place(const ScheduledFrame*& frame) {
  if (taken_ < taking_.size()) {
    // The frames were written on the reading thread's core: their lines are asked for a few
    // frames ahead, so that the run does not wait for each.
    if (taken_ + kAhead < taking_.size()) __builtin_prefetch(&taking_[taken_ + kAhead]);
    frame = &taking_[taken_++];
    return Status::frame;
  }
  frame = nullptr;
  std::unique_lock<std::mutex> lock(mutex_);
  if (!reader_.joinable() && !over_ && !stopping_) {
    reader_ = std::thread([this] { read_blocks(); });
    if (prepare_apart_) preparer_ = std::thread([this] { prepare_blocks(); });
  }
  if (taking_.capacity() > 0) spare_.push_back(std::move(taking_));
  taking_.clear();
  taken_ = 0;
  if (full_.empty() && !over_ && !stopping_) {
    run_waits_ = true;
    if (reader_waits_) changed_.notify_all();
    changed_.wait(lock, [this] { return !full_.empty() || over_ || stopping_; });
    run_waits_ = false;
  }
  if (full_.empty()) {
    ended_ = true;
    return Status::end;
  }
  taking_ = std::move(full_.front());
  full_.pop_front();
  // The reader sleeps until half the blocks are taken, not woken for every one.
  if (reader_waits_ && blocks_ahead() <= blocks_ / 2) changed_.notify_all();
  lock.unlock();
  frame = &taking_[taken_++];
  return Status::frame;
}

void FramePrefetch::read_blocks() {
  for (;;) {
    std::vector<ScheduledFrame> block;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!stopping_ && blocks_ahead() >= blocks_) {
        // All blocks wait: on again once the run has taken half of them (its own wait, with
        // nothing left to take, wakes the reader too: its flag stays set until it has the lock
        // again, and the blocks filled meanwhile must not let the reader run on past its bound).
        reader_waits_ = true;
        changed_.wait(lock, [this] {
          return stopping_ || blocks_ahead() <= blocks_ / 2 || (run_waits_ && blocks_ahead() == 0);
        });
        reader_waits_ = false;
      }
      if (stopping_) return;
      if (!spare_.empty()) {
        block = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    block.clear();
    block.reserve(block_);
    Status status = Status::frame;
    ScheduledFrame frame;
    const bool prepare_here = prepare_ && !prepare_apart_;
    while (block.size() < block_ && (status = source_->next(frame)) == Status::frame) {
      if (prepare_here) prepare_(frame);
      block.push_back(frame);
    }
    bool wake = false;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!block.empty()) (prepare_apart_ ? read_ : full_).push_back(std::move(block));
      // A source read to its end gives `end` (a polled one might say `wait`: taken as its end).
      if (status != Status::frame) {
        source_over_ = true;
        if (!prepare_apart_) over_ = true;
      }
      wake = prepare_apart_ ? preparer_waits_ : run_waits_;
    }
    if (wake) changed_.notify_all();
    if (status != Status::frame) return;
  }
}

void FramePrefetch::prepare_blocks() {
  for (;;) {
    std::vector<ScheduledFrame> block;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (read_.empty() && !source_over_ && !stopping_) {
        preparer_waits_ = true;
        changed_.wait(lock, [this] { return stopping_ || !read_.empty() || source_over_; });
        preparer_waits_ = false;
      }
      if (stopping_) return;
      if (read_.empty()) {
        // The source is over and every block it gave is with the run.
        over_ = true;
        const bool wake = run_waits_;
        lock.unlock();
        if (wake) changed_.notify_all();
        return;
      }
      block = std::move(read_.front());
      read_.pop_front();
      preparing_ = true;
    }
    for (ScheduledFrame& frame : block) prepare_(frame);
    bool wake = false;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      full_.push_back(std::move(block));
      preparing_ = false;
      wake = run_waits_;
    }
    if (wake) changed_.notify_all();
  }
}

}  // namespace sim
