// The display link: the module's link side on its own (driven through its I2C device
// calls), and the instrument's frame transport running on the virtual board against it.
#include "sim/display_link.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/clock.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using sim::DisplayExchange;
using sim::DisplayLink;

// What the bus master does for one frame: write phase, STOP, read phase of one byte with
// a not-acknowledge, STOP. Returns the byte read.
std::uint8_t send_frame(DisplayLink& link, const Bytes& frame) {
  link.start();
  // 0x10 and 0x11 are one seven-bit I2C address, 0x08, followed by the direction bit: 0 for the
  // write phase, 1 for the read phase.
  EXPECT_TRUE(link.address(0x10));
  for (std::uint8_t b : frame) EXPECT_TRUE(link.write_byte(b));
  link.stop();
  link.start();
  EXPECT_TRUE(link.address(0x11));
  const std::uint8_t answer = link.read_byte();
  link.read_acknowledged(false);
  link.stop();
  return answer;
}

// Wraps a payload as start byte 0x11, length, payload and checksum. The checksum is the low eight
// bits of the sum of everything before it: payload {0x0C} gives 0x11 + 0x01 + 0x0C = 0x1E. The
// length has one byte, so the payload may hold at most 255 bytes.
Bytes frame_of(const Bytes& payload) {
  Bytes frame{0x11, static_cast<std::uint8_t>(payload.size())};
  unsigned sum = 0x11 + static_cast<unsigned>(payload.size());
  for (std::uint8_t b : payload) {
    frame.push_back(b);
    sum += b;
  }
  frame.push_back(static_cast<std::uint8_t>(sum));
  return frame;
}

class LinkSide : public ::testing::Test {
 protected:
  // The callback writes to handed_on through this. It is registered in the constructor's body,
  // when all members already exist.
  LinkSide() {
    link.on_payload([this](const Bytes& payload) { handed_on.push_back(payload); });
  }
  // Must stay declared before link: members are constructed in the order of their declaration, and
  // link is constructed from the clock.
  sim::Clock clock;
  DisplayLink link{clock};
  std::vector<Bytes> handed_on;
};

struct AcceptedCase {
  const char* what;
  Bytes frame;
  Bytes payload;
};

TEST_F(LinkSide, WholeFramesWithMatchingChecksumAreAcknowledgedAndTheirPayloadHandedOn) {
  // In the wrapping case the bytes before the checksum add up to 446 = 0x1BE, of which 0xBE is
  // sent.
  const std::vector<AcceptedCase> cases = {
      {"clear", {0x11, 0x01, 0x0C, 0x1E}, {0x0C}},
      {"cursor off", {0x11, 0x04, 0x1B, 0x54, 0x43, 0x30, 0xF7}, {0x1B, 0x54, 0x43, 0x30}},
      {"colour", {0x11, 0x05, 0x1B, 0x46, 0x5A, 0x03, 0x00, 0xD4}, {0x1B, 0x46, 0x5A, 0x03, 0x00}},
      {"checksum wraps past 255",
       {0x11, 0x0B, 0x1B, 0x47, 0x52, 0x00, 0x00, 0x00, 0x00, 0xDE, 0x01, 0x0E, 0x01, 0xBE},
       {0x1B, 0x47, 0x52, 0x00, 0x00, 0x00, 0x00, 0xDE, 0x01, 0x0E, 0x01}},
      {"empty payload", {0x11, 0x00, 0x11}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    handed_on.clear();
    EXPECT_EQ(send_frame(link, c.frame), 0x06);
    // Exactly one hand-over per frame. The empty payload counts too: one call with an empty
    // vector, not no call at all.
    EXPECT_EQ(handed_on, std::vector<Bytes>{c.payload});
  }
}

TEST_F(LinkSide, LongestFrameOf255BytesIsAccepted) {
  // 252 payload bytes plus start, length and checksum make 255.
  Bytes payload(252);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  const Bytes frame = frame_of(payload);
  ASSERT_EQ(frame.size(), 255u);
  ASSERT_EQ(frame[1], 0xFC);
  EXPECT_EQ(send_frame(link, frame), 0x06);
  EXPECT_EQ(handed_on, std::vector<Bytes>{payload});
}

TEST_F(LinkSide, FramesThatAreNotWholeOrWronglySummedAreRefusedAndNotHandedOn) {
  // Each case breaks one rule and keeps the others where it can. "A byte missing" and "wrong start
  // byte" carry the correct sum 0x1F, so only the length or the start byte can give them away; "a
  // byte too many" is a good frame with one byte behind it.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"checksum off by one", {0x11, 0x01, 0x0C, 0x1F}},
      {"checksum complemented", {0x11, 0x01, 0x0C, 0xE1}},
      {"a byte missing", {0x11, 0x02, 0x0C, 0x1F}},
      {"a byte too many", {0x11, 0x01, 0x0C, 0x1E, 0x00}},
      {"wrong start byte", {0x12, 0x01, 0x0C, 0x1F}},
      {"only start and length", {0x11, 0x00}},
      {"nothing written", {}},
  };
  for (const auto& [what, frame] : cases) {
    SCOPED_TRACE(what);
    EXPECT_EQ(send_frame(link, frame), 0x15);
  }
  // handed_on is not cleared between the cases, so this covers all of them.
  EXPECT_TRUE(handed_on.empty());
  EXPECT_TRUE(link.payloads().empty());
}

TEST_F(LinkSide, LogHoldsStartTimeFrameAnswerAndAcceptanceOfEveryExchange) {
  // send_frame does not move the clock, so each exchange must carry exactly the time set here.
  clock.advance_to(sim::us(100));
  send_frame(link, {0x11, 0x01, 0x0C, 0x1F});
  clock.advance_to(sim::us(900));
  send_frame(link, {0x11, 0x01, 0x0C, 0x1E});
  const std::vector<DisplayExchange> expected = {
      {sim::us(100), {0x11, 0x01, 0x0C, 0x1F}, true, 0x15, false},
      {sim::us(900), {0x11, 0x01, 0x0C, 0x1E}, true, 0x06, true},
  };
  EXPECT_EQ(link.exchanges(), expected);
  // The refused frame is in the exchange log but not among the payloads.
  EXPECT_EQ(link.payloads(), std::vector<Bytes>{{0x0C}});
}

TEST_F(LinkSide, ReadWithoutAFrameBeforeItIsRefusedAndLoggedWithAnEmptyFrame) {
  const Bytes good = {0x11, 0x01, 0x0C, 0x1E};
  EXPECT_EQ(send_frame(link, good), 0x06);
  // A second read for the same frame: that frame has had its answer.
  link.start();
  ASSERT_TRUE(link.address(0x11));
  EXPECT_EQ(link.read_byte(), 0x15);
  link.stop();
  // The read without a frame makes a log entry of its own; it does not alter the entry of the good
  // frame.
  ASSERT_EQ(link.exchanges().size(), 2u);
  EXPECT_TRUE(link.exchanges()[1].frame.empty());
  EXPECT_FALSE(link.exchanges()[1].accepted);
  EXPECT_EQ(handed_on.size(), 1u);
}

TEST_F(LinkSide, OnlyTheFirstByteOfAReadCarriesTheAnswer) {
  link.start();
  ASSERT_TRUE(link.address(0x10));
  for (std::uint8_t b : Bytes{0x11, 0x01, 0x0C, 0x1E}) link.write_byte(b);
  link.start();  // repeated START straight into the read
  ASSERT_TRUE(link.address(0x11));
  EXPECT_EQ(link.read_byte(), 0x06);
  link.read_acknowledged(true);
  // 0xFF is what a master reads when no device pulls the data line low.
  EXPECT_EQ(link.read_byte(), 0xFF);
  link.stop();
  // Reading on must not hand the payload on a second time.
  EXPECT_EQ(handed_on.size(), 1u);
}

TEST_F(LinkSide, OtherAddressesAreNotAcknowledgedAndTheirBytesNotTaken) {
  link.start();
  EXPECT_FALSE(link.address(0x20));
  EXPECT_FALSE(link.write_byte(0x11));
  link.stop();
  link.start();
  // The same foreign address as 0x20, now with the read bit set.
  EXPECT_FALSE(link.address(0x21));
  EXPECT_EQ(link.read_byte(), 0xFF);
  link.stop();
  EXPECT_TRUE(link.exchanges().empty());
}

TEST_F(LinkSide, RefusalFaultAnswers15ToTheNextFramesThenAcceptsAgain) {
  // The fault is counted in frames, not time: two good frames are used up by it and lost, so four
  // sends give two payloads.
  link.refuse_next(2);
  const Bytes good = {0x11, 0x01, 0x0C, 0x1E};
  EXPECT_EQ(send_frame(link, good), 0x15);
  EXPECT_EQ(send_frame(link, good), 0x15);
  EXPECT_EQ(send_frame(link, good), 0x06);
  EXPECT_EQ(send_frame(link, good), 0x06);
  EXPECT_EQ(handed_on, (std::vector<Bytes>{{0x0C}, {0x0C}}));
}

TEST_F(LinkSide, AddressIsLeftUnacknowledgedUntilTheScheduledTime) {
  link.ignore_address_until(sim::ms(5));
  link.start();
  EXPECT_FALSE(link.address(0x10));
  EXPECT_FALSE(link.write_byte(0x11));
  link.stop();
  // The last instant before the limit is still ignored, while the limit itself, tested further
  // down, is already answered.
  clock.advance_to(sim::ms(5) - 1);
  link.start();
  EXPECT_FALSE(link.address(0x11));
  link.stop();
  EXPECT_EQ(link.ignored_addresses(), 2u);
  EXPECT_TRUE(link.exchanges().empty());

  clock.advance_to(sim::ms(5));
  EXPECT_EQ(send_frame(link, {0x11, 0x01, 0x0C, 0x1E}), 0x06);
  // Both addresses of the good exchange were acknowledged, so the count stays at the two earlier
  // ones.
  EXPECT_EQ(link.ignored_addresses(), 2u);
}

TEST_F(LinkSide, BusIsHeldBusyUntilTheScheduledTime) {
  EXPECT_FALSE(link.holds_bus());
  link.hold_bus_until(sim::ms(3));
  EXPECT_TRUE(link.holds_bus());
  // The hold ends at the given time itself: one clock unit earlier the bus is still busy.
  clock.advance_to(sim::ms(3) - 1);
  EXPECT_TRUE(link.holds_bus());
  clock.advance_to(sim::ms(3));
  EXPECT_FALSE(link.holds_bus());
}

}  // namespace
