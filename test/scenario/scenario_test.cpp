// The scenario description: how log frames are placed after reset, how presses, faults and
// times are read from their text forms, and when a run ends.
#include "sim/scenario/scenario.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sim::KeyPress;
using sim::Scenario;
using sim::Time;

// Feeds literal texts and hand-made log records to the scenario code and compares the results in
// whole nanoseconds. The parsers come first: plain seconds, then a press, a key script and a
// display fault, whose times use the same decimal form. After them a Scenario is filled through
// add_can_log or by setting its members, and end_time and finish are checked on it. Beyond the
// constants for one second and one millisecond the tests share no state.
constexpr Time kS = 1'000'000'000;
constexpr Time kMs = 1'000'000;

TEST(ScenarioSeconds, DecimalSecondsAreReadExactly) {
  // The finest step is nine decimals, one nanosecond. Digits may be missing on one side of the
  // point, as in .25 and 3., but not on both.
  const std::pair<const char*, Time> good[] = {
      {"0", 0},          {"12", 12 * kS},          {"12.5", 12 * kS + 500 * kMs}, {"0.000001", 1000},
      {".25", 250 * kMs}, {"3.", 3 * kS},          {"1.123456789", kS + 123456789}, {"180.0", 180 * kS},
  };
  for (const auto& [text, value] : good) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(sim::parse_seconds(text).has_value());
    EXPECT_EQ(*sim::parse_seconds(text), value);
  }
  // A tenth decimal is refused even when it is zero, as in 1.1234567890. The last text is well
  // formed but too large: about 10^19 ns, more than a signed 64-bit number holds.
  for (const char* text : {"", ".", "-1", "1e3", "1.2.3", "1.1234567890", "abc", "2s", " 1", "9999999999"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(sim::parse_seconds(text).has_value());
  }
  EXPECT_EQ(sim::format_seconds(kS + 250 * kMs + 1000), "1.250001");
  // Digits below a microsecond are cut, not rounded, so 999 ns prints as zero.
  EXPECT_EQ(sim::format_seconds(999), "0.000000");
}

TEST(ScenarioPress, APressHasAnOptionalHoldThatDefaultsToTwoTenths) {
  EXPECT_EQ(sim::parse_press("12.5"), (KeyPress{12 * kS + 500 * kMs, 200 * kMs}));
  EXPECT_EQ(sim::parse_press("12.5:1"), (KeyPress{12 * kS + 500 * kMs, kS}));
  EXPECT_EQ(sim::parse_press("7:0.015"), (KeyPress{7 * kS, 15 * kMs}));
  // A colon demands a hold: "5:" is refused instead of getting the default.
  for (const char* text : {"", ":", "x", "5:", "5:x", "5:1:2"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(sim::parse_press(text).has_value());
  }
}

TEST(ScenarioKeyScript, OnePressPerLineWithCommentsAndBothHoldForms) {
  // The comment line and the empty line give no press. The 78 s line combines a hold after spaces,
  // a trailing comment and a CR LF ending.
  const std::string script =
      "# visit the cell page\n"
      "53.0\n"
      "\n"
      "78.0   0.5  # back\r\n"
      "140:0.3\n";
  std::vector<KeyPress> presses;
  const auto error = sim::parse_key_script(script, "drive.keys", presses);
  ASSERT_FALSE(error.has_value()) << error->to_string();
  EXPECT_EQ(presses, (std::vector<KeyPress>{{53 * kS, 200 * kMs}, {78 * kS, 500 * kMs}, {140 * kS, 300 * kMs}}));
}

TEST(ScenarioKeyScript, MistakesAreReportedWithFileAndLine) {
  // Lines count from 1. In the second script the first press holds from 10 to 10.2 s by default,
  // so one at 10.1 s falls inside it.
  const std::pair<const char*, const char*> cases[] = {
      {"10\n20\nsoon\n", "drive.keys:3: expected a press"},
      {"10\n10.1\n", "drive.keys:2: press at 10.100000 s begins before the previous one (10.000000 s) is released"},
      {"10 0\n", "drive.keys:1: a press needs a hold above 0 s"},
      {"10 0.2 0.3\n", "drive.keys:1: expected a press"},
  };
  for (const auto& [script, message] : cases) {
    SCOPED_TRACE(script);
    std::vector<KeyPress> presses;
    const auto error = sim::parse_key_script(script, "drive.keys", presses);
    ASSERT_TRUE(error.has_value());
    // rfind from position 0 can match only at the start, so this is a prefix test and the message
    // may go on after the expected words.
    EXPECT_EQ(error->to_string().rfind(message, 0), 0u) << error->to_string();
    // Presses read before the mistake are not handed over either: 10 and 20 are good lines, yet
    // the list stays empty.
    EXPECT_TRUE(presses.empty());
  }
}

TEST(ScenarioDisplayFault, FaultsAreReadWithTheirKindAndArgument) {
  std::string error;
  auto fault = sim::parse_display_fault("12.5:refuse", error);
  ASSERT_TRUE(fault.has_value()) << error;
  // The last two values are the count and the duration. Without a number, refuse counts once and
  // has no duration.
  EXPECT_EQ(*fault, (sim::DisplayFault{12 * kS + 500 * kMs, sim::DisplayFaultKind::refuse, 1, 0}));
  fault = sim::parse_display_fault("4:refuse:3", error);
  ASSERT_TRUE(fault.has_value()) << error;
  EXPECT_EQ(*fault, (sim::DisplayFault{4 * kS, sim::DisplayFaultKind::refuse, 3, 0}));
  fault = sim::parse_display_fault("4:noack:0.05", error);
  ASSERT_TRUE(fault.has_value()) << error;
  // For noack and busy the argument is a duration in seconds, and the count stays 1.
  EXPECT_EQ(*fault, (sim::DisplayFault{4 * kS, sim::DisplayFaultKind::ignore_address, 1, 50 * kMs}));
  fault = sim::parse_display_fault("4:busy:1", error);
  ASSERT_TRUE(fault.has_value()) << error;
  EXPECT_EQ(*fault, (sim::DisplayFault{4 * kS, sim::DisplayFaultKind::hold_bus, 1, kS}));

  const std::pair<const char*, const char*> bad[] = {
      {"x:refuse", "expected SECONDS:KIND"}, {"4", "expected a kind"},
      {"4:refuse:0", "at least 1"},          {"4:noack", "takes a duration"},
      {"4:busy:0", "takes a duration"},      {"4:explode", "unknown display fault 'explode'"},
  };
  for (const auto& [text, message] : bad) {
    SCOPED_TRACE(text);
    // Cleared so that a message left by the previous text cannot satisfy the search below.
    error.clear();
    EXPECT_FALSE(sim::parse_display_fault(text, error).has_value());
    EXPECT_NE(error.find(message), std::string::npos) << error;
  }
}

// Sets just the stamp, interface, identifier and log line; the rest of the record stays as
// default-made.
sim::CandumpRecord record(std::uint64_t time_ns, std::uint32_t id, std::size_t line) {
  sim::CandumpRecord r;
  r.time_ns = time_ns;
  r.interface = "can0";
  r.frame.id = id;
  r.line = line;
  return r;
}

TEST(ScenarioFrames, TheFirstFrameIsPlacedAtTheStartAndTheOthersKeepTheirSpacing) {
  // Large stamps like those of a wall clock show that only differences count: the first stamp maps
  // to 3 s, and the one 100 ms later to 3.1 s.
  const std::uint64_t epoch = 1700000000ull * kS;
  Scenario scenario;
  const auto error = scenario.add_can_log(
      {record(epoch + 123456000, 0x000, 1), record(epoch + 223456000, 0x160, 2), record(epoch + 223456000, 0x050, 4)},
      3 * kS, "drive.log");
  ASSERT_FALSE(error.has_value());
  ASSERT_EQ(scenario.frames.size(), 3u);
  EXPECT_EQ(scenario.frames[0].at, 3 * kS);
  EXPECT_EQ(scenario.frames[1].at, 3 * kS + 100 * kMs);
  // Equal stamps are accepted, and the two frames keep their log order.
  EXPECT_EQ(scenario.frames[2].at, 3 * kS + 100 * kMs);
  EXPECT_EQ(scenario.frames[2].frame.id, 0x050u);
  EXPECT_EQ(scenario.frames[2].line, 4u);
}

TEST(ScenarioFrames, TimeStampsThatGoBackwardsAreRefusedWithTheirLine) {
  Scenario scenario;
  const auto error = scenario.add_can_log({record(5 * kS, 0x160, 1), record(6 * kS, 0x160, 2), record(4 * kS, 0x160, 3)},
                                          0, "drive.log");
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->to_string(), "drive.log:3: time stamp goes backwards (earlier than the line before)");
  // The two good records before the bad one are not kept.
  EXPECT_TRUE(scenario.frames.empty());
}

TEST(ScenarioEnd, WithoutAnEndTimeTheRunLastsPastItsLastEvent) {
  Scenario empty;
  EXPECT_EQ(empty.end_time(), Scenario::kDefaultCanStart + Scenario::kTail);

  Scenario scenario;
  ASSERT_FALSE(scenario.add_can_log({record(0, 0x160, 1), record(20 * kS, 0x160, 2)}, 3 * kS, "x").has_value());
  // The second frame comes 20 s after the first, which is placed at 3 s, hence 23 s.
  EXPECT_EQ(scenario.end_time(), 23 * kS + Scenario::kTail);
  scenario.presses.push_back({30 * kS, kS});
  // A press counts up to its release: 30 s plus a hold of 1 s.
  EXPECT_EQ(scenario.end_time(), 31 * kS + Scenario::kTail);
  scenario.snapshots.push_back(40 * kS);
  EXPECT_EQ(scenario.end_time(), 40 * kS + Scenario::kTail);
  // A given end wins without any tail, even with a snapshot waiting at 40 s.
  scenario.until = 10 * kS;
  EXPECT_EQ(scenario.end_time(), 10 * kS);
}

TEST(ScenarioFinish, OverlappingPressesAndLateSnapshotsAreRefused) {
  Scenario scenario;
  // Out of order but not overlapping: finish sorts before it compares neighbours, so this is no
  // error.
  scenario.presses = {{20 * kS, 200 * kMs}, {10 * kS, 200 * kMs}};
  EXPECT_FALSE(scenario.finish().has_value());
  EXPECT_EQ(scenario.presses.front().at, 10 * kS);  // sorted

  // Falls inside the press held from 20 to 20.2 s.
  scenario.presses.push_back({20 * kS + 100 * kMs, 200 * kMs});
  const auto overlap = scenario.finish();
  ASSERT_TRUE(overlap.has_value());
  EXPECT_EQ(*overlap, "the press at 20.100000 s begins before the press at 20.000000 s is released");

  Scenario late;
  late.until = 5 * kS;
  // One second past the given end, so the run would stop before taking it.
  late.snapshots = {6 * kS};
  ASSERT_TRUE(late.finish().has_value());
}

}  // namespace
