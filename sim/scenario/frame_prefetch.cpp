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
  if (taken_ < taking_.size()) {
    frame = taking_[taken_++];
    return Status::frame;
  }
  std::unique_lock<std::mutex> lock(mutex_);
  if (!reader_.joinable() && !over_ && !stopping_) reader_ = std::thread([this] { read_blocks(); });
  if (taking_.capacity() > 0) spare_.push_back(std::move(taking_));
  taking_.clear();
  taken_ = 0;
  changed_.notify_all();
  changed_.wait(lock, [this] { return !full_.empty() || over_ || stopping_; });
  if (full_.empty()) {
    ended_ = true;
    return Status::end;
  }
  taking_ = std::move(full_.front());
  full_.pop_front();
  lock.unlock();
  changed_.notify_all();
  frame = taking_[taken_++];
  return Status::frame;
}

void FramePrefetch::read_blocks() {
  for (;;) {
    std::vector<ScheduledFrame> block;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [this] { return stopping_ || full_.size() < blocks_; });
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
    while (block.size() < block_ && (status = source_->next(frame)) == Status::frame) block.push_back(frame);
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!block.empty()) full_.push_back(std::move(block));
      // A source read to its end gives `end` (a polled one might say `wait`: taken as its end).
      if (status != Status::frame) over_ = true;
    }
    changed_.notify_all();
    if (status != Status::frame) return;
  }
}

}  // namespace sim
