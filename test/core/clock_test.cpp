#include "sim/core/clock.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The order in which events ran, one letter each.
struct Log {
  std::string order;
  auto add(char c) {
    return [this, c] { order += c; };
  }
};

TEST(Clock, RunsEventsInTimeOrderAndEventsOfOneMomentInTheOrderTheyWereScheduled) {
  sim::Clock clock;
  Log log;
  clock.schedule(300, log.add('d'));
  clock.schedule(100, log.add('a'));
  clock.schedule(200, log.add('b'));
  clock.schedule(200, log.add('c'));
  clock.schedule(300, log.add('e'));
  clock.schedule(100, [&] {
    // Scheduled at the moment that is running: after everything already due then.
    clock.schedule(100, log.add('y'));
    log.order += 'x';
  });
  EXPECT_EQ(clock.next_event_time(), 100u);
  clock.advance_to(250);
  EXPECT_EQ(log.order, "axybc");
  EXPECT_EQ(clock.now(), 250u);
  EXPECT_EQ(clock.next_event_time(), 300u);
  clock.advance_to(300);
  EXPECT_EQ(log.order, "axybcde");
  EXPECT_EQ(clock.next_event_time(), sim::kNever);
}

TEST(Clock, EachEventRunsAtItsOwnTimeAndOneInThePastRunsAtOnce) {
  sim::Clock clock;
  std::string seen;
  for (sim::Time t : {40u, 10u, 30u}) clock.schedule(t, [&] { seen += std::to_string(clock.now()) + " "; });
  clock.advance_to(35);
  EXPECT_EQ(seen, "10 30 ");
  clock.schedule(5, [&] { seen += "late@" + std::to_string(clock.now()) + " "; });
  EXPECT_EQ(clock.next_event_time(), 35u);
  EXPECT_TRUE(clock.advance_to_next_event());
  EXPECT_EQ(seen, "10 30 late@35 ");
  EXPECT_TRUE(clock.advance_to_next_event());
  EXPECT_EQ(seen, "10 30 late@35 40 ");
  EXPECT_FALSE(clock.advance_to_next_event());
}

TEST(Clock, CancelRemovesOnlyThatEventAndIsHarmlessOnceItRan) {
  sim::Clock clock;
  Log log;
  const auto a = clock.schedule(10, log.add('a'));
  const auto b = clock.schedule(10, log.add('b'));
  clock.schedule(10, log.add('c'));
  const auto changes = clock.changes();
  clock.cancel(b);
  EXPECT_GT(clock.changes(), changes);
  clock.advance_to(10);
  EXPECT_EQ(log.order, "ac");
  const auto after = clock.changes();
  clock.cancel(a);
  clock.cancel(b);
  EXPECT_EQ(clock.changes(), after) << "nothing left to cancel";
}

}  // namespace
