// The text form of display command payloads that render-commands reads: hexadecimal byte
// pairs per line, comments and empty lines, and the first malformed line with its place.
#include "sim/display_module/payload_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Payloads = std::vector<std::vector<std::uint8_t>>;

// For a text that fails, `payloads` lists the lines read before the fault, so a faulty line must
// leave the earlier payloads in the result and add nothing of its own.
struct Case {
  const char* name;
  std::string text;
  Payloads payloads;
  const char* error;  // nullptr: none
};

class PayloadTextCases : public ::testing::TestWithParam<Case> {};

TEST_P(PayloadTextCases, ReadsEachLineAsOnePayload) {
  const Case& c = GetParam();
  const sim::PayloadText result = sim::parse_payload_text(c.text);
  EXPECT_EQ(result.payloads, c.payloads);
  // gtest evaluates the streamed message only when the expectation fails, which is exactly when an
  // error exists, so the dereference there never meets an empty value.
  if (c.error == nullptr) {
    EXPECT_FALSE(result.error) << *result.error;
  } else {
    // ASSERT leaves the test here if no error was reported; the next line dereferences it. The
    // text is compared whole, so "2:5: ..." pins line and column, both counted from 1: the x in
    // "1b 5x" is the fifth character.
    ASSERT_TRUE(result.error);
    EXPECT_EQ(*result.error, c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PayloadTextCases,
    ::testing::Values(
        Case{"PairsWithAndWithoutSpaces", "1b 52 4c\n0c\n1B5a46 06\n", {{0x1B, 0x52, 0x4C}, {0x0C}, {0x1B, 0x5A, 0x46, 0x06}},
             nullptr},
        Case{"CommentsAndEmptyLinesAreSkipped", "# start\n\n  0c  # clear\n\t\n", {{0x0C}}, nullptr},
        Case{"ALastLineWithoutNewline", "0c\n1b", {{0x0C}, {0x1B}}, nullptr},
        Case{"ANonDigitIsReportedWithItsColumnAndStopsTheReading", "0c\n1b 5x\n0c\n", {{0x0C}},
             "2:5: not a hexadecimal digit"},
        Case{"AnOddNumberOfDigitsIsReportedWithItsLine", "0c\n\n1b 5\n", {{0x0C}}, "3: odd number of digits"},
        Case{"NothingAtAll", "", {}, nullptr}),
    [](const ::testing::TestParamInfo<Case>& text_case) { return std::string(text_case.param.name); });

}  // namespace
