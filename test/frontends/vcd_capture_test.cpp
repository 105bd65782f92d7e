// The capture writer on its own: drives in, value changes out.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "sim/frontends/capture/vcd_capture.h"

namespace {

using sim::Driver;
using sim::Time;

// The body of a capture after its header, from the first time stamp on.
std::string body(std::FILE* f) {
  std::string s;
  std::rewind(f);
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) s.append(buffer, n);
  return s.substr(s.find("$enddefinitions $end\n") + 21);
}

struct Capture {
  std::FILE* file = std::tmpfile();
  Time settled = 0;
  sim::VcdCapture vcd;
  Capture(Time from, Time until) : vcd(file, from, until, [this] { return settled; }) {}
  ~Capture() { std::fclose(file); }
  std::string finish() {
    EXPECT_TRUE(vcd.finish());
    return body(file);
  }
};

const char* const kIdle = "$dumpvars\n1!\n1\"\n1#\n1$\n1%\n0&\n0'\n$end\n";

TEST(VcdCapture, AnOpenDrainLineIsLowWhileAnyDriverPullsItLow) {
  Capture c(0, 100);
  c.vcd.drive(Driver::i2c1_sda, 10, false);
  c.vcd.drive(Driver::i2c_holder, 20, false);
  c.vcd.drive(Driver::i2c1_sda, 30, true);  // still held
  c.vcd.drive(Driver::i2c_holder, 40, true);
  c.vcd.drive(Driver::gpio_scl, 50, false);
  c.vcd.drive(Driver::gpio_scl, 60, true);
  EXPECT_EQ(c.finish(), std::string("#0\n") + kIdle + "#10\n0$\n#40\n1$\n#50\n0#\n#60\n1#\n#100\n");
}

TEST(VcdCapture, DrivesOfOneMomentGiveOneChangeAndLaterAnnouncementsAreReplaced) {
  Capture c(0, 100);
  // Two drivers swap at the same moment: the line never shows a pulse.
  c.vcd.drive(Driver::i2c1_addressee, 10, false);
  c.vcd.drive(Driver::i2c1_addressee, 30, true);
  c.vcd.drive(Driver::i2c1_sda, 30, false);
  c.vcd.drive(Driver::i2c1_sda, 50, true);
  // A byte announced ahead and cut short at 70: what came after 70 is gone.
  c.vcd.drive(Driver::usart1, 60, false);
  c.vcd.drive(Driver::usart1, 80, true);
  c.vcd.drive(Driver::usart1, 90, false);
  c.vcd.drive(Driver::usart1, 70, true);
  EXPECT_EQ(c.finish(), std::string("#0\n") + kIdle + "#10\n0$\n#50\n1$\n#60\n0\"\n#70\n1\"\n#100\n");
}

TEST(VcdCapture, AWindowStartsWithTheLevelsAtItsStartAndDropsWhatFollowsItsEnd) {
  Capture c(100, 200);
  c.vcd.drive(Driver::key, 50, false);        // before: only its level counts
  c.vcd.drive(Driver::tim2_isr, 100, true);   // at the start: part of the initial values
  c.vcd.drive(Driver::tim2_isr, 150, false);
  c.vcd.drive(Driver::key, 200, true);        // at the end: kept
  c.vcd.drive(Driver::can_bus, 201, false);   // after: dropped
  EXPECT_EQ(c.finish(), "#100\n$dumpvars\n1!\n1\"\n1#\n1$\n0%\n0&\n1'\n$end\n#150\n0'\n#200\n1%\n");
}

TEST(VcdCapture, DrivesAreHeldOnlyUntilTheBoardSaysTheyAreSettled) {
  Capture c(0, 1'000'000);
  for (Time t = 1; t <= 2000; ++t) c.vcd.drive(Driver::can_bus, t * 100, t % 2 == 0);
  EXPECT_EQ(c.vcd.changes_written(), 0u) << "nothing is settled yet";
  c.settled = 100'001;
  for (Time t = 2001; t <= 3000; ++t) c.vcd.drive(Driver::can_bus, t * 100, t % 2 == 0);
  EXPECT_EQ(c.vcd.changes_written(), 7u + 1000u) << "the initial values and the drives before 100001";
  c.finish();
  EXPECT_EQ(c.vcd.changes_written(), 7u + 3000u);
}

}  // namespace
