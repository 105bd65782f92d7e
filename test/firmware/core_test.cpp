// The application core on the virtual board, every run from reset in a fresh process: the
// start-up sequence, the road of a CAN frame from the bus to the trace and the display, and
// the road of a key press to a page switch. test/support/firmware_run.h makes the runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "sim/chip/gpio.h"
#include "sim/chip/nvic.h"
#include "sim/chip/usart.h"
#include "sim/core/clock.h"
#include "sim/core/device.h"
#include "test/support/can_frames.h"
#include "test/support/display_commands.h"
#include "test/support/firmware_run.h"

namespace {

constexpr int kCanIrq = sim::device::kIrqCanRx0;
constexpr int kTimerIrq = sim::device::kIrqTim2;

// Chip addresses the tests follow.
constexpr std::uint32_t kGpioaIdr = sim::GpioPort::kGpioA + sim::GpioPort::IDR;
constexpr std::uint32_t kNvicIser0 = sim::Nvic::kBase + sim::Nvic::ISER;
constexpr std::uint32_t kUsartDr = sim::Usart::kBase + sim::Usart::DR;

using namespace firmware_run;
using support::clear_area;
using support::cursor;
using support::extended;
using support::remote;
using support::set_color;
using support::set_font;
using support::standard;
using support::text;
using support::text_at;
using support::with_length_code;

using support::concat;

std::array<std::uint16_t, 256> slots_with(std::initializer_list<std::pair<std::uint8_t, std::uint16_t>> values) {
  std::array<std::uint16_t, 256> slots{};
  for (const auto& [slot, value] : values) slots[slot] = value;
  return slots;
}

// --- the timer's rhythm ------------------------------------------------------------------

constexpr Time kTimerPeriod = sim::ms(10);
// Start-up (the delay of more than 1.1 s and the drive page) is long over by then.
constexpr Time kRunning = sim::seconds(2);

// An idle run from reset, made once per test program: where start-up drew, and the phase of
// the timer runs, which the key tests place their key edges against.
struct Reference {
  Time drawing_start = 0;
  Time drawing_end = 0;
  Time first_run_after_running = 0;  // the first timer run at or after kRunning
};

const Reference& reference() {
  static const Reference ref = [] {
    Inputs idle;
    idle.until = kRunning + sim::ms(50);
    const Record run = run_from_reset(idle);
    Reference r;
    const std::vector<Drawing> d = drawings(run);
    if (!d.empty()) {
      r.drawing_start = d.front().start;
      r.drawing_end = d.front().end;
    }
    for (Time t : run.entries(kTimerIrq)) {
      if (t >= kRunning) {
        r.first_run_after_running = t;
        break;
      }
    }
    return r;
  }();
  return ref;
}

// A moment 3 ms after timer run `n` (counted from the first run at or after kRunning), where
// no run falls near: key edges placed here are seen first by run n + 1.
Time after_run(int n) { return reference().first_run_after_running + static_cast<Time>(n) * kTimerPeriod + sim::ms(3); }

// The index of the timer run (as for after_run) that the time `t` falls into.
int run_index_of(const Record& run, Time t) {
  Time entered = 0;
  for (Time e : run.entries(kTimerIrq)) {
    if (e <= t) entered = e;
  }
  const Time base = reference().first_run_after_running;
  if (entered < base) return -1;
  return static_cast<int>((entered - base + kTimerPeriod / 2) / kTimerPeriod);
}

bool is_gpioa_idr(std::uint32_t address) { return address == kGpioaIdr; }

}  // namespace

// =========================================================================================
// CAN frame intake and trace
// =========================================================================================

namespace {

struct FrameCase {
  const char* name;
  std::vector<CanFrame> frames;
  Bytes trace;
  std::array<std::uint16_t, 256> slots;
};

void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }

class FrameIntake : public testing::TestWithParam<FrameCase> {};

TEST_P(FrameIntake, EveryFrameIsTracedAndHandedToTheDecoder) {
  const FrameCase& c = GetParam();
  Inputs in;
  for (std::size_t k = 0; k < c.frames.size(); ++k) in.frames.push_back({kRunning + k * sim::ms(50), c.frames[k]});
  in.until = kRunning + c.frames.size() * sim::ms(50) + sim::ms(50);
  const Record run = run_from_reset(in);

  expect_clean(run);
  EXPECT_EQ(run.trace_bytes(), c.trace);
  EXPECT_EQ(run.slots, c.slots);
  // One handler run per standard data frame: the acceptance filter keeps the others out of FIFO 0.
  const auto standard_data = std::count_if(c.frames.begin(), c.frames.end(),
                                           [](const CanFrame& f) { return !f.extended && !f.remote; });
  EXPECT_EQ(run.entries(kCanIrq).size(), static_cast<std::size_t>(standard_data)) << "one handler run per frame";
}

const Bytes kCellBytes = {0xE8, 0x0D, 0x74, 0x0E, 0x00, 0x0F, 0x8C, 0x0A};

INSTANTIATE_TEST_SUITE_P(
    Frames, FrameIntake,
    testing::Values(
        FrameCase{"SpeedFrameGoesToSlot87",
                  {standard(0x160, {0x2A, 0x00})},
                  {0x01, 0x60, 0x02, 0x2A, 0x00, 0x0D, 0x0A},
                  slots_with({{87, 42}})},
        FrameCase{"FrameWithoutDataStoresZeros",
                  {standard(0x160, {0x2A, 0x00}), standard(0x160, {})},
                  {0x01, 0x60, 0x02, 0x2A, 0x00, 0x0D, 0x0A, 0x01, 0x60, 0x00, 0x0D, 0x0A},
                  slots_with({})},
        FrameCase{"EightDataBytesMakeAThirteenByteRecord",
                  {standard(0x030, kCellBytes)},
                  concat({{0x00, 0x30, 0x08}, kCellBytes, {0x0D, 0x0A}}),
                  slots_with({{1, 3560}, {2, 3700}, {3, 3840}, {4, 2700}})},
        FrameCase{"LineEndsInsideTheDataGoOutUnchanged",
                  {standard(0x160, {0x0D, 0x0A, 0x0D, 0x0A})},
                  {0x01, 0x60, 0x04, 0x0D, 0x0A, 0x0D, 0x0A, 0x0D, 0x0A},
                  slots_with({{87, 0x0A0D}})},
        FrameCase{"UnknownIdentifierIsTracedAndChangesNothing",
                  {standard(0x7FF, {0x55, 0x66, 0x77})},
                  {0x07, 0xFF, 0x03, 0x55, 0x66, 0x77, 0x0D, 0x0A},
                  slots_with({})},
        FrameCase{"ExtendedFrameAfterResetIsNeitherTracedNorDecoded",
                  {extended(0x18FF0160, {0x2A, 0x00})},
                  {},
                  slots_with({})},
        FrameCase{"ExtendedFrameAfterAStandardOneIsNeitherTracedNorDecoded",
                  {standard(0x160, {0x05, 0x00}), extended(0x18FF1234, {0xFF, 0x00})},
                  {0x01, 0x60, 0x02, 0x05, 0x00, 0x0D, 0x0A},
                  slots_with({{87, 5}})},
        FrameCase{"RemoteFrameIsNeitherTracedNorDecoded",
                  {standard(0x160, {0x2A, 0x00}), remote(0x160, 2)},
                  {0x01, 0x60, 0x02, 0x2A, 0x00, 0x0D, 0x0A},
                  slots_with({{87, 42}})},
        FrameCase{"LengthCodeOfTwelveTracesAndCopiesEightBytes",
                  {with_length_code(standard(0x030, kCellBytes), 12)},
                  concat({{0x00, 0x30, 0x08}, kCellBytes, {0x0D, 0x0A}}),
                  slots_with({{1, 3560}, {2, 3700}, {3, 3840}, {4, 2700}})}),
    [](const testing::TestParamInfo<FrameCase>& param_info) { return std::string(param_info.param.name); });

bool is_usart_dr(std::uint32_t address) { return address == kUsartDr; }

TEST(FrameRoad, SpeedFrameIsTracedInFullBeforeItsDigitsAreRedrawn) {
  // An unknown frame first: the very first record after reset finds the transmission-complete
  // flag still set from reset, so only later records show the byte-by-byte pacing.
  const Time at = kRunning + sim::ms(50);
  Inputs in;
  in.frames = {{kRunning, standard(0x7FF, {})}, {at, standard(0x160, {0x2A, 0x00})}};
  in.until = at + sim::ms(100);
  const Record run = run_from_reset(in, is_usart_dr);
  expect_clean(run);

  ASSERT_EQ(run.entries(kCanIrq).size(), 2u);
  const Time entered = run.entries(kCanIrq).back();
  const Time left = run.exit_after(kCanIrq, entered);
  EXPECT_EQ(run.trace_bytes_between(entered, left), (Bytes{0x01, 0x60, 0x02, 0x2A, 0x00, 0x0D, 0x0A}));
  EXPECT_EQ(run.slots, slots_with({{87, 42}}));

  // Each byte of the record is written only once the one before it has left the transmitter.
  ASSERT_EQ(run.accesses.size(), run.trace.size());
  for (std::size_t k = 1; k < run.accesses.size(); ++k) {
    EXPECT_TRUE(run.accesses[k].write);
    if (run.accesses[k].time < entered) continue;
    EXPECT_GE(run.accesses[k].time, run.trace[k - 1].time) << "byte " << k << " written before byte " << k - 1 << " was out";
  }

  // Both speed digits changed from 00: both areas are cleared, then 42 is drawn in font 8,
  // within the same handler run and only after the last byte of the record.
  const std::vector<Bytes> expected = {clear_area(17, 85, 95, 195), clear_area(95, 85, 185, 195), set_font(8),
                                       set_color(3, 0), text_at(17, 90, "42")};
  EXPECT_EQ(run.payloads_between(kRunning, in.until), expected);
  EXPECT_EQ(run.payloads_between(entered, left), expected);
  ASSERT_FALSE(run.trace.empty());
  EXPECT_EQ(run.payloads_between(kRunning, run.trace.back().time), std::vector<Bytes>{});
}

TEST(FrameRoad, CellMessageOnTheCellPageRedrawsTheFourCellTextsInSlotOrder) {
  Inputs in;
  in.key = {{after_run(0), false}, {after_run(5), true}};  // one press: the cell page
  const Time at = after_run(100);                           // the page is drawn by then
  in.frames = {{at, standard(0x030, kCellBytes)}};
  in.until = at + sim::ms(100);
  const Record run = run_from_reset(in);
  expect_clean(run);

  ASSERT_EQ(titles_after(run, kRunning), std::vector<std::string>{"CELLS"});
  ASSERT_LT(drawings(run).back().end, at);
  EXPECT_EQ(run.payloads_between(at, in.until),
            (std::vector<Bytes>{cursor(8, 9), text("3.56  V  "), cursor(8, 13), text("3.70  V  "), cursor(8, 17),
                                text("3.84  V  "), cursor(8, 21), text("2.70  V  ")}));
  EXPECT_EQ(run.slots, slots_with({{1, 3560}, {2, 3700}, {3, 3840}, {4, 2700}}));
}

// =========================================================================================
// Menu key
// =========================================================================================

struct KeyCase {
  const char* name;
  std::vector<KeyLevel> key;
  std::vector<std::string> pages;  // titles of the pages drawn, in order
  std::vector<int> runs;           // the timer run (as for after_run) in which each drawing began
  std::uint8_t final_page;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class KeyPress : public testing::TestWithParam<KeyCase> {};

TEST_P(KeyPress, PagesSwitchOnTwoLowSamplesWhileTheLatchIsClear) {
  const KeyCase& c = GetParam();
  Inputs in;
  in.key = c.key;
  in.until = after_run(160);
  const Record run = run_from_reset(in);
  expect_clean(run);

  EXPECT_EQ(titles_after(run, kRunning), c.pages);
  std::vector<int> runs;
  for (const Drawing& d : drawings(run)) {
    if (d.start >= kRunning) runs.push_back(run_index_of(run, d.start));
  }
  EXPECT_EQ(runs, c.runs);
  EXPECT_EQ(run.page, c.final_page);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, KeyPress,
    testing::Values(
        // Run 1 takes the first low sample, run 2 the second: the press.
        KeyCase{"HeldKeySwitchesOnce", {{after_run(0), false}}, {"CELLS"}, {2}, 1},
        KeyCase{"OneLowSampleIsNoPress", {{after_run(0), false}, {after_run(1), true}}, {}, {}, 0},
        KeyCase{"TwoPressesSwitchThereAndBack",
                {{after_run(0), false}, {after_run(10), true}, {after_run(100), false}, {after_run(110), true}},
                {"CELLS", "TACHO"},
                {2, 102},
                0},
        // One high sample at run 101 clears the latch; runs 102 and 103 are a new press.
        KeyCase{"ReleaseThatBouncesSwitchesAgain",
                {{after_run(0), false}, {after_run(100), true}, {after_run(101), false}},
                {"CELLS", "TACHO"},
                {2, 103},
                0},
        // A high level that no run samples does not re-arm the latch.
        KeyCase{"HighBetweenTwoSamplesIsNotSeen",
                {{after_run(0), false}, {after_run(100), true}, {after_run(100) + sim::ms(3), false}},
                {"CELLS"},
                {2},
                1}),
    [](const testing::TestParamInfo<KeyCase>& param_info) { return std::string(param_info.param.name); });

TEST(KeyRoad, KeyLowAtTheFirstTimerRunSwitchesAtOnce) {
  Inputs in;
  in.key = {{0, false}, {kRunning, true}};
  in.until = kRunning + sim::ms(100);
  const Record run = run_from_reset(in);
  expect_clean(run);

  const std::vector<Drawing> d = drawings(run);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].title, "TACHO");
  EXPECT_EQ(d[1].title, "CELLS");
  ASSERT_FALSE(run.entries(kTimerIrq).empty());
  const Time first = run.entries(kTimerIrq).front();
  EXPECT_GT(d[1].start, first);
  EXPECT_LT(d[1].end, run.exit_after(kTimerIrq, first)) << "the cell page is drawn by the very first timer run";
  EXPECT_EQ(run.page, 1);
}

TEST(KeyRoad, KeyReleasedDuringALongDrawingIsSeenByTheSecondRead) {
  // The cell page is drawn from run 2 on and takes far longer than one timer period; the key
  // is released while it is being drawn.
  const Time release = after_run(2) + sim::ms(100);
  Inputs in;
  in.key = {{after_run(0), false}, {release, true}};
  in.until = after_run(100);
  const Record run = run_from_reset(in, is_gpioa_idr);
  expect_clean(run);

  const std::vector<Drawing> d = drawings(run);
  ASSERT_EQ(d.size(), 2u);
  ASSERT_EQ(d[1].title, "CELLS");
  ASSERT_GT(d[1].end, release) << "the release must fall inside the drawing";

  const std::vector<Time> runs = run.entries(kTimerIrq);
  const auto switching = std::find_if(runs.begin(), runs.end(), [&](Time t) { return t > d[1].start - kTimerPeriod && t < d[1].start; });
  ASSERT_NE(switching, runs.end());
  ASSERT_NE(switching + 1, runs.end());
  const Time left = run.exit_after(kTimerIrq, *switching);

  auto reads_between = [&](Time from, Time to) {
    std::vector<Access> reads;
    for (const Access& a : run.accesses) {
      if (a.time >= from && a.time <= to) reads.push_back(a);
    }
    return reads;
  };
  const std::vector<Access> in_switch = reads_between(*switching, left);
  ASSERT_EQ(in_switch.size(), 2u) << "first read, then the second read";
  EXPECT_LT(in_switch[0].time, d[1].start);
  EXPECT_EQ(in_switch[0].value & 0x0002u, 0u) << "first read: pressed";
  EXPECT_GT(in_switch[1].time, d[1].end) << "the second read comes after the drawing";
  EXPECT_EQ(in_switch[1].value & 0x0002u, 0x0002u) << "second read: released";

  // The update flagged during the drawing brings the next run at once; it skips the first
  // read because the key was last seen high, and reads only once.
  const Time next = *(switching + 1);
  EXPECT_LT(next - left, sim::us(20));
  const std::vector<Access> in_next = reads_between(next, run.exit_after(kTimerIrq, next));
  ASSERT_EQ(in_next.size(), 1u);
  EXPECT_EQ(in_next[0].value & 0x0002u, 0x0002u);
  EXPECT_EQ(run.page, 1);
}

bool in_block(std::uint32_t address, std::uint32_t base, std::uint32_t size = sim::device::kBlockSize) {
  return address >= base && address < base + size;
}

bool is_key_or_timer(std::uint32_t address) { return address == kGpioaIdr || in_block(address, sim::device::kTim2Base); }

struct PendCase {
  const char* name;
  std::vector<KeyLevel> key;
  Time pend;
  std::vector<int> runs;  // timer runs in which pages were drawn
};

void PrintTo(const PendCase& c, std::ostream* os) { *os << c.name; }

class RunWithoutUpdate : public testing::TestWithParam<PendCase> {};

TEST_P(RunWithoutUpdate, TouchesNeitherTheKeyStateNorTheLatch) {
  const PendCase& c = GetParam();
  Inputs in;
  in.key = c.key;
  in.timer_pends = {c.pend};
  in.until = after_run(160);
  const Record run = run_from_reset(in, is_key_or_timer);
  expect_clean(run);

  // The pended run is the one that does not fall on the timer's rhythm.
  const std::vector<Time> entries = run.entries(kTimerIrq);
  const auto pended = std::find_if(entries.begin(), entries.end(), [&](Time t) { return t >= c.pend && t < c.pend + sim::us(50); });
  ASSERT_NE(pended, entries.end()) << "the software-pended run was taken";
  const Time left = run.exit_after(kTimerIrq, *pended);
  for (const Access& a : run.accesses) {
    if (a.time < *pended || a.time > left) continue;
    EXPECT_NE(a.address, kGpioaIdr) << "the key was read";
    EXPECT_FALSE(a.write) << "register written at " << std::hex << a.address;
  }

  std::vector<int> runs;
  for (const Drawing& d : drawings(run)) {
    if (d.start >= kRunning) runs.push_back(run_index_of(run, d.start));
  }
  EXPECT_EQ(runs, c.runs);
}

INSTANTIATE_TEST_SUITE_P(
    Pends, RunWithoutUpdate,
    testing::Values(
        // Pressed after run 0; a run in between that stored the key's level would make run 1
        // the press instead of run 2.
        PendCase{"BetweenTheFirstLowSampleAndTheEdge", {{after_run(0), false}}, after_run(0) + sim::ms(3), {2}},
        // Held since a served press; the pended run falls into a short release that no timer
        // run samples. Had it cleared the latch, the held key would switch again.
        PendCase{"InsideAnUnsampledRelease",
                 {{after_run(0), false}, {after_run(100), true}, {after_run(100) + sim::ms(4), false}},
                 after_run(100) + sim::ms(2),
                 {2}}),
    [](const testing::TestParamInfo<PendCase>& param_info) { return std::string(param_info.param.name); });

// =========================================================================================
// Start-up
// =========================================================================================

// The set-up operation a register belongs to.
enum class Block { clock, gpio, i2c, usart, can, timer, core, other };

Block block_of(std::uint32_t a) {
  namespace device = sim::device;
  if (in_block(a, device::kRccBase) || in_block(a, device::kFlashInterfaceBase)) return Block::clock;
  if (in_block(a, device::kAfioBase, device::kGpiocBase - device::kAfioBase)) return Block::gpio;  // AFIO, GPIOA, GPIOB
  if (in_block(a, device::kI2c1Base)) return Block::i2c;
  if (in_block(a, device::kUsart1Base)) return Block::usart;
  if (in_block(a, device::kCan1Base)) return Block::can;
  if (in_block(a, device::kTim2Base)) return Block::timer;
  if (in_block(a, device::kScsBase, device::kScsSize)) return Block::core;  // NVIC and SCB
  return Block::other;
}

const char* name_of(Block b) {
  switch (b) {
    case Block::clock: return "RCC";
    case Block::gpio: return "GPIO";
    case Block::i2c: return "I2C";
    case Block::usart: return "USART";
    case Block::can: return "CAN";
    case Block::timer: return "TIM";
    case Block::core: return "NVIC/SCB";
    default: return "other";
  }
}

bool keep_all(std::uint32_t) { return true; }

TEST(StartUp, SetUpStepsReachTheRegistersInTheirFixedOrder) {
  Inputs in;
  in.until = reference().drawing_end + sim::ms(20);
  const Record run = run_from_reset(in, keep_all);
  expect_clean(run);
  ASSERT_FALSE(run.commands.empty());

  // The channels are enabled once, at the end: the first writes that set bits in ISER0.
  Time enabled = sim::kNever;
  for (const Access& a : run.accesses) {
    if (a.write && a.address == kNvicIser0 && (a.value & (1u << kTimerIrq)) != 0) {
      enabled = a.time;
      break;
    }
  }
  ASSERT_NE(enabled, sim::kNever) << "NVIC_Configuration enabled the timer channel";

  // The peripherals written before that, in order, with repeats of one block merged. The
  // system control block is left out: the clock set-up and the display transport both use it.
  std::vector<std::string> order;
  for (const Access& a : run.accesses) {
    if (!a.write || a.time >= enabled || block_of(a.address) == Block::core) continue;
    const std::string name = name_of(block_of(a.address));
    if (order.empty() || order.back() != name) order.push_back(name);
  }
  // The display step is I2C traffic only, after the timer.
  EXPECT_EQ(order, (std::vector<std::string>{"RCC", "GPIO", "I2C", "USART", "CAN", "TIM", "I2C"}));

  // The start-up delay: after the pins, nothing is touched for 16,777,216 passes of at least
  // five core cycles at 72 MHz.
  const Time delay = static_cast<Time>(16777216ull * 5 * 1000000000ull / 72000000ull);
  Time last_gpio_write = 0;
  for (const Access& a : run.accesses) {
    if (a.write && block_of(a.address) == Block::gpio && a.time < enabled) last_gpio_write = a.time;
  }
  const auto after_pins = std::find_if(run.accesses.begin(), run.accesses.end(), [&](const Access& a) { return a.time > last_gpio_write; });
  ASSERT_NE(after_pins, run.accesses.end());
  EXPECT_GE(after_pins->time - last_gpio_write, delay);

  // No display command before the delay is over; the whole drive page before the channels.
  EXPECT_GT(run.commands.front().time, after_pins->time);
  EXPECT_LT(run.commands.back().time, enabled);
  EXPECT_EQ(titles_after(run, 0), std::vector<std::string>{"TACHO"});

  // No handler before the channels are enabled; the first timer run right after, since its
  // update flag has been set since the timer's set-up.
  ASSERT_FALSE(run.interrupts.empty());
  EXPECT_EQ(run.interrupts.front().irq, kTimerIrq);
  EXPECT_GT(run.interrupts.front().time, enabled);
  EXPECT_LT(run.interrupts.front().time - enabled, sim::us(10));
}

TEST(StartUp, IdleInstrumentShowsTheDrivePageAndPollsTheKeyEveryTenMilliseconds) {
  Inputs in;
  in.until = kRunning + sim::ms(500);
  const Record run = run_from_reset(in);
  expect_clean(run);

  EXPECT_EQ(titles_after(run, 0), std::vector<std::string>{"TACHO"});
  EXPECT_EQ(run.page, 0);
  EXPECT_TRUE(run.trace.empty());
  EXPECT_TRUE(run.entries(kCanIrq).empty());

  // The first timer run draws nothing; every run after it follows the 10 ms rhythm.
  const std::vector<Time> runs = run.entries(kTimerIrq);
  ASSERT_GE(runs.size(), 100u);
  EXPECT_EQ(run.payloads_between(runs.front(), in.until), std::vector<Bytes>{});
  for (std::size_t k = 2; k < runs.size(); ++k) {
    EXPECT_EQ(runs[k] - runs[k - 1], kTimerPeriod) << "run " << k;
  }
}

TEST(StartUp, FrameReceivedWhileTheDrivePageIsDrawnIsHandledOnlyAfterTheChannelsAreEnabled) {
  const Reference& ref = reference();
  ASSERT_LT(ref.drawing_start, ref.drawing_end);
  const Time during = ref.drawing_start + (ref.drawing_end - ref.drawing_start) / 2;
  Inputs in;
  in.frames = {{during, standard(0x160, {0x2A, 0x00})}};
  in.until = ref.drawing_end + sim::ms(100);
  const Record run = run_from_reset(in, [](std::uint32_t a) { return a == kNvicIser0; });
  expect_clean(run);

  const std::vector<Drawing> d = drawings(run);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].title, "TACHO");
  ASSERT_FALSE(run.accesses.empty());
  Time enabled = sim::kNever;
  for (const Access& a : run.accesses) {
    if ((a.value & (1u << kTimerIrq)) != 0) {
      enabled = a.time;
      break;
    }
  }
  ASSERT_NE(enabled, sim::kNever);

  // Both are pending when the channels come on: the frame first, then the timer.
  ASSERT_GE(run.interrupts.size(), 4u);
  EXPECT_EQ(run.interrupts[0].irq, kCanIrq);
  EXPECT_GT(run.interrupts[0].time, enabled);
  EXPECT_GT(enabled, d[0].end);
  EXPECT_EQ(run.interrupts[2].irq, kTimerIrq);

  ASSERT_FALSE(run.trace.empty());
  EXPECT_GT(run.trace.front().time, d[0].end);
  EXPECT_EQ(run.trace_bytes(), (Bytes{0x01, 0x60, 0x02, 0x2A, 0x00, 0x0D, 0x0A}));
  EXPECT_EQ(run.slots, slots_with({{87, 42}}));
  EXPECT_EQ(run.payloads_between(run.trace.back().time, in.until),
            (std::vector<Bytes>{clear_area(17, 85, 95, 195), clear_area(95, 85, 185, 195), set_font(8),
                                set_color(3, 0), text_at(17, 90, "42")}));
}

}  // namespace
