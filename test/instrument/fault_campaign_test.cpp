// Fault campaigns on the virtual instrument: the firmware from reset (each run in a fresh
// process) against a display module that refuses, powers up late, holds the bus or meets a
// stuck BUSY flag, a heap that fails, CAN bursts during a page drawing and a bouncing key.
// Each campaign states what must come out: what the display module accepted and in which
// order, what the board counted as lost against the receive FIFO's rule (three places; a
// frame that finds them full overwrites the newest), and that the firmware kept running.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/receive_fifo_rule.h"
#include "holder.h"
#include "main.h"
#include "sim/board/board.h"
#include "sim/display_module/display_link.h"
#include "sim/carriers/host/heap.h"
#include "sim/carriers/host/host_carrier.h"
#include "sim/chip/i2c.h"
#include "sim/chip/gpio.h"
#include "sim/core/device.h"
#include "sim/instrument/instrument.h"
#include "sim/scenario/scenario.h"
#include "test/support/can_frames.h"
#include "test/support/child_record.h"
#include "test/support/firmware_run.h"

namespace {

using sim::CanFrame;
using sim::Time;
using Bytes = std::vector<std::uint8_t>;

constexpr int kCanIrq = sim::device::kIrqCanRx0;
constexpr int kTimIrq = sim::device::kIrqTim2;
constexpr std::uint32_t kI2cCr1 = sim::I2cMaster::kBase + sim::I2cMaster::CR1;
constexpr std::uint32_t kSwrst = sim::I2cMaster::CR1_SWRST;
constexpr std::uint32_t kGpioaIdr = sim::GpioPort::kGpioA + sim::GpioPort::IDR;

// --- what a run gets ---------------------------------------------------------------------

using firmware_run::KeyLevel;

struct Campaign {
  std::vector<std::pair<Time, CanFrame>> frames;
  std::vector<KeyLevel> key;
  std::vector<sim::DisplayFault> faults;
  std::optional<std::uint64_t> failing_request;  // this heap request (from 1) fails
  bool busy_stuck = false;                       // I2C1's BUSY flag stuck from power-up
  Time until = sim::seconds(3);
};

// --- what it gives -------------------------------------------------------------------------

struct Exchange {
  Time start = 0;
  Bytes frame;
  std::uint8_t answer = 0;
  bool answered = false;
  bool accepted = false;

  template <typename Self, typename Visit>
  static void fields(Self& self, Visit&& visit) {
    visit(self.start, self.frame, self.answer, self.answered, self.accepted);
  }
};

struct Outcome {
  std::vector<Bytes> payloads;       // accepted, in order
  std::vector<std::uint64_t> requests_at_payload;  // heap requests made when each was accepted
  std::vector<Exchange> exchanges;
  std::vector<Time> unacknowledged_addresses;  // START times of transfers whose address got no ACK
  std::vector<Time> software_resets;           // SWRST set in I2C1 CR1
  std::vector<Time> read_phases;               // START and end of every read transfer, in pairs
  Bytes trace;
  std::vector<std::uint64_t> taken;  // frames the FIFO rule says the firmware took, in order
  std::uint64_t rule_lost = 0;
  std::uint64_t board_lost = 0;
  std::uint64_t board_accepted = 0;
  std::vector<std::pair<Time, std::uint64_t>> key_samples;  // IDR reads in the timer handler
  std::uint64_t page_drawings = 0;   // whole-screen clears after start-up
  std::uint64_t heap_failures = 0;
  std::uint64_t live_blocks = 0;
  std::uint64_t access_faults = 0;
  std::int64_t fault_irq = -1;
  std::uint64_t main_returned = 0;
  std::uint64_t channels_enabled = 0;  // both channels enabled at the end
  std::uint64_t page = 0;
  std::vector<std::uint64_t> slots;
  Bytes screen;

  template <typename Self, typename Visit>
  static void fields(Self& self, Visit&& visit) {
    visit(self.payloads, self.requests_at_payload, self.exchanges, self.unacknowledged_addresses, self.software_resets,
          self.read_phases, self.trace, self.taken, self.rule_lost, self.board_lost, self.board_accepted,
          self.key_samples, self.page_drawings, self.heap_failures, self.live_blocks, self.access_faults,
          self.fault_irq, self.main_returned, self.channels_enabled, self.page, self.slots, self.screen);
  }

  std::vector<Bytes> trace_records() const {
    std::vector<Bytes> out;
    std::size_t pos = 0;
    while (pos + 5 <= trace.size()) {
      const std::size_t end = pos + 5 + std::min<std::size_t>(trace[pos + 2], 8);
      if (end > trace.size()) break;
      out.emplace_back(trace.begin() + static_cast<std::ptrdiff_t>(pos), trace.begin() + static_cast<std::ptrdiff_t>(end));
      pos = end;
    }
    return out;
  }
};

Outcome run_campaign(const Campaign& c) {
  const auto body = [&c]() -> Outcome {
    sim::Scenario scenario;
    scenario.display_faults = c.faults;
    scenario.until = c.until;
    if (auto problem = scenario.finish()) throw std::runtime_error(*problem);
    sim::Instrument instrument(std::move(scenario));
    sim::Board& board = instrument.board();
    sim::HostCarrier carrier(board);
    Outcome o;
    fuzz::ReceiveFifoRule fifo;
    bool in_timer = false;

    if (c.busy_stuck) board.i2c1().set_busy_stuck(true);
    if (c.failing_request) board.heap().fail_request(*c.failing_request);
    // The rule sees each frame when the controller does, at its end of frame on the bus,
    // where frames take turns: the earliest offered one of its kind not yet arrived.
    std::vector<bool> arrived(c.frames.size());
    for (const auto& [at, frame] : c.frames) board.can_deliver(at, frame);
    board.on_can_end_of_frame([&c, &fifo, &arrived](const CanFrame& f) {
      for (std::size_t i = 0; i < c.frames.size(); ++i) {
        if (!arrived[i] && c.frames[i].second == f) {
          arrived[i] = true;
          fifo.arrive(i);
          return;
        }
      }
    });
    for (const KeyLevel& k : c.key) board.key_level(k.at, k.high);
    const sim::DisplayLink& link = instrument.link();
    board.on_i2c_transfer([&o](const sim::I2cTransfer& t) {
      if (t.address_sent && !t.address_acked) o.unacknowledged_addresses.push_back(t.start);
      if (t.address_sent && t.address_byte == 0x11) o.read_phases.insert(o.read_phases.end(), {t.start, t.end});
    });
    carrier.on_access([&](std::uint32_t address, unsigned, bool write, std::uint32_t value) {
      // A payload is accepted while the firmware waits for its answer, before it asks the
      // heap for the next command's buffers: the request count now is that payload's.
      while (o.requests_at_payload.size() < link.payloads().size()) o.requests_at_payload.push_back(board.heap().requests());
      if (fuzz::ReceiveFifoRule::is_release(address, write, value)) {
        if (const auto index = fifo.release()) o.taken.push_back(*index);
      }
      if (write && address == kI2cCr1 && (value & kSwrst) != 0) o.software_resets.push_back(board.clock().now());
      if (!write && address == kGpioaIdr && in_timer) o.key_samples.emplace_back(board.clock().now(), (value >> 1) & 1u);
    });
    carrier.on_interrupt([&](int irq, bool entering) {
      if (irq == kTimIrq) in_timer = entering;
    });
    const sim::RunResult result = carrier.run_main(c.until);
    instrument.finish();

    for (std::size_t i = 0; i < link.payloads().size(); ++i) o.payloads.push_back(link.payloads()[i]);
    for (const sim::DisplayExchange& e : link.exchanges()) {
      o.exchanges.push_back({e.start, e.frame, e.answer, e.answered, e.accepted});
    }
    while (o.requests_at_payload.size() < link.payloads().size()) o.requests_at_payload.push_back(board.heap().requests());
    o.trace = instrument.trace();
    o.rule_lost = fifo.lost();
    o.board_lost = board.can_counters().lost_overrun;
    o.board_accepted = board.can_counters().accepted;
    const sim::RunSummary summary = instrument.summary();
    o.page_drawings = summary.page_switches;
    o.heap_failures = board.heap().failures();
    o.live_blocks = board.heap().live_blocks();
    o.access_faults = board.bus().faults().size();
    o.fault_irq = result.fault_irq;
    o.main_returned = result.main_returned ? 1 : 0;
    o.channels_enabled = board.irq_enabled(kCanIrq) && board.irq_enabled(kTimIrq) ? 1 : 0;
    o.page = menu_item;
    for (std::uint16_t v : tbl_can_values) o.slots.push_back(v);
    o.screen = instrument.final_picture()->image.bytes();
    return o;
  };
  std::string failure;
  const std::optional<Outcome> outcome = support::run_for_record<Outcome>(body, &failure);
  if (!outcome) {
    ADD_FAILURE() << "the run failed: " << failure;
    return {};
  }
  return *outcome;
}

using support::standard;

// What every run must show whatever the fault: the firmware still in its running phase, no
// wrong register access, no heap block left, the board's loss count the FIFO rule's, and
// every frame the firmware took traced, in order.
void expect_running_and_counted(const Outcome& o, const Campaign& c) {
  EXPECT_EQ(o.fault_irq, -1);
  EXPECT_EQ(o.main_returned, 0u);
  EXPECT_EQ(o.access_faults, 0u);
  EXPECT_EQ(o.board_lost, o.rule_lost);
  std::vector<Bytes> expected;
  for (std::uint64_t index : o.taken) {
    const CanFrame& f = c.frames[index].second;
    Bytes r{static_cast<std::uint8_t>(f.id >> 8), static_cast<std::uint8_t>(f.id), f.dlc};
    r.insert(r.end(), f.data.begin(), f.data.begin() + f.dlc);
    r.insert(r.end(), {0x0D, 0x0A});
    expected.push_back(r);
  }
  EXPECT_EQ(o.trace_records(), expected);
}

// Every exchange the module refused was the frame of the next one it accepted: a refused or
// broken exchange is repeated with the same frame until it is accepted.
void expect_refusals_repeated(const Outcome& o) {
  for (std::size_t i = 0; i + 1 < o.exchanges.size(); ++i) {
    if (!o.exchanges[i].accepted) {
      EXPECT_EQ(o.exchanges[i].frame, o.exchanges[i + 1].frame) << "exchange " << i;
    }
  }
}

// A steady stream of frames the drive page shows: motor speed every 20 ms from 2 s on.
Campaign with_speed_frames(Campaign c, Time from, Time to) {
  std::uint8_t n = 0;
  for (Time t = from; t < to; t += sim::ms(20)) c.frames.emplace_back(t, standard(0x160, {n++, 0}));
  return c;
}

// The frames the firmware took in `o`, put on the bus of a run without faults one at a time
// after start-up: a display that saw no fault must end with the same screen.
Outcome calm_replay(const Campaign& c, const Outcome& o) {
  Campaign calm;
  Time at = sim::seconds(2);
  for (std::uint64_t index : o.taken) {
    calm.frames.emplace_back(at, c.frames[index].second);
    at += sim::ms(50);
  }
  calm.until = at + sim::seconds(1);
  return run_campaign(calm);
}

sim::DisplayFault refuse(Time at, unsigned frames) {
  sim::DisplayFault f;
  f.at = at;
  f.kind = sim::DisplayFaultKind::refuse;
  f.frames = frames;
  return f;
}

sim::DisplayFault hold(sim::DisplayFaultKind kind, Time at, Time duration) {
  sim::DisplayFault f;
  f.at = at;
  f.kind = kind;
  f.duration = duration;
  return f;
}

// --------------------------------------------------------------------------------------------

TEST(FaultCampaign, RefusalStormsRepeatEachFrameUntilAcceptedAndTheScreenEndsAsWithoutThem) {
  const Campaign calm = with_speed_frames(Campaign{}, sim::seconds(2), sim::seconds(2.5));
  const Outcome reference = run_campaign(calm);
  ASSERT_FALSE(reference.payloads.empty());
  EXPECT_EQ(reference.rule_lost, 0u);

  struct Storm {
    const char* what;
    std::vector<sim::DisplayFault> faults;
    unsigned refusals;
  };
  const std::vector<Storm> storms = {
      {"one refusal during the start-up drawing", {refuse(sim::seconds(1.2), 1)}, 1},
      {"forty in a row during the start-up drawing", {refuse(sim::seconds(1.2), 40)}, 40},
      {"storms of 5, 20 and 200 while frames keep coming",
       {refuse(sim::seconds(2.05), 5), refuse(sim::seconds(2.15), 20), refuse(sim::seconds(2.4), 200)},
       225},
  };
  for (const Storm& s : storms) {
    SCOPED_TRACE(s.what);
    Campaign c = calm;
    c.faults = s.faults;
    c.until = sim::seconds(5);
    const Outcome o = run_campaign(c);
    expect_running_and_counted(o, c);
    expect_refusals_repeated(o);
    std::size_t refused = 0;
    for (const Exchange& e : o.exchanges) {
      EXPECT_TRUE(e.answered);
      if (!e.accepted) {
        ++refused;
        EXPECT_EQ(e.answer, 0x15);
      }
    }
    EXPECT_EQ(refused, s.refusals);
    EXPECT_EQ(o.live_blocks, 0u);
    EXPECT_EQ(o.channels_enabled, 1u);
    // Frames wait while the storm holds the handler; the last one always gets through.
    ASSERT_FALSE(o.taken.empty());
    EXPECT_EQ(o.taken.back(), c.frames.size() - 1);
    EXPECT_EQ(o.slots[87], reference.slots[87]);
    EXPECT_EQ(o.screen, calm_replay(c, o).screen);
  }
}

TEST(FaultCampaign, DisplayThatPowersUpTwoSecondsLateGetsTheWholeDrivePageOnceItAnswers) {
  const Campaign calm = with_speed_frames(Campaign{}, sim::seconds(1.5), sim::seconds(2.1));
  const Outcome reference = run_campaign(calm);
  Campaign late = calm;
  late.faults = {hold(sim::DisplayFaultKind::ignore_address, 0, sim::seconds(2))};
  late.until = sim::seconds(4);
  const Outcome o = run_campaign(late);

  expect_running_and_counted(o, late);
  // Every attempt before 2 s found no acknowledge; the next came within one wait of 50 ms.
  ASSERT_GE(o.unacknowledged_addresses.size(), 10u);
  for (std::size_t i = 1; i < o.unacknowledged_addresses.size(); ++i) {
    const Time gap = o.unacknowledged_addresses[i] - o.unacknowledged_addresses[i - 1];
    EXPECT_GE(gap, sim::ms(49));
    EXPECT_LT(gap, sim::ms(52));
  }
  EXPECT_LT(o.unacknowledged_addresses.back(), sim::seconds(2));
  EXPECT_EQ(o.software_resets.size(), o.unacknowledged_addresses.size());
  ASSERT_FALSE(o.exchanges.empty());
  EXPECT_GE(o.exchanges.front().start, sim::seconds(2));
  EXPECT_LT(o.exchanges.front().start, sim::seconds(2.052));
  // The drive page as a display that was there from the start got it; then the frames that
  // waited: the FIFO kept the two oldest of those that came during the wait and the newest.
  for (const Exchange& e : o.exchanges) EXPECT_TRUE(e.accepted);
  EXPECT_EQ(o.channels_enabled, 1u);
  EXPECT_EQ(o.live_blocks, 0u);
  // Every frame came while the firmware waited: the FIFO kept the two oldest and the newest.
  const std::uint64_t n = late.frames.size();
  EXPECT_EQ(o.taken, (std::vector<std::uint64_t>{0, 1, n - 1}));
  EXPECT_EQ(o.rule_lost, n - 3);
  EXPECT_EQ(o.slots[87], reference.slots[87]);
  EXPECT_EQ(o.screen, calm_replay(late, o).screen);
}

TEST(FaultCampaign, SdaHeldLowInTheMiddleOfAReadDelaysTheRestOfTheDrawingButLosesNoCommand) {
  const Campaign calm;
  const Outcome reference = run_campaign(calm);
  ASSERT_GE(reference.exchanges.size(), 20u);
  // The read phase of the twentieth exchange of the start-up drawing: the write phase's
  // frame takes (bytes + 1) x 9 bit times of 25 us after its START, then the pause.
  const Exchange& target = reference.exchanges[19];
  const Time write_phase = (target.frame.size() + 1) * 9 * sim::us(25) + 2 * sim::us(25);
  const Time in_read = target.start + write_phase + sim::us(60) + sim::us(120);
  ASSERT_GE(reference.read_phases.size(), 40u);
  ASSERT_GT(in_read, reference.read_phases[2 * 19]);
  ASSERT_LT(in_read, reference.read_phases[2 * 19 + 1]);

  for (Time duration : {sim::ms(30), sim::ms(120), sim::ms(380)}) {
    SCOPED_TRACE("held for " + sim::format_seconds(duration) + " s");
    Campaign held = calm;
    held.faults = {hold(sim::DisplayFaultKind::hold_bus, in_read, duration)};
    const Outcome o = run_campaign(held);
    expect_running_and_counted(o, held);
    expect_refusals_repeated(o);
    EXPECT_EQ(o.payloads, reference.payloads);
    EXPECT_EQ(o.screen, reference.screen);
    EXPECT_EQ(o.live_blocks, 0u);
    // No START goes out while SDA is held; each wait gives up after 50 ms and resets I2C1.
    for (const Exchange& e : o.exchanges) {
      EXPECT_FALSE(e.start > in_read && e.start < in_read + duration) << sim::format_seconds(e.start);
    }
    EXPECT_EQ(o.software_resets.size(), static_cast<std::size_t>(duration / sim::ms(50)));
  }
}

TEST(FaultCampaign, BusyFlagStuckFromPowerUpIsClearedByTheFirstRecoveryAndTheDrivePageFollows) {
  const Campaign calm = with_speed_frames(Campaign{}, sim::seconds(1.5), sim::seconds(2.5));
  const Outcome reference = run_campaign(calm);
  Campaign stuck = calm;
  stuck.busy_stuck = true;
  const Outcome o = run_campaign(stuck);
  // No START can go out while BUSY is stuck: the first wait runs out after 50 ms, and the
  // recovery drives both lines by hand before the software reset, which clears BUSY.
  ASSERT_EQ(o.software_resets.size(), 1u);
  ASSERT_FALSE(o.exchanges.empty());
  EXPECT_GT(o.exchanges.front().start, o.software_resets.front());
  EXPECT_LT(o.exchanges.front().start, o.software_resets.front() + sim::ms(1));
  // From then on the instrument runs as if nothing had happened, 50 ms late.
  expect_running_and_counted(o, stuck);
  for (const Exchange& e : o.exchanges) EXPECT_TRUE(e.accepted);
  EXPECT_EQ(o.payloads, reference.payloads);
  EXPECT_EQ(o.channels_enabled, 1u);
  EXPECT_EQ(o.live_blocks, 0u);
  EXPECT_EQ(o.slots[87], reference.slots[87]);
  EXPECT_EQ(o.screen, reference.screen);
}

TEST(FaultCampaign, EachFailedAllocationOfTheStartUpDrawingDropsExactlyItsOwnCommand) {
  Campaign calm;
  calm.until = sim::seconds(2);
  const Outcome reference = run_campaign(calm);
  ASSERT_FALSE(reference.payloads.empty());
  // The heap requests of the drawing: a frame buffer per command, a payload buffer as well
  // for each text command. Request k belongs to the first command accepted at or after it.
  const std::uint64_t requests = reference.requests_at_payload.back();
  ASSERT_GT(requests, reference.payloads.size());
  for (std::uint64_t k = 1; k <= requests; ++k) {
    SCOPED_TRACE("request " + std::to_string(k) + " fails");
    Campaign c = calm;
    c.failing_request = k;
    const Outcome o = run_campaign(c);
    const auto owner = std::lower_bound(reference.requests_at_payload.begin(), reference.requests_at_payload.end(), k);
    ASSERT_NE(owner, reference.requests_at_payload.end());
    std::vector<Bytes> expected = reference.payloads;
    expected.erase(expected.begin() + (owner - reference.requests_at_payload.begin()));
    EXPECT_EQ(o.payloads, expected);
    EXPECT_EQ(o.heap_failures, 1u);
    EXPECT_EQ(o.live_blocks, 0u);
    EXPECT_EQ(o.channels_enabled, 1u);
    for (const Exchange& e : o.exchanges) EXPECT_TRUE(e.accepted);
    EXPECT_EQ(o.fault_irq, -1);
    EXPECT_EQ(o.access_faults, 0u);
    if (HasFailure()) break;
  }
}

TEST(FaultCampaign, BurstsDuringTheCellPageDrawingKeepTheTwoOldestAndTheNewestFrame) {
  for (std::size_t count : {4u, 10u, 100u}) {
    SCOPED_TRACE(std::to_string(count) + " frames");
    Campaign c;
    c.key = {{sim::seconds(2), false}, {sim::seconds(2.1), true}};
    // Back to back from 2.2 s, well inside the drawing: cell voltages 1-4, the frame's number
    // in the first word.
    for (std::size_t i = 0; i < count; ++i) {
      c.frames.emplace_back(sim::seconds(2.2) + i * sim::us(900),
                            standard(0x030, {static_cast<std::uint8_t>(i), 0x00, 0xE8, 0x0D, 0xE8, 0x0D, 0xE8, 0x0D}));
    }
    c.until = sim::seconds(4);
    const Outcome o = run_campaign(c);
    expect_running_and_counted(o, c);
    EXPECT_EQ(o.page, 1u);
    EXPECT_EQ(o.page_drawings, 1u);
    EXPECT_EQ(o.taken, (std::vector<std::uint64_t>{0, 1, count - 1}));
    EXPECT_EQ(o.board_lost, count - 3);
    EXPECT_EQ(o.board_accepted, count);
    EXPECT_EQ(o.slots[1], count - 1);
    EXPECT_EQ(o.live_blocks, 0u);
  }
}

// The key's level at a time, from the levels given.
bool key_high_at(const std::vector<KeyLevel>& key, Time t) {
  bool high = true;
  for (const KeyLevel& k : key) {
    if (k.at <= t) high = k.high;
  }
  return high;
}

TEST(FaultCampaign, KeyBouncesSwitchThePageOnlyOnTwoSuccessiveLowSamples) {
  // The timer's samples, from a run without the key: every 10 ms on a fixed grid.
  Campaign quiet;
  quiet.until = sim::seconds(2.2);
  const Outcome grid_run = run_campaign(quiet);
  ASSERT_GE(grid_run.key_samples.size(), 10u);
  const Time grid = grid_run.key_samples.back().first;  // a sample near 2.2 s
  const auto sample = [grid](int k) { return grid + static_cast<Time>(k) * sim::ms(10); };

  struct Pattern {
    const char* what;
    std::vector<KeyLevel> key;  // relative levels; released at the end
    std::uint64_t switches;
  };
  const std::vector<Pattern> patterns = {
      {"a low covering one sample", {{sample(10) - sim::ms(4), false}, {sample(10) + sim::ms(4), true}}, 0},
      {"lows of 3 ms between samples", {{sample(10) + sim::ms(2), false}, {sample(10) + sim::ms(5), true},
                                        {sample(11) + sim::ms(2), false}, {sample(11) + sim::ms(5), true}}, 0},
      {"a low covering two samples", {{sample(10) - sim::ms(4), false}, {sample(11) + sim::ms(4), true}}, 1},
      {"bounces on the press, then held", {{sample(10) - sim::ms(4), false}, {sample(10) + sim::ms(2), true},
                                            {sample(10) + sim::ms(5), false}, {sample(10) + sim::ms(7), true},
                                            {sample(11) - sim::ms(2), false}, {sample(30), true}}, 1},
      // The first press's drawing (the cell page) lasts until about sample 60; these act after it.
      {"held with a high glitch between samples", {{sample(10) - sim::ms(4), false}, {sample(80) + sim::ms(3), true},
                                                   {sample(80) + sim::ms(6), false}, {sample(100), true}}, 1},
      {"a release bounce over one sample re-arms", {{sample(10) - sim::ms(4), false}, {sample(80) - sim::ms(4), true},
                                                    {sample(80) + sim::ms(4), false}, {sample(100), true}}, 2},
  };
  for (const Pattern& p : patterns) {
    SCOPED_TRACE(p.what);
    Campaign c;
    c.key = p.key;
    c.until = sample(200);
    const Outcome o = run_campaign(c);
    EXPECT_EQ(o.page_drawings, p.switches);
    EXPECT_EQ(o.page, p.switches % 2);
    // Each sample the firmware took read the level the key had then.
    for (const auto& [t, level] : o.key_samples) {
      EXPECT_EQ(level != 0, key_high_at(c.key, t)) << sim::format_seconds(t);
    }
    EXPECT_EQ(o.live_blocks, 0u);
    EXPECT_EQ(o.fault_irq, -1);
  }
}

}  // namespace
