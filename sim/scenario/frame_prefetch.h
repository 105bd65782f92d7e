// Frames of a source read on a thread of their own, ahead of the run that takes them, in
// blocks: the run finds the next frame waiting instead of reading and parsing its line itself.
// It takes them in the source's order, so the run is the same either way. At most `blocks`
// blocks of `block` frames wait at a time, whatever the length of the source.
//
// The source is read only by the thread from the first next() until the end of the source
// or stop(); the source may be looked at again (its counts, its reader) after stop(), and
// failed() once next() has said `end`. For a source that is read to its end without waiting
// (a file), not for a polled stream. A process that forks after the first next() leaves the
// reading thread (and the preparing one) behind: its child must not read on.
#ifndef VELMORA_SIM_FRAME_PREFETCH_H
#define VELMORA_SIM_FRAME_PREFETCH_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "sim/scenario/scenario.h"

namespace sim {

class FramePrefetch : public FrameSource {
 public:
  explicit FramePrefetch(std::shared_ptr<FrameSource> source, std::size_t block = 2048, std::size_t blocks = 8);
  ~FramePrefetch() override;
  FramePrefetch(const FramePrefetch&) = delete;
  FramePrefetch& operator=(const FramePrefetch&) = delete;

  Status next(ScheduledFrame& frame) override;
  Status next_in_place(const ScheduledFrame*& frame) override;
  // Work done on every frame before the run takes it (set before the first next()): on the
  // reading thread, or with `own_thread` on a thread of its own that takes each block from the
  // reading one, so that reading and preparing go on side by side.
  void prepare_each(std::function<void(ScheduledFrame&)> prepare, bool own_thread = false) {
    prepare_ = std::move(prepare);
    prepare_apart_ = own_thread && prepare_ != nullptr;
  }
  bool failed() const override { return source_->failed(); }

  // Ends the reading (if it still goes on) and waits for the thread.
  void stop();
  // Whether next() has said `end`: the run came to the end of the source (what the source
  // met beyond the frames it gave, the run did not).
  bool ended() const { return ended_; }

 private:
  void read_blocks();
  void prepare_blocks();
  // Blocks read and not yet taken by the run: the look-ahead's bound counts them all.
  std::size_t blocks_ahead() const { return full_.size() + read_.size() + (preparing_ ? 1 : 0); }

  static constexpr std::size_t kAhead = 8;  // frames between the one taken and the one asked for

  std::shared_ptr<FrameSource> source_;
  std::function<void(ScheduledFrame&)> prepare_;
  bool prepare_apart_ = false;  // prepare_ runs on preparer_
  const std::size_t block_;
  const std::size_t blocks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<ScheduledFrame>> full_;   // read (and prepared), in order
  std::deque<std::vector<ScheduledFrame>> read_;   // read, waiting for preparer_, in order
  bool preparing_ = false;                         // preparer_ holds the block after read_'s
  std::vector<std::vector<ScheduledFrame>> spare_;  // taken, to be filled again
  bool source_over_ = false;  // the source has no more frames
  bool over_ = false;         // and no more blocks will come to full_
  bool stopping_ = false;
  bool run_waits_ = false;       // next() waits for a block
  bool reader_waits_ = false;    // the reading thread waits for room
  bool preparer_waits_ = false;  // the preparing thread waits for a block
  std::vector<ScheduledFrame> taking_;  // the block the run takes frames from
  std::size_t taken_ = 0;
  bool ended_ = false;
  std::thread reader_;
  std::thread preparer_;
};

}  // namespace sim

#endif
