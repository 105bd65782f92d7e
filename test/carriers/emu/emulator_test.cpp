// The firmware image velmora.elf in the emulator carrier: the image that goes to flash behaves
// as the host build does (serial trace, I2C exchanges, pictures), starts up as on the chip,
// keeps its stack and heap margins, keeps up with the bus or loses frames by the FIFO rule,
// and a run that goes wrong stops with a report instead of hanging.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/carriers/emu/elf_image.h"
#include "sim/carriers/emu/emulator_carrier.h"
#include "sim/carriers/emu/velmora_profile.h"
#include "sim/carriers/host/host_carrier.h"
#include "sim/chip/i2c.h"
#include "sim/chip/nvic.h"
#include "sim/core/device.h"
#include "sim/instrument/instrument.h"
#include "sim/scenario/scenario.h"
#include "test/support/can_frames.h"
#include "test/support/child_record.h"
#include "test/support/display_board.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using sim::Time;

const std::string kImage = VELMORA_IMAGE_PATH;

constexpr int kCanIrq = sim::device::kIrqCanRx0;
constexpr int kTimIrq = sim::device::kIrqTim2;

// --- scenarios ---------------------------------------------------------------------------------

using support::frame;
using support::words;

struct Step {
  double at;  // seconds
  sim::CanFrame frame;
};

sim::Scenario scenario(const std::vector<Step>& steps, const std::vector<double>& presses, double until) {
  sim::Scenario s;
  for (const Step& step : steps) s.frames.push_back({sim::seconds(step.at), step.frame, 0});
  std::sort(s.frames.begin(), s.frames.end(),
            [](const sim::ScheduledFrame& a, const sim::ScheduledFrame& b) { return a.at < b.at; });
  for (double p : presses) s.presses.push_back({sim::seconds(p), sim::seconds(0.2)});
  s.until = sim::seconds(until);
  const auto problem = s.finish();
  EXPECT_FALSE(problem) << *problem;
  return s;
}


// Every identifier's road on the drive page, frames of every shape, repeated values that draw
// nothing, frames 0.12 s apart so that none waits behind another.
std::vector<Step> drive_page_steps() {
  std::vector<Step> s;
  double t = 3.0;
  auto add = [&](sim::CanFrame f) {
    s.push_back({t, f});
    t += 0.12;
  };
  add(frame(0x160, {0x2A, 0x00}));
  add(frame(0x000, words({1})));
  for (std::uint32_t id : {0x030u, 0x031u, 0x032u, 0x040u, 0x041u, 0x042u}) {
    add(frame(id, words({3560, 3700, 3840, 2700})));
  }
  add(frame(0x050, words({12000, 500})));
  add(frame(0x060, words({0xF831, 20})));
  add(frame(0x070, words({77})));
  add(frame(0x010, words({1, 2, 3})));
  add(frame(0x020, words({4, 5, 6})));
  add(frame(0x130, words({100, 200, 300, 400})));
  add(frame(0x150, words({50})));
  add(frame(0x170, words({900})));
  add(frame(0x160, {0x0D, 0x0A, 0x0D, 0x0A, 0x0D, 0x0A, 0x0D, 0x0A}));  // record bytes inside the data
  add(frame(0x050, {}));                                                 // length 0
  add(frame(0x333, {1, 2, 3}));                                          // unknown identifier
  add(frame(0x1ABCDEF, {9, 8, 7}, true));                                // extended
  add(frame(0x160, {0x10, 0x00}, false, true));                          // remote
  add(frame(0x160, {1, 2, 3, 4, 5, 6, 7, 8}, false, false, 15));         // length code 15
  add(frame(0x030, words({3560, 3700, 3840, 2700})));                    // unchanged values
  add(frame(0x160, {0xFF, 0xFF}));
  add(frame(0x000, words({0})));
  return s;
}

// The cell page with the longest texts it can show: temperatures -100.0 and 1000.0, cell
// voltages -32.768; bypass marks; back to the drive page with extreme pack values.
std::vector<Step> cell_page_steps() {
  std::vector<Step> s;
  double t = 3.0;
  auto add = [&](sim::CanFrame f) {
    s.push_back({t, f});
    t += 0.12;
  };
  for (std::uint32_t id : {0x080u, 0x081u, 0x082u, 0x090u, 0x091u, 0x092u}) {
    add(frame(id, words({0xFC18, 10000, 0xFC18, 10000})));
  }
  for (std::uint32_t id : {0x030u, 0x031u, 0x032u, 0x040u, 0x041u, 0x042u}) {
    add(frame(id, words({0x8000, 0x8000, 0x8000, 0x8000})));
  }
  add(frame(0x110, words({0x2A})));
  add(frame(0x120, words({0x15})));
  // The cell page is drawn at about 6 s; these arrive while it is shown.
  t = 8.0;
  for (std::uint32_t id : {0x080u, 0x090u, 0x100u}) add(frame(id, words({10000, 0xFC18, 10000, 0xFC18})));
  for (std::uint32_t id : {0x030u, 0x040u}) add(frame(id, words({4100, 2700, 0x7FFF, 0xFFFF})));
  add(frame(0x110, words({0x3F})));
  add(frame(0x160, {0x34, 0x12}));  // drive page only: draws nothing here
  // Back on the drive page from about 11 s.
  t = 13.0;
  add(frame(0x050, words({0x7FFF, 0x8000})));
  add(frame(0x060, words({0x8000})));
  add(frame(0x160, {0xFF, 0xFF}));
  return s;
}

// --- runs -----------------------------------------------------------------------------------------

struct Outcome {
  Bytes trace;
  std::vector<Bytes> exchanges;  // frame bytes of every I2C exchange, in order
  std::vector<Time> starts;      // the START of each exchange
  std::vector<std::string> picture_names;
  std::vector<Bytes> pictures;
  sim::RunSummary summary;
  std::optional<std::string> stop;
  sim::EmulatorMetrics metrics;  // emulator runs only

  // What a host build's run brings back from its child process.
  template <typename Self, typename Visit>
  static void fields(Self& self, Visit&& visit) {
    visit(self.trace, self.exchanges, self.starts, self.picture_names, self.pictures, self.summary.frames_received,
          self.summary.frames_traced, self.summary.frames_decoded, self.summary.frames_lost, self.summary.access_faults,
          self.summary.frames_filtered);
  }
};

Outcome collect(sim::Instrument& instrument) {
  instrument.finish();
  Outcome o;
  o.trace = instrument.trace();
  for (const sim::DisplayExchange& e : instrument.exchanges()) {
    o.exchanges.push_back(e.frame);
    o.starts.push_back(e.start);
  }
  for (const auto* pictures : {&instrument.page_pictures(), &instrument.snapshots()}) {
    for (const sim::Picture& p : *pictures) {
      o.picture_names.push_back(p.name);
      o.pictures.push_back(p.image.bytes());
    }
  }
  o.picture_names.push_back("final");
  o.pictures.push_back(instrument.final_picture()->image.bytes());
  o.summary = instrument.summary();
  return o;
}

Outcome run_image(sim::Scenario s, const std::function<void(sim::Instrument&, sim::EmulatorCarrier&)>& setup = {}) {
  sim::Instrument instrument(std::move(s));
  std::string error;
  std::unique_ptr<sim::EmulatorCarrier> carrier = sim::EmulatorCarrier::load(instrument.board(), kImage, error, sim::velmora_profile());
  if (!carrier) {
    ADD_FAILURE() << error;
    return {};
  }
  if (setup) setup(instrument, *carrier);
  const std::optional<std::string> stop = carrier->run(instrument.end_time());
  Outcome o = collect(instrument);
  o.stop = stop;
  o.metrics = carrier->metrics();
  return o;
}

// The host build runs in a child process (its statics start from zero there).
Outcome run_host(const sim::Scenario& s) {
  const auto body = [&s]() -> Outcome {
    sim::Instrument instrument(s);
    sim::HostCarrier carrier(instrument.board());
    carrier.run_main(instrument.end_time());
    return collect(instrument);
  };
  std::string failure;
  const std::optional<Outcome> result = support::run_for_record<Outcome>(body, &failure);
  if (!result) {
    ADD_FAILURE() << "host build run: " << failure;
    return {};
  }
  return *result;
}

// The margins every run of the image must keep: a quarter of the stack free (at least a quarter
// of 1 KB), by both the lowest stack pointer and the painted check; the heap's break inside
// its 2 KB with no request refused; no fault stop, no wrong register access.
void expect_margins(const Outcome& o) {
  const sim::EmulatorMetrics& m = o.metrics;
  EXPECT_FALSE(o.stop) << *o.stop;
  EXPECT_EQ(o.summary.access_faults, 0u);
  const std::uint32_t quarter = std::max<std::uint32_t>(256, m.stack_size() / 4);
  EXPECT_GE(m.lowest_sp, m.stack_bottom + quarter) << "lowest SP in " << m.lowest_sp_function;
  EXPECT_GE(m.painted_low, m.stack_bottom + quarter);
  EXPECT_GE(m.stack_free(), quarter) << m.stack_used() << " of " << m.stack_size() << " bytes used";
  EXPECT_GT(m.heap_peak, 0u);  // the display link's buffers came from the heap
  EXPECT_LE(m.heap_peak, 2048u);
  EXPECT_EQ(m.heap_size(), 2048u);
  EXPECT_EQ(m.sbrk_refusals, 0u);
}

// The first picture element that differs, for a readable failure.
std::string first_difference(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) {
      const std::size_t pixel = i / 3;
      return "pixel (" + std::to_string(pixel % 480) + ", " + std::to_string(pixel / 480) + ")";
    }
  }
  return "none";
}

// --- the image behaves as the host build does ----------------------------------------------------

struct ParityCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<double> presses;
  double until;
};

void PrintTo(const ParityCase& c, std::ostream* out) { *out << c.name; }

class ImageAgainstHostBuild : public ::testing::TestWithParam<ParityCase> {};

TEST_P(ImageAgainstHostBuild, GivesTheSameTraceExchangesAndPictures) {
  const ParityCase& c = GetParam();
  const sim::Scenario s = scenario(c.steps, c.presses, c.until);
  const Outcome host = run_host(s);
  const Outcome image = run_image(s);

  EXPECT_EQ(image.trace, host.trace);
  ASSERT_EQ(image.exchanges.size(), host.exchanges.size());
  for (std::size_t i = 0; i < image.exchanges.size(); ++i) {
    ASSERT_EQ(image.exchanges[i], host.exchanges[i]) << "exchange " << i;
  }
  EXPECT_EQ(image.picture_names, host.picture_names);
  ASSERT_EQ(image.pictures.size(), host.pictures.size());
  for (std::size_t i = 0; i < image.pictures.size(); ++i) {
    EXPECT_TRUE(image.pictures[i] == host.pictures[i])
        << image.picture_names[i] << " differs at " << first_difference(image.pictures[i], host.pictures[i]);
  }
  EXPECT_EQ(image.summary.frames_lost, 0u);
  EXPECT_EQ(host.summary.frames_lost, 0u);
  // Every standard data frame is traced; the acceptance filter keeps extended and remote ones out.
  const auto standard_data = std::count_if(s.frames.begin(), s.frames.end(), [](const sim::ScheduledFrame& f) {
    return !f.frame.extended && !f.frame.remote;
  });
  EXPECT_EQ(image.summary.frames_traced, static_cast<std::uint64_t>(standard_data));
  EXPECT_EQ(image.summary.frames_decoded, host.summary.frames_decoded);
  expect_margins(image);
}

INSTANTIATE_TEST_SUITE_P(
    Scenarios, ImageAgainstHostBuild,
    ::testing::Values(ParityCase{"DrivePage", drive_page_steps(), {}, 7.0},
                      ParityCase{"CellPageWithTheLongestTexts", cell_page_steps(), {6.0, 11.0}, 15.0}),
    [](const ::testing::TestParamInfo<ParityCase>& param) { return std::string(param.param.name); });

// --- the values shown are the values received, on both builds -------------------------------------

using display_board::Commands;

// The payload of each exchange that started in [from, to).
std::vector<Bytes> payloads_between(const Outcome& o, Time from, Time to) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i < o.exchanges.size(); ++i) {
    const Bytes& f = o.exchanges[i];
    if (o.starts[i] >= from && o.starts[i] < to && f.size() >= 3) out.emplace_back(f.begin() + 2, f.end() - 1);
  }
  return out;
}

// A frame of the readings scenario with the commands it must make the firmware send.
struct Reading {
  double at;
  sim::CanFrame frame;
  Commands sent;
};

Commands speed_commands(std::initializer_list<int> cleared, bool unit_again, std::uint16_t x, const char* shown) {
  Commands c;
  for (int area : cleared) {
    if (area == 10) c.clear_area(17, 85, 95, 195);
    if (area == 1) c.clear_area(95, 85, 185, 195);
    if (area == 100) c.clear_area(185, 85, 265, 195);
  }
  if (unit_again) c.font(6).text_at(177, 165, 3, " km/h");
  return c.font(8).text_at(x, 90, 3, shown);
}

// Speeds across the change between two and three digits, an extended and a remote frame among
// them, a current whose text shrinks, then (on the cell page, from 7 s) a temperature and a cell
// voltage whose texts shrink.
constexpr double kPress = 4.5;
constexpr double kCellFrames = 7.0;
constexpr double kEnd = 8.0;

std::vector<Reading> readings() {
  std::vector<Reading> r;
  double t = 2.0;
  const auto drive = [&](sim::CanFrame f, Commands c) {
    r.push_back({t, f, std::move(c)});
    t += 0.15;
  };
  const auto speed = [](std::uint16_t v) { return frame(0x160, words({v})); };
  drive(speed(0), speed_commands({}, false, 97, " 0"));
  drive(speed(120), speed_commands({10, 1, 100}, false, 17, "120"));
  drive(frame(0x18FF1234, {0xFF, 0x00}, true), Commands());  // extended: kept out
  drive(speed(99), speed_commands({10, 1, 100}, true, 17, "99"));
  drive(frame(0x160, {}, false, true, 2), Commands());  // remote: kept out
  drive(speed(199), speed_commands({10, 1, 100}, false, 17, "199"));
  drive(speed(200), speed_commands({10, 1, 100}, false, 17, "200"));
  drive(speed(255), speed_commands({10, 1, 100}, false, 17, "255"));
  drive(speed(7), speed_commands({10, 1, 100}, true, 97, " 7"));
  drive(speed(100), speed_commands({10, 1, 100}, false, 17, "100"));
  drive(speed(100), speed_commands({}, false, 17, "100"));
  drive(speed(57), speed_commands({10, 1, 100}, true, 17, "57"));
  // -123.45 A: its bar shows 12 tens of amperes of 150, 8 %; the power stays 0 (no cells).
  drive(frame(0x050, words({static_cast<std::uint16_t>(-12345)})),
        Commands().terminal(1, 3, "         ").terminal(1, 3, "-123.45 A").add({0x1B, 'B', 'A', 13, 8}));
  drive(frame(0x050, words({100})),
        Commands().terminal(1, 3, "         ").terminal(1, 3, "1.00 A ").add({0x1B, 'B', 'A', 13, 0}));
  t = kCellFrames;
  const auto cells = [&](sim::CanFrame f, Commands c) {
    r.push_back({t, f, std::move(c)});
    t += 0.15;
  };
  const auto zero_temperatures = [](Commands c) {
    return c.terminal(8, 14, "0.00 GC  ").terminal(8, 18, "0.00 GC  ").terminal(8, 22, "0.00 GC  ");
  };
  const auto zero_voltages = [](Commands c) {
    return c.terminal(8, 13, "0.00  V  ").terminal(8, 17, "0.00  V  ").terminal(8, 21, "0.00  V  ");
  };
  cells(frame(0x080, words({105, 0, 0, 0})), zero_temperatures(Commands().terminal(8, 10, "10.50 GC ")));
  cells(frame(0x080, words({95, 0, 0, 0})), zero_temperatures(Commands().terminal(8, 10, "9.50 GC  ")));
  cells(frame(0x030, words({10000, 0, 0, 0})), zero_voltages(Commands().terminal(8, 9, "10.00  V ")));
  cells(frame(0x030, words({3600, 0, 0, 0})), zero_voltages(Commands().terminal(8, 9, "3.60  V  ")));
  return r;
}

// The moments the pictures are compared at: after 99 km/h and after 9.50 degrees.
const double kAfterSpeed99 = 2.0 + 3 * 0.15 + 0.13;
const double kAfterTemperature950 = kCellFrames + 0.15 + 0.13;

sim::Scenario readings_scenario(const std::vector<Reading>& r) {
  sim::Scenario s;
  for (const Reading& reading : r) s.frames.push_back({sim::seconds(reading.at), reading.frame, 0});
  s.presses.push_back({sim::seconds(kPress), sim::seconds(0.2)});
  s.snapshots = {sim::seconds(kAfterSpeed99), sim::seconds(kAfterTemperature950)};
  s.until = sim::seconds(kEnd);
  const auto problem = s.finish();
  EXPECT_FALSE(problem) << *problem;
  return s;
}

class ReadingsOnBothBuilds : public ::testing::TestWithParam<bool> {
 protected:
  static Outcome run(const sim::Scenario& s, bool image) { return image ? run_image(s) : run_host(s); }
};

TEST_P(ReadingsOnBothBuilds, EachFrameSendsExactlyTheCommandsOfTheValueItCarries) {
  const std::vector<Reading> r = readings();
  const Outcome o = run(readings_scenario(r), GetParam());
  for (std::size_t i = 0; i < r.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "frame " << i << " at " << r[i].at << " s");
    // Up to the next frame, and for the last drive-page frame up to the key press.
    double next = i + 1 < r.size() ? r[i + 1].at : kEnd;
    if (r[i].at < kPress) next = std::min(next, kPress);
    EXPECT_EQ(payloads_between(o, sim::seconds(r[i].at), sim::seconds(next)), r[i].sent.list());
  }
  // Only the standard data frames are traced; the two others are counted as kept out, not as lost.
  Bytes trace;
  for (const Reading& reading : r) {
    const sim::CanFrame& f = reading.frame;
    if (f.extended || f.remote) continue;
    trace.insert(trace.end(), {static_cast<std::uint8_t>(f.id >> 8), static_cast<std::uint8_t>(f.id), f.dlc});
    trace.insert(trace.end(), f.data.begin(), f.data.begin() + f.dlc);
    trace.insert(trace.end(), {0x0D, 0x0A});
  }
  EXPECT_EQ(o.trace, trace);
  EXPECT_EQ(o.summary.frames_received, r.size() - 2);
  EXPECT_EQ(o.summary.frames_filtered, 2u);
  EXPECT_EQ(o.summary.frames_lost, 0u);
  EXPECT_EQ(o.summary.access_faults, 0u);
}

// 99 km/h after 120 looks as 99 km/h after 0 does, and 9.50 degrees after 10.50 as 9.50 after 0:
// the pictures of the same scenario without the 120 km/h and 10.50 degree frames are the same.
TEST_P(ReadingsOnBothBuilds, AValueAfterALongerOneLooksAsIfItCameAlone) {
  const std::vector<Reading> all = readings();
  std::vector<Reading> alone;
  for (const Reading& reading : all) {
    const bool speed_120 = reading.frame.id == 0x160 && reading.frame.dlc == 2 && reading.frame.data[0] == 120;
    const bool temperature_1050 = reading.frame.id == 0x080 && reading.frame.data[0] == 105;
    if (!speed_120 && !temperature_1050) alone.push_back(reading);
  }
  ASSERT_EQ(alone.size(), all.size() - 2);
  const Outcome a = run(readings_scenario(all), GetParam());
  const Outcome b = run(readings_scenario(alone), GetParam());
  for (const std::string name : {"snapshot-2.580000", "snapshot-7.280000"}) {
    SCOPED_TRACE(name);
    const auto in_a = std::find(a.picture_names.begin(), a.picture_names.end(), name);
    const auto in_b = std::find(b.picture_names.begin(), b.picture_names.end(), name);
    ASSERT_NE(in_a, a.picture_names.end());
    ASSERT_NE(in_b, b.picture_names.end());
    const Bytes& pa = a.pictures[static_cast<std::size_t>(in_a - a.picture_names.begin())];
    const Bytes& pb = b.pictures[static_cast<std::size_t>(in_b - b.picture_names.begin())];
    EXPECT_TRUE(pa == pb) << "differs at " << first_difference(pa, pb);
  }
}

INSTANTIATE_TEST_SUITE_P(Builds, ReadingsOnBothBuilds, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return std::string(param.param ? "Image" : "HostBuild");
                         });

// --- start-up as on the chip -----------------------------------------------------------------------

struct Event {
  Time at;
  int irq;
  bool entering;
};

TEST(EmulatorStartUp, FirstDisplayTrafficComesAfterTheDelayAndHandlersOnlyAfterNvicConfiguration) {
  std::vector<sim::I2cTransfer> transfers;
  std::vector<Event> events;
  // A frame while start-up draws the drive page (from about 1.63 s to 1.82 s).
  const Time during_drawing = sim::seconds(1.72);
  sim::Scenario s = scenario({}, {}, 2.5);
  s.frames.push_back({during_drawing, frame(0x160, {0x2A, 0x00}), 0});
  const Outcome o = run_image(s, [&](sim::Instrument& instrument, sim::EmulatorCarrier& carrier) {
    instrument.board().on_i2c_transfer([&](const sim::I2cTransfer& t) { transfers.push_back(t); });
    sim::Board& board = instrument.board();
    carrier.on_interrupt([&](int irq, bool entering) { events.push_back({board.clock().now(), irq, entering}); });
  });
  const sim::EmulatorMetrics& m = o.metrics;
  expect_margins(o);

  // The start-up delay: more than 1.1 s of virtual time before the first START.
  ASSERT_FALSE(transfers.empty());
  EXPECT_GT(transfers.front().start, sim::seconds(1.1));

  // The premise of the next checks: the frame came while the drive page was being drawn.
  ASSERT_TRUE(m.startup_drawing_at && m.nvic_configuration_at && m.channels_enabled_at);
  ASSERT_GT(during_drawing, *m.startup_drawing_at);
  ASSERT_LT(during_drawing, *m.nvic_configuration_at);

  // No handler before NVIC_Configuration. The waiting frame's handler runs as soon as its
  // channel is enabled (on the chip that is between NVIC_Configuration's two channel set-ups),
  // then the timer's at once when its channel follows: its update flag has been set since
  // TIM_Configuration.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0].irq, kCanIrq);
  EXPECT_TRUE(events[0].entering);
  EXPECT_GE(events[0].at, *m.nvic_configuration_at);
  EXPECT_EQ(events[1].irq, kCanIrq);
  EXPECT_FALSE(events[1].entering);
  EXPECT_EQ(events[2].irq, kTimIrq);
  EXPECT_TRUE(events[2].entering);
  EXPECT_GE(events[2].at, *m.channels_enabled_at);
  EXPECT_LT(events[2].at - *m.channels_enabled_at, sim::us(5));
  EXPECT_EQ(m.first_interrupt, kCanIrq);

  // The frame is traced and decoded only then: every trace byte after the channels went live,
  // and its speed digits drawn after the start-up drawing.
  EXPECT_EQ(o.trace, (Bytes{0x01, 0x60, 0x02, 0x2A, 0x00, 0x0D, 0x0A}));
  ASSERT_TRUE(o.summary.startup_done);
  EXPECT_LT(*o.summary.startup_done, events[0].at);
  EXPECT_EQ(o.summary.frames_traced, 1u);
  EXPECT_EQ(o.summary.frames_decoded, 1u);
}

TEST(EmulatorStartUp, WithoutAFrameTheTimerHandlerComesFirstRightAfterTheChannelsAreEnabled) {
  std::vector<Event> events;
  const Outcome o = run_image(scenario({}, {}, 2.2), [&](sim::Instrument& instrument, sim::EmulatorCarrier& carrier) {
    sim::Board& board = instrument.board();
    carrier.on_interrupt([&](int irq, bool entering) { events.push_back({board.clock().now(), irq, entering}); });
  });
  const sim::EmulatorMetrics& m = o.metrics;
  expect_margins(o);
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(m.channels_enabled_at);
  EXPECT_EQ(events.front().irq, kTimIrq);
  EXPECT_GE(events.front().at, *m.channels_enabled_at);
  EXPECT_LT(events.front().at - *m.channels_enabled_at, sim::us(5));
  // Every 10 ms after that, drawing nothing (the key is not pressed).
  const auto entries = std::count_if(events.begin(), events.end(), [](const Event& e) { return e.entering; });
  EXPECT_GE(entries, 35);
  EXPECT_LE(entries, 45);
  EXPECT_EQ(o.summary.page_switches, 0u);
  EXPECT_EQ(o.picture_names, (std::vector<std::string>{"0001-tacho", "final"}));
  EXPECT_TRUE(m.idle_at);
}

// --- bus load --------------------------------------------------------------------------------------

TEST(EmulatorBusLoad, FramesThatDrawNothingOnePer1point2MillisecondsAreAllTraced) {
  std::vector<Step> steps;
  Bytes expected;
  for (int i = 0; i < 400; ++i) {
    const Bytes data = words({static_cast<std::uint16_t>(i), 2, 3, static_cast<std::uint16_t>(0x0D0A)});
    steps.push_back({3.0 + 0.0012 * i, frame(0x130, data)});
    expected.insert(expected.end(), {0x01, 0x30, 0x08});
    expected.insert(expected.end(), data.begin(), data.end());
    expected.insert(expected.end(), {0x0D, 0x0A});
  }
  const Outcome o = run_image(scenario(steps, {}, 3.6));
  expect_margins(o);
  EXPECT_EQ(o.summary.frames_lost, 0u);
  EXPECT_EQ(o.summary.frames_traced, 400u);
  EXPECT_EQ(o.trace, expected);
  EXPECT_EQ(o.metrics.handler_runs.at("frame 0x130").runs, 400u);  // one handler run per frame
}

// Frames numbered in their first byte, so the trace tells which were kept.
std::vector<int> traced_numbers(const Bytes& trace) {
  std::vector<int> numbers;
  for (std::size_t pos = 0; pos + 13 <= trace.size(); pos += 13) numbers.push_back(trace[pos + 3]);
  return numbers;
}

TEST(EmulatorBusLoad, FramesHeldOffByTheStartUpDrawingKeepTheTwoOldestAndTheNewest) {
  std::vector<Step> steps;
  for (int i = 0; i < 7; ++i) {
    steps.push_back({1.70 + 0.005 * i, frame(0x130, {static_cast<std::uint8_t>(i), 0, 0, 0, 0, 0, 0, 0})});
  }
  const Outcome o = run_image(scenario(steps, {}, 2.5));
  expect_margins(o);
  ASSERT_TRUE(o.metrics.startup_drawing_at && o.metrics.channels_enabled_at);
  ASSERT_GT(sim::seconds(1.70), *o.metrics.startup_drawing_at);
  ASSERT_LT(sim::seconds(1.73), *o.metrics.channels_enabled_at);
  EXPECT_EQ(traced_numbers(o.trace), (std::vector<int>{0, 1, 6}));
  EXPECT_EQ(o.summary.frames_lost, 4u);
  EXPECT_EQ(o.metrics.frames_lost, 4u);
}

TEST(EmulatorBusLoad, AtFullBusLoadLostFramesAreCountedAndTheNewestIsKept) {
  // 8-byte standard frames back to back: about 111 bits each at 8 us, while tracing one takes
  // 13 bytes at 86.8 us.
  std::vector<Step> steps;
  const int count = 200;
  for (int i = 0; i < count; ++i) {
    steps.push_back({3.0 + 0.000888 * i, frame(0x130, {static_cast<std::uint8_t>(i), 1, 2, 3, 4, 5, 6, 7})});
  }
  const Outcome o = run_image(scenario(steps, {}, 3.5));
  expect_margins(o);
  const std::vector<int> kept = traced_numbers(o.trace);
  EXPECT_GT(o.summary.frames_lost, 0u);
  EXPECT_EQ(kept.size() + o.summary.frames_lost, static_cast<std::size_t>(count));
  EXPECT_EQ(o.metrics.frames_lost, o.summary.frames_lost);
  ASSERT_GE(kept.size(), 3u);
  EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
  EXPECT_EQ(kept[0], 0);
  EXPECT_EQ(kept[1], 1);
  EXPECT_EQ(kept.back(), count - 1);  // an overrun overwrites the newest: the last frame stays
}

// --- runs that go wrong stop with a report ---------------------------------------------------------

// A few Thumb instructions with a literal pool and branches to labels: enough for the small
// images below, each of which makes the carrier meet one situation.
class Thumb {
 public:
  static constexpr unsigned kAlways = 0xE, kNe = 0x1, kCall = 0x10;

  explicit Thumb(std::uint32_t base) : base_(base) {}

  void label(const std::string& name) { labels_[name] = here(); }
  std::uint32_t at(const std::string& name) const { return labels_.at(name); }
  std::uint32_t here() const { return base_ + 2 * static_cast<std::uint32_t>(code_.size()); }
  void op(std::uint16_t h) { code_.push_back(h); }
  void load(unsigned rd, std::uint32_t value) {  // LDR Rd, =value
    loads_.push_back({code_.size(), rd, value});
    code_.push_back(0);
  }
  void branch(const std::string& target, unsigned cond = kAlways) {
    branches_.push_back({code_.size(), target, cond});
    code_.push_back(0);
  }
  void call(const std::string& target) {  // BL target
    branches_.push_back({code_.size(), target, kCall});
    code_.push_back(0);
    code_.push_back(0);
  }

  Bytes assemble() {
    const std::uint32_t pool = (here() + 3) & ~3u;
    for (std::size_t i = 0; i < loads_.size(); ++i) {
      const std::uint32_t pc = (base_ + 2 * static_cast<std::uint32_t>(loads_[i].index) + 4) & ~3u;
      const std::uint32_t offset = pool + 4 * static_cast<std::uint32_t>(i) - pc;
      code_[loads_[i].index] = static_cast<std::uint16_t>(0x4800 | loads_[i].rd << 8 | offset / 4);
    }
    for (const Branch& b : branches_) {
      const auto offset = static_cast<std::int32_t>(labels_.at(b.target)) -
                          static_cast<std::int32_t>(base_ + 2 * static_cast<std::uint32_t>(b.index) + 4);
      if (b.cond == kCall) {
        const auto u = static_cast<std::uint32_t>(offset);
        const std::uint32_t sign = (u >> 24) & 1u, j1 = ~((u >> 23) ^ sign) & 1u, j2 = ~((u >> 22) ^ sign) & 1u;
        code_[b.index] = static_cast<std::uint16_t>(0xF000u | sign << 10 | ((u >> 12) & 0x3FFu));
        code_[b.index + 1] = static_cast<std::uint16_t>(0xD000u | j1 << 13 | j2 << 11 | ((u >> 1) & 0x7FFu));
        continue;
      }
      code_[b.index] = b.cond == kAlways
                           ? static_cast<std::uint16_t>(0xE000 | ((offset >> 1) & 0x7FF))
                           : static_cast<std::uint16_t>(0xD000 | b.cond << 8 | ((offset >> 1) & 0xFF));
    }
    Bytes out;
    for (std::uint16_t h : code_) {
      out.push_back(static_cast<std::uint8_t>(h));
      out.push_back(static_cast<std::uint8_t>(h >> 8));
    }
    while (base_ + out.size() < pool) out.push_back(0);
    for (const Load& l : loads_) {
      for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(l.value >> (8 * k)));
    }
    return out;
  }

 private:
  struct Load {
    std::size_t index;
    unsigned rd;
    std::uint32_t value;
  };
  struct Branch {
    std::size_t index;
    std::string target;
    unsigned cond;
  };
  std::uint32_t base_;
  std::vector<std::uint16_t> code_;
  std::vector<Load> loads_;
  std::vector<Branch> branches_;
  std::map<std::string, std::uint32_t> labels_;
};

struct TinySymbol {
  std::string name;
  std::uint32_t value;  // with the Thumb bit for functions
  std::uint32_t size;
};

void put(Bytes& b, std::size_t at, std::uint32_t v, int n) {
  if (b.size() < at + static_cast<std::size_t>(n)) b.resize(at + static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) b[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (8 * k));
}

// An ARM executable with one loadable segment of flash at 0x08000000 and function symbols.
Bytes tiny_elf(const Bytes& flash, const std::vector<TinySymbol>& symbols) {
  constexpr std::size_t kData = 0x100;
  Bytes elf(kData, 0);
  const unsigned char ident[] = {0x7F, 'E', 'L', 'F', 1, 1, 1};
  std::copy(std::begin(ident), std::end(ident), elf.begin());
  put(elf, 16, 2, 2);                        // ET_EXEC
  put(elf, 18, 40, 2);                       // EM_ARM
  put(elf, 20, 1, 4);
  put(elf, 24, symbols.empty() ? 0x08000101u : symbols.front().value, 4);
  put(elf, 28, 52, 4);                       // program headers
  put(elf, 40, 52, 2);
  put(elf, 42, 32, 2);
  put(elf, 44, 1, 2);
  put(elf, 46, 40, 2);
  put(elf, 48, 3, 2);                        // null, .symtab, .strtab
  put(elf, 52, 1, 4);                        // PT_LOAD
  put(elf, 56, kData, 4);
  put(elf, 60, 0x08000000u, 4);
  put(elf, 64, 0x08000000u, 4);
  put(elf, 68, static_cast<std::uint32_t>(flash.size()), 4);
  put(elf, 72, static_cast<std::uint32_t>(flash.size()), 4);
  put(elf, 76, 5, 4);                        // R X
  elf.insert(elf.end(), flash.begin(), flash.end());
  while (elf.size() % 4 != 0) elf.push_back(0);

  std::string strings(1, '\0');
  const std::size_t symtab = elf.size();
  elf.resize(elf.size() + 16, 0);  // symbol 0
  for (const TinySymbol& sym : symbols) {
    const std::size_t at = elf.size();
    put(elf, at, static_cast<std::uint32_t>(strings.size()), 4);
    put(elf, at + 4, sym.value, 4);
    put(elf, at + 8, sym.size, 4);
    put(elf, at + 12, 0x12, 1);  // global function
    put(elf, at + 14, 1, 2);
    strings += sym.name + '\0';
  }
  const std::size_t symtab_size = elf.size() - symtab;
  const std::size_t strtab = elf.size();
  elf.insert(elf.end(), strings.begin(), strings.end());
  while (elf.size() % 4 != 0) elf.push_back(0);
  const std::size_t sections = elf.size();
  put(elf, 32, static_cast<std::uint32_t>(sections), 4);
  elf.resize(sections + 3 * 40, 0);
  put(elf, sections + 40 + 4, 2, 4);  // SHT_SYMTAB
  put(elf, sections + 40 + 16, static_cast<std::uint32_t>(symtab), 4);
  put(elf, sections + 40 + 20, static_cast<std::uint32_t>(symtab_size), 4);
  put(elf, sections + 40 + 24, 2, 4);   // its names in section 2
  put(elf, sections + 40 + 36, 16, 4);
  put(elf, sections + 80 + 4, 3, 4);    // SHT_STRTAB
  put(elf, sections + 80 + 16, static_cast<std::uint32_t>(strtab), 4);
  put(elf, sections + 80 + 20, static_cast<std::uint32_t>(strings.size()), 4);
  return elf;
}

constexpr std::uint32_t kCode = 0x08000100u;
constexpr std::uint32_t kNvicIser0 = sim::Nvic::kBase + sim::Nvic::ISER, kNvicIspr0 = sim::Nvic::kBase + sim::Nvic::ISPR,
                        kNvicIcer1 = sim::Nvic::kBase + sim::Nvic::ICER + 4, kNvicIcpr1 = sim::Nvic::kBase + sim::Nvic::ICPR + 4;
constexpr std::uint32_t kIrq31Bit = 0x80000000u;
constexpr std::uint32_t kInitialSp = 0x20001000u;

// A small image: the vector table (stack top 0x20001000, every fault and interrupt slot on
// Default_Handler unless named), then the program that `body` writes after the label
// Reset_Handler. HardFault_Handler and Default_Handler are branches to themselves.
struct TinyImage {
  Bytes elf;
  std::map<std::string, std::uint32_t> labels;
};

TinyImage tiny_image(const std::function<void(Thumb&)>& body, const std::vector<std::string>& functions,
                     int own_irq = -1, std::uint32_t initial_sp = kInitialSp) {
  Thumb code(kCode);
  code.label("Reset_Handler");
  body(code);
  code.label("HardFault_Handler");
  code.op(0xE7FE);
  code.label("Default_Handler");
  code.op(0xE7FE);
  code.label("end");
  const Bytes program = code.assemble();

  Bytes flash(kCode - 0x08000000u, 0);
  auto slot = [&](int n, std::uint32_t v) { put(flash, static_cast<std::size_t>(4 * n), v, 4); };
  for (int n = 2; n < 16 + 43; ++n) slot(n, code.at("Default_Handler") | 1);
  slot(0, initial_sp);
  slot(1, code.at("Reset_Handler") | 1);
  slot(3, code.at("HardFault_Handler") | 1);
  if (own_irq >= 0) slot(16 + own_irq, code.at("Handler") | 1);
  flash.insert(flash.end(), program.begin(), program.end());

  // Each named function runs from its label to the next label in address order.
  std::vector<std::pair<std::uint32_t, std::string>> starts;
  for (const std::string& f : functions) starts.emplace_back(code.at(f), f);
  std::sort(starts.begin(), starts.end());
  std::vector<TinySymbol> symbols;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const std::uint32_t next = i + 1 < starts.size() ? starts[i + 1].first : code.at("end");
    symbols.push_back({starts[i].second, starts[i].first | 1, next - starts[i].first});
  }
  TinyImage image;
  image.elf = tiny_elf(flash, symbols);
  for (const std::string& f : functions) image.labels[f] = code.at(f);
  return image;
}

struct TinyRun {
  std::optional<std::string> stop;
  bool stopped_on_fault = false;
  sim::EmulatorCarrier::StopKind kind = sim::EmulatorCarrier::StopKind::none;
  bool register_faults = false;
  Time ended_at = 0;
  std::vector<Event> interrupts;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;  // address, value
};

TinyRun run_tiny(const TinyImage& image, Time until) {
  std::string error;
  std::optional<sim::ElfImage> elf = sim::ElfImage::parse(image.elf, error);
  TinyRun run;
  if (!elf) {
    ADD_FAILURE() << error;
    return run;
  }
  sim::Board board;
  sim::EmulatorCarrier carrier(board, std::move(*elf));
  carrier.on_interrupt([&](int irq, bool entering) { run.interrupts.push_back({board.clock().now(), irq, entering}); });
  carrier.on_access([&](std::uint32_t address, unsigned, bool write, std::uint32_t value) {
    if (write) run.writes.emplace_back(address, value);
  });
  run.stop = carrier.run(until);
  run.ended_at = board.clock().now();
  run.stopped_on_fault = carrier.stopped_on_fault();
  run.kind = carrier.stop_kind();
  run.register_faults = carrier.register_faults_recorded();
  return run;
}

const std::vector<std::string> kTinyFunctions = {"Reset_Handler", "spin", "HardFault_Handler", "Default_Handler"};

struct StopCase {
  const char* name;
  std::function<void(Thumb&)> body;
  std::vector<std::string> report;  // parts the report must contain
  std::uint32_t initial_sp = kInitialSp;
  bool register_fault = false;  // the board recorded a wrong register access
};

void PrintTo(const StopCase& c, std::ostream* out) { *out << c.name; }

class EmulatorStops : public ::testing::TestWithParam<StopCase> {};

TEST_P(EmulatorStops, WithAReportNamingWhatHappenedAndTheBoardRunsOnToTheEnd) {
  const StopCase& c = GetParam();
  const TinyImage image = tiny_image(
      [&](Thumb& code) {
        c.body(code);
        code.label("spin");
        code.op(0xE7FE);
      },
      kTinyFunctions, -1, c.initial_sp);
  const Time until = sim::ms(5);
  const TinyRun run = run_tiny(image, until);
  ASSERT_TRUE(run.stop) << "the run did not stop";
  EXPECT_TRUE(run.stopped_on_fault);
  EXPECT_EQ(run.stop->rfind(sim::EmulatorCarrier::stop_name(run.kind), 0), 0u) << *run.stop;
  EXPECT_EQ(run.register_faults, c.register_fault);
  for (const std::string& part : c.report) EXPECT_NE(run.stop->find(part), std::string::npos) << *run.stop;
  EXPECT_EQ(run.ended_at, until);
}

INSTANTIATE_TEST_SUITE_P(
    Situations, EmulatorStops,
    ::testing::Values(
        StopCase{"ReadOutsideMappedMemory",
                 [](Thumb& code) {
                   code.load(0, 0x30000000u);
                   code.op(0x6801);  // ldr r1, [r0]
                 },
                 {"read of 4 bytes at 0x30000000", "outside mapped memory", "in Reset_Handler"}},
        StopCase{"StackOverflowBelowRam",
                 [](Thumb& code) {
                   code.load(0, 0x20000000u);
                   code.op(0x4685);  // mov sp, r0
                   code.op(0xB401);  // push {r0}
                 },
                 {"write of 4 bytes", "at 0x1ffffffc", "below the stack"}},
        StopCase{"FetchFromRam",
                 [](Thumb& code) {
                   code.load(0, 0x20000101u);
                   code.op(0x4700);  // bx r0
                 },
                 {"instruction fetch at 0x20000100", "in RAM"}},
        StopCase{"WriteIntoFlash",
                 [](Thumb& code) {
                   code.load(0, 0x08000200u);
                   code.op(0x6001);  // str r1, [r0]
                 },
                 {"at 0x08000200", "into flash"}},
        StopCase{"HardFaultHandlerEntered", [](Thumb& code) { code.branch("HardFault_Handler"); },
                 {"entered HardFault_Handler"}},
        StopCase{"InterruptWithoutAHandlerOfItsOwn",
                 [](Thumb& code) {
                   code.load(0, kNvicIser0);
                   code.load(1, kIrq31Bit);
                   code.op(0x6001);  // str r1, [r0]: enabled
                   code.load(0, kNvicIspr0);
                   code.op(0x6001);  // pending
                   code.branch("spin");
                 },
                 {"entered Default_Handler", "for interrupt 31", "no handler of its own"}},
        StopCase{"UndefinedInstruction", [](Thumb& code) { code.op(0xDE00); }, {"undefined instruction", "in Reset_Handler"}},
        StopCase{"MainReturns",
                 [](Thumb& code) {
                   code.call("main");
                   code.op(0xE7FE);  // b . after main, as the start-up code has it
                   code.label("main");
                   code.op(0x4770);  // bx lr
                 },
                 {"main returned: ", "in Reset_Handler"}},
        StopCase{"BranchToItselfWithNoInterruptEnabled", [](Thumb& code) { code.op(0xE7FE); },
                 {"endless loop: ", "branch to itself", "in Reset_Handler", "no interrupt enabled"}},
        StopCase{"BranchToItselfWithInterruptsMasked",
                 [](Thumb& code) {
                   code.load(0, kNvicIser0);
                   code.load(1, kIrq31Bit);
                   code.op(0x6001);  // str r1, [r0]: enabled
                   code.op(0xB672);  // cpsid i
                   code.branch("spin");
                 },
                 {"endless loop: ", "in spin", "PRIMASK set"}},
        StopCase{"InitialStackPointerOutsideRam", [](Thumb& code) { code.op(0xE7FE); },
                 {"bad stack pointer: ", "0x20005004", "outside RAM"}, 0x20005004u},
        StopCase{"Breakpoint", [](Thumb& code) { code.op(0xBE00); }, {"breakpoint: ", "BKPT", "in Reset_Handler"}},
        StopCase{"SupervisorCall", [](Thumb& code) { code.op(0xDF00); }, {"supervisor call: ", "SVC"}},
        StopCase{"UnmappedPeripheral",
                 [](Thumb& code) {
                   code.load(0, 0x40007000u);  // between the blocks of this chip
                   code.op(0x6801);            // ldr r1, [r0]
                   code.branch("spin");
                 },
                 {"unmapped peripheral: ", "read of 4 bytes at 0x40007000", "no peripheral"},
                 kInitialSp,
                 true}),
    [](const ::testing::TestParamInfo<StopCase>& param) { return std::string(param.param.name); });

// An interrupt masked by PRIMASK waits until CPSIE; its handler clobbers R0-R3 as a handler
// may, and the interrupted code finds them as it left them.
TEST(EmulatorExceptions, AMaskedInterruptIsTakenAfterCpsieAndReturnsWithTheStackedRegisters) {
  const TinyImage image = tiny_image(
      [](Thumb& code) {
        code.load(5, kNvicIser0);
        code.load(6, kIrq31Bit);
        code.op(0x602E);  // str r6, [r5]: enabled
        code.op(0xB672);  // cpsid i
        code.load(5, kNvicIspr0);
        code.op(0x602E);  // pending, masked
        code.op(0x2001);  // movs r0, #1
        code.op(0x2102);  // movs r1, #2
        code.op(0x2203);  // movs r2, #3
        code.op(0x2304);  // movs r3, #4
        code.op(0x2700);  // movs r7, #0
        code.branch("one");
        code.label("one");
        code.op(0x3701);  // adds r7, #1
        code.branch("two");
        code.label("two");
        code.op(0x3701);
        code.branch("three");
        code.label("three");
        code.op(0xB662);  // cpsie i
        code.branch("check");
        code.label("check");
        code.op(0x2801);  // cmp r0, #1
        code.branch("fail", Thumb::kNe);
        code.op(0x2902);
        code.branch("fail", Thumb::kNe);
        code.op(0x2A03);
        code.branch("fail", Thumb::kNe);
        code.op(0x2B04);
        code.branch("fail", Thumb::kNe);
        code.load(5, kNvicIcpr1);
        code.op(0x602F);  // str r7, [r5]: the thread went on with its registers intact
        code.label("spin");
        code.op(0xE7FE);
        code.label("fail");
        code.op(0xDE00);
        code.label("Handler");
        code.op(0x2000);  // movs r0, #0 .. r3
        code.op(0x2100);
        code.op(0x2200);
        code.op(0x2300);
        code.load(0, kNvicIcer1);
        code.op(0x6007);  // str r7, [r0]: how far the thread had come
        code.op(0x4770);  // bx lr
      },
      {"Reset_Handler", "spin", "Handler", "HardFault_Handler", "Default_Handler"}, 31);
  const TinyRun run = run_tiny(image, sim::ms(2));
  EXPECT_FALSE(run.stop) << *run.stop;
  ASSERT_EQ(run.interrupts.size(), 2u);
  EXPECT_EQ(run.interrupts[0].irq, 31);
  EXPECT_TRUE(run.interrupts[0].entering);
  EXPECT_EQ(run.interrupts[1].irq, 31);
  EXPECT_FALSE(run.interrupts[1].entering);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> marks;
  for (const auto& w : run.writes) {
    if (w.first == kNvicIcer1 || w.first == kNvicIcpr1) marks.push_back(w);
  }
  EXPECT_EQ(marks, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{kNvicIcer1, 2}, {kNvicIcpr1, 2}}));
}

// The carrier's own core runs the image as the emulator alone runs it: the same trace,
// exchanges and pictures, and the same count of instructions, blocks, interrupts and
// instructions per handler run, on the drive page's frames of every shape and a page switch.
TEST(EmulatorOwnCore, RunsTheImageExactlyAsTheEmulatorAlone) {
  const sim::Scenario s = scenario(drive_page_steps(), {6.0}, 8.0);
  auto run = [&s](bool own) {
    sim::Instrument instrument(s);
    std::string error;
    sim::EmulatorCarrier::Options options;
    options.own_core = own;
    auto carrier = sim::EmulatorCarrier::load(instrument.board(), kImage, error, sim::velmora_profile(), options);
    EXPECT_TRUE(carrier) << error;
    Outcome o;
    if (!carrier) return o;
    o.stop = carrier->run(instrument.end_time());
    Outcome collected = collect(instrument);
    collected.stop = o.stop;
    collected.metrics = carrier->metrics();
    return collected;
  };
  const Outcome alone = run(false);
  const Outcome own = run(true);
  EXPECT_FALSE(own.stop) << *own.stop;
  EXPECT_EQ(first_difference(own.trace, alone.trace), "none");
  EXPECT_EQ(own.exchanges, alone.exchanges);
  EXPECT_EQ(own.starts, alone.starts);
  EXPECT_EQ(own.pictures, alone.pictures);
  EXPECT_EQ(own.metrics.instructions, alone.metrics.instructions);
  EXPECT_EQ(own.metrics.skipped_instructions, alone.metrics.skipped_instructions);
  EXPECT_EQ(own.metrics.blocks, alone.metrics.blocks);
  EXPECT_EQ(own.metrics.interrupts, alone.metrics.interrupts);
  EXPECT_EQ(own.metrics.lowest_sp, alone.metrics.lowest_sp);
  ASSERT_EQ(own.metrics.handler_runs.size(), alone.metrics.handler_runs.size());
  for (const auto& [kind, stats] : alone.metrics.handler_runs) {
    const auto it = own.metrics.handler_runs.find(kind);
    ASSERT_NE(it, own.metrics.handler_runs.end()) << kind;
    EXPECT_EQ(it->second.total, stats.total) << kind;
    EXPECT_EQ(it->second.max, stats.max) << kind;
  }
  EXPECT_GT(alone.metrics.blocks, 100000u);
}

// A polling loop is known to make no progress one pass sooner than a comparison of its state one
// pass apart shows it, from the state at the end of the pass before; the pass it no longer runs
// counts as skipped. An observer of every block sees every pass, so with one the loops are found
// a pass later: both runs must write the same values at the same virtual times, send the same
// bytes at the same times and count the same instructions, the plain run skipping more of them
// in fewer blocks.
// Frames that draw nothing come every 0.9 ms meanwhile, so that some arrive within a pass of
// where a loop is found (that pass then runs).
TEST(EmulatorWaits, FoundAPassSoonerWithTheSameCourse) {
  std::vector<Step> steps = drive_page_steps();
  for (double t = 3.05; t < 7.0; t += 0.0009) steps.push_back({t, frame(0x130, words({100, 200, 300, 400}))});
  const sim::Scenario s = scenario(steps, {6.0}, 8.0);
  struct Write {
    Time at;
    std::uint32_t address, value;
    bool operator==(const Write& o) const { return at == o.at && address == o.address && value == o.value; }
  };
  struct Course {
    Outcome outcome;
    std::vector<Write> writes;
    std::vector<std::pair<Time, std::uint8_t>> serial;
  };
  auto run = [&s](bool observed) {
    Course c;
    c.outcome = run_image(s, [&c, observed](sim::Instrument& instrument, sim::EmulatorCarrier& carrier) {
      sim::Board& board = instrument.board();
      carrier.on_access([&c, &board](std::uint32_t address, unsigned, bool write, std::uint32_t value) {
        if (write) c.writes.push_back({board.clock().now(), address, value});
      });
      board.on_serial([&c](const sim::SerialByte& b) { c.serial.emplace_back(b.time, b.value); });
      if (observed) carrier.on_block([](std::uint32_t) {});
    });
    return c;
  };
  const Course plain = run(false);
  const Course observed = run(true);
  ASSERT_FALSE(plain.outcome.stop) << *plain.outcome.stop;
  ASSERT_FALSE(observed.outcome.stop) << *observed.outcome.stop;
  EXPECT_GT(plain.writes.size(), 1000u);
  EXPECT_TRUE(plain.writes == observed.writes);
  EXPECT_EQ(plain.serial, observed.serial);
  EXPECT_EQ(plain.outcome.starts, observed.outcome.starts);
  EXPECT_EQ(plain.outcome.exchanges, observed.outcome.exchanges);
  EXPECT_EQ(plain.outcome.pictures, observed.outcome.pictures);
  const sim::EmulatorMetrics& p = plain.outcome.metrics;
  const sim::EmulatorMetrics& o = observed.outcome.metrics;
  EXPECT_EQ(p.instructions, o.instructions);
  EXPECT_EQ(p.busy_wait_skips, o.busy_wait_skips);
  EXPECT_EQ(p.interrupts, o.interrupts);
  for (const auto& [kind, stats] : o.handler_runs) {
    const auto it = p.handler_runs.find(kind);
    ASSERT_NE(it, p.handler_runs.end()) << kind;
    EXPECT_EQ(it->second.total, stats.total) << kind;
  }
  // Every display byte's wait and every trace byte's wait loses a pass or more.
  EXPECT_GT(p.skipped_instructions, o.skipped_instructions + 20 * plain.outcome.exchanges.size());
  EXPECT_LT(p.blocks + 5 * plain.outcome.exchanges.size(), o.blocks);
}

// A polling loop is skipped when a pass leaves the core's registers and RAM as they were: one
// that stores nothing, and one that stores the same value every pass (RAM then compared by its
// contents); one that counts its passes in RAM makes progress and runs every pass.
struct PollCase {
  const char* name;
  std::vector<std::uint16_t> pass;  // after "ldr r1, [r0]" (r0: ISER0, r2: a word of RAM)
  bool skipped;
};

void PrintTo(const PollCase& c, std::ostream* out) { *out << c.name; }

class EmulatorPolls : public ::testing::TestWithParam<PollCase> {};

TEST_P(EmulatorPolls, AreSkippedWhenAPassChangesNothing) {
  const PollCase& c = GetParam();
  const TinyImage image = tiny_image(
      [&](Thumb& code) {
        code.load(0, kNvicIser0);
        code.load(2, 0x20000800u);
        code.label("spin");
        code.op(0x6801);  // ldr r1, [r0]
        for (const std::uint16_t h : c.pass) code.op(h);
        code.branch("spin");
      },
      kTinyFunctions);
  std::string error;
  std::optional<sim::ElfImage> elf = sim::ElfImage::parse(image.elf, error);
  ASSERT_TRUE(elf) << error;
  sim::Board board;
  sim::EmulatorCarrier carrier(board, std::move(*elf));
  const std::optional<std::string> stop = carrier.run(sim::ms(5));
  EXPECT_FALSE(stop) << *stop;
  const sim::EmulatorMetrics& m = carrier.metrics();
  EXPECT_GT(m.instructions, 30000u);  // 5 ms at the reset clock's 8 MHz
  const std::uint64_t executed = m.instructions - m.skipped_instructions;
  if (c.skipped) {
    EXPECT_GE(m.busy_wait_skips, 1u);
    EXPECT_LT(executed, 100u);
  } else {
    EXPECT_EQ(m.busy_wait_skips, 0u);
    EXPECT_EQ(m.skipped_instructions, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Loops, EmulatorPolls,
                         ::testing::Values(PollCase{"StoringNothing", {}, true},
                                           PollCase{"StoringTheSameValue", {0x6011}, true},  // str r1, [r2]
                                           PollCase{"CountingInRam",
                                                    {0x6813, 0x3301, 0x6013},  // ldr r3, [r2]; adds r3, #1; str r3, [r2]
                                                    false}),
                         [](const ::testing::TestParamInfo<PollCase>& param) { return std::string(param.param.name); });

// A hot loop that touches only RAM runs in the carrier's interpreter: the same results, the
// same number of instructions and the same time as in the emulator. The loop uses every kind of
// instruction the interpreter knows; its compares change outcome after the interpreter has taken
// over (it does after 64 passes), and what it counts and stores is read back afterwards.
// What a hand-made loop image wrote to ICPR1 (its way of showing its results) and what it
// cost, run with or without the carrier's loop interpreter.
struct LoopRun {
  std::vector<std::uint32_t> values;
  std::uint64_t instructions = 0;  // executed, not counting waits the clock skipped
  std::uint64_t interpreted = 0;
  std::uint64_t summarized = 0;
  Time last_write = 0;
};

template <typename Image>
LoopRun run_loop_image(const Image& image, bool interpret, Time until) {
  std::string error;
  std::optional<sim::ElfImage> elf = sim::ElfImage::parse(image.elf, error);
  sim::Board board;
  sim::EmulatorCarrier::Options options;
  options.interpret_loops = interpret;
  sim::EmulatorCarrier carrier(board, std::move(*elf), sim::EmulatorCarrier::default_profile(), options);
  LoopRun r;
  carrier.on_access([&](std::uint32_t address, unsigned, bool write, std::uint32_t value) {
    if (write && address == kNvicIcpr1) {
      r.values.push_back(value);
      r.last_write = board.clock().now();
    }
  });
  const std::optional<std::string> stop = carrier.run(until);
  // The image ends in a branch to itself with no interrupt enabled, and nothing else stops it.
  EXPECT_EQ(carrier.stop_kind(), sim::EmulatorCarrier::StopKind::endless_loop) << stop.value_or("");
  r.instructions = carrier.metrics().instructions - carrier.metrics().skipped_instructions;
  r.interpreted = carrier.metrics().interpreted_instructions;
  r.summarized = carrier.metrics().summarized_instructions;
  return r;
}

TEST(EmulatorLoops, RunInTheInterpreterAsInTheEmulator) {
  const TinyImage image = tiny_image(
      [](Thumb& code) {
        code.op(0x2000);  // movs r0, #0
        code.load(1, 0x80000080u);
        code.load(2, 0x20000010u);
        code.op(0x23FA);  // movs r3, #250
        code.op(0x2600);  // movs r6, #0
        code.op(0x2700);  // movs r7, #0
        code.label("loop");
        code.op(0x30FF);  // adds r0, #255
        code.op(0x3901);  // subs r1, #1
        code.op(0xB28D);  // uxth r5, r1
        code.op(0x8055);  // strh r5, [r2, #2]
        code.op(0xB2C4);  // uxtb r4, r0
        code.op(0x7114);  // strb r4, [r2, #4]
        code.op(0x9002);  // str r0, [sp, #8]
        code.op(0x2B64);  // cmp r3, #100
        code.branch("below", 0x3);  // bcc
        code.op(0x3701);  // adds r7, #1
        code.label("below");
        code.op(0xF1B1);  // cmp.w r1, #1: overflows once r1 has come down to 0x80000000
        code.op(0x0F01);
        code.branch("not_less", 0xA);  // bge
        code.op(0x3601);  // adds r6, #1
        code.label("not_less");
        code.op(0xF8B2);  // ldrh.w r4, [r2, #2]
        code.op(0x4002);
        code.op(0xF8A2);  // strh.w r4, [r2, #6]
        code.op(0x4006);
        code.op(0xF8DD);  // ldr.w r5, [sp, #8]
        code.op(0x5008);
        code.op(0xF8C2);  // str.w r5, [r2, #8]
        code.op(0x5008);
        code.op(0xF892);  // ldrb.w r4, [r2, #4]
        code.op(0x4004);
        code.op(0xF882);  // strb.w r4, [r2, #12]
        code.op(0x400C);
        code.op(0xBF00);  // nop
        code.op(0x3B01);  // subs r3, #1
        code.branch("loop", Thumb::kNe);
        code.op(0x88D4);  // ldrh r4, [r2, #6]
        code.op(0x6895);  // ldr r5, [r2, #8]
        code.op(0x7B11);  // ldrb r1, [r2, #12]
        code.load(2, kNvicIcpr1);
        for (std::uint16_t store : {0x6010, 0x6011, 0x6013, 0x6014, 0x6015, 0x6016, 0x6017}) code.op(store);
        code.label("spin");
        code.op(0xE7FE);
      },
      kTinyFunctions);

  auto run = [&image](bool interpret) { return run_loop_image(image, interpret, sim::ms(1)); };
  const LoopRun emulated = run(false);
  const LoopRun interpreted = run(true);
  EXPECT_EQ(emulated.interpreted, 0u);
  EXPECT_GT(interpreted.interpreted, 150u * 20u);  // the passes after the 64th
  // r0: 250 passes of 255; r1: its low byte; r3: counted down; r4: the low half of
  // 0x80000080 - 250; r5: r0 through the stack; r6: passes with r1 below 1 (signed, the first
  // 128); r7: passes with r3 at 100 or above.
  const std::vector<std::uint32_t> expected = {63750, 63750 & 0xFF, 0, 0xFF86, 63750, 128, 151};
  EXPECT_EQ(emulated.values, expected);
  EXPECT_EQ(interpreted.values, expected);
  EXPECT_EQ(interpreted.instructions, emulated.instructions);
  EXPECT_EQ(interpreted.last_write, emulated.last_write);
}

// Counting loops as the firmware writes its delays (a counter in RAM, loaded, compared, stored
// back) are summarised: many passes applied at once. A 16-bit counter that wraps past 65535 on
// its way makes the summary stop before the wrap and go on after it; a loop that stores through
// a moving pointer is not summarised.
TEST(EmulatorLoops, CountingLoopsAreSummarisedWithTheResultsOfEveryPass) {
  const TinyImage image = tiny_image(
      [](Thumb& code) {
        code.load(0, 65000);
        code.op(0xF8AD);  // strh.w r0, [sp, #4]
        code.op(0x0004);
        code.label("wrap");
        code.op(0xF8BD);  // ldrh.w r3, [sp, #4]
        code.op(0x3004);
        code.op(0x2B64);  // cmp r3, #100
        code.branch("wrapped", 0x0);  // beq
        code.op(0xF8BD);  // ldrh.w r3, [sp, #4]
        code.op(0x3004);
        code.op(0x3301);  // adds r3, #1
        code.op(0xB29B);  // uxth r3, r3
        code.op(0xF8AD);  // strh.w r3, [sp, #4]
        code.op(0x3004);
        code.branch("wrap");
        code.label("wrapped");
        code.op(0x2300);  // movs r3, #0
        code.op(0x9302);  // str r3, [sp, #8]
        code.label("count");
        code.op(0x9B02);  // ldr r3, [sp, #8]
        code.op(0xF5B3);  // cmp.w r3, #0x100000
        code.op(0x1F80);
        code.branch("counted", 0xA);  // bge
        code.op(0x9B02);  // ldr r3, [sp, #8]
        code.op(0x3301);  // adds r3, #1
        code.op(0x9302);  // str r3, [sp, #8]
        code.branch("count");
        code.label("counted");
        code.load(0, 0x20000100u);
        code.load(2, 0x200001C8u);
        code.op(0x215A);  // movs r1, #0x5A
        code.label("fill");
        code.op(0x7001);  // strb r1, [r0, #0]
        code.op(0x3001);  // adds r0, #1
        code.op(0x4290);  // cmp r0, r2
        code.branch("fill", Thumb::kNe);
        // A copy whose first bytes, zeros over zeros, look as if nothing moved.
        code.load(0, 0x20000060u);
        code.load(1, 0x20000300u);
        code.load(2, 0x20000128u);
        code.label("copy");
        code.op(0x7804);  // ldrb r4, [r0, #0]
        code.op(0x700C);  // strb r4, [r1, #0]
        code.op(0x3001);  // adds r0, #1
        code.op(0x3101);  // adds r1, #1
        code.op(0x4290);  // cmp r0, r2
        code.branch("copy", Thumb::kNe);
        code.load(0, 0x20000100u);
        code.op(0x7804);  // ldrb r4, [r0, #0]
        code.op(0x7FC5);  // ldrb r5, [r0, #31]
        code.load(0, 0x200003B0u);
        code.op(0x7806);  // ldrb r6, [r0, #0]: a byte the copy took from the filled part
        code.op(0xF8BD);  // ldrh.w r0, [sp, #4]
        code.op(0x0004);
        code.op(0x9902);  // ldr r1, [sp, #8]
        code.load(2, kNvicIcpr1);
        for (std::uint16_t store : {0x6010, 0x6011, 0x6013, 0x6014, 0x6015, 0x6016}) code.op(store);
        code.label("spin");
        code.op(0xE7FE);
      },
      kTinyFunctions);
  auto run = [&image](bool interpret) { return run_loop_image(image, interpret, sim::seconds(1)); };
  const LoopRun emulated = run(false);
  const LoopRun summarized = run(true);
  const std::vector<std::uint32_t> expected = {100, 0x100000, 0x100000, 0x5A, 0x5A, 0x5A};
  EXPECT_EQ(emulated.values, expected);
  EXPECT_EQ(summarized.values, expected);
  EXPECT_EQ(summarized.instructions, emulated.instructions);
  EXPECT_EQ(summarized.last_write, emulated.last_write);
  EXPECT_EQ(emulated.summarized, 0u);
  EXPECT_GT(summarized.summarized, 6u * 0x100000);  // nearly all of the second loop's 7-instruction passes
}

TEST(EmulatorCarrier, IsACortexM3AndRefusesAnImageThatDoesNotFitTheChip) {
  sim::Board board;
  std::string error;
  std::unique_ptr<sim::EmulatorCarrier> carrier = sim::EmulatorCarrier::load(board, kImage, error);
  ASSERT_TRUE(carrier) << error;
  EXPECT_TRUE(carrier->cpu_is_cortex_m3());

  EXPECT_FALSE(sim::EmulatorCarrier::load(board, "/nonexistent/velmora.elf", error));
  EXPECT_NE(error.find("cannot read"), std::string::npos) << error;

  Bytes elf = tiny_image([](Thumb& code) { code.op(0xE7FE); }, {"Reset_Handler"}).elf;
  put(elf, 64, 0x60000000u, 4);  // load address outside flash and RAM
  std::optional<sim::ElfImage> image = sim::ElfImage::parse(elf, error);
  ASSERT_TRUE(image) << error;
  EXPECT_THROW(sim::EmulatorCarrier(board, std::move(*image)), std::runtime_error);

  EXPECT_FALSE(sim::ElfImage::parse(Bytes(100, 0), error));
  EXPECT_EQ(error, "not an ELF file");
}

// Hand-made images whose one loadable segment has a memory size (program header field
// p_memsz, at byte 72 of the file) or a run-time address (p_vaddr, byte 60) that does or does
// not fit the memory it runs from.
TEST(EmulatorCarrier, RefusesASegmentWhoseMemorySizeDoesNotFitItsRegion) {
  constexpr std::uint32_t kFlash = sim::EmulatorCarrier::kFlashBase, kRam = sim::EmulatorCarrier::kRamBase;
  constexpr std::uint32_t kFlashSize = sim::EmulatorCarrier::kFlashSize, kRamSize = sim::EmulatorCarrier::kRamSize;
  struct Case {
    const char* name;
    std::uint32_t run_at;
    std::uint32_t memory_size;
    bool parses;
    bool loads;
    const char* says;
  };
  const Case cases[] = {
      {"memory size past the end of the address space", kFlash, 0xFFFFFFF0u, false, false, "end of the address space"},
      {"memory size one byte more than flash", kFlash, kFlashSize + 1, true, false, "does not fit flash"},
      {"memory size that fills flash", kFlash, kFlashSize, true, true, ""},
      {"run from RAM, one word more than RAM", kRam, kRamSize + 4, true, false, "does not fit RAM"},
      {"run from RAM, all of RAM", kRam, kRamSize, true, true, ""},
      {"run from RAM's last 256 bytes, 4 KB", kRam + kRamSize - 0x100, 0x1000, true, false, "does not fit RAM"},
      {"run from outside every memory", 0x30000000u, 0x1000, true, false, "does not fit any of the chip's memories"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes elf = tiny_image([](Thumb& code) { code.op(0xE7FE); }, {"Reset_Handler"}).elf;
    put(elf, 60, c.run_at, 4);
    put(elf, 72, c.memory_size, 4);
    std::string error;
    std::optional<sim::ElfImage> image = sim::ElfImage::parse(elf, error);
    ASSERT_EQ(c.parses, image.has_value()) << error;
    if (image) {
      std::string fit_error;
      EXPECT_EQ(c.loads, image->fits({{"flash", kFlash, kFlashSize}, {"RAM", kRam, kRamSize}}, fit_error));
      error = fit_error;
      sim::Board board;
      if (c.loads) {
        EXPECT_NO_THROW(sim::EmulatorCarrier(board, std::move(*image)));
      } else {
        EXPECT_THROW(sim::EmulatorCarrier(board, std::move(*image)), std::runtime_error);
      }
    }
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

// --- a debugger's hold on a run ------------------------------------------------------------------

// At the first block of Reset_Handler a debugger changes the run: flash (the store's value),
// a register, PC, or ends the run. The image stores r2 and then 1 into a priority register;
// "other" stores 9 instead.
struct DebugCase {
  const char* name;
  std::function<void(sim::EmulatorCarrier&, const TinyImage&)> at_reset;
  std::vector<std::uint32_t> written;
  bool runs_to_end;
};

void PrintTo(const DebugCase& c, std::ostream* out) { *out << c.name; }

class EmulatorDebugging : public ::testing::TestWithParam<DebugCase> {};

TEST_P(EmulatorDebugging, ChangesTakeEffectBeforeTheObservedBlockRuns) {
  constexpr std::uint32_t kNvicIp0 = 0xE000E400u;
  const DebugCase& c = GetParam();
  const TinyImage image = tiny_image(
      [](Thumb& code) {
        code.load(0, kNvicIp0);
        code.op(0x6002);  // str r2, [r0]
        code.label("value");
        code.op(0x2101);  // movs r1, #1
        code.op(0x6001);  // str r1, [r0]
        code.branch("spin");
        code.label("other");
        code.load(0, kNvicIp0);
        code.op(0x2109);  // movs r1, #9
        code.op(0x6001);
        code.label("spin");
        code.op(0xE7FE);
      },
      {"Reset_Handler", "value", "other", "spin", "HardFault_Handler", "Default_Handler"});
  std::string error;
  std::optional<sim::ElfImage> elf = sim::ElfImage::parse(image.elf, error);
  ASSERT_TRUE(elf) << error;
  sim::Board board;
  sim::EmulatorCarrier carrier(board, std::move(*elf));
  std::vector<std::uint32_t> blocks, written;
  carrier.on_block([&](std::uint32_t pc) {
    blocks.push_back(pc);
    if (blocks.size() == 1) c.at_reset(carrier, image);
  });
  carrier.on_access([&](std::uint32_t address, unsigned, bool write, std::uint32_t value) {
    if (write && address == kNvicIp0) written.push_back(value);
  });
  const Time until = sim::ms(1);
  const std::optional<std::string> stop = carrier.run(until);
  // Left alone, the image ends in a branch to itself with no interrupt enabled.
  EXPECT_EQ(carrier.stop_kind(), c.runs_to_end ? sim::EmulatorCarrier::StopKind::endless_loop
                                               : sim::EmulatorCarrier::StopKind::none)
      << stop.value_or("");
  ASSERT_FALSE(blocks.empty());
  EXPECT_EQ(blocks[0], image.labels.at("Reset_Handler"));
  EXPECT_EQ(written, c.written);
  EXPECT_EQ(board.clock().now() == until, c.runs_to_end);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, EmulatorDebugging,
    ::testing::Values(
        DebugCase{"NoneMade", [](sim::EmulatorCarrier&, const TinyImage&) {}, {0, 1}, true},
        DebugCase{"FlashPatched",
                  [](sim::EmulatorCarrier& carrier, const TinyImage& image) {
                    const std::uint8_t movs_r1_7[2] = {0x07, 0x21};
                    ASSERT_TRUE(carrier.write_memory(image.labels.at("value"), movs_r1_7, 2));
                    std::uint8_t back[2] = {};
                    ASSERT_TRUE(carrier.read_memory(image.labels.at("value"), back, 2));
                    EXPECT_EQ(back[0], 0x07);
                    EXPECT_FALSE(carrier.write_memory(0x40000000u, movs_r1_7, 2));  // not memory
                  },
                  {0, 7}, true},
        DebugCase{"RegisterWritten",
                  [](sim::EmulatorCarrier& carrier, const TinyImage&) {
                    carrier.set_core_register(2, 5);
                    EXPECT_EQ(carrier.core_register(2), 5u);
                    EXPECT_EQ(carrier.core_register(sim::EmulatorCarrier::kSp), 0x20001000u);
                  },
                  {5, 1}, true},
        DebugCase{"PcWritten",
                  [](sim::EmulatorCarrier& carrier, const TinyImage& image) {
                    carrier.set_core_register(sim::EmulatorCarrier::kPc, image.labels.at("other"));
                  },
                  {9}, true},
        DebugCase{"StopRequested", [](sim::EmulatorCarrier& carrier, const TinyImage&) { carrier.request_stop(); }, {},
                  false}),
    [](const ::testing::TestParamInfo<DebugCase>& param) { return std::string(param.param.name); });

// --- velmora-sim --image ------------------------------------------------------------------------

struct Program {
  bool exited = false;
  int status = -1;
  std::string err;
};

Program run_program(const std::vector<std::string>& args, const fs::path& work) {
  const fs::path err = work / "stderr.txt";
  std::vector<std::string> all{std::string(VELMORA_BINARY_DIR) + "/sim/velmora-sim"};
  all.insert(all.end(), args.begin(), args.end());
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int null = open("/dev/null", O_RDWR);
    if (fd < 0 || null < 0) _exit(127);
    dup2(null, 0);
    dup2(null, 1);
    dup2(fd, 2);
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  Program p;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    p.exited = true;
    p.status = WEXITSTATUS(status);
  }
  std::ifstream in(err);
  p.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return p;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class VelmoraSimImage : public ::testing::Test {
 protected:
  void SetUp() override {
    work = fs::temp_directory_path() / ("velmora-emulator-test-" + std::to_string(getpid()));
    fs::create_directories(work);
  }
  void TearDown() override { fs::remove_all(work); }
  fs::path work;
};

TEST_F(VelmoraSimImage, WritesTheHostBuildsOutputsAMetricsFileAndASummaryOfTheMeasurements) {
  std::ofstream(work / "short.log") << "(1700000000.000000) can0 160#2A00\n"
                                       "(1700000000.100000) can0 030#E80D740E000F8C0A\n"
                                       "(1700000000.200000) can0 080#FA00F6FF00000000\n";
  const std::vector<std::string> inputs = {"--can", (work / "short.log").string(), "--press", "3.5", "--until", "6"};
  std::vector<std::string> host = inputs, image = inputs;
  host.insert(host.end(), {"--out", (work / "host").string()});
  image.insert(image.end(), {"--image", kImage, "--metrics", (work / "metrics.json").string(), "--out",
                             (work / "image").string()});
  const Program h = run_program(host, work);
  const Program i = run_program(image, work);
  ASSERT_TRUE(h.exited && h.status == 0) << h.err;
  ASSERT_TRUE(i.exited && i.status == 0) << i.err;

  EXPECT_EQ(read_text(work / "image" / "trace.bin"), read_text(work / "host" / "trace.bin"));
  for (const char* picture : {"0001-tacho.png", "0002-cells.png", "final.png"}) {
    EXPECT_EQ(read_text(work / "image" / picture), read_text(work / "host" / picture)) << picture;
  }
  EXPECT_NE(i.err.find("firmware image in the emulator"), std::string::npos) << i.err;
  EXPECT_NE(i.err.find("  stack: "), std::string::npos) << i.err;
  EXPECT_NE(i.err.find("page drawing cells: 1 x "), std::string::npos) << i.err;

  const std::string metrics = read_text(work / "metrics.json");
  for (const char* key : {"\"instructions\": ", "\"stack\": {\"bottom\": 536870912", "\"heap\": {", "\"handler_runs\": [",
                          "{\"kind\": \"frame 0x160\", \"runs\": 1,", "\"held_off\": {\"count\": ", "\"frames_lost\": 0",
                          "\"stop\": null"}) {
    EXPECT_NE(metrics.find(key), std::string::npos) << key << " in\n" << metrics;
  }
}

TEST_F(VelmoraSimImage, RefusesAnUnreadableImageAndMetricsWithoutAnImage) {
  const Program missing = run_program({"--image", (work / "missing.elf").string()}, work);
  EXPECT_TRUE(missing.exited);
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("missing.elf: cannot read the file"), std::string::npos) << missing.err;

  std::ofstream(work / "text.elf") << "not an image";
  const Program text = run_program({"--image", (work / "text.elf").string()}, work);
  EXPECT_EQ(text.status, 1);
  EXPECT_NE(text.err.find("not an ELF file"), std::string::npos) << text.err;

  const Program usage = run_program({"--metrics", (work / "m.json").string()}, work);
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("--metrics needs --image"), std::string::npos) << usage.err;
}

}  // namespace

namespace {

// velmora-sim --image with an image that goes wrong: the run fails (status 1) and says why on
// standard error, with -q too; the summary names a moment never reached in words.
TEST_F(VelmoraSimImage, AFirmwareThatStoppedOrMadeWrongAccessesFailsTheRun) {
  struct Case {
    const char* name;
    std::function<void(Thumb&)> body;
    std::vector<std::string> report;  // parts standard error must hold
  };
  const auto idle = [](Thumb& code) {
    code.label("spin");
    code.op(0xBF00);  // nop
    code.branch("spin");
  };
  const std::vector<Case> cases = {
      {"hard fault", [](Thumb& code) { code.branch("HardFault_Handler"); },
       {"velmora-sim: the run stopped: fault handler: the firmware entered HardFault_Handler"}},
      {"undefined instruction", [](Thumb& code) { code.op(0xDE00); },
       {"velmora-sim: the run stopped: ", "undefined instruction"}},
      {"read of an unclocked peripheral",
       [](Thumb& code) {
         code.load(0, 0x40013800u);  // USART1 SR, its clock off after reset
         code.op(0x6801);            // ldr r1, [r0]
       },
       {"velmora-sim: the firmware made 1 wrong register access\n", "read of 32 bits at 0x40013800"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path elf = work / "image.elf";
    const Bytes bytes = tiny_image(
                            [&](Thumb& code) {
                              c.body(code);
                              idle(code);
                            },
                            kTinyFunctions)
                            .elf;
    std::ofstream(elf, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    const Program quiet = run_program({"--image", elf.string(), "--until", "0.01", "-q"}, work);
    ASSERT_TRUE(quiet.exited);
    EXPECT_EQ(quiet.status, 1) << quiet.err;
    for (const std::string& part : c.report) EXPECT_NE(quiet.err.find(part), std::string::npos) << part << "\n" << quiet.err;
    EXPECT_EQ(quiet.err.find("CAN frames:"), std::string::npos) << "-q shows no summary\n" << quiet.err;

    const Program full = run_program({"--image", elf.string(), "--until", "0.01"}, work);
    EXPECT_EQ(full.status, 1) << full.err;
    EXPECT_NE(full.err.find("CAN frames:"), std::string::npos) << full.err;
    EXPECT_NE(full.err.find("start-up: drawing began never"), std::string::npos) << full.err;
    EXPECT_EQ(full.err.find("null"), std::string::npos) << full.err;
  }
}

}  // namespace
