// The display link: the module's link side on its own (driven through its I2C device
// calls), and the instrument's frame transport running on the virtual board against it.
#include "sim/display_module/display_link.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "display.h"
#include "test/support/display_board.h"
#include "sim/core/clock.h"
#include "sim/carriers/host/heap.h"
#include "stm32f10x.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using sim::DisplayExchange;
using sim::DisplayLink;

// What the bus master does for one frame: write phase, STOP, read phase of one byte with
// a not-acknowledge, STOP. Returns the byte read.
std::uint8_t send_frame(DisplayLink& link, const Bytes& frame) {
  // 0x10 addresses the module for writing and 0x11 is the same address with the read bit set. The
  // frame's own first byte is also 0x11, but that is data and has nothing to do with the address.
  link.start();
  EXPECT_TRUE(link.address(0x10));
  // The module must acknowledge the bytes of bad frames too. A refusal shows only in the answer
  // byte of the read phase, never as a missing acknowledge while writing.
  for (std::uint8_t b : frame) EXPECT_TRUE(link.write_byte(b));
  link.stop();
  link.start();
  EXPECT_TRUE(link.address(0x11));
  const std::uint8_t answer = link.read_byte();
  link.read_acknowledged(false);
  link.stop();
  return answer;
}

using support::frame_of;

// Drives the link directly, with no board or firmware in between. The clock is declared before the
// link because the link is constructed from it, and members are initialised in declaration order.
class LinkSide : public ::testing::Test {
 protected:
  LinkSide() {
    // Keeps a copy of each payload in the order handed on, so a test can check both the contents
    // and how often the callback ran.
    link.on_payload([this](const Bytes& payload) { handed_on.push_back(payload); });
  }
  sim::Clock clock;
  DisplayLink link{clock};
  std::vector<Bytes> handed_on;
};

// One frame that must be accepted: the bytes as written on the bus, and the payload left once
// start byte, length and checksum are taken off.
struct AcceptedCase {
  const char* what;
  Bytes frame;
  Bytes payload;
};

// The checksum is the sum of start byte, length and payload. For "clear" that is 0x11 + 0x01 +
// 0x0C = 0x1E. With an empty payload only 0x11 + 0x00 remains, so the checksum is 0x11.
TEST_F(LinkSide, WholeFramesWithMatchingChecksumAreAcknowledgedAndTheirPayloadHandedOn) {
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
    // One link serves all the cases, so payloads of the previous case have to go before the next
    // is compared.
    handed_on.clear();
    EXPECT_EQ(send_frame(link, c.frame), 0x06);
    // Exactly one payload is expected per frame. For the empty payload this means one entry of
    // zero bytes, which is different from no entry at all.
    EXPECT_EQ(handed_on, std::vector<Bytes>{c.payload});
  }
}

// Start byte, length and checksum add three bytes, so 252 bytes of payload make a frame of 255
// with the length byte 0xFC.
TEST_F(LinkSide, LongestFrameOf255BytesIsAccepted) {
  Bytes payload(252);
  // Multiples of 7 taken modulo 256 do not repeat within 252 steps, so every byte differs and a
  // swapped or lost one shows in the comparison.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 7);
  const Bytes frame = frame_of(payload);
  ASSERT_EQ(frame.size(), 255u);
  ASSERT_EQ(frame[1], 0xFC);
  EXPECT_EQ(send_frame(link, frame), 0x06);
  EXPECT_EQ(handed_on, std::vector<Bytes>{payload});
}

// Several cases are built to break one rule only. In "a byte missing" 0x1F is the right sum of
// 0x11, 0x02 and 0x0C, so just the length is wrong; in "wrong start byte" 0x12 + 0x01 + 0x0C is
// also 0x1F, so just the start byte is.
TEST_F(LinkSide, FramesThatAreNotWholeOrWronglySummedAreRefusedAndNotHandedOn) {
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
  EXPECT_TRUE(handed_on.empty());
  // The link's own payload list is checked besides the callback: a refused frame must appear in
  // neither.
  EXPECT_TRUE(link.payloads().empty());
}

// The refused frame comes first, so the test also shows that a refusal is logged with its bytes
// and does not spoil the frame that follows.
TEST_F(LinkSide, LogHoldsStartTimeFrameAnswerAndAcceptanceOfEveryExchange) {
  clock.advance_to(sim::us(100));
  send_frame(link, {0x11, 0x01, 0x0C, 0x1F});
  clock.advance_to(sim::us(900));
  send_frame(link, {0x11, 0x01, 0x0C, 0x1E});
  const std::vector<DisplayExchange> expected = {
      {sim::us(100), {0x11, 0x01, 0x0C, 0x1F}, true, 0x15, false},
      {sim::us(900), {0x11, 0x01, 0x0C, 0x1E}, true, 0x06, true},
  };
  EXPECT_EQ(link.exchanges(), expected);
  // The exchange log has both frames, while the payload list has only the accepted one, stripped
  // to its single byte.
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
  // An assertion that stops the test, because the lines below index the second entry.
  ASSERT_EQ(link.exchanges().size(), 2u);
  EXPECT_TRUE(link.exchanges()[1].frame.empty());
  EXPECT_FALSE(link.exchanges()[1].accepted);
  // The extra read must not hand the earlier payload on a second time.
  EXPECT_EQ(handed_on.size(), 1u);
}

TEST_F(LinkSide, OnlyTheFirstByteOfAReadCarriesTheAnswer) {
  link.start();
  ASSERT_TRUE(link.address(0x10));
  for (std::uint8_t b : Bytes{0x11, 0x01, 0x0C, 0x1E}) link.write_byte(b);
  link.start();  // repeated START straight into the read
  ASSERT_TRUE(link.address(0x11));
  EXPECT_EQ(link.read_byte(), 0x06);
  // Acknowledging tells the module that the master wants another byte, which is what makes the
  // second read meaningful.
  link.read_acknowledged(true);
  // 0xFF is what a master reads when nobody pulls the data line low.
  EXPECT_EQ(link.read_byte(), 0xFF);
  link.stop();
  // The write phase was ended here by a repeated START and not by a STOP; the payload must still
  // be handed on, and just once.
  EXPECT_EQ(handed_on.size(), 1u);
}

// Both directions of a foreign address are tried, 0x20 for writing and 0x21 for reading. Neither
// may leave an entry in the log, since the module took no part.
TEST_F(LinkSide, OtherAddressesAreNotAcknowledgedAndTheirBytesNotTaken) {
  link.start();
  EXPECT_FALSE(link.address(0x20));
  EXPECT_FALSE(link.write_byte(0x11));
  link.stop();
  link.start();
  EXPECT_FALSE(link.address(0x21));
  EXPECT_EQ(link.read_byte(), 0xFF);
  link.stop();
  EXPECT_TRUE(link.exchanges().empty());
}

// The frames are valid, so the 0x15 answers come from the refusal count alone. It drops by one per
// frame: two are refused, and the third and fourth get through.
TEST_F(LinkSide, RefusalFaultAnswers15ToTheNextFramesThenAcceptsAgain) {
  link.refuse_next(2);
  const Bytes good = {0x11, 0x01, 0x0C, 0x1E};
  EXPECT_EQ(send_frame(link, good), 0x15);
  EXPECT_EQ(send_frame(link, good), 0x15);
  EXPECT_EQ(send_frame(link, good), 0x06);
  EXPECT_EQ(send_frame(link, good), 0x06);
  // The extra parentheses keep the commas inside the braces from being taken as separators of
  // macro arguments.
  EXPECT_EQ(handed_on, (std::vector<Bytes>{{0x0C}, {0x0C}}));
}

// The scheduled time is the first moment at which the module answers again: one tick before 5 ms
// the address is still ignored, at 5 ms it is acknowledged.
TEST_F(LinkSide, AddressIsLeftUnacknowledgedUntilTheScheduledTime) {
  link.ignore_address_until(sim::ms(5));
  link.start();
  EXPECT_FALSE(link.address(0x10));
  EXPECT_FALSE(link.write_byte(0x11));
  link.stop();
  clock.advance_to(sim::ms(5) - 1);
  link.start();
  EXPECT_FALSE(link.address(0x11));
  link.stop();
  // Write and read addresses count alike: one ignored 0x10 and one ignored 0x11 make two.
  EXPECT_EQ(link.ignored_addresses(), 2u);
  EXPECT_TRUE(link.exchanges().empty());

  clock.advance_to(sim::ms(5));
  EXPECT_EQ(send_frame(link, {0x11, 0x01, 0x0C, 0x1E}), 0x06);
  EXPECT_EQ(link.ignored_addresses(), 2u);
}

// The limit works as for the ignored address: busy up to one tick before 3 ms, free at exactly 3
// ms.
TEST_F(LinkSide, BusIsHeldBusyUntilTheScheduledTime) {
  EXPECT_FALSE(link.holds_bus());
  link.hold_bus_until(sim::ms(3));
  EXPECT_TRUE(link.holds_bus());
  clock.advance_to(sim::ms(3) - 1);
  EXPECT_TRUE(link.holds_bus());
  clock.advance_to(sim::ms(3));
  EXPECT_FALSE(link.holds_bus());
}

// --------------------------------------------------------------------------------------
// The frame transport and the encoders on the virtual board
// --------------------------------------------------------------------------------------

using display_board::Channels;
using Transport = display_board::DisplayBoard;

// Takes the frames of refused exchanges as well, so a repeated frame appears once per attempt.
std::vector<Bytes> frames_seen(const DisplayLink& link) {
  std::vector<Bytes> frames;
  for (const auto& e : link.exchanges()) frames.push_back(e.frame);
  return frames;
}

std::vector<Bytes> frames_of(const std::vector<Bytes>& payloads) {
  std::vector<Bytes> frames;
  for (const auto& p : payloads) frames.push_back(frame_of(p));
  return frames;
}

// These texts live at namespace scope so that the lambdas in the tests can use them without
// capturing anything.
char tacho[] = "TACHO";
char empty_text[] = "";
char label[] = "C1_1";

// One encoder call with the payloads it must produce, in sending order. An empty list means that
// the call must send nothing; the call text only labels a failure.
struct EncoderCase {
  const char* call;
  std::function<void()> code;
  std::vector<Bytes> payloads;
};

// Coordinates go out as 16 bits, low byte first: 478 is 0x01DE and is sent as 0xDE, 0x01. The
// window number is sent as a digit character, 2 as 0x32, and numbers 0 and 3 send nothing. Text at
// coordinates follows a colour command and ends with a zero byte, even when empty; terminal text
// goes out without one.
TEST_F(Transport, EveryEncoderSendsItsCommandsEachInAFrameOfItsOwn) {
  const std::vector<EncoderCase> cases = {
      {"display_clear()", [] { display_clear(); }, {{0x0C}}},
      {"display_cursor_off()", [] { display_cursor_off(); }, {{0x1B, 0x54, 0x43, 0x30}}},
      {"display_cursor_position(38, 29)", [] { display_cursor_position(38, 29); }, {{0x1B, 0x54, 0x50, 0x26, 0x1D}}},
      {"display_define_window(2, 44, 7, 9, 8)", [] { display_define_window(2, 44, 7, 9, 8); },
       {{0x1B, 0x54, 0x57, 0x32, 0x2C, 0x07, 0x09, 0x08}}},
      {"display_define_window(1, 1, 1, 255, 255)", [] { display_define_window(1, 1, 1, 255, 255); },
       {{0x1B, 0x54, 0x57, 0x31, 0x01, 0x01, 0xFF, 0xFF}}},
      {"display_define_window(3, 1, 2, 3, 4)", [] { display_define_window(3, 1, 2, 3, 4); }, {}},
      {"display_define_window(0, 1, 2, 3, 4)", [] { display_define_window(0, 1, 2, 3, 4); }, {}},
      {"display_set_color(3, 0)", [] { display_set_color(3, 0); }, {{0x1B, 0x46, 0x5A, 0x03, 0x00}}},
      {"display_set_color_straight_line(8, 1)", [] { display_set_color_straight_line(8, 1); },
       {{0x1B, 0x46, 0x47, 0x08, 0x01}}},
      {"display_draw_rectangle(0, 0, 478, 270)", [] { display_draw_rectangle(0, 0, 478, 270); },
       {{0x1B, 0x47, 0x52, 0x00, 0x00, 0x00, 0x00, 0xDE, 0x01, 0x0E, 0x01}}},
      {"display_draw_line(300, 86, 320, 86)", [] { display_draw_line(300, 86, 320, 86); },
       {{0x1B, 0x47, 0x44, 0x2C, 0x01, 0x56, 0x00, 0x40, 0x01, 0x56, 0x00}}},
      {"display_fill_area(8, 104, 40, 110)", [] { display_fill_area(8, 104, 40, 110); },
       {{0x1B, 0x52, 0x53, 0x08, 0x00, 0x68, 0x00, 0x28, 0x00, 0x6E, 0x00}}},
      {"display_clear_area(0, 0, 479, 271)", [] { display_clear_area(0, 0, 479, 271); },
       {{0x1B, 0x52, 0x4C, 0x00, 0x00, 0x00, 0x00, 0xDF, 0x01, 0x0F, 0x01}}},
      {"display_printf_coordinates(10, 10, 3, \"TACHO\")", [] { display_printf_coordinates(10, 10, 3, tacho); },
       {{0x1B, 0x46, 0x5A, 0x03, 0x00},
        {0x1B, 0x5A, 0x4C, 0x0A, 0x00, 0x0A, 0x00, 0x54, 0x41, 0x43, 0x48, 0x4F, 0x00}}},
      {"display_printf_coordinates(300, 86, 8, \"\")", [] { display_printf_coordinates(300, 86, 8, empty_text); },
       {{0x1B, 0x46, 0x5A, 0x08, 0x00}, {0x1B, 0x5A, 0x4C, 0x2C, 0x01, 0x56, 0x00, 0x00}}},
      {"display_bargraph_define('R', 1, 131, 63, 231, 78, 0, 100, 1)",
       [] { display_bargraph_define('R', 1, 131, 63, 231, 78, 0, 100, 1); },
       {{0x1B, 0x42, 0x52, 0x01, 0x83, 0x00, 0x3F, 0x00, 0xE7, 0x00, 0x4E, 0x00, 0x00, 0x64, 0x01}}},
      {"display_bargraph_design(12)", [] { display_bargraph_design(12); }, {{0x1B, 0x42, 0x4D, 0x0C}}},
      {"display_bargraph_colors(19, 1, 8)", [] { display_bargraph_colors(19, 1, 8); },
       {{0x1B, 0x46, 0x42, 0x13, 0x01, 0x08}}},
      {"display_bargraph_send_refresh(14, 90)", [] { display_bargraph_send_refresh(14, 90); },
       {{0x1B, 0x42, 0x41, 0x0E, 0x5A}}},
      {"display_terminal_printf(\"C1_1\")", [] { display_terminal_printf(label); }, {{0x43, 0x31, 0x5F, 0x31}}},
      {"display_set_point_size(2, 2)", [] { display_set_point_size(2, 2); }, {{0x1B, 0x47, 0x5A, 0x02, 0x02}}},
      {"display_set_font(8)", [] { display_set_font(8); }, {{0x1B, 0x5A, 0x46, 0x08}}},
      {"display_brightness_adjust(100)", [] { display_brightness_adjust(100); }, {{0x1B, 0x59, 0x48, 0x64}}},
      {"define_color(17, 255, 51, 51)", [] { define_color(17, 255, 51, 51); },
       {{0x1B, 0x46, 0x50, 0x11, 0xFF, 0x33, 0x33}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    // The link's log grows over all the cases, so the frames of this one are those from this
    // position on.
    const std::size_t before = link.exchanges().size();
    // The run yields the payloads handed on during this call alone, which is why they can be
    // compared directly while the log below has to be sliced.
    EXPECT_EQ(run(c.code), c.payloads);
    const std::vector<Bytes> frames = frames_seen(link);
    EXPECT_EQ(std::vector<Bytes>(frames.begin() + static_cast<std::ptrdiff_t>(before), frames.end()),
              frames_of(c.payloads));
  }
}

// The expected frames are written out by hand and not built with frame_of, so a mistake in that
// helper cannot hide the same mistake in the transport.
TEST_F(Transport, WorkedFramesReachTheModuleByteForByte) {
  run([] {
    display_clear();
    display_cursor_off();
    display_set_color(3, 0);
    display_draw_rectangle(0, 0, 478, 270);
  });
  const std::vector<Bytes> expected = {
      {0x11, 0x01, 0x0C, 0x1E},
      {0x11, 0x04, 0x1B, 0x54, 0x43, 0x30, 0xF7},
      {0x11, 0x05, 0x1B, 0x46, 0x5A, 0x03, 0x00, 0xD4},
      // 0x11 + 0x0B + payload = 0x1BE: the checksum keeps the low 8 bits.
      {0x11, 0x0B, 0x1B, 0x47, 0x52, 0x00, 0x00, 0x00, 0x00, 0xDE, 0x01, 0x0E, 0x01, 0xBE},
  };
  EXPECT_EQ(frames_seen(link), expected);
}

TEST_F(Transport, LongestPayloadOf252BytesGoesOutAsA255ByteFrameAndStaysTheCallers) {
  Bytes payload(252);
  // The values wrap from 0xFF to 0x00 at index 96 and end at 0x9B, all of them different.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(0xA0 + i);
  // Copied before the call, because the transport gets a pointer to the caller's own bytes and a
  // change made there would otherwise go unnoticed.
  const Bytes original = payload;
  EXPECT_EQ(run([&] { display_send_data(payload.data(), 252); }), std::vector<Bytes>{original});
  ASSERT_EQ(link.exchanges().size(), 1u);
  const Bytes& frame = link.exchanges()[0].frame;
  ASSERT_EQ(frame.size(), 255u);
  EXPECT_EQ(frame[0], 0x11);
  EXPECT_EQ(frame[1], 0xFC);
  EXPECT_EQ(frame, frame_of(original));
  EXPECT_EQ(payload, original);
}

TEST_F(Transport, RefusedFrameIsExchangedAgainWholePauseIncludedUntilAcknowledged) {
  link.refuse_next(2);
  // Passes are counted from here, so loops run while the board was being set up do not enter the
  // result.
  const auto passes_before = carrier.stats().loop_passes;
  EXPECT_EQ(run([] { display_clear(); }), std::vector<Bytes>{{0x0C}});
  board.clock().advance_by(sim::ms(1));  // the last STOP completes after the call has returned

  const Bytes frame = {0x11, 0x01, 0x0C, 0x1E};
  ASSERT_EQ(link.exchanges().size(), 3u);
  const std::vector<std::uint8_t> answers = {0x15, 0x15, 0x06};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(link.exchanges()[i].frame, frame);
    EXPECT_EQ(link.exchanges()[i].answer, answers[i]);
  }
  // Each attempt: the write phase to 0x10 with the whole frame, the pause, the read phase
  // from 0x11 with one not-acknowledged byte.
  ASSERT_EQ(transfers.size(), 6u);
  // Transfers come in pairs: attempt i has its write phase at 2 * i and its read phase right
  // after, so the last attempt uses entries 4 and 5.
  for (std::size_t i = 0; i < 3; ++i) {
    const sim::I2cTransfer& write = transfers[2 * i];
    const sim::I2cTransfer& read = transfers[2 * i + 1];
    EXPECT_EQ(write.address_byte, 0x10);
    EXPECT_EQ(write.data, frame);
    EXPECT_TRUE(write.stopped);
    EXPECT_EQ(read.address_byte, 0x11);
    EXPECT_EQ(read.data, Bytes{answers[i]});
    EXPECT_EQ(read.acked, std::vector<bool>{false});
    EXPECT_TRUE(read.stopped);
    // 550 * 5 = 2750 cycles take about 38.2 us at 72 MHz, rounded down here to a lower bound.
    EXPECT_GE(read.start - write.end, sim::us(38));  // 550 passes of at least 5 cycles at 72 MHz
  }
  // An exact count, 1650 in all: every attempt makes the full pause, and no other counted loop
  // runs during the call.
  EXPECT_EQ(carrier.stats().loop_passes - passes_before, 3u * 550u);
}

TEST_F(Transport, AttemptsAreNotLimited) {
  link.refuse_next(40);
  EXPECT_EQ(run([] { display_clear(); }), std::vector<Bytes>{{0x0C}});
  // 40 refusals and the one accepted exchange.
  EXPECT_EQ(link.exchanges().size(), 41u);
}

// Both starting states matter: during start-up the channels are off and must stay off, afterwards
// they are on and must stay on.
TEST_F(Transport, WithoutAFrameBufferNothingGoesOutAndTheChannelsKeepTheirState) {
  for (bool after_startup : {false, true}) {
    SCOPED_TRACE(after_startup ? "after start-up" : "during start-up");
    if (after_startup) finish_startup();
    const Channels before = channels_now();
    // Requests are numbered from the start of the run, so the count so far plus one picks the very
    // next request, the one for the frame.
    board.heap().fail_request(board.heap().requests() + 1);
    EXPECT_TRUE(run([] { display_clear(); }).empty());
    EXPECT_TRUE(transfers.empty());
    EXPECT_TRUE(link.exchanges().empty());
    EXPECT_EQ(channels_now(), before);
  }
  // One failure per round proves that the refused request was really reached both times.
  EXPECT_EQ(board.heap().failures(), 2u);
}

// Colour and text are separate frames with separate buffers. Losing the second does not take back
// the first, so the module keeps the new colour without any text.
TEST_F(Transport, CoordinateTextWithoutItsBufferHasSentOnlyItsColourCommand) {
  board.heap().fail_request(board.heap().requests() + 2);  // the first is the colour frame's
  EXPECT_EQ(run([] { display_printf_coordinates(10, 10, 3, tacho); }),
            (std::vector<Bytes>{{0x1B, 0x46, 0x5A, 0x03, 0x00}}));
  EXPECT_EQ(board.heap().failures(), 1u);
}

TEST_F(Transport, TerminalTextWithoutItsBufferSendsNothing) {
  board.heap().fail_request(board.heap().requests() + 1);
  EXPECT_TRUE(run([] { display_terminal_printf(label); }).empty());
  EXPECT_TRUE(transfers.empty());
  EXPECT_EQ(board.heap().failures(), 1u);
}

TEST_F(Transport, StartUpDrawingLeavesBothChannelsDisabled) {
  const std::vector<Bytes> payloads = run([] { DISPLAY_Configuration(); });
  ASSERT_FALSE(payloads.empty());
  // One channel state is recorded per answer. Nothing is refused here, so there are as many
  // answers as payloads.
  EXPECT_EQ(channels_at_answer, std::vector<Channels>(payloads.size(), Channels{false, false}));
  // The exchange must restore the earlier state; switching the channels on regardless would let
  // interrupts in before start-up is finished.
  EXPECT_EQ(channels_now(), (Channels{false, false}));
}

TEST_F(Transport, AfterStartUpEveryExchangeHoldsBothChannelsOffAndEnablesThemAgain) {
  finish_startup();
  const std::vector<Bytes> payloads = run([] { display_show_menu0(); });
  ASSERT_FALSE(payloads.empty());
  EXPECT_EQ(channels_at_answer, std::vector<Channels>(payloads.size(), Channels{false, false}));
  EXPECT_EQ(channels_now(), (Channels{true, true}));
  // Enabled again with the priorities start-up gives them: CAN 0x00, timer 0x10.
  std::uint8_t can_priority = 0xFF;
  // Both start at 0xFF, which is neither expected value, so a read that did not take place would
  // fail the test.
  std::uint8_t tim_priority = 0xFF;
  carrier.call([&] {
    // The index is the interrupt number: 20 for CAN receive, 28 for TIM2.
    can_priority = NVIC->IP[20];
    tim_priority = NVIC->IP[28];
  });
  EXPECT_EQ(can_priority, 0x00);
  EXPECT_EQ(tim_priority, 0x10);
}

TEST_F(Transport, EachChannelIsPutBackAsItWasBeforeTheExchange) {
  finish_startup();
  carrier.call([] {
    // With DISABLE, NVIC_Init only clears the channel's enable bit and leaves its priority alone.
    NVIC_InitTypeDef off{TIM2_IRQn, 0, 1, DISABLE};
    NVIC_Init(&off);
  });
  run([] { display_clear(); });
  EXPECT_EQ(channels_at_answer, (std::vector<Channels>{Channels{false, false}}));
  // CAN is back on while the timer stays off. A transport that kept one common state for both
  // channels would fail on this mix.
  EXPECT_EQ(channels_now(), (Channels{true, false}));
}

// Time-outs: every wait for an I2C event gives up after 50 ms; the bus is then released,
// I2C1 reset and set up again, and the same frame goes out anew.
TEST_F(Transport, UnansweredAddressIsRetriedEvery50msAndTheFrameDeliveredOnceItIsAnswered) {
  // Board time has already moved on by now, so the limits are set relative to this moment.
  const sim::Time t0 = carrier.now();
  link.ignore_address_until(t0 + sim::ms(120));
  EXPECT_EQ(run([] { display_clear(); }), std::vector<Bytes>{{0x0C}});
  // Attempts at about 0, 50 and 100 ms find no acknowledge; the one at about 150 ms does.
  EXPECT_EQ(link.ignored_addresses(), 3u);
  ASSERT_EQ(link.exchanges().size(), 1u);
  EXPECT_TRUE(link.exchanges()[0].accepted);
  EXPECT_GE(link.exchanges()[0].start, t0 + sim::ms(150));
  // The 10 ms of room covers the recovery work after three time-outs.
  EXPECT_LT(link.exchanges()[0].start, t0 + sim::ms(160));
}

TEST_F(Transport, BusHeldByTheModuleIsWaitedOutAndTheFrameDeliveredAfterwards) {
  // 80 ms lies inside the second wait, which would run from about 50 to 100 ms: the first attempt
  // has to time out, the second has to succeed.
  const sim::Time t0 = carrier.now();
  link.hold_bus_until(t0 + sim::ms(80));
  EXPECT_EQ(run([] { display_clear(); }), std::vector<Bytes>{{0x0C}});
  ASSERT_EQ(link.exchanges().size(), 1u);
  EXPECT_TRUE(link.exchanges()[0].accepted);
  // The attempt after the first time-out (at 50 ms) gets its START out as soon as the bus is free.
  EXPECT_GE(link.exchanges()[0].start, t0 + sim::ms(80));
  EXPECT_LT(link.exchanges()[0].start, t0 + sim::ms(85));
  // The link works normally after the recovery.
  EXPECT_EQ(run([] { display_cursor_off(); }), (std::vector<Bytes>{{0x1B, 0x54, 0x43, 0x30}}));
}

}  // namespace
