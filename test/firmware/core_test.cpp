// The application core on the virtual board, every run from reset in a fresh process: the
// start-up sequence, the road of a CAN frame from the bus to the trace and the display, and
// the road of a key press to a page switch.
//
// Each run records what left the chip (trace bytes on USART1, command payloads accepted by
// the display module, both with their times), the interrupts taken, the register accesses
// the firmware made, and at the end the value table and the current page.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "holder.h"
#include "main.h"
#include "sim/board/board.h"
#include "sim/core/can_frame.h"
#include "sim/carriers/host/child_run.h"
#include "sim/core/clock.h"
#include "sim/display_module/display_link.h"
#include "sim/carriers/host/host_carrier.h"

namespace {

using sim::CanFrame;
using sim::Time;
using Bytes = std::vector<std::uint8_t>;

constexpr int kCanIrq = 20;
constexpr int kTimerIrq = 28;

// Chip addresses the tests follow.
constexpr std::uint32_t kGpioaIdr = 0x40010808u;
constexpr std::uint32_t kNvicIser0 = 0xE000E100u;
constexpr std::uint32_t kNvicIspr0 = 0xE000E200u;

// --- what a run gets and gives -----------------------------------------------------------

struct KeyLevel {
  Time at;
  bool high;
};

struct Inputs {
  std::vector<std::pair<Time, CanFrame>> frames;
  std::vector<KeyLevel> key;
  // Times at which the timer's interrupt is made pending by software, without an update.
  std::vector<Time> timer_pends;
  Time until = sim::seconds(4);
};

struct Access {
  Time time;
  std::uint32_t address;
  std::uint32_t value;
  std::uint8_t width;
  bool write;
};

struct Interrupt {
  Time time;
  std::int32_t irq;
  bool entering;
};

struct TraceByte {
  Time time;
  std::uint8_t value;
};

struct Command {
  Time time;  // START of the exchange that carried it
  Bytes payload;
};

struct Record {
  std::vector<TraceByte> trace;
  std::vector<Command> commands;  // accepted payloads, in order
  std::vector<Interrupt> interrupts;
  std::vector<Access> accesses;
  std::array<std::uint16_t, 256> slots{};
  std::uint8_t page = 0xFF;
  bool reached_end = false;
  bool main_returned = false;
  std::int32_t fault_irq = -1;
  std::uint64_t access_faults = 0;

  Bytes trace_bytes() const {
    Bytes bytes;
    for (const TraceByte& b : trace) bytes.push_back(b.value);
    return bytes;
  }
  Bytes trace_bytes_between(Time from, Time to) const {
    Bytes bytes;
    for (const TraceByte& b : trace) {
      if (b.time >= from && b.time < to) bytes.push_back(b.value);
    }
    return bytes;
  }
  std::vector<Bytes> payloads_between(Time from, Time to) const {
    std::vector<Bytes> out;
    for (const Command& c : commands) {
      if (c.time >= from && c.time < to) out.push_back(c.payload);
    }
    return out;
  }
  std::vector<Time> entries(int irq) const {
    std::vector<Time> out;
    for (const Interrupt& i : interrupts) {
      if (i.irq == irq && i.entering) out.push_back(i.time);
    }
    return out;
  }
  // Time of the return that ends the run of `irq` entered at `entered`.
  Time exit_after(int irq, Time entered) const {
    for (const Interrupt& i : interrupts) {
      if (i.irq == irq && !i.entering && i.time >= entered) return i.time;
    }
    return sim::kNever;
  }
};

// --- passing a run's record out of the child process --------------------------------------

class Writer {
 public:
  template <typename T>
  void put(const T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    bytes_.append(reinterpret_cast<const char*>(&v), sizeof v);
  }
  template <typename T>
  void put_vector(const std::vector<T>& v) {
    put<std::uint64_t>(v.size());
    for (const T& item : v) put(item);
  }
  std::string take() { return std::move(bytes_); }

 private:
  std::string bytes_;
};

class Reader {
 public:
  explicit Reader(const std::string& bytes) : bytes_(bytes) {}
  template <typename T>
  T get() {
    static_assert(std::is_trivially_copyable_v<T>);
    T v;
    if (pos_ + sizeof v > bytes_.size()) throw std::runtime_error("short run record");
    std::memcpy(&v, bytes_.data() + pos_, sizeof v);
    pos_ += sizeof v;
    return v;
  }
  template <typename T>
  std::vector<T> get_vector() {
    std::vector<T> v(get<std::uint64_t>());
    for (T& item : v) item = get<T>();
    return v;
  }

 private:
  const std::string& bytes_;
  std::size_t pos_ = 0;
};

std::string encode(const Record& run) {
  Writer w;
  w.put_vector(run.trace);
  w.put<std::uint64_t>(run.commands.size());
  for (const Command& c : run.commands) {
    w.put(c.time);
    w.put_vector(c.payload);
  }
  w.put_vector(run.interrupts);
  w.put_vector(run.accesses);
  w.put(run.slots);
  w.put(run.page);
  w.put(run.reached_end);
  w.put(run.main_returned);
  w.put(run.fault_irq);
  w.put(run.access_faults);
  return w.take();
}

Record decode(const std::string& bytes) {
  Reader r(bytes);
  Record run;
  run.trace = r.get_vector<TraceByte>();
  run.commands.resize(r.get<std::uint64_t>());
  for (Command& c : run.commands) {
    c.time = r.get<Time>();
    c.payload = r.get_vector<std::uint8_t>();
  }
  run.interrupts = r.get_vector<Interrupt>();
  run.accesses = r.get_vector<Access>();
  run.slots = r.get<std::array<std::uint16_t, 256>>();
  run.page = r.get<std::uint8_t>();
  run.reached_end = r.get<bool>();
  run.main_returned = r.get<bool>();
  run.fault_irq = r.get<std::int32_t>();
  run.access_faults = r.get<std::uint64_t>();
  return run;
}

// The payload inside a frame: 0x11, length, payload, checksum.
Bytes payload_of(const Bytes& frame) {
  if (frame.size() < 3) return {};
  return Bytes(frame.begin() + 2, frame.end() - 1);
}

// Runs the firmware from reset until `setup.until`, in a child process of its own, with the
// display module on the I2C bus. Accesses are recorded where `keep_access` says so.
Record run_from_reset(const Inputs& setup, bool (*keep_access)(std::uint32_t address) = nullptr) {
  std::string failure;
  const std::optional<std::string> bytes = sim::run_in_child(
      [&setup, keep_access]() {
        sim::Board board;
        sim::DisplayLink display(board.clock());
        board.attach_i2c(display);
        for (const auto& [at, frame] : setup.frames) board.can_deliver(at, frame);
        for (const KeyLevel& level : setup.key) board.key_level(level.at, level.high);
        for (Time at : setup.timer_pends) {
          board.clock().schedule(at, [&board] { board.bus().write(kNvicIspr0, 4, 1u << kTimerIrq); });
        }

        Record run;
        sim::HostCarrier carrier(board);
        carrier.on_interrupt([&run, &board](int irq, bool entering) {
          run.interrupts.push_back({board.clock().now(), irq, entering});
        });
        if (keep_access != nullptr) {
          carrier.on_access([&run, &board, keep_access](std::uint32_t address, unsigned width, bool write,
                                                         std::uint32_t value) {
            if (keep_access(address)) {
              run.accesses.push_back({board.clock().now(), address, value, static_cast<std::uint8_t>(width), write});
            }
          });
        }
        const sim::RunResult result = carrier.run_main(setup.until);

        for (const sim::SerialByte& b : board.serial()) run.trace.push_back({b.time, b.value});
        for (const sim::DisplayExchange& e : display.exchanges()) {
          if (e.accepted) run.commands.push_back({e.start, payload_of(e.frame)});
        }
        std::copy(std::begin(tbl_can_values), std::end(tbl_can_values), run.slots.begin());
        run.page = menu_item;
        run.reached_end = result.reached_end;
        run.main_returned = result.main_returned;
        run.fault_irq = result.fault_irq;
        run.access_faults = board.bus().faults().size();
        return encode(run);
      },
      &failure);
  if (!bytes) {
    ADD_FAILURE() << "the run from reset did not finish: " << failure;
    return Record{};
  }
  return decode(*bytes);
}

// --- frames, records and commands --------------------------------------------------------

CanFrame standard(std::uint16_t id, const Bytes& data) {
  CanFrame f;
  f.id = id;
  f.dlc = static_cast<std::uint8_t>(data.size());
  std::copy(data.begin(), data.end(), f.data.begin());
  return f;
}

CanFrame extended(std::uint32_t id, const Bytes& data) {
  CanFrame f = standard(0, data);
  f.id = id;
  f.extended = true;
  return f;
}

// A remote frame carries a length code but no data bytes.
CanFrame remote(std::uint16_t id, std::uint8_t dlc) {
  CanFrame f;
  f.id = id;
  f.remote = true;
  f.dlc = dlc;
  return f;
}

CanFrame with_length_code(CanFrame f, std::uint8_t dlc) {
  f.dlc = dlc;
  return f;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Display commands as the display module receives them.
Bytes clear_area(std::uint16_t x1, std::uint16_t y1, std::uint16_t x2, std::uint16_t y2) {
  auto lo = [](std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xFF); };
  auto hi = [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); };
  return {0x1B, 'R', 'L', lo(x1), hi(x1), lo(y1), hi(y1), lo(x2), hi(x2), lo(y2), hi(y2)};
}
Bytes set_font(std::uint8_t n) { return {0x1B, 'Z', 'F', n}; }
Bytes set_color(std::uint8_t vf, std::uint8_t hf) { return {0x1B, 'F', 'Z', vf, hf}; }
Bytes text_at(std::uint16_t x, std::uint16_t y, const std::string& s) {
  Bytes b = {0x1B, 'Z', 'L', static_cast<std::uint8_t>(x & 0xFF), static_cast<std::uint8_t>(x >> 8),
             static_cast<std::uint8_t>(y & 0xFF), static_cast<std::uint8_t>(y >> 8)};
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0x00);
  return b;
}
Bytes cursor(std::uint8_t column, std::uint8_t row) { return {0x1B, 'T', 'P', column, row}; }

const Bytes kClearWholeScreen = clear_area(0, 0, 479, 271);

// A page drawing as the module saw it: it begins by clearing the whole screen, and its
// title is the first positioned text after that.
struct Drawing {
  Time start;
  Time end;  // START of its last command
  std::string title;
};

std::vector<Drawing> drawings(const Record& run) {
  std::vector<Drawing> out;
  for (const Command& c : run.commands) {
    if (c.payload == kClearWholeScreen) {
      out.push_back({c.time, c.time, ""});
      continue;
    }
    if (out.empty()) continue;
    const Bytes& p = c.payload;
    if (out.back().title.empty() && p.size() > 8 && p[0] == 0x1B && p[1] == 'Z' && p[2] == 'L') {
      out.back().title.assign(p.begin() + 7, p.end() - 1);
    }
  }
  // A drawing is sent from one handler run, or at start-up before any handler runs: it ends
  // with the last command before that run returns, or before the first interrupt.
  for (Drawing& d : out) {
    Time limit = run.interrupts.empty() ? sim::kNever : run.interrupts.front().time;
    for (const Interrupt& i : run.interrupts) {
      if (i.entering && i.time <= d.start) {
        const Time left = run.exit_after(i.irq, i.time);
        if (left >= d.start) limit = left;
      }
    }
    for (const Command& c : run.commands) {
      if (c.time >= d.start && c.time < limit) d.end = c.time;
    }
  }
  return out;
}

std::vector<std::string> titles_after(const Record& run, Time from) {
  std::vector<std::string> out;
  for (const Drawing& d : drawings(run)) {
    if (d.start >= from) out.push_back(d.title);
  }
  return out;
}

// A run that went as the chip would: it lasted to its end, main never returned, nothing
// stopped in a default handler and no register access was wrong.
void expect_clean(const Record& run) {
  EXPECT_TRUE(run.reached_end);
  EXPECT_FALSE(run.main_returned);
  EXPECT_EQ(run.fault_irq, -1);
  EXPECT_EQ(run.access_faults, 0u);
}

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

bool is_usart_dr(std::uint32_t address) { return address == 0x40013804u; }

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

bool is_key_or_timer(std::uint32_t address) { return address == kGpioaIdr || (address >= 0x40000000u && address < 0x40000400u); }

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
  if ((a >= 0x40021000u && a < 0x40021400u) || (a >= 0x40022000u && a < 0x40022400u)) return Block::clock;
  if (a >= 0x40010000u && a < 0x40011000u) return Block::gpio;  // AFIO, GPIOA, GPIOB
  if (a >= 0x40005400u && a < 0x40005800u) return Block::i2c;
  if (a >= 0x40013800u && a < 0x40013C00u) return Block::usart;
  if (a >= 0x40006400u && a < 0x40006800u) return Block::can;
  if (a >= 0x40000000u && a < 0x40000400u) return Block::timer;
  if (a >= 0xE000E000u && a < 0xE000F000u) return Block::core;  // NVIC and SCB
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
