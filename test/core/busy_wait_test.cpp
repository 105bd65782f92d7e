/*
 * Replays scripted register reads through a busy-wait detector and checks at which read it first
 * reports a completed cycle. Each table entry gets a fresh detector with its own round count, so
 * no state passes from one case to the next. The index of the first read that returns true is
 * compared with the expected one. A separate test covers the time horizon the detector also keeps,
 * which moves only to earlier times until forget() resets it.
 */
#include "sim/core/busy_wait.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A read (address, value, width), or a forget() where address is 0.
struct Step {
  std::uint32_t address;
  std::uint32_t value = 0;
  unsigned width = 4;
};
// Address 0 is free to mean forget() because the cases read only the nonzero addresses A to E.
constexpr Step kForget{0};
constexpr std::uint32_t A = 0x40005400u, B = 0x40005414u, C = 0x40005418u, D = 0x4000541Cu, E = 0x40005420u;

struct DetectCase {
  const char* name;
  unsigned rounds;
  std::vector<Step> steps;
  int detected_at;  // index of the first step that completes a cycle's rounds, or -1
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of its raw bytes.
void PrintTo(const DetectCase& c, std::ostream* out) { *out << c.name; }

class BusyWaitDetection : public ::testing::TestWithParam<DetectCase> {};

TEST_P(BusyWaitDetection, NamesTheReadThatCompletesTheRoundsOfACycle) {
  const DetectCase& c = GetParam();
  sim::BusyWaitDetector detector(c.rounds);
  int first = -1;
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    if (s.address == 0) {
      // A forget uses up a step index too: in AForgetInBetweenCountsFromThere it is step 1, so the
      // second matching read after it is step 3.
      detector.forget();
    } else if (detector.read(s.address, s.width, s.value) && first < 0) {
      // The replay runs on after the first hit, and the check on first keeps later hits from
      // replacing it.
      first = static_cast<int>(i);
    }
  }
  EXPECT_EQ(first, c.detected_at);
}

INSTANTIATE_TEST_SUITE_P(
    Reads, BusyWaitDetection,
    ::testing::Values(
        DetectCase{"OneRegisterTwice", 2, {{A, 1}, {A, 1}}, 1},
        DetectCase{"OneRegisterThreeTimesFromReadsAlone", 3, {{A, 1}, {A, 1}, {A, 1}}, 2},
        DetectCase{"TwoRegistersInTurn", 2, {{A, 1}, {B, 2}, {A, 1}, {B, 2}}, 3},
        DetectCase{"TwoRegistersInTurnFromReadsAlone", 3, {{A, 1}, {B, 2}, {A, 1}, {B, 2}, {A, 1}, {B, 2}}, 5},
        DetectCase{"FourRegisters", 2, {{A}, {B}, {C}, {D}, {A}, {B}, {C}, {D}}, 7},
        DetectCase{"FiveRegistersAreNoCycleItKnows", 2, {{A}, {B}, {C}, {D}, {E}, {A}, {B}, {C}, {D}, {E}, {A}, {B}}, -1},
        DetectCase{"AValueThatChangesIsProgress", 2, {{A, 1}, {A, 2}, {A, 3}, {A, 4}}, -1},
        DetectCase{"AnotherWidthIsAnotherRead", 2, {{A, 1, 4}, {A, 1, 2}, {A, 1, 1}}, -1},
        DetectCase{"ABrokenCycleStartsAgain", 2, {{A}, {B}, {A}, {C}, {A}, {B}, {A}, {B}}, 7},
        DetectCase{"AForgetInBetweenCountsFromThere", 2, {{A, 1}, kForget, {A, 1}, {A, 1}}, 3},
        // The reads before a forget, however many, leave nothing a later read could match.
        DetectCase{"AForgetAfterThreeReadsLeavesNoneToMatch", 2, {{A}, {B}, {C}, kForget, {B}, {C}, {B}, {C}}, 7},
        DetectCase{"AForgetInsideTheRoundsOfReadsAlone", 3, {{A, 1}, {A, 1}, kForget, {A, 1}, {A, 1}, {A, 1}}, 5}),
    [](const ::testing::TestParamInfo<DetectCase>& param) { return std::string(param.param.name); });

TEST(BusyWaitDetector, KeepsTheEarliestChangeOfATimeFollowingRegisterUntilForgotten) {
  sim::BusyWaitDetector detector(sim::BusyWaitDetector::kRoundsWithStateCheck);
  EXPECT_EQ(detector.horizon(), sim::kNever);
  detector.limit(5000);
  detector.limit(7000);
  EXPECT_EQ(detector.horizon(), 5000u);
  detector.limit(3000);
  EXPECT_EQ(detector.horizon(), 3000u);
  detector.forget();
  EXPECT_EQ(detector.horizon(), sim::kNever);
}

}  // namespace
