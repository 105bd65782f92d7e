// Frames read ahead on a thread of their own: the same frames in the same order, a bounded
// look-ahead, an early stop that waits for nothing, the source's failure passed on.
#include "sim/scenario/frame_prefetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using sim::FramePrefetch;
using sim::FrameSource;
using sim::ScheduledFrame;

// Frames 0, 1, 2, ... up to `count`, then the end (failed when `fails`).
class Counting : public FrameSource {
 public:
  Counting(std::uint64_t count, bool fails) : count_(count), fails_(fails) {}
  Status next(ScheduledFrame& frame) override {
    if (given_ >= count_) return Status::end;
    frame = ScheduledFrame{};
    frame.at = given_ * 1000;
    frame.frame.id = static_cast<std::uint32_t>(given_ & 0x7FF);
    frame.line = static_cast<std::size_t>(given_ + 1);
    ++given_;
    return Status::frame;
  }
  bool failed() const override { return fails_ && given_ >= count_; }
  std::uint64_t given() const { return given_; }

 private:
  const std::uint64_t count_;
  const bool fails_;
  std::atomic<std::uint64_t> given_{0};
};

TEST(FramePrefetch, GivesTheSourcesFramesInOrderThenItsEndAndFailure) {
  struct Case {
    std::uint64_t frames;
    std::size_t block, blocks;
    bool fails;
  } cases[] = {{0, 4, 2, false}, {1, 4, 2, true}, {7, 3, 2, false}, {12, 3, 2, true}, {10000, 64, 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.frames) + " frames in blocks of " + std::to_string(c.block));
    auto source = std::make_shared<Counting>(c.frames, c.fails);
    FramePrefetch prefetch(source, c.block, c.blocks);
    ScheduledFrame frame;
    for (std::uint64_t i = 0; i < c.frames; ++i) {
      ASSERT_EQ(prefetch.next(frame), FrameSource::Status::frame) << "frame " << i;
      ASSERT_EQ(frame.at, i * 1000);
      ASSERT_EQ(frame.line, i + 1);
    }
    EXPECT_FALSE(prefetch.ended());
    EXPECT_EQ(prefetch.next(frame), FrameSource::Status::end);
    EXPECT_TRUE(prefetch.ended());
    EXPECT_EQ(prefetch.next(frame), FrameSource::Status::end);
    EXPECT_EQ(prefetch.failed(), c.fails);
  }
}

TEST(FramePrefetch, PreparesEveryFrameOnceBeforeTheRunTakesIt) {
  // On the reading thread, and on a thread of its own; blocks that divide the frames evenly
  // and not, one block ahead and several.
  struct Case {
    bool own_thread;
    std::uint64_t frames;
    std::size_t block, blocks;
  } cases[] = {{false, 5000, 64, 4}, {true, 5000, 64, 4}, {true, 4096, 64, 1}, {true, 7, 3, 2}, {true, 0, 4, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.own_thread ? "own thread, " : "reading thread, ") + std::to_string(c.frames) +
                 " frames in blocks of " + std::to_string(c.block));
    auto source = std::make_shared<Counting>(c.frames, false);
    FramePrefetch prefetch(source, c.block, c.blocks);
    std::atomic<std::uint64_t> prepared{0};
    prefetch.prepare_each(
        [&prepared](ScheduledFrame& f) {
          f.ack_slot = static_cast<std::uint8_t>(f.line % 200 + 1);
          ++prepared;
        },
        c.own_thread);
    ScheduledFrame frame;
    for (std::uint64_t i = 0; i < c.frames; ++i) {
      ASSERT_EQ(prefetch.next(frame), FrameSource::Status::frame);
      ASSERT_EQ(frame.line, i + 1);
      ASSERT_EQ(frame.ack_slot, (i + 1) % 200 + 1);
    }
    EXPECT_EQ(prefetch.next(frame), FrameSource::Status::end);
    EXPECT_EQ(prefetch.next(frame), FrameSource::Status::end);
    EXPECT_EQ(prepared, c.frames);
  }
}

TEST(FramePrefetch, ReadsABoundedWayAheadAndStopsWhenTold) {
  auto source = std::make_shared<Counting>(1000000, false);
  {
    FramePrefetch untouched(source, 8, 2);
  }
  EXPECT_EQ(source->given(), 0u);  // no frame asked for: the source was never read

  for (const bool prepared_apart : {false, true}) {
    SCOPED_TRACE(prepared_apart ? "prepared on a thread of its own" : "prepared on the reading thread");
    auto read = std::make_shared<Counting>(1000000, false);
    FramePrefetch prefetch(read, 8, 2);
    prefetch.prepare_each([](ScheduledFrame& f) { f.ack_slot = 1; }, prepared_apart);
    ScheduledFrame frame;
    for (int i = 0; i < 5; ++i) ASSERT_EQ(prefetch.next(frame), FrameSource::Status::frame);
    // Time for the threads to run ahead as far as they may.
    for (int i = 0; i < 50 && read->given() < 8u + 2u * 8u; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    prefetch.stop();
    // The block being taken, the blocks waiting (being prepared among them) and the one
    // being filled at most.
    EXPECT_LE(read->given(), 8u + 2u * 8u + 8u);
    EXPECT_GE(read->given(), 5u);
  }
}

}  // namespace
