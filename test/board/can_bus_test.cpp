// The CAN bus outside the chip: the bits of a frame on the wire, and frames taking turns.
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "sim/board/can_bus.h"
#include "sim/board/can_wire.h"
#include "sim/carriers/host/child_run.h"
#include "sim/carriers/host/host_carrier.h"
#include "sim/instrument/instrument.h"

namespace {

using sim::CanFrame;
using sim::Time;

CanFrame make(std::uint32_t id, bool extended, bool remote, std::uint8_t dlc, std::vector<std::uint8_t> data = {}) {
  CanFrame f;
  f.id = id;
  f.extended = extended;
  f.remote = remote;
  f.dlc = dlc;
  for (std::size_t i = 0; i < data.size() && i < 8; ++i) f.data[i] = data[i];
  return f;
}

std::string bit_text(const sim::CanWireFrame& w, unsigned from, unsigned to) {
  std::string s;
  for (unsigned i = from; i < to; ++i) s += static_cast<char>('0' + w.bits[i]);
  return s;
}

// --- the frame on the wire ---------------------------------------------------------------

struct WireCase {
  const char* what;
  CanFrame frame;
  std::uint16_t crc;
  unsigned stuff_bits;
  const char* stuffed;  // SOF to the end of the CRC, stuff bits included
};

// Worked by hand: the fields written out, the CRC-15 divided out bit by bit, and a stuff bit
// of the opposite level after every five equal bits (stuff bits counted in the next run).
const WireCase kWireCases[] = {
    // 34 dominant bits (SOF, identifier, RTR, IDE, r0, DLC and a CRC of 0): a recessive stuff
    // bit after each five, six in all.
    {"standard 000, no data: all dominant", make(0x000, false, false, 0), 0x0000, 6,
     "0000010000010000010000010000010000010000"},
    // Eleven recessive identifier bits after SOF: stuffed after five and after ten; then
    // RTR 1, and IDE r0 DLC[3:1] five dominant bits, stuffed.
    {"standard 7FF remote", make(0x7FF, false, true, 0), 0x54EA, 3, "0111110111110110000010101010011101010"},
    // The frame of the capture reference: 160#2A00 has CRC-15 0x26EE.
    {"standard 160 with 2A 00", make(0x160, false, false, 2, {0x2A, 0x00}), 0x26EE, 4,
     "000101100000100000110001010100000100000110011011101110"},
    {"extended 12345678, no data", make(0x12345678, true, false, 0), 0x6C97, 2,
     "01001000110111000101011001111000001000001110110010010111"},
};

TEST(CanWire, FramesAreTheHandWorkedBitsWithTheirCrcAndStuffBits) {
  for (const WireCase& c : kWireCases) {
    SCOPED_TRACE(c.what);
    const sim::CanWireFrame w = sim::encode_can_frame(c.frame);
    EXPECT_EQ(w.crc, c.crc);
    EXPECT_EQ(w.stuff_bits, c.stuff_bits);
    const unsigned stuffed = static_cast<unsigned>(std::string(c.stuffed).size());
    EXPECT_EQ(bit_text(w, 0, stuffed), c.stuffed);
    // CRC delimiter, ACK slot (recessive as sent), ACK delimiter, EOF, intermission.
    EXPECT_EQ(bit_text(w, stuffed, w.count), "1111111111111");
    EXPECT_EQ(w.ack_slot, stuffed + 1);
    EXPECT_EQ(w.count, stuffed + 13);
    EXPECT_EQ(w.until_end_of_frame(), stuffed + 10);
  }
}

TEST(CanWire, LengthCodeIsSentAsGivenButOnlyDataFramesCarryUpToEightBytes) {
  // Plain bits from SOF to the end of the CRC: 19 standard, 39 extended, plus the data.
  struct Case {
    CanFrame frame;
    unsigned plain_bits;
  } cases[] = {
      {make(0x123, false, false, 0), 19 + 15},
      {make(0x123, false, false, 8, {1, 2, 3, 4, 5, 6, 7, 8}), 19 + 64 + 15},
      {make(0x123, false, false, 9, {1, 2, 3, 4, 5, 6, 7, 8}), 19 + 64 + 15},
      {make(0x123, false, false, 15, {1, 2, 3, 4, 5, 6, 7, 8}), 19 + 64 + 15},
      {make(0x123, false, true, 5), 19 + 15},
      {make(0x1ABCDE12, true, true, 15), 39 + 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.frame.dlc) + (c.frame.remote ? " remote" : " data"));
    const sim::CanWireFrame w = sim::encode_can_frame(c.frame);
    EXPECT_EQ(w.count - w.stuff_bits - 13, c.plain_bits);
    // The length code is the four bits before the data, after the stuff bits are taken out.
    std::vector<std::uint8_t> plain;
    unsigned run = 0;
    std::uint8_t last = 2;
    for (unsigned i = 0; i + 13 < w.count; ++i) {
      if (run == 5) {  // a stuff bit
        run = 1;
        last = w.bits[i];
        continue;
      }
      plain.push_back(w.bits[i]);
      run = w.bits[i] == last ? run + 1 : 1;
      last = w.bits[i];
    }
    const unsigned dlc_at = c.frame.extended ? 35 : 15;
    unsigned dlc = 0;
    for (unsigned i = 0; i < 4; ++i) dlc = dlc << 1 | plain[dlc_at + i];
    EXPECT_EQ(dlc, c.frame.dlc);
  }
}

TEST(CanWire, NoSixEqualBitsFromStartOfFrameToTheCrcDelimiter) {
  // Data chosen to put long runs across every field boundary.
  const CanFrame frames[] = {
      make(0x7FF, false, false, 8, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
      make(0x000, false, false, 8, {0, 0, 0, 0, 0, 0, 0, 0}),
      make(0x1FFFFFFF, true, false, 8, {0xF0, 0x0F, 0xF8, 0x1F, 0x83, 0xE0, 0x7C, 0x00}),
      make(0x00000000, true, true, 0),
  };
  for (const CanFrame& f : frames) {
    const sim::CanWireFrame w = sim::encode_can_frame(f);
    unsigned run = 0;
    for (unsigned i = 0; i < w.ack_slot; ++i) {
      run = i > 0 && w.bits[i] == w.bits[i - 1] ? run + 1 : 1;
      ASSERT_LE(run, 5u) << "bit " << i << " of frame " << std::hex << f.id;
    }
  }
}

sim::CanFrameShape shape_of_bits(const sim::CanWireFrame& w) {
  sim::CanFrameShape s;
  s.count = w.count;
  s.stuff_bits = w.stuff_bits;
  s.ack_slot = w.ack_slot;
  s.crc = w.crc;
  return s;
}

std::string describe(const CanFrame& f) {
  std::string s = (f.extended ? "ext " : "std ") + std::to_string(f.id) + (f.remote ? " R" : " D") +
                  std::to_string(f.dlc) + ":";
  for (std::uint8_t b : f.data) s += " " + std::to_string(b);
  return s;
}

// The shape worked out a byte at a time against the frame written bit by bit: frames whose
// runs of equal bits cross field borders (so that stuff bits fall at the border and into the
// CRC), every length code of data and remote frames, and both identifier kinds.
TEST(CanWire, ShapeWorkedOutByTheByteIsThatOfTheBitsOnTheWire) {
  const CanFrame edges[] = {
      make(0x000, false, false, 0),
      make(0x7FF, false, false, 0),
      make(0x7FF, false, true, 0),
      make(0x000, false, true, 15),
      make(0x7C0, false, false, 1, {0x00}),  // five recessive, then dominant into RTR and on
      make(0x01F, false, false, 1, {0xFF}),  // the identifier's recessive tail runs into the data
      make(0x7FF, false, false, 8, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
      make(0x000, false, false, 8, {0, 0, 0, 0, 0, 0, 0, 0}),
      make(0x000, false, false, 9, {0, 0, 0, 0, 0, 0, 0, 0}),
      make(0x123, false, false, 15, {1, 2, 3, 4, 5, 6, 7, 8}),
      make(0x00000000, true, false, 0),
      make(0x1FFFFFFF, true, false, 0),
      make(0x1FFFFFFF, true, true, 15),
      make(0x00000000, true, true, 9),
      make(0x1FFFFFFF, true, false, 8, {0xF0, 0x0F, 0xF8, 0x1F, 0x83, 0xE0, 0x7C, 0x00}),
      make(0x0003FFFF, true, false, 8, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
      make(0x1FFC0000, true, false, 1, {0x00}),
      make(0x18FF0000, true, false, 8, {1, 2, 3, 4, 5, 6, 7, 8}),
  };
  for (const CanFrame& f : edges) {
    EXPECT_EQ(sim::can_frame_shape(f), shape_of_bits(sim::encode_can_frame(f))) << describe(f);
  }
  // Many more, drawn from bytes rich in long runs and from every identifier and length code.
  constexpr std::uint8_t kRunBytes[] = {0x00, 0xFF, 0xF0, 0x0F, 0x1F, 0xF8, 0x83, 0x7C, 0x01, 0x80, 0x3E, 0xC1};
  std::mt19937 random(20240611);
  for (int n = 0; n < 50000; ++n) {
    CanFrame f;
    f.extended = (random() & 1u) != 0;
    f.remote = random() % 4 == 0;
    f.dlc = static_cast<std::uint8_t>(random() % 16);
    const bool runs = (random() & 1u) != 0;
    f.id = runs ? static_cast<std::uint32_t>(random() % 2 ? 0u : ~0u) ^ (1u << (random() % 29))
                : static_cast<std::uint32_t>(random());
    f.id &= f.extended ? sim::kExtendedIdMask : sim::kStandardIdMask;
    for (std::uint8_t& b : f.data) {
      b = runs ? kRunBytes[random() % std::size(kRunBytes)] : static_cast<std::uint8_t>(random());
    }
    const sim::CanFrameShape fast = sim::can_frame_shape(f);
    ASSERT_EQ(fast, shape_of_bits(sim::encode_can_frame(f))) << describe(f);
  }
}

TEST(CanWire, ArbitrationPutsLowerIdentifiersThenStandardThenDataFirst) {
  const std::vector<CanFrame> order = {
      make(0x0FF, false, false, 0),
      make(0x100, false, false, 0),
      make(0x100, false, true, 0),
      make(0x100u << 18, true, false, 0),
      make(0x100u << 18, true, true, 0),
      make(0x100u << 18 | 1, true, false, 0),
      make(0x101, false, false, 0),
  };
  for (std::size_t i = 1; i < order.size(); ++i) {
    EXPECT_LT(sim::can_arbitration_key(order[i - 1]), sim::can_arbitration_key(order[i])) << "frame " << i;
  }
}

// --- frames taking turns -------------------------------------------------------------------

constexpr Time kBit = 8000;  // 125 kbit/s

struct Arrival {
  Time at;
  std::uint32_t id;
};

class Turns : public ::testing::Test {
 protected:
  // Records the drives of the receive line.
  struct Recorder : sim::LineObserver {
    std::vector<std::pair<Time, bool>> drives;
    void drive(sim::Driver, Time at, bool high) override { drives.emplace_back(at, high); }
  };

  void offer_at(Time at, const CanFrame& f) {
    clock.schedule(at, [this, f] { bus.offer(f); });
  }
  void run() {
    while (clock.advance_to_next_event()) {
    }
  }
  static Time end_after(const CanFrame& f) { return sim::encode_can_frame(f).until_end_of_frame() * kBit; }
  static Time length(const CanFrame& f) { return sim::encode_can_frame(f).count * kBit; }

  sim::Clock clock;
  std::vector<Arrival> arrivals;
  bool acknowledge = true;
  sim::CanBus bus{clock, [] { return kBit; },
                  [this](const CanFrame& f) {
                    arrivals.push_back({clock.now(), f.id});
                    return acknowledge;
                  }};
};

TEST_F(Turns, FramesOfferedTogetherGoInArbitrationOrderBackToBack) {
  const CanFrame a = make(0x300, false, false, 1, {0x55});
  const CanFrame b = make(0x100, false, false, 0);
  const CanFrame c = make(0x200u << 18, true, false, 2, {1, 2});
  const CanFrame d = make(0x200, false, true, 0);
  const Time t0 = sim::ms(10);
  for (const CanFrame& f : {a, b, c, d}) offer_at(t0, f);
  run();
  // 0x100 first; 0x200 remote (standard) before the extended frame of base 0x200; 0x300 last.
  // Each starts at the end of the previous one's intermission.
  const Time end_b = t0 + end_after(b);
  const Time end_d = t0 + length(b) + end_after(d);
  const Time end_c = t0 + length(b) + length(d) + end_after(c);
  const Time end_a = t0 + length(b) + length(d) + length(c) + end_after(a);
  ASSERT_EQ(arrivals.size(), 4u);
  EXPECT_EQ(arrivals[0].id, b.id);
  EXPECT_EQ(arrivals[0].at, end_b);
  EXPECT_EQ(arrivals[1].id, d.id);
  EXPECT_EQ(arrivals[1].at, end_d);
  EXPECT_EQ(arrivals[2].id, c.id);
  EXPECT_EQ(arrivals[2].at, end_c);
  EXPECT_EQ(arrivals[3].id, a.id);
  EXPECT_EQ(arrivals[3].at, end_a);
  EXPECT_EQ(bus.waits().waited, 3u);
  EXPECT_EQ(bus.waits().total_wait, 3 * length(b) + 2 * length(d) + length(c));
  EXPECT_EQ(bus.waits().longest_wait, length(b) + length(d) + length(c));
  EXPECT_TRUE(bus.idle());
}

TEST_F(Turns, AnAckSlotWorkedOutBeforehandTimesTheFrameAsItsEncodingDoes) {
  // Alone on the idle bus, and offered while another frame is on it (the waiting heap).
  const CanFrame frames[] = {make(0x18FF1234, true, false, 8, {1, 2, 3, 4, 5, 6, 7, 8}),
                             make(0x000, false, false, 8, {0, 0, 0, 0, 0, 0, 0, 0}), make(0x7FF, false, true, 3)};
  for (const CanFrame& f : frames) {
    const Time at = clock.now() + sim::ms(1);
    const auto ack = static_cast<std::uint8_t>(sim::can_frame_shape(f).ack_slot);
    clock.schedule(at, [this, f, ack] { bus.offer_last(f, ack); });
    clock.schedule(at + kBit, [this, f, ack] { bus.offer_last(f, ack); });
    run();
    ASSERT_EQ(arrivals.size(), 2u) << describe(f);
    EXPECT_EQ(arrivals[0].at, at + end_after(f)) << describe(f);
    EXPECT_EQ(arrivals[1].at, at + length(f) + end_after(f)) << describe(f);
    arrivals.clear();
  }
}

TEST_F(Turns, AFrameOfferedDuringAnotherWaitsAndLowerIdentifiersOvertakeIt) {
  const CanFrame first = make(0x400, false, false, 8, {1, 2, 3, 4, 5, 6, 7, 8});
  const CanFrame high = make(0x300, false, false, 0);
  const CanFrame low = make(0x010, false, false, 0);
  offer_at(sim::ms(1), first);
  offer_at(sim::ms(1) + 10 * kBit, high);  // waits for `first`
  offer_at(sim::ms(1) + 40 * kBit, low);   // comes later but wins the next turn
  offer_at(sim::ms(50), high);             // finds the bus idle: no wait
  run();
  ASSERT_EQ(arrivals.size(), 4u);
  EXPECT_EQ(arrivals[0].id, 0x400u);
  EXPECT_EQ(arrivals[1].id, 0x010u);
  EXPECT_EQ(arrivals[1].at, sim::ms(1) + length(first) + end_after(low));
  EXPECT_EQ(arrivals[2].id, 0x300u);
  EXPECT_EQ(arrivals[3].at, sim::ms(50) + end_after(high));
  EXPECT_EQ(bus.waits().waited, 2u);
}

TEST_F(Turns, TheReceiveLineCarriesTheFrameBitsAndTheAckOnlyWhenAcknowledged) {
  Recorder line;
  bus.observe(&line);
  const CanFrame f = make(0x160, false, false, 2, {0x2A, 0x00});
  const sim::CanWireFrame w = sim::encode_can_frame(f);
  for (bool ack : {true, false}) {
    SCOPED_TRACE(ack ? "acknowledged" : "not acknowledged");
    acknowledge = ack;
    line.drives.clear();
    const Time t0 = clock.now() + sim::ms(1);
    offer_at(t0, f);
    run();
    // Sample the line in the middle of every bit.
    std::string seen;
    for (unsigned i = 0; i < w.count; ++i) {
      const Time t = t0 + i * kBit + kBit / 2;
      bool level = true;
      for (const auto& [at, high] : line.drives) {
        if (at <= t) level = high;
      }
      seen += level ? '1' : '0';
    }
    std::string sent = bit_text(w, 0, w.count);
    if (ack) sent[w.ack_slot] = '0';
    EXPECT_EQ(seen, sent);
  }
}

// offer_last, the offer that ends its event, decides on an idle bus at once when nothing else
// is due at the moment; everything else must come out as with offer(): frames offered
// together (in one event or several at the same moment) still arbitrate together, a frame
// offered to a busy bus or in its interframe space waits.
TEST(CanBusOfferLast, TakesTheSameTurnsAsOffer) {
  struct Offer {
    Time at;
    CanFrame frame;
  };
  const CanFrame a = make(0x300, false, false, 1, {0x55});
  const CanFrame b = make(0x100, false, false, 0);
  const CanFrame c = make(0x200u << 18, true, false, 2, {1, 2});
  const CanFrame d = make(0x050, false, true, 0);
  const Time t0 = sim::ms(10);
  const Time len_a = sim::encode_can_frame(a).count * kBit;
  const std::vector<std::vector<Offer>> schedules = {
      {{t0, a}},                                               // alone on an idle bus
      {{t0, a}, {t0, b}, {t0, c}},                             // together, in events of their own
      {{t0, a}, {t0 + 5 * kBit, b}, {t0 + 9 * kBit, d}},       // while the bus is busy
      {{t0, a}, {t0 + len_a - kBit, b}},                       // in the interframe space
      {{t0, a}, {t0 + len_a, b}, {t0 + len_a + 3 * kBit, c}},  // right after it
  };
  for (std::size_t n = 0; n < schedules.size(); ++n) {
    SCOPED_TRACE("schedule " + std::to_string(n));
    std::vector<std::pair<Time, std::uint32_t>> arrivals[2];
    sim::CanBusWaits waits[2];
    for (int last = 0; last < 2; ++last) {
      sim::Clock clock;
      std::vector<std::pair<Time, std::uint32_t>>& seen = arrivals[last];
      sim::CanBus bus{clock, [] { return kBit; }, [&](const CanFrame& f) {
                        seen.emplace_back(clock.now(), f.id);
                        return true;
                      }};
      for (const Offer& o : schedules[n]) {
        clock.schedule(o.at, [&bus, f = o.frame, last] { last != 0 ? bus.offer_last(f) : bus.offer(f); });
      }
      while (clock.advance_to_next_event()) {
      }
      waits[last] = bus.waits();
    }
    EXPECT_EQ(arrivals[1], arrivals[0]);
    EXPECT_EQ(arrivals[1].size(), schedules[n].size());
    EXPECT_EQ(waits[1].waited, waits[0].waited);
    EXPECT_EQ(waits[1].total_wait, waits[0].total_wait);
    EXPECT_EQ(waits[1].longest_wait, waits[0].longest_wait);
  }
}

// --- the firmware behind the bus -------------------------------------------------------------

struct Received {
  std::uint64_t lost = 0, traced = 0, on_bus = 0, waited = 0;
  Time wait_total = 0, wait_longest = 0;
  std::vector<std::uint8_t> trace;
};

// Runs the firmware (host build) with `frames`, each offered at its time, until `until`.
Received run_firmware(const std::vector<std::pair<Time, CanFrame>>& frames, Time until) {
  const auto body = [&]() -> std::string {
    sim::Scenario scenario;
    for (const auto& [at, f] : frames) scenario.frames.push_back({at, f, 0});
    scenario.until = until;
    if (auto problem = scenario.finish()) return "!" + *problem;
    sim::Instrument instrument(std::move(scenario));
    sim::HostCarrier carrier(instrument.board());
    carrier.run_main(until);
    const sim::RunSummary s = instrument.summary();
    std::string out;
    for (std::uint64_t v : {s.frames_lost, s.frames_traced, s.frames_on_bus, s.frames_waited,
                            static_cast<std::uint64_t>(s.bus_wait_total), static_cast<std::uint64_t>(s.bus_wait_longest)}) {
      out += std::to_string(v) + " ";
    }
    const std::vector<std::uint8_t> trace = instrument.trace();
    out.append(trace.begin(), trace.end());
    return out;
  };
  std::string failure;
  const std::optional<std::string> bytes = sim::run_in_child(body, &failure);
  Received r;
  if (!bytes || (!bytes->empty() && (*bytes)[0] == '!')) {
    ADD_FAILURE() << "the run failed: " << (bytes ? *bytes : failure);
    return r;
  }
  std::size_t pos = 0;
  auto next = [&] {
    const std::size_t space = bytes->find(' ', pos);
    const std::uint64_t v = std::stoull(bytes->substr(pos, space - pos));
    pos = space + 1;
    return v;
  };
  r.lost = next();
  r.traced = next();
  r.on_bus = next();
  r.waited = next();
  r.wait_total = next();
  r.wait_longest = next();
  r.trace.assign(bytes->begin() + static_cast<std::ptrdiff_t>(pos), bytes->end());
  return r;
}

TEST(TurnsWithTheFirmware, FourFramesWithOneTimestampAreAllTracedInArbitrationOrder) {
  const Time t = sim::seconds(3);
  const std::vector<std::pair<Time, CanFrame>> frames = {
      {t, make(0x7A3, false, false, 1, {0x03})},
      {t, make(0x7A1, false, false, 1, {0x01})},
      {t, make(0x7A4, false, false, 1, {0x04})},
      {t, make(0x7A2, false, false, 1, {0x02})},
  };
  const Received r = run_firmware(frames, sim::seconds(3.2));
  EXPECT_EQ(r.lost, 0u);
  EXPECT_EQ(r.on_bus, 4u);
  EXPECT_EQ(r.traced, 4u);
  EXPECT_EQ(r.waited, 3u);
  EXPECT_EQ(r.trace, (std::vector<std::uint8_t>{0x07, 0xA1, 1, 0x01, 0x0D, 0x0A, 0x07, 0xA2, 1, 0x02, 0x0D, 0x0A,
                                                0x07, 0xA3, 1, 0x03, 0x0D, 0x0A, 0x07, 0xA4, 1, 0x04, 0x0D, 0x0A}));
}

TEST(TurnsWithTheFirmware, ABurstOfAThousandFramesWithinAMillisecondQueuesOnTheBus) {
  // One frame a microsecond; each takes its bit time on the bus, so the burst lasts about
  // 0.4 s there. The firmware's trace of a frame (five bytes at 115200 baud) takes longer
  // than the frame itself, so its receive FIFO still overflows now and then: those are the
  // only losses.
  const CanFrame f = make(0x7A0, false, false, 0);
  const Time t0 = sim::seconds(3);
  std::vector<std::pair<Time, CanFrame>> frames;
  for (Time i = 0; i < 1000; ++i) frames.push_back({t0 + sim::us(1) * i, f});
  const Received r = run_firmware(frames, sim::seconds(4));
  const Time len = sim::encode_can_frame(f).count * kBit;
  EXPECT_EQ(r.on_bus, 1000u);
  EXPECT_EQ(r.waited, 999u);
  // Frame i starts at t0 + i x len and was offered at t0 + i us.
  Time total = 0;
  for (Time i = 1; i < 1000; ++i) total += i * len - i * sim::us(1);
  EXPECT_EQ(r.wait_total, total);
  EXPECT_EQ(r.wait_longest, 999 * len - 999 * sim::us(1));
  EXPECT_EQ(r.lost + r.traced, 1000u);
  // The bus delivers a frame each `len`, the firmware traces one each 5 x 86.8 us: it keeps
  // up with all but about the difference (plus the three places of the FIFO).
  const double trace_time = 5 * 86.806;
  const double expected_lost = 1000.0 * (1.0 - static_cast<double>(len) / 1000.0 / trace_time);
  EXPECT_NEAR(static_cast<double>(r.lost), expected_lost, 15.0);
}

}  // namespace
