// The statistics of the handler runs, from the list of every run's instructions and from the
// count of runs per number of instructions that a long run keeps instead: the same figures.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <vector>

#include "sim/carriers/emu/emulator_metrics.h"

namespace {

struct Case {
  std::vector<std::uint64_t> counts;
  std::uint64_t min, median, max, total;
};

TEST(InstructionStats, FromTheRunsByCountAreThoseOfTheListOfRuns) {
  const Case cases[] = {
      {{}, 0, 0, 0, 0},
      {{7}, 7, 7, 7, 7},
      {{9, 5}, 5, 5, 9, 14},                                  // even: the lower median
      {{81747, 81740, 81748, 81747, 81747}, 81740, 81747, 81748, 408729},
      {{3, 3, 3, 1, 2, 2}, 1, 2, 3, 14},                      // the median inside a run of equal counts
      {{10, 20, 20, 20, 30, 40}, 10, 20, 40, 140},
  };
  for (const Case& c : cases) {
    std::map<std::uint64_t, std::uint64_t> by_count;
    for (std::uint64_t n : c.counts) ++by_count[n];
    const sim::InstructionStats list = sim::InstructionStats::of(c.counts);
    const sim::InstructionStats counted = sim::InstructionStats::of(by_count);
    for (const sim::InstructionStats& s : {list, counted}) {
      EXPECT_EQ(s.runs, c.counts.size());
      EXPECT_EQ(s.min, c.min);
      EXPECT_EQ(s.median, c.median);
      EXPECT_EQ(s.max, c.max);
      EXPECT_EQ(s.total, c.total);
    }
  }
}

}  // namespace
