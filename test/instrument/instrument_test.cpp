// The instrument's own rules, apart from any firmware run: how it counts the whole trace
// records in the bytes that left USART1, and when it holds a page drawing for complete.
#include "sim/instrument/instrument.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/instrument/page_drawings.h"
#include "test/support/display_commands.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using sim::DrawingContext;
using sim::Time;

using support::concat;

// --- record counting ------------------------------------------------------------------------

const Bytes kSpeed = {0x01, 0x60, 0x02, 0x2A, 0x00, 0x0D, 0x0A};   // 0x160, a known message
// The test records share one layout: the identifier in two bytes with the high one first, a length
// code, the data, then 0x0D 0x0A. Here the code 0x01 announces the single data byte 0x55, which
// makes six bytes.
const Bytes kUnknown = {0x03, 0x33, 0x01, 0x55, 0x0D, 0x0A};       // 0x333, not in the table
const Bytes kEmpty = {0x00, 0x50, 0x00, 0x0D, 0x0A};               // 0x050 with no data
// The data stop at eight bytes although the code says 15. A counter that took the code literally
// would look for the line end seven bytes too late and lose step.
const Bytes kLong = {0x00, 0x30, 0x0F, 1, 2, 3, 4, 5, 6, 7, 8, 0x0D, 0x0A};  // length code 15: eight bytes

// Input bytes with both expected counts. A known record is also counted in records, so known
// cannot exceed it.
struct CountCase {
  const char* name;
  Bytes bytes;
  std::uint64_t records;
  std::uint64_t known;
};

// GoogleTest finds this overload by argument lookup and prints the case name instead of a dump of
// the struct.
void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class RecordCounting : public testing::TestWithParam<CountCase> {};

// Counts the same bytes in two ways, in one call and one byte at a time, so the two paths cannot
// drift apart.
TEST_P(RecordCounting, CountsWholeRecordsAndTheKnownOnes) {
  const CountCase& c = GetParam();
  const sim::TraceCount count = sim::count_trace_records(c.bytes);
  EXPECT_EQ(count.records, c.records);
  EXPECT_EQ(count.known, c.known);
  // The same count made byte by byte as the trace leaves USART1.
  sim::TraceCounter counter;
  for (std::uint8_t b : c.bytes) counter.add(b);
  EXPECT_EQ(counter.count().records, c.records);
  EXPECT_EQ(counter.count().known, c.known);
  // Bytes are counted even when they complete no record: {0x01, 0x60} gives 0 records but 2 bytes.
  EXPECT_EQ(counter.bytes(), c.bytes.size());
}

// The less obvious cases: with length 4 the data are 0D 0A 0D 0A, and only the third line end
// closes the record. A final record that lacks its 0x0A is not counted. Once a record ends in 0D
// 00 instead of 0D 0A, counting stops for good, so the whole kSpeed after it adds nothing and the
// result stays 1.
INSTANTIATE_TEST_SUITE_P(
    Trace, RecordCounting,
    testing::Values(CountCase{"Nothing", {}, 0, 0}, CountCase{"OneKnownRecord", kSpeed, 1, 1},
                    CountCase{"UnknownIdentifierCountsButIsNotKnown", kUnknown, 1, 0},
                    CountCase{"RecordWithoutData", kEmpty, 1, 1},
                    CountCase{"LengthCodeAboveEightCarriesEightBytes", kLong, 1, 1},
                    CountCase{"LineEndsInsideTheDataAreData", {0x01, 0x60, 0x04, 0x0D, 0x0A, 0x0D, 0x0A, 0x0D, 0x0A}, 1, 1},
                    CountCase{"SeveralRecords", concat({kSpeed, kUnknown, kEmpty, kLong}), 4, 3},
                    CountCase{"RunEndedInsideTheLastRecord", concat({kSpeed, Bytes(kSpeed.begin(), kSpeed.end() - 1)}), 1, 1},
                    CountCase{"OnlyTheHeadOfARecord", {0x01, 0x60}, 0, 0},
                    CountCase{"OutOfStepCountsNoFurther",
                              concat({kSpeed, {0x01, 0x60, 0x02, 0x2A, 0x00, 0x0D, 0x00}, kSpeed}), 1, 1}),
    [](const testing::TestParamInfo<CountCase>& param_info) { return std::string(param_info.param.name); });

// --- closing a page drawing -------------------------------------------------------------------

struct Sent {
  Time at;
  DrawingContext context;
  Bytes payload;
};

// One finished drawing as the test expects it. start and last are the times of its first and last
// own payloads; the payload that ended it is not part of it.
struct Complete {
  Time at;  // the payload that showed the drawing complete (kNever: the end of the run)
  std::string page;
  Time start;
  Time last;
};

bool operator==(const Complete& a, const Complete& b) {
  return a.at == b.at && a.page == b.page && a.start == b.start && a.last == b.last;
}
std::ostream& operator<<(std::ostream& os, const Complete& c) {
  return os << "{at " << c.at << ", " << c.page << " " << c.start << ".." << c.last << "}";
}

struct DrawingCase {
  const char* name;
  std::vector<Sent> sent;
  std::vector<Complete> complete;
};

void PrintTo(const DrawingCase& c, std::ostream* os) { *os << c.name; }

class DrawingClose : public testing::TestWithParam<DrawingCase> {};

// Feeds the payloads in order and notes each drawing at the moment it is handed out, so the test
// checks when a drawing is closed as well as what it spans.
TEST_P(DrawingClose, ADrawingIsCompleteAtTheNextClearOrTheFirstCommandFromElsewhere) {
  const DrawingCase& c = GetParam();
  sim::PageDrawings drawings;
  std::vector<Complete> complete;
  for (const Sent& s : c.sent) {
    // A result here is the drawing before this payload, closed by it. That is why s.at is stored
    // beside d->last, which is earlier.
    if (auto d = drawings.payload(s.context, s.payload, s.at)) complete.push_back({s.at, d->page, d->start, d->last});
  }
  // The run's end closes what is still open. No payload did it, hence kNever as the time.
  if (auto d = drawings.finish()) complete.push_back({sim::kNever, d->page, d->start, d->last});
  EXPECT_EQ(complete, c.complete);
  EXPECT_FALSE(drawings.open()) << "finish() leaves nothing open";
}

const DrawingContext kThread = DrawingContext::thread, kTimer = DrawingContext::timer, kCan = DrawingContext::can;
const Bytes kClear = support::clear_whole_screen();
// ESC "TW", the window number, its corners in columns and rows.
const Bytes kDriveWindow = support::esc("TW2", {0, 4, 59, 33});
// Same corners as kDriveWindow, so only the window number can make the name "cells" rather than
// "tacho".
const Bytes kCellWindow = support::esc("TW1", {0, 4, 59, 33});
const Bytes kText = support::text_at(10, 10, "TACHO");

// A clear both ends a drawing and begins the next: the one at 3 closes 1..2 and opens 3..4. A
// command from another context only ends it: after the CAN command at 5, the thread's text at 6
// belongs to nothing, and finish() has no drawing to return.
INSTANTIATE_TEST_SUITE_P(
    Pages, DrawingClose,
    testing::Values(
        DrawingCase{"CommandsBeforeAnyClearBelongToNoDrawing", {{1, kThread, kText}, {2, kTimer, kText}}, {}},
        DrawingCase{"StartUpDrawingEndsWithTheRun",
                    {{1, kThread, kClear}, {2, kThread, kDriveWindow},
                     {3, kThread, kText}},
                    {{sim::kNever, "tacho", 1, 3}}},
        DrawingCase{"FirstCommandFromTheCanHandlerEndsTheStartUpDrawing",
                    {{1, kThread, kClear}, {2, kThread, kText}, {5, kCan, kText}, {6, kThread, kText}},
                    {{5, "page", 1, 2}}},
        DrawingCase{"NextClearEndsTheDrawingFromTheSameContext",
                    {{1, kTimer, kClear}, {2, kTimer, kCellWindow},
                     {3, kTimer, kClear}, {4, kTimer, kText}},
                    {{3, "cells", 1, 2}, {sim::kNever, "page", 3, 4}}},
        DrawingCase{"DrawingFromTheTimerGoesOnAcrossTimerCommands",
                    {{10, kTimer, kClear}, {11, kTimer, kText}, {12, kTimer, kText}, {20, kThread, kText}},
                    {{20, "page", 10, 12}}},
        DrawingCase{"WindowOtherThanTheTwoPagesKeepsTheName",
                    {{1, kThread, kClear}, {2, kThread, support::esc("TW3", {0, 4, 59, 33})}},
                    {{sim::kNever, "page", 1, 2}}}),
    [](const testing::TestParamInfo<DrawingCase>& param_info) { return std::string(param_info.param.name); });

}  // namespace
