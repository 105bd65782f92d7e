// Frames read ahead on a thread of their own: the same frames in the same order, a bounded
// look-ahead, an early stop that waits for nothing, the source's failure passed on.
#include "sim/scenario/frame_prefetch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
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
  auto source = std::make_shared<Counting>(5000, false);
  FramePrefetch prefetch(source, 64, 4);
  std::uint64_t prepared = 0;
  prefetch.prepare_each([&prepared](ScheduledFrame& f) {
    f.ack_slot = static_cast<std::uint8_t>(f.line % 200 + 1);
    ++prepared;
  });
  ScheduledFrame frame;
  for (std::uint64_t i = 0; i < 5000; ++i) {
    ASSERT_EQ(prefetch.next(frame), FrameSource::Status::frame);
    ASSERT_EQ(frame.line, i + 1);
    ASSERT_EQ(frame.ack_slot, (i + 1) % 200 + 1);
  }
  EXPECT_EQ(prefetch.next(frame), FrameSource::Status::end);
  EXPECT_EQ(prepared, 5000u);
}

TEST(FramePrefetch, ReadsABoundedWayAheadAndStopsWhenTold) {
  auto source = std::make_shared<Counting>(1000000, false);
  {
    FramePrefetch untouched(source, 8, 2);
  }
  EXPECT_EQ(source->given(), 0u);  // no frame asked for: the source was never read

  FramePrefetch prefetch(source, 8, 2);
  ScheduledFrame frame;
  for (int i = 0; i < 5; ++i) ASSERT_EQ(prefetch.next(frame), FrameSource::Status::frame);
  prefetch.stop();
  // The block being taken, the blocks waiting and the one being filled at most.
  EXPECT_LE(source->given(), 8u + 2u * 8u + 8u);
  EXPECT_GE(source->given(), 5u);
}

}  // namespace
