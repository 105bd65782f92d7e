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
  if (!reader_.joinable() && !over_ && !stopping_) reader_ = std::thread([this] { read_blocks(); });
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
  if (reader_waits_ && full_.size() <= blocks_ / 2) changed_.notify_all();
  lock.unlock();
  frame = &taking_[taken_++];
  return Status::frame;
}

void FramePrefetch::read_blocks() {
  for (;;) {
    std::vector<ScheduledFrame> block;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!stopping_ && full_.size() >= blocks_) {
        // All blocks wait: on again once the run has taken half of them (or waits itself, with
        // nothing left to take: its flag stays set until it has the lock again, and the blocks
        // filled meanwhile must not let the reader run on past its bound).
        reader_waits_ = true;
        changed_.wait(lock, [this] {
          return stopping_ || full_.size() <= blocks_ / 2 || (run_waits_ && full_.empty());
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
    while (block.size() < block_ && (status = source_->next(frame)) == Status::frame) {
      if (prepare_) prepare_(frame);
      block.push_back(frame);
    }
    bool wake = false;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!block.empty()) full_.push_back(std::move(block));
      // A source read to its end gives `end` (a polled one might say `wait`: taken as its end).
      if (status != Status::frame) over_ = true;
      wake = run_waits_;
    }
    if (wake) changed_.notify_all();
    if (status != Status::frame) return;
  }
}

}  // namespace sim
