// The bxCAN model against the reference manual: reset values, the sleep/init/normal
// handshakes, BTR protection, filters and filter match indices, the three-place receive FIFO
// with overrun in unlocked and locked mode, the output mailbox layout and the FIFO interrupt.
#include "sim/chip/bxcan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "test/support/can_frames.h"

namespace {

using sim::BxCan;
using sim::CanFrame;
using sim::Time;
using sim::us;

constexpr std::uint32_t kPclk1 = 36000000;
constexpr std::uint32_t kBtr125k = 0x00630017;  // BRP 24, BS1 4, BS2 7: 8 us bits

using support::extended;
using support::frame;
using support::remote;
using support::standard;

// What the output mailbox of a FIFO shows.
struct Mailbox {
  std::uint32_t rir, rdtr, rdlr, rdhr;
  bool operator==(const Mailbox& o) const {
    return rir == o.rir && rdtr == o.rdtr && rdlr == o.rdlr && rdhr == o.rdhr;
  }
};

std::ostream& operator<<(std::ostream& os, const Mailbox& m) {
  return os << std::hex << "{RIR 0x" << m.rir << " RDTR 0x" << m.rdtr << " RDLR 0x" << m.rdlr << " RDHR 0x"
            << m.rdhr << "}" << std::dec;
}

class BxCanModel : public ::testing::Test {
 protected:
  BxCanModel()
      : can(clock, bus, [] { return kPclk1; }, [this] { return clocked; },
            [this](bool level) { irq.emplace_back(clock.now(), level); }) {}

  std::uint32_t r(std::uint32_t offset) { return can.read(offset, 4); }
  void w(std::uint32_t offset, std::uint32_t value) { can.write(offset, 4, value); }

  void wait_msr(std::uint32_t mask, std::uint32_t value) {
    for (int i = 0; i < 100 && (r(BxCan::MSR) & mask) != value; ++i) ASSERT_TRUE(clock.advance_to_next_event());
    ASSERT_EQ(value, r(BxCan::MSR) & mask);
  }

  // Set-up as a driver does it: init mode, options and bit timing, one accept-all 16-bit mask
  // filter on FIFO 0, FMP0 interrupt, back to normal mode.
  void start_normal(std::uint32_t options = 0) {
    w(BxCan::MCR, BxCan::MCR_INRQ);
    wait_msr(BxCan::MSR_INAK, BxCan::MSR_INAK);
    w(BxCan::MCR, BxCan::MCR_INRQ | options);
    w(BxCan::BTR, kBtr125k);
    w(BxCan::FMR, r(BxCan::FMR) | BxCan::FMR_FINIT);
    w(BxCan::FA1R, 0);
    w(BxCan::FS1R, 0);
    w(BxCan::FM1R, 0);
    w(BxCan::FFA1R, 0);
    w(BxCan::F0R1, 0);
    w(BxCan::F0R1 + 4, 0);
    w(BxCan::FA1R, 1);
    w(BxCan::FMR, r(BxCan::FMR) & ~BxCan::FMR_FINIT);
    w(BxCan::IER, BxCan::IER_FMPIE0);
    w(BxCan::MCR, options);
    wait_msr(BxCan::MSR_INAK | BxCan::MSR_SLAK, 0);
  }

  Mailbox mailbox(unsigned fifo) {
    const std::uint32_t base = fifo == 0 ? BxCan::RI0R : BxCan::RI1R;
    return {r(base), r(base + 4), r(base + 8), r(base + 12)};
  }

  std::vector<std::uint32_t> drain_ids(unsigned fifo) {
    std::vector<std::uint32_t> ids;
    const std::uint32_t rfr = fifo == 0 ? BxCan::RF0R : BxCan::RF1R;
    while ((r(rfr) & BxCan::RFR_FMP) != 0) {
      ids.push_back(r(fifo == 0 ? BxCan::RI0R : BxCan::RI1R) >> 21);
      w(rfr, BxCan::RFR_RFOM);
    }
    return ids;
  }

  sim::Clock clock;
  sim::Bus bus;
  bool clocked = true;
  std::vector<std::pair<Time, bool>> irq;
  BxCan can;
};

TEST_F(BxCanModel, RegistersStartAtTheReferenceManualsResetValues) {
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected{
      {BxCan::MCR, 0x00010002},  {BxCan::MSR, 0x00000C02},    {BxCan::TSR, 0x1C000000},
      {BxCan::RF0R, 0},          {BxCan::RF1R, 0},            {BxCan::IER, 0},
      {BxCan::ESR, 0},           {BxCan::BTR, 0x01230000},    {BxCan::FMR, 0x2A1C0E01},
      {BxCan::FM1R, 0},          {BxCan::FS1R, 0},            {BxCan::FFA1R, 0},
      {BxCan::FA1R, 0},          {BxCan::RI0R, BxCan::kUndefined}, {BxCan::RDL1R, BxCan::kUndefined},
      {BxCan::F0R1, BxCan::kUndefined}, {BxCan::F0R1 + 8 * 13 + 4, BxCan::kUndefined},
  };
  std::vector<std::pair<std::uint32_t, std::uint32_t>> actual;
  for (const auto& e : expected) actual.emplace_back(e.first, r(e.first));
  EXPECT_EQ(expected, actual);
  EXPECT_TRUE(bus.faults().empty());
}

TEST(BxCanBitTime, FollowsEveryChangeOfBtrAndOfPclk1) {
  sim::Clock clock;
  sim::Bus bus;
  std::uint32_t pclk1 = kPclk1;
  BxCan can(clock, bus, [&pclk1] { return pclk1; }, nullptr, [](bool) {});
  can.write(BxCan::MCR, 4, BxCan::MCR_INRQ);
  for (int i = 0; i < 10 && (can.read(BxCan::MSR, 4) & BxCan::MSR_INAK) == 0; ++i) clock.advance_to_next_event();
  ASSERT_TRUE(bus.faults().empty());
  // BRP 36, BS1 13, BS2 2: 16 quanta of 36 clocks, twice kBtr125k's 12 of 24.
  constexpr std::uint32_t kSlow = 35u | 12u << 16 | 1u << 20;
  const struct {
    std::uint32_t hz, btr;
    Time bit;
  } cases[] = {
      {kPclk1, kBtr125k, us(8)},
      {kPclk1 / 2, kBtr125k, us(16)},   // PCLK1 alone changed
      {kPclk1 / 2, kSlow, us(32)},      // BTR alone changed
      {kPclk1, kSlow, us(16)},
      {kPclk1, kBtr125k, us(8)},        // back to the first pair
      {0, kBtr125k, sim::seconds(288)},  // no clock: taken as 1 Hz
  };
  for (const auto& c : cases) {
    pclk1 = c.hz;
    can.write(BxCan::BTR, 4, c.btr);
    EXPECT_EQ(c.bit, can.bit_time()) << c.hz << " Hz, BTR " << std::hex << c.btr;
  }
  EXPECT_TRUE(bus.faults().empty());
}

TEST_F(BxCanModel, InitHandshakeNeedsSleepClearedAndLeavesAfterElevenRecessiveBits) {
  // Still sleeping: an init request with SLEEP set is not acknowledged.
  w(BxCan::MCR, BxCan::MCR_INRQ | BxCan::MCR_SLEEP);
  clock.advance_by(us(1000));
  EXPECT_EQ(BxCan::MSR_SLAK, r(BxCan::MSR) & (BxCan::MSR_INAK | BxCan::MSR_SLAK));

  w(BxCan::MCR, BxCan::MCR_INRQ);
  EXPECT_EQ(BxCan::MSR_SLAK, r(BxCan::MSR) & (BxCan::MSR_INAK | BxCan::MSR_SLAK));  // not at once
  wait_msr(BxCan::MSR_INAK | BxCan::MSR_SLAK, BxCan::MSR_INAK);

  w(BxCan::BTR, kBtr125k);
  EXPECT_EQ(kBtr125k, r(BxCan::BTR));
  EXPECT_EQ(us(8), can.bit_time());

  w(BxCan::MCR, 0);
  const Time left = clock.now();
  clock.advance_to(left + us(88) - 1);
  EXPECT_EQ(BxCan::MSR_INAK, r(BxCan::MSR) & BxCan::MSR_INAK);
  EXPECT_FALSE(can.in_normal_mode());
  clock.advance_to(left + us(88));
  EXPECT_EQ(0x00000C00u, r(BxCan::MSR));  // normal: INAK=0, SLAK=0, SAMP and RX recessive
  EXPECT_TRUE(can.in_normal_mode());

  // Back to sleep: SLAK with its SLAKI event, which is rc_w1.
  w(BxCan::MCR, BxCan::MCR_SLEEP);
  wait_msr(BxCan::MSR_SLAK, BxCan::MSR_SLAK);
  EXPECT_EQ(BxCan::MSR_SLAKI, r(BxCan::MSR) & BxCan::MSR_SLAKI);
  w(BxCan::MSR, BxCan::MSR_SLAKI);
  EXPECT_EQ(0u, r(BxCan::MSR) & BxCan::MSR_SLAKI);
  EXPECT_TRUE(bus.faults().empty());
}

TEST_F(BxCanModel, BitTimingIsRefusedOutsideInitializationMode) {
  w(BxCan::BTR, kBtr125k);  // sleep, as after reset
  EXPECT_EQ(0x01230000u, r(BxCan::BTR));
  start_normal();
  const std::size_t faults_in_sleep = bus.faults().size();
  EXPECT_EQ(1u, faults_in_sleep);
  w(BxCan::BTR, 0x001C0011);  // normal mode
  EXPECT_EQ(kBtr125k, r(BxCan::BTR));
  ASSERT_EQ(2u, bus.faults().size());
  EXPECT_EQ(0x4000641Cu, bus.faults()[1].address);
  EXPECT_TRUE(bus.faults()[1].write);
}

TEST_F(BxCanModel, FramesOutsideNormalModeAreNotReceived) {
  EXPECT_FALSE(can.receive(standard(0x100, {})));  // sleep: not acknowledged either
  EXPECT_EQ(BxCan::MSR_WKUI, r(BxCan::MSR) & BxCan::MSR_WKUI);
  w(BxCan::MCR, BxCan::MCR_INRQ);
  wait_msr(BxCan::MSR_INAK, BxCan::MSR_INAK);
  EXPECT_FALSE(can.receive(standard(0x100, {})));  // initialization
  start_normal();
  EXPECT_TRUE(can.receive(standard(0x100, {})));
  EXPECT_EQ(2u, can.counters().dropped_not_ready);
  EXPECT_EQ(1u, can.counters().accepted[0]);
  EXPECT_EQ(1u, r(BxCan::RF0R) & BxCan::RFR_FMP);
}

TEST_F(BxCanModel, ReceiveAnswersWhetherTheControllerAcknowledgesTheFrame) {
  start_normal();
  const struct {
    const char* what;
    std::uint32_t btr_bits;
    bool acknowledged, stored;
  } cases[] = {
      {"normal", 0, true, true},
      {"silent: listens without driving the ACK slot", BxCan::BTR_SILM, false, true},
      {"loop-back: hears only itself", BxCan::BTR_LBKM, false, false},
      {"silent loop-back", BxCan::BTR_SILM | BxCan::BTR_LBKM, false, false},
  };
  for (const auto& c : cases) {
    w(BxCan::MCR, BxCan::MCR_INRQ);
    wait_msr(BxCan::MSR_INAK, BxCan::MSR_INAK);
    w(BxCan::BTR, kBtr125k | c.btr_bits);
    w(BxCan::MCR, 0);
    wait_msr(BxCan::MSR_INAK | BxCan::MSR_SLAK, 0);
    EXPECT_EQ(c.acknowledged, can.receive(standard(0x123, {1})));
    EXPECT_EQ(c.acknowledged, can.acknowledges()) << c.what;
    EXPECT_EQ(c.stored ? std::vector<std::uint32_t>{0x123} : std::vector<std::uint32_t>{}, drain_ids(0)) << c.what;
  }
  clocked = false;
  EXPECT_FALSE(can.receive(standard(0x123, {1}))) << "with the peripheral clock off";
}

TEST_F(BxCanModel, AllZeroMaskFilterPassesStandardExtendedDataAndRemoteFramesIntoFifo0) {
  start_normal();
  struct Case {
    const char* what;
    CanFrame in;
    Mailbox out;
  };
  const support::Bytes bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  const Case cases[] = {
      {"standard data", standard(0x160, {0x2A, 0x00}), {0x160u << 21, 2, 0x0000002A, 0}},
      {"standard remote", remote(0x7FF, 4), {(0x7FFu << 21) | BxCan::RIR_RTR, 4, 0, 0}},
      {"extended data", extended(0x18FF50E5, bytes),
       {(0x18FF50E5u << 3) | BxCan::RIR_IDE, 8, 0x44332211, 0x88776655}},
      {"extended remote", remote(0x1FFFFFFF, 0, true),
       {0xFFFFFFF8u | BxCan::RIR_IDE | BxCan::RIR_RTR, 0, 0, 0}},
      // A length code above 8 is kept as received; the eight data bytes are stored.
      {"length code 15", frame(0x001, bytes, false, false, 15), {0x001u << 21, 15, 0x44332211, 0x88776655}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    can.receive(c.in);
    ASSERT_EQ(1u, r(BxCan::RF0R) & BxCan::RFR_FMP);
    EXPECT_EQ(c.out, mailbox(0));  // FMI 0: the first filter of bank 0
    w(BxCan::RF0R, BxCan::RFR_RFOM);
  }
  EXPECT_EQ(0u, can.counters().filtered_out);
}

TEST_F(BxCanModel, FourthFrameIntoAFullFifoLosesTheNewestWhenUnlockedAndTheArrivalWhenLocked) {
  struct Case {
    const char* what;
    std::uint32_t mcr;
    std::vector<std::uint32_t> kept;
  };
  const Case cases[] = {
      {"unlocked", 0, {0x101, 0x102, 0x104}},
      {"locked", BxCan::MCR_RFLM, {0x101, 0x102, 0x103}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::Clock local_clock;
    sim::Bus local_bus;
    BxCan m(local_clock, local_bus, [] { return kPclk1; }, [] { return true; }, [](bool) {});
    m.write(BxCan::MCR, 4, BxCan::MCR_INRQ | c.mcr);
    local_clock.advance_by(us(100));
    m.write(BxCan::BTR, 4, kBtr125k);
    m.write(BxCan::F0R1, 4, 0);
    m.write(BxCan::F0R1 + 4, 4, 0);
    m.write(BxCan::FA1R, 4, 1);
    m.write(BxCan::FMR, 4, 0);
    m.write(BxCan::MCR, 4, c.mcr);
    local_clock.advance_by(us(100));
    ASSERT_TRUE(m.in_normal_mode());

    m.receive(standard(0x101, {}));
    m.receive(standard(0x102, {}));
    EXPECT_EQ(2u, m.read(BxCan::RF0R, 4));
    m.receive(standard(0x103, {}));
    EXPECT_EQ(3u | BxCan::RFR_FULL, m.read(BxCan::RF0R, 4));
    m.receive(standard(0x104, {}));
    EXPECT_EQ(3u | BxCan::RFR_FULL | BxCan::RFR_FOVR, m.read(BxCan::RF0R, 4));
    EXPECT_EQ(4u, m.counters().accepted[0]);
    EXPECT_EQ(1u, m.counters().lost_overrun[0]);

    std::vector<std::uint32_t> ids;
    while ((m.read(BxCan::RF0R, 4) & BxCan::RFR_FMP) != 0) {
      ids.push_back(m.read(BxCan::RI0R, 4) >> 21);
      m.write(BxCan::RF0R, 4, BxCan::RFR_RFOM);
    }
    EXPECT_EQ(c.kept, ids);
    EXPECT_TRUE(local_bus.faults().empty());
  }
}

TEST_F(BxCanModel, ReleasingTheOutputMailboxMovesTheNextFrameUp) {
  start_normal();
  can.receive(standard(0x201, {0xA1}));
  can.receive(standard(0x202, {0xB2}));
  can.receive(standard(0x203, {0xC3}));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;  // (FMP0, data byte 0)
  for (int i = 0; i < 3; ++i) {
    seen.emplace_back(r(BxCan::RF0R) & BxCan::RFR_FMP, r(BxCan::RDL0R));
    w(BxCan::RF0R, BxCan::RFR_RFOM);
    EXPECT_EQ(0u, r(BxCan::RF0R) & BxCan::RFR_RFOM);  // released at once, the bit reads 0
  }
  EXPECT_EQ((std::vector<std::pair<std::uint32_t, std::uint32_t>>{{3, 0xA1}, {2, 0xB2}, {1, 0xC3}}), seen);
  EXPECT_EQ(0u, r(BxCan::RF0R) & BxCan::RFR_FMP);
  EXPECT_EQ(BxCan::kUndefined, r(BxCan::RI0R));
  w(BxCan::RF0R, BxCan::RFR_RFOM);  // on an empty FIFO: no effect
  EXPECT_EQ(0u, r(BxCan::RF0R) & BxCan::RFR_FMP);
}

TEST_F(BxCanModel, FullAndOverrunAreClearedOnlyByWritingOne) {
  start_normal();
  for (std::uint32_t id = 1; id <= 4; ++id) can.receive(standard(id, {}));
  w(BxCan::RF0R, 0);  // zeros leave rc_w1 flags alone
  EXPECT_EQ(3u | BxCan::RFR_FULL | BxCan::RFR_FOVR, r(BxCan::RF0R));
  w(BxCan::RF0R, BxCan::RFR_RFOM);  // releasing does not clear them either
  EXPECT_EQ(2u | BxCan::RFR_FULL | BxCan::RFR_FOVR, r(BxCan::RF0R));
  // A read-modify-write that ORs in RFOM0 writes the ones back and so clears both.
  w(BxCan::RF0R, r(BxCan::RF0R) | BxCan::RFR_RFOM);
  EXPECT_EQ(1u, r(BxCan::RF0R));
}

TEST_F(BxCanModel, FiltersSelectTheFifoAndTheMatchIndexCountsPerFifoInBankOrder) {
  w(BxCan::MCR, BxCan::MCR_INRQ);
  wait_msr(BxCan::MSR_INAK, BxCan::MSR_INAK);
  w(BxCan::BTR, kBtr125k);
  const auto std16 = [](std::uint32_t id) { return id << 5; };
  const auto std32 = [](std::uint32_t id) { return id << 21; };
  // bank 0: 16-bit list, FIFO 0: 0x100..0x102, extended 0x103/5 -> FMI 0..3
  // bank 1: 32-bit mask, FIFO 1: extended 0x18E0xxxx           -> FIFO 1 FMI 0
  // bank 2: 32-bit list, FIFO 0, inactive                       -> FMI 4, 5 (unused)
  // bank 3: 16-bit mask, FIFO 0: 0x200..0x20F, 0x7FF only       -> FMI 6, 7
  // bank 4: 32-bit list, FIFO 0: 0x201, 0x555 remote            -> FMI 8, 9
  w(BxCan::FM1R, 0b10101);
  w(BxCan::FS1R, 0b10110);
  w(BxCan::FFA1R, 0b00010);
  w(BxCan::F0R1 + 0, std16(0x100) | (std16(0x101) << 16));
  const std::uint32_t ext16 = std16(0x103) | (1u << 3) | 5u;  // STID part 0x103, IDE, EXID[17:15] = 5
  w(BxCan::F0R1 + 4, std16(0x102) | (ext16 << 16));
  w(BxCan::F0R1 + 8, (0x18E00000u << 3) | BxCan::RIR_IDE);
  w(BxCan::F0R1 + 12, 0xFFF80000u | BxCan::RIR_IDE | BxCan::RIR_RTR);
  w(BxCan::F0R1 + 16, std32(0x300));
  w(BxCan::F0R1 + 20, std32(0x301));
  w(BxCan::F0R1 + 24, std16(0x200) | ((std16(0x7F0) | 0x18u) << 16));
  w(BxCan::F0R1 + 28, std16(0x7FF) | (0xFFFFu << 16));
  w(BxCan::F0R1 + 32, std32(0x201));
  w(BxCan::F0R1 + 36, std32(0x555) | BxCan::RIR_RTR);
  w(BxCan::FA1R, 0b11011);
  w(BxCan::FMR, 0);
  w(BxCan::MCR, 0);
  wait_msr(BxCan::MSR_INAK, 0);

  struct Case {
    const char* what;
    CanFrame in;
    int fifo;  // -1: rejected
    unsigned fmi;
  };
  const Case cases[] = {
      {"16-bit list, third id", standard(0x102, {}), 0, 2},
      {"16-bit list, extended id", extended((0x103u << 18) | (5u << 15) | 0x1234u, {}), 0, 3},
      {"16-bit list compares EXID[17:15]", extended((0x103u << 18) | (4u << 15), {}), -1, 0},
      {"16-bit list compares IDE", standard(0x103, {}), -1, 0},
      {"32-bit mask on FIFO 1", extended(0x18E01234, {}), 1, 0},
      {"32-bit mask compares IDE", standard(0x18E00000 >> 18, {}), -1, 0},
      {"32-bit list of an inactive bank", standard(0x300, {}), -1, 0},
      {"16-bit mask, first filter", standard(0x20A, {}), 0, 6},
      {"16-bit mask, second filter", standard(0x7FF, {}), 0, 7},
      {"16-bit mask compares IDE", extended(0x20Au << 18, {}), -1, 0},
      {"32-bit list wins over a 16-bit mask", standard(0x201, {}), 0, 8},
      {"32-bit list compares RTR", standard(0x555, {}), -1, 0},
      {"32-bit list, remote", remote(0x555, 0), 0, 9},
      {"no filter", standard(0x444, {}), -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::uint64_t rejected = can.counters().filtered_out;
    can.receive(c.in);
    if (c.fifo < 0) {
      EXPECT_EQ(rejected + 1, can.counters().filtered_out);
      EXPECT_EQ(0u, r(BxCan::RF0R) & BxCan::RFR_FMP);
      EXPECT_EQ(0u, r(BxCan::RF1R) & BxCan::RFR_FMP);
      continue;
    }
    const unsigned f = static_cast<unsigned>(c.fifo);
    const std::uint32_t rfr = f == 0 ? BxCan::RF0R : BxCan::RF1R;
    ASSERT_EQ(1u, r(rfr) & BxCan::RFR_FMP);
    EXPECT_EQ(c.fmi, (mailbox(f).rdtr >> 8) & 0xFFu);
    w(rfr, BxCan::RFR_RFOM);
  }
}

// The filters a frame meets are those set up when it arrives: every change of the filter
// registers between frames (activation, bank values, scale, mode, FIFO) takes effect for the
// next one.
TEST_F(BxCanModel, AFilterChangedBetweenFramesAppliesToTheNextFrame) {
  start_normal();  // bank 0: 16-bit mask 0/0, accepts everything into FIFO 0
  const auto pending = [this](std::uint32_t rfr) { return r(rfr) & BxCan::RFR_FMP; };
  const auto take = [this](std::uint32_t rfr) { w(rfr, BxCan::RFR_RFOM); };
  can.receive(standard(0x123, {}));
  ASSERT_EQ(1u, pending(BxCan::RF0R));
  take(BxCan::RF0R);

  w(BxCan::FA1R, 0);  // no active bank
  can.receive(standard(0x123, {}));
  EXPECT_EQ(0u, pending(BxCan::RF0R));
  EXPECT_EQ(1u, can.counters().filtered_out);

  // Bank 1 as a 32-bit list of 0x321 on FIFO 1, bank 0 again as it was.
  w(BxCan::FMR, BxCan::FMR_FINIT);
  w(BxCan::FS1R, 0b10);
  w(BxCan::FM1R, 0b10);
  w(BxCan::FFA1R, 0b10);
  w(BxCan::F0R1 + 8, 0x321u << 21);
  w(BxCan::F0R1 + 12, 0x321u << 21);
  w(BxCan::FA1R, 0b11);
  w(BxCan::FMR, 0);
  can.receive(standard(0x321, {}));  // the 32-bit list ranks above bank 0's mask
  EXPECT_EQ(0u, pending(BxCan::RF0R));
  ASSERT_EQ(1u, pending(BxCan::RF1R));
  EXPECT_EQ(0u, (mailbox(1).rdtr >> 8) & 0xFFu);
  take(BxCan::RF1R);
  can.receive(standard(0x322, {}));
  ASSERT_EQ(1u, pending(BxCan::RF0R));
  take(BxCan::RF0R);

  // Bank 0 narrowed to 0x400 only: 0x322 is now refused, 0x400 taken.
  w(BxCan::FMR, BxCan::FMR_FINIT);
  w(BxCan::FA1R, 0b10);
  w(BxCan::F0R1, (0x400u << 5) | (0xFFFFu << 16));
  w(BxCan::F0R1 + 4, (0x400u << 5) | (0xFFFFu << 16));
  w(BxCan::FA1R, 0b11);
  w(BxCan::FMR, 0);
  can.receive(standard(0x322, {}));
  EXPECT_EQ(0u, pending(BxCan::RF0R));
  EXPECT_EQ(2u, can.counters().filtered_out);
  can.receive(standard(0x400, {}));
  EXPECT_EQ(1u, pending(BxCan::RF0R));
}

// The manual's mask rule, match <=> ((incoming XOR identifier) AND mask) == 0, applied to IDE
// and RTR as to any identifier bit: in a 32-bit bank IDE is bit 2 and RTR bit 1 (as in RIxR),
// in a 16-bit filter IDE is bit 3 and RTR bit 4. A frame whose kind differs from the filter's
// where the mask bit is set is not accepted and takes no FIFO place.
TEST_F(BxCanModel, MaskFiltersCompareIdeAndRtrWhereTheirMaskBitsAreSet) {
  struct Kind {
    const char* name;
    CanFrame frame;
  };
  const Kind kinds[] = {
      {"standard data 0x000", support::standard(0x000, {0})},
      {"standard data 0x7FF", support::standard(0x7FF, {0})},
      {"extended data", support::extended(0x18FF1234, {0, 0})},
      {"standard remote", support::remote(0x160, 2)},
      {"extended remote", support::remote(0x1FFFFFFF, 0, true)},
  };
  struct Filter {
    const char* what;
    bool scale32;
    std::uint32_t r1, r2;  // FiR1, FiR2
    std::vector<bool> accepted;  // per kind, in the order above
  };
  const Filter filters[] = {
      {"32-bit, identifier 0, mask IDE|RTR (standard data only)", true, 0, BxCan::RIR_IDE | BxCan::RIR_RTR,
       {true, true, false, false, false}},
      {"32-bit, mask IDE: standard frames, data or remote", true, 0, BxCan::RIR_IDE, {true, true, false, true, false}},
      {"32-bit, mask RTR: data frames, standard or extended", true, 0, BxCan::RIR_RTR, {true, true, true, false, false}},
      {"32-bit, identifier IDE, mask IDE: extended frames only", true, BxCan::RIR_IDE, BxCan::RIR_IDE,
       {false, false, true, false, true}},
      {"32-bit, identifier IDE|RTR, mask IDE|RTR: extended remote only", true, BxCan::RIR_IDE | BxCan::RIR_RTR,
       BxCan::RIR_IDE | BxCan::RIR_RTR, {false, false, false, false, true}},
      {"32-bit, mask 0: every frame", true, 0, 0, {true, true, true, true, true}},
      {"16-bit, both filters: mask IDE (bit 3) and RTR (bit 4)", false, 0x18u << 16, 0x18u << 16,
       {true, true, false, false, false}},
      {"16-bit, first filter RTR only, second identifier RTR mask RTR", false, 0x10u << 16, 0x10u | (0x10u << 16),
       {true, true, true, true, true}},
      {"16-bit, both filters: identifier IDE, mask IDE", false, 0x08u | (0x08u << 16), 0x08u | (0x08u << 16),
       {false, false, true, false, true}},
  };
  for (const Filter& f : filters) {
    SCOPED_TRACE(f.what);
    w(BxCan::MCR, BxCan::MCR_RESET);
    start_normal();
    w(BxCan::FMR, r(BxCan::FMR) | BxCan::FMR_FINIT);
    w(BxCan::FS1R, f.scale32 ? 1u : 0u);
    w(BxCan::F0R1, f.r1);
    w(BxCan::F0R1 + 4, f.r2);
    w(BxCan::FMR, r(BxCan::FMR) & ~BxCan::FMR_FINIT);
    for (std::size_t k = 0; k < std::size(kinds); ++k) {
      SCOPED_TRACE(kinds[k].name);
      const std::uint64_t accepted = can.counters().accepted[0];
      const std::uint64_t rejected = can.counters().filtered_out;
      can.receive(kinds[k].frame);
      EXPECT_EQ(r(BxCan::RF0R) & BxCan::RFR_FMP, f.accepted[k] ? 1u : 0u);
      EXPECT_EQ(can.counters().accepted[0] - accepted, f.accepted[k] ? 1u : 0u);
      EXPECT_EQ(can.counters().filtered_out - rejected, f.accepted[k] ? 0u : 1u);
      if (f.accepted[k]) {
        EXPECT_EQ(mailbox(0).rir & (BxCan::RIR_IDE | BxCan::RIR_RTR),
                  (kinds[k].frame.extended ? BxCan::RIR_IDE : 0u) | (kinds[k].frame.remote ? BxCan::RIR_RTR : 0u));
        w(BxCan::RF0R, BxCan::RFR_RFOM);
      }
    }
  }
}

TEST_F(BxCanModel, FilterConfigurationIsGuardedByFinitAndActivation) {
  w(BxCan::FMR, 0);  // filters active
  w(BxCan::FM1R, 1);
  EXPECT_EQ(0u, r(BxCan::FM1R));
  w(BxCan::F0R1, 0x1234);  // bank 0 inactive: writable
  EXPECT_EQ(0x1234u, r(BxCan::F0R1));
  w(BxCan::FA1R, 1);
  w(BxCan::F0R1, 0x5678);  // active and FINIT clear: refused
  EXPECT_EQ(0x1234u, r(BxCan::F0R1));
  w(BxCan::FMR, BxCan::FMR_FINIT);
  w(BxCan::F0R1, 0x5678);
  EXPECT_EQ(0x5678u, r(BxCan::F0R1));
  EXPECT_EQ(2u, bus.faults().size());

  // With FINIT set nothing is received, whatever the filters say.
  w(BxCan::F0R1, 0);
  w(BxCan::F0R1 + 4, 0);
  start_normal();
  w(BxCan::FMR, BxCan::FMR_FINIT);
  can.receive(standard(0x100, {}));
  EXPECT_EQ(0u, r(BxCan::RF0R));
  EXPECT_EQ(1u, can.counters().filtered_out);
}

TEST_F(BxCanModel, Fifo0InterruptLineFollowsPendingFrames) {
  start_normal();
  const Time t0 = clock.now();
  can.receive(standard(0x100, {}));
  clock.advance_by(us(100));
  can.receive(standard(0x101, {}));
  clock.advance_by(us(100));
  w(BxCan::RF0R, BxCan::RFR_RFOM);  // one still pending: the line stays high
  clock.advance_by(us(100));
  w(BxCan::RF0R, BxCan::RFR_RFOM);
  EXPECT_EQ((std::vector<std::pair<Time, bool>>{{t0, true}, {t0 + us(300), false}}), irq);

  // FULL0 and FOVR0 drive the line through their own enables.
  irq.clear();
  w(BxCan::IER, BxCan::IER_FFIE0 | BxCan::IER_FOVIE0);
  for (std::uint32_t id = 1; id <= 2; ++id) can.receive(standard(id, {}));
  EXPECT_TRUE(irq.empty());
  can.receive(standard(3, {}));
  EXPECT_EQ(1u, irq.size());  // FULL0
  w(BxCan::RF0R, BxCan::RFR_FULL);
  EXPECT_EQ(2u, irq.size());
  can.receive(standard(4, {}));
  EXPECT_EQ(3u, irq.size());  // FOVR0
  w(BxCan::RF0R, BxCan::RFR_FOVR);
  EXPECT_EQ((std::vector<bool>{true, false, true, false}),
            (std::vector<bool>{irq[0].second, irq[1].second, irq[2].second, irq[3].second}));
}

TEST_F(BxCanModel, MasterResetReturnsToSleepWithAnEmptyFifo) {
  start_normal(BxCan::MCR_RFLM);
  can.receive(standard(0x100, {}));
  w(BxCan::MCR, BxCan::MCR_RESET);
  EXPECT_EQ(0x00010002u, r(BxCan::MCR));
  EXPECT_EQ(0x00000C02u, r(BxCan::MSR));
  EXPECT_EQ(0x01230000u, r(BxCan::BTR));
  EXPECT_EQ(0u, r(BxCan::RF0R));
  EXPECT_EQ(1u, r(BxCan::FA1R));  // the filters keep their set-up
  EXPECT_EQ((std::vector<bool>{true, false}), (std::vector<bool>{irq.at(0).second, irq.at(1).second}));
}

TEST_F(BxCanModel, WrongAccessesAreReportedAsFaults) {
  EXPECT_EQ(0u, can.read(BxCan::MCR, 2));  // half-word
  w(BxCan::RI0R, 0);                       // read-only mailbox
  r(0x020);                                // reserved
  r(0x2B0);                                // bank 14 exists only on connectivity-line parts
  w(BxCan::TI0R, 1);                       // a transmit request
  clocked = false;
  EXPECT_EQ(0u, r(BxCan::MCR));
  w(BxCan::MCR, BxCan::MCR_INRQ);
  clocked = true;
  EXPECT_EQ(0x00010002u, r(BxCan::MCR));
  std::vector<std::uint32_t> addresses;
  for (const sim::AccessFault& f : bus.faults()) addresses.push_back(f.address);
  EXPECT_EQ((std::vector<std::uint32_t>{0x40006400, 0x400065B0, 0x40006420, 0x400066B0, 0x40006580, 0x40006400,
                                        0x40006400}),
            addresses);
}

}  // namespace
