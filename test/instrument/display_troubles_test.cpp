// The display link's troubles as the summary and the I2C log report them, on the host build
// and on the image: time-outs, bus clears by hand, I2C resets, the most attempts one command
// took, each attempt's outcome, and a run that ends while the firmware repeats a command.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/carriers/emu/emulator_carrier.h"
#include "sim/carriers/host/child_run.h"
#include "sim/carriers/host/host_carrier.h"
#include "sim/instrument/instrument.h"
#include "sim/scenario/scenario.h"

namespace {

using sim::Time;

// What a run reports: the counts, and the outcome of every attempt of the I2C log after the
// start-up drawing ("06", "15", "nak", "timeout", "--").
struct Report {
  std::uint64_t timeouts = 0, bus_clears = 0, resets = 0, max_attempts = 0;
  bool in_transport = false, expected = false;
  std::vector<std::string> outcomes;
};

std::string report_text(sim::Instrument& instrument) {
  instrument.finish();
  const sim::RunSummary s = instrument.summary();
  std::ostringstream out;
  out << s.display_timeouts << ' ' << s.display_bus_clears << ' ' << s.display_resets << ' '
      << s.display_max_attempts << ' ' << s.display_in_transport << ' ' << s.display_in_transport_expected << '\n';
  instrument.write_i2c_log(out);
  return out.str();
}

Report parse(const std::string& text) {
  Report r;
  std::istringstream in(text);
  in >> r.timeouts >> r.bus_clears >> r.resets >> r.max_attempts >> r.in_transport >> r.expected;
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    if (std::stod(line.substr(0, line.find(' '))) < 2.0) continue;  // the start-up drawing
    r.outcomes.push_back(line.substr(line.rfind("-> ") + 3));
  }
  return r;
}

Report run(const sim::Scenario& s, bool image) {
  if (image) {
    sim::Instrument instrument(s);
    std::string error;
    std::unique_ptr<sim::EmulatorCarrier> carrier = sim::EmulatorCarrier::load(instrument.board(), VELMORA_IMAGE_PATH, error);
    if (!carrier) {
      ADD_FAILURE() << error;
      return {};
    }
    carrier->run(instrument.end_time());
    return parse(report_text(instrument));
  }
  // The host build runs in a child process, where its statics start from zero.
  std::string failure;
  const std::optional<std::string> text = sim::run_in_child(
      [&s] {
        sim::Instrument instrument(s);
        sim::HostCarrier carrier(instrument.board());
        carrier.run_main(instrument.end_time());
        return report_text(instrument);
      },
      &failure);
  if (!text) {
    ADD_FAILURE() << failure;
    return {};
  }
  return parse(*text);
}

// A speed frame at 2.0 s (its refresh sends five commands) with a display fault.
sim::Scenario scenario(std::optional<sim::DisplayFault> fault, double until) {
  sim::Scenario s;
  sim::CanFrame speed;
  speed.id = 0x160;
  speed.dlc = 2;
  speed.data[0] = 42;
  s.frames.push_back({sim::seconds(2.0), speed, 0});
  if (fault) s.display_faults.push_back(*fault);
  s.until = sim::seconds(until);
  const auto problem = s.finish();
  EXPECT_FALSE(problem) << *problem;
  return s;
}

sim::DisplayFault fault(sim::DisplayFaultKind kind, double at, double duration, unsigned frames = 1) {
  sim::DisplayFault f;
  f.at = sim::seconds(at);
  f.kind = kind;
  f.duration = sim::seconds(duration);
  f.frames = frames;
  return f;
}

struct Case {
  const char* name;
  std::optional<sim::DisplayFault> fault;
  double until;
  Report expected;  // counts and flags
  std::size_t outcome_count;
  std::string repeated_outcome;  // the outcome of every attempt but the accepted ones
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class DisplayTroubles : public ::testing::TestWithParam<std::tuple<Case, bool>> {};

TEST_P(DisplayTroubles, AreCountedAndEachAttemptIsLoggedWithItsOutcome) {
  const auto& [c, image] = GetParam();
  const Report r = run(scenario(c.fault, c.until), image);
  EXPECT_EQ(r.timeouts, c.expected.timeouts);
  EXPECT_EQ(r.bus_clears, c.expected.bus_clears);
  EXPECT_EQ(r.resets, c.expected.resets);
  EXPECT_EQ(r.max_attempts, c.expected.max_attempts);
  EXPECT_EQ(r.in_transport, c.expected.in_transport);
  EXPECT_EQ(r.expected, c.expected.expected);
  ASSERT_EQ(r.outcomes.size(), c.outcome_count);
  std::size_t repeated = 0;
  for (const std::string& o : r.outcomes) {
    if (o != "06") {
      EXPECT_EQ(o, c.repeated_outcome);
      ++repeated;
    }
  }
  // The five commands were all acknowledged, unless the run ended repeating the first.
  EXPECT_EQ(repeated, c.outcome_count - (c.expected.in_transport ? 0 : 5));
}

using Kind = sim::DisplayFaultKind;

// The speed refresh sends 5 commands. Each wait gives up after 50 ms.
const Case kCases[] = {
    {"NoFault", std::nullopt, 2.5, {0, 0, 0, 1, false, false, {}}, 5, ""},
    {"FiveRefusals", fault(Kind::refuse, 1.9, 0, 5), 2.5, {0, 0, 0, 6, false, false, {}}, 10, "15"},
    // Addresses unanswered from 2.0 s for 1 s: 20 attempts refused, each given up after 50 ms.
    {"NoAcknowledgeForASecond", fault(Kind::ignore_address, 2.0, 1.0), 3.5, {20, 20, 20, 21, false, false, {}}, 25,
     "nak"},
    // Addresses unanswered past the end: the run ends repeating the first command, as scheduled.
    {"NoAcknowledgePastTheEnd", fault(Kind::ignore_address, 2.0, 10.0), 2.52, {10, 10, 10, 11, true, true, {}}, 11,
     "nak"},
    // The fault is over at 2.075 s, but the run ends before the next attempt: not expected.
    {"EndsWhileStillRepeating", fault(Kind::ignore_address, 2.0, 0.075), 2.076, {1, 1, 1, 2, true, false, {}}, 2,
     "nak"},
    // SDA held from 2.0 s past the end: no START goes out, every attempt times out.
    {"BusyPastTheEnd", fault(Kind::hold_bus, 2.0, 1000.0), 2.52, {10, 10, 10, 10, true, true, {}}, 10, "timeout"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DisplayTroubles, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Case, bool>>& p) {
                           return std::string(std::get<0>(p.param).name) + (std::get<1>(p.param) ? "OnTheImage" : "OnTheHostBuild");
                         });

}  // namespace
