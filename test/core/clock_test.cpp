/*
 * Schedules small actions on an event clock, moves the clock forward and compares what the actions
 * wrote with the expected order. The actions append to strings that live in the test body and are
 * captured by reference, so the strings must outlive the run. The cases cover ties at one moment,
 * events scheduled from inside a running one, times already past, cancelling, and the lifetime of
 * what an action captures.
 */
#include "sim/core/clock.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// The order in which events ran, one letter each.
struct Log {
  std::string order;
  // The returned action holds a pointer to this Log, so the Log must stay in place until the event
  // has run or been cancelled.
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
  // Third event due at 100. It schedules 'y' before it writes 'x', yet 'x' comes first in the log,
  // because schedule() queues an action and does not call it.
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
  // Time 5 is already past at 35, so the event counts as due at 35 and the clock does not go back.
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
  // Read after the three schedule() calls, so that only the cancel can account for a higher count.
  const auto changes = clock.changes();
  clock.cancel(b);
  EXPECT_GT(clock.changes(), changes);
  clock.advance_to(10);
  EXPECT_EQ(log.order, "ac");
  const auto after = clock.changes();
  // By now 'a' has run and 'b' is already cancelled, so neither call may move the change counter.
  clock.cancel(a);
  clock.cancel(b);
  EXPECT_EQ(clock.changes(), after) << "nothing left to cancel";
}

TEST(Clock, ActionsTooLargeToBeHeldInTheEventKeepTheirOrderAndAreLetGoWhenCancelledOrRun) {
  sim::Clock clock;
  Log log;
  // A string and a shared pointer: neither copies as plain bytes, so these wait beside the queue.
  const auto big = [&log](std::string text, std::shared_ptr<int> token) {
    return [&log, text = std::move(text), token = std::move(token)] { log.order += text; };
  };
  auto token = std::make_shared<int>(0);
  clock.schedule(20, big("B", token));
  clock.schedule(10, log.add('a'));
  const auto cancelled = clock.schedule(20, big("X", token));
  clock.schedule(20, log.add('c'));
  clock.schedule(10, [&] {
    // One waiting beside the queue scheduled from inside another's run takes a freed place.
    clock.schedule(30, big("D", token));
    log.order += 'b';
  });
  // One owner here, one in "B" and one in "X"; "D" takes its copy only when the event at 10 runs.
  EXPECT_EQ(token.use_count(), 3);
  clock.cancel(cancelled);
  EXPECT_EQ(token.use_count(), 2) << "a cancelled action is destroyed";
  clock.advance_to(30);
  EXPECT_EQ(log.order, "abBcD");
  EXPECT_EQ(token.use_count(), 1) << "an action that ran is destroyed";
}

}  // namespace
