// The I2C1 model against the reference manual: event words of the master sequences, their
// timing from CCR and PCLK1, the flag clearing sequences, NACK, STOP placement, PE and SWRST,
// and a bus held by a device or by the stuck-filter fault.
#include "sim/chip/i2c.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using sim::I2cMaster;
using sim::Time;
using sim::us;

constexpr std::uint32_t kPclk1 = 36000000;
constexpr std::uint32_t EV5 = 0x00030001;     // master mode selected
constexpr std::uint32_t EV6_TX = 0x00070082;  // transmitter mode selected
constexpr std::uint32_t EV8_2 = 0x00070084;   // byte transmitted
constexpr std::uint32_t EV6_RX = 0x00030002;  // receiver mode selected
constexpr std::uint32_t EV7 = 0x00030040;     // byte received

// A slave device that records what the bus brought it, with times.
class FakeDevice : public sim::I2cDevice {
 public:
  FakeDevice(sim::Clock& clock, std::uint8_t address) : clock_(clock), address_(address) {}

  void start() override { starts.push_back(clock_.now()); }
  bool address(std::uint8_t byte) override {
    addresses.push_back(byte);
    address_times.push_back(clock_.now());
    return (byte >> 1) == address_;
  }
  bool write_byte(std::uint8_t byte) override {
    written.push_back(byte);
    write_times.push_back(clock_.now());
    return ack_writes;
  }
  std::uint8_t read_byte() override {
    read_times.push_back(clock_.now());
    const std::uint8_t b = next_read < answers.size() ? answers[next_read] : 0xEE;
    ++next_read;
    return b;
  }
  void read_acknowledged(bool ack) override { master_acks.push_back(ack); }
  void stop() override { stops.push_back(clock_.now()); }
  bool holds_bus() const override { return clock_.now() < hold_until; }

  std::vector<Time> starts, address_times, write_times, read_times, stops;
  std::vector<std::uint8_t> addresses, written;
  std::vector<bool> master_acks;
  std::vector<std::uint8_t> answers{0x06};
  std::size_t next_read = 0;
  bool ack_writes = true;
  Time hold_until = 0;

 private:
  sim::Clock& clock_;
  std::uint8_t address_;
};

struct SeenEvent {
  std::uint32_t word;
  Time time;
  bool operator==(const SeenEvent& o) const { return word == o.word && time == o.time; }
};

std::ostream& operator<<(std::ostream& os, const SeenEvent& e) {
  return os << std::hex << "0x" << e.word << std::dec << " at " << e.time << " ns";
}

class I2cModel : public ::testing::Test {
 protected:
  I2cModel()
      : i2c(clock, bus, [] { return kPclk1; }, [this] { return clocked; }, [this](bool l) { irq.push_back(l); }),
        device(clock, 0x08) {
    i2c.attach(device);
    i2c.set_transfer_observer([this](const sim::I2cTransfer& t) { transfers.push_back(t); });
  }

  std::uint16_t r(std::uint32_t offset) { return static_cast<std::uint16_t>(i2c.read(offset, 2)); }
  void w(std::uint32_t offset, std::uint16_t value) { i2c.write(offset, 2, value); }

  // Set-up as firmware does it: 40 kHz standard mode from PCLK1 = 36 MHz, then PE, then ACK.
  void configure(std::uint16_t ccr = 450) {
    w(I2cMaster::CR1, 0);
    w(I2cMaster::CR2, 36);
    w(I2cMaster::CCR, ccr);
    w(I2cMaster::TRISE, 37);
    w(I2cMaster::OAR1, 0x4000 | 0xAA);
    w(I2cMaster::CR1, I2cMaster::CR1_PE);
    w(I2cMaster::CR1, r(I2cMaster::CR1) | I2cMaster::CR1_ACK);
  }

  // One event check as a driver makes it: SR1 first, then SR2, exact comparison.
  bool check_event(std::uint32_t word) {
    const std::uint32_t sr1 = r(I2cMaster::SR1);
    const std::uint32_t sr2 = r(I2cMaster::SR2);
    return (((sr2 << 16) | sr1) & 0x00FFFFFFu) == word;
  }

  // Polls an event; between polls the clock jumps to the next scheduled event, as the host
  // carrier does for a busy-wait on an unchanged register. Records when it was seen.
  bool wait_event(std::uint32_t word) {
    for (int polls = 0; polls < 1000; ++polls) {
      if (check_event(word)) {
        seen.push_back({word, clock.now()});
        return true;
      }
      if (!clock.advance_to_next_event()) return false;
    }
    return false;
  }

  void set_cr1_bits(std::uint16_t bits) { w(I2cMaster::CR1, r(I2cMaster::CR1) | bits); }
  void clear_cr1_bits(std::uint16_t bits) { w(I2cMaster::CR1, r(I2cMaster::CR1) & ~bits); }

  sim::Clock clock;
  sim::Bus bus;
  bool clocked = true;
  std::vector<bool> irq;
  I2cMaster i2c;
  FakeDevice device;
  std::vector<sim::I2cTransfer> transfers;
  std::vector<SeenEvent> seen;
};

TEST_F(I2cModel, RegistersStartAtTheirResetValues) {
  EXPECT_EQ((std::vector<std::uint16_t>{0, 0, 0, 0, 0, 0, 0, 0, 0x0002}),
            (std::vector<std::uint16_t>{r(I2cMaster::CR1), r(I2cMaster::CR2), r(I2cMaster::OAR1),
                                        r(I2cMaster::OAR2), r(I2cMaster::DR), r(I2cMaster::SR1),
                                        r(I2cMaster::SR2), r(I2cMaster::CCR), r(I2cMaster::TRISE)}));
}

TEST_F(I2cModel, MasterWriteThenSingleByteReadShowsTheFiveEventWordsAtTheirTimes) {
  configure();
  ASSERT_EQ(us(25), i2c.bit_time());
  const std::vector<std::uint8_t> frame{0x11, 0x01, 0x0C, 0x1E};

  // Write phase.
  set_cr1_bits(I2cMaster::CR1_START);
  ASSERT_TRUE(wait_event(EV5));
  w(I2cMaster::DR, 0x10);
  ASSERT_TRUE(wait_event(EV6_TX));
  for (std::uint8_t b : frame) {
    w(I2cMaster::DR, b);
    ASSERT_TRUE(wait_event(EV8_2));
  }
  set_cr1_bits(I2cMaster::CR1_STOP);
  while ((r(I2cMaster::CR1) & I2cMaster::CR1_STOP) != 0) ASSERT_TRUE(clock.advance_to_next_event());
  const Time write_stopped = clock.now();

  // Read phase: ACK cleared and STOP requested right after ADDR is cleared.
  set_cr1_bits(I2cMaster::CR1_START);
  ASSERT_TRUE(wait_event(EV5));
  w(I2cMaster::DR, 0x11);
  ASSERT_TRUE(wait_event(EV6_RX));
  clear_cr1_bits(I2cMaster::CR1_ACK);
  set_cr1_bits(I2cMaster::CR1_STOP);
  ASSERT_TRUE(wait_event(EV7));
  EXPECT_EQ(0x06, r(I2cMaster::DR));
  while (r(I2cMaster::SR2) != 0) ASSERT_TRUE(clock.advance_to_next_event());
  const Time read_stopped = clock.now();

  // START 1 bit, address 9 bits, each byte 9 bits, STOP 1 bit; the received byte is in DR
  // after its eighth bit, the ninth (the NACK) and the STOP follow.
  const std::vector<SeenEvent> expected{
      {EV5, us(25)},     {EV6_TX, us(250)}, {EV8_2, us(475)},  {EV8_2, us(700)},
      {EV8_2, us(925)},  {EV8_2, us(1150)}, {EV5, us(1200)},   {EV6_RX, us(1425)},
      {EV7, us(1625)},
  };
  EXPECT_EQ(expected, seen);
  EXPECT_EQ(us(1175), write_stopped);
  EXPECT_EQ(us(1675), read_stopped);

  EXPECT_EQ((std::vector<std::uint8_t>{0x10, 0x11}), device.addresses);
  EXPECT_EQ(frame, device.written);
  EXPECT_EQ((std::vector<bool>{false}), device.master_acks);
  EXPECT_EQ((std::vector<Time>{us(1175), us(1675)}), device.stops);

  ASSERT_EQ(2u, transfers.size());
  EXPECT_EQ(us(25), transfers[0].start);
  EXPECT_EQ(us(1175), transfers[0].end);
  EXPECT_EQ(0x10, transfers[0].address_byte);
  EXPECT_TRUE(transfers[0].address_acked);
  EXPECT_EQ(frame, transfers[0].data);
  EXPECT_TRUE(transfers[0].stopped);
  EXPECT_EQ(0x11, transfers[1].address_byte);
  EXPECT_EQ((std::vector<std::uint8_t>{0x06}), transfers[1].data);
  EXPECT_EQ((std::vector<bool>{false}), transfers[1].acked);
  EXPECT_TRUE(bus.faults().empty());
}

TEST_F(I2cModel, ReceivedByteIsReportedWithBusyAndMasterUntilTheStopIsComplete) {
  configure();
  set_cr1_bits(I2cMaster::CR1_START);
  ASSERT_TRUE(wait_event(EV5));
  w(I2cMaster::DR, 0x11);
  ASSERT_TRUE(wait_event(EV6_RX));
  const Time addr_cleared = clock.now();
  clear_cr1_bits(I2cMaster::CR1_ACK);
  set_cr1_bits(I2cMaster::CR1_STOP);

  // Status words sampled (without touching DR) through the eighth bit, the ninth bit and the STOP.
  struct Sample {
    Time at;
    std::uint32_t word;
  };
  const std::vector<Sample> samples{
      {addr_cleared + us(199), 0x00030000},  // bit 8 not yet in
      {addr_cleared + us(200), EV7},         // byte in DR, NACK bit on the bus
      {addr_cleared + us(224), EV7},
      {addr_cleared + us(225), EV7},         // STOP condition on the bus
      {addr_cleared + us(249), EV7},
      {addr_cleared + us(250), 0x00000040},  // STOP complete: MSL and BUSY dropped
  };
  for (const Sample& s : samples) {
    clock.advance_to(s.at);
    const std::uint32_t sr1 = r(I2cMaster::SR1);
    const std::uint32_t sr2 = r(I2cMaster::SR2);
    EXPECT_EQ(s.word, (sr2 << 16) | sr1) << "at " << s.at - addr_cleared << " ns after ADDR was cleared";
  }
  EXPECT_EQ(0, r(I2cMaster::CR1) & I2cMaster::CR1_STOP);
  EXPECT_EQ(0x06, r(I2cMaster::DR));
  EXPECT_EQ(0, r(I2cMaster::SR1));
}

TEST_F(I2cModel, ByteTakesNineBitTimesOfTheProgrammedSclPeriod) {
  struct Case {
    std::uint16_t ccr;
    Time bit;
  };
  const Case cases[] = {
      {450, us(25)},       // 40 kHz standard mode
      {180, us(10)},       // 100 kHz standard mode
      {0x801E, us(2.5)},   // fast mode, DUTY=0: T_high + T_low = 3 x CCR
      {0xC004, us(2.778)}, // fast mode, DUTY=1: 25 x CCR = 100 cycles
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ccr);
    sim::Clock local_clock;
    sim::Bus local_bus;
    I2cMaster m(local_clock, local_bus, [] { return kPclk1; }, [] { return true; }, [](bool) {});
    FakeDevice dev(local_clock, 0x08);
    m.attach(dev);
    m.write(I2cMaster::CR2, 2, 36);
    m.write(I2cMaster::CCR, 2, c.ccr);
    m.write(I2cMaster::CR1, 2, I2cMaster::CR1_PE);
    EXPECT_EQ(c.bit, m.bit_time());

    m.write(I2cMaster::CR1, 2, I2cMaster::CR1_PE | I2cMaster::CR1_START);
    local_clock.advance_to_next_event();
    const Time sb = local_clock.now();
    m.read(I2cMaster::SR1, 2);
    m.write(I2cMaster::DR, 2, 0x10);
    while ((m.read(I2cMaster::SR1, 2) & I2cMaster::SR1_ADDR) == 0) ASSERT_TRUE(local_clock.advance_to_next_event());
    const Time addr = local_clock.now();
    m.read(I2cMaster::SR2, 2);
    m.write(I2cMaster::DR, 2, 0x55);
    while ((m.read(I2cMaster::SR1, 2) & I2cMaster::SR1_BTF) == 0) ASSERT_TRUE(local_clock.advance_to_next_event());
    EXPECT_EQ(c.bit, sb);               // START: one bit time
    EXPECT_EQ(9 * c.bit, addr - sb);    // address byte and its acknowledge
    EXPECT_EQ(9 * c.bit, local_clock.now() - addr);
    EXPECT_EQ((std::vector<Time>{addr + 9 * c.bit}), dev.write_times);
    EXPECT_TRUE(local_bus.faults().empty());
  }
}

TEST_F(I2cModel, AddressNotAcknowledgedSetsAfWithoutAddrUntilSoftwareStops) {
  configure();
  w(I2cMaster::CR2, 36 | I2cMaster::CR2_ITERREN);
  std::vector<bool> error_irq;
  i2c.set_error_irq_line([&](bool l) { error_irq.push_back(l); });

  set_cr1_bits(I2cMaster::CR1_START);
  ASSERT_TRUE(wait_event(EV5));
  w(I2cMaster::DR, 0x20 << 1);  // nobody answers to 0x20
  clock.advance_by(9 * us(25));
  EXPECT_EQ(I2cMaster::SR1_AF, r(I2cMaster::SR1));
  EXPECT_EQ(I2cMaster::SR2_MSL | I2cMaster::SR2_BUSY, r(I2cMaster::SR2));  // the master keeps the bus
  EXPECT_EQ((std::vector<bool>{true}), error_irq);

  w(I2cMaster::SR1, static_cast<std::uint16_t>(~0u));  // writing 1 leaves an rc_w0 flag alone
  EXPECT_EQ(I2cMaster::SR1_AF, r(I2cMaster::SR1));
  w(I2cMaster::SR1, static_cast<std::uint16_t>(~I2cMaster::SR1_AF));
  EXPECT_EQ(0, r(I2cMaster::SR1));
  EXPECT_EQ((std::vector<bool>{true, false}), error_irq);

  set_cr1_bits(I2cMaster::CR1_STOP);
  clock.advance_by(us(25));
  EXPECT_EQ(0, r(I2cMaster::SR2));
  EXPECT_EQ(0, r(I2cMaster::CR1) & I2cMaster::CR1_STOP);
  EXPECT_TRUE(device.written.empty());
  ASSERT_EQ(1u, transfers.size());
  EXPECT_FALSE(transfers[0].address_acked);
}

TEST_F(I2cModel, DataByteNotAcknowledgedSetsAfAndNeitherTxeNorBtfFollow) {
  configure();
  device.ack_writes = false;
  set_cr1_bits(I2cMaster::CR1_START);
  ASSERT_TRUE(wait_event(EV5));
  w(I2cMaster::DR, 0x10);
  ASSERT_TRUE(wait_event(EV6_TX));
  w(I2cMaster::DR, 0xAB);
  w(I2cMaster::DR, 0xCD);  // waits in DR behind the first byte
  clock.advance_by(9 * us(25));
  EXPECT_EQ(I2cMaster::SR1_AF, r(I2cMaster::SR1) & (I2cMaster::SR1_AF | I2cMaster::SR1_BTF | I2cMaster::SR1_TXE));
  clock.advance_by(9 * us(25));
  EXPECT_EQ((std::vector<std::uint8_t>{0xAB}), device.written);  // nothing more after the NACK
}

TEST_F(I2cModel, AddrSetAfterTheSr1ReadIsClearedByTheFollowingSr2Read) {
  configure();
  set_cr1_bits(I2cMaster::CR1_START);
  ASSERT_TRUE(wait_event(EV5));
  w(I2cMaster::DR, 0x10);
  clock.advance_by(9 * us(25) - 1);
  EXPECT_EQ(0, r(I2cMaster::SR1) & I2cMaster::SR1_ADDR);  // the SR1 half of a check...
  clock.advance_by(1);                                   // ...the acknowledge comes in between...
  r(I2cMaster::SR2);                                     // ...and the SR2 half clears ADDR unseen
  EXPECT_EQ(I2cMaster::SR1_TXE, r(I2cMaster::SR1));
}

TEST_F(I2cModel, AddrStaysUntilAnSr2ReadFollowsAnSr1Read) {
  configure();
  set_cr1_bits(I2cMaster::CR1_START);
  ASSERT_TRUE(wait_event(EV5));
  w(I2cMaster::DR, 0x11);
  clock.advance_by(9 * us(25));
  r(I2cMaster::SR2);  // without an SR1 read first
  clock.advance_by(us(500));
  EXPECT_EQ(I2cMaster::SR1_ADDR, r(I2cMaster::SR1));
  EXPECT_TRUE(device.read_times.empty());  // SCL held: no byte is clocked while ADDR is set
  r(I2cMaster::SR2);
  EXPECT_EQ(0, r(I2cMaster::SR1));
  EXPECT_EQ((std::vector<Time>{clock.now()}), device.read_times);
}

TEST_F(I2cModel, AddressGoesOutOnlyWhenDrIsWrittenAfterAnSr1Read) {
  configure();
  set_cr1_bits(I2cMaster::CR1_START);
  clock.advance_by(us(25));
  w(I2cMaster::DR, 0x10);  // SR1 not read since SB was set
  clock.advance_by(us(500));
  EXPECT_TRUE(device.addresses.empty());
  EXPECT_EQ(I2cMaster::SR1_SB, r(I2cMaster::SR1));
  w(I2cMaster::DR, 0x10);
  EXPECT_EQ(0, r(I2cMaster::SR1));
  clock.advance_by(9 * us(25));
  EXPECT_EQ((std::vector<std::uint8_t>{0x10}), device.addresses);
}

TEST_F(I2cModel, StopRequestedDuringAByteGoesOutAfterThatByte) {
  configure();
  set_cr1_bits(I2cMaster::CR1_START);
  ASSERT_TRUE(wait_event(EV5));
  w(I2cMaster::DR, 0x10);
  ASSERT_TRUE(wait_event(EV6_TX));
  const Time t0 = clock.now();
  w(I2cMaster::DR, 0x01);  // straight into the shifter
  w(I2cMaster::DR, 0x02);  // waits in DR
  set_cr1_bits(I2cMaster::CR1_STOP);
  clock.advance_by(us(1000));
  EXPECT_EQ((std::vector<std::uint8_t>{0x01}), device.written);
  EXPECT_EQ((std::vector<Time>{t0 + 9 * us(25) + us(25)}), device.stops);
  EXPECT_EQ(0, r(I2cMaster::SR2));
}

TEST_F(I2cModel, TwoByteReadWithPosNacksTheSecondByteAndHoldsItInTheShifter) {
  configure();
  device.answers = {0xA1, 0xB2};
  set_cr1_bits(I2cMaster::CR1_POS | I2cMaster::CR1_ACK);
  set_cr1_bits(I2cMaster::CR1_START);
  ASSERT_TRUE(wait_event(EV5));
  w(I2cMaster::DR, 0x11);
  ASSERT_TRUE(wait_event(EV6_RX));
  clear_cr1_bits(I2cMaster::CR1_ACK);
  while ((r(I2cMaster::SR1) & I2cMaster::SR1_BTF) == 0) ASSERT_TRUE(clock.advance_to_next_event());
  EXPECT_EQ(I2cMaster::SR1_BTF | I2cMaster::SR1_RXNE, r(I2cMaster::SR1));
  set_cr1_bits(I2cMaster::CR1_STOP);
  EXPECT_EQ(0xA1, r(I2cMaster::DR));
  EXPECT_EQ(0xB2, r(I2cMaster::DR));
  clock.advance_by(us(25));
  EXPECT_EQ(0, r(I2cMaster::SR2));
  EXPECT_EQ((std::vector<bool>{true, false}), device.master_acks);
  EXPECT_EQ(2u, device.next_read);
}

TEST_F(I2cModel, PeZeroClearsAckAndTheTransfer) {
  configure();
  EXPECT_EQ(I2cMaster::CR1_PE | I2cMaster::CR1_ACK, r(I2cMaster::CR1));
  set_cr1_bits(I2cMaster::CR1_START);
  ASSERT_TRUE(wait_event(EV5));
  w(I2cMaster::CR1, 0);
  EXPECT_EQ(0, r(I2cMaster::CR1));
  EXPECT_EQ(0, r(I2cMaster::SR1));
  EXPECT_EQ(0, r(I2cMaster::SR2));
  w(I2cMaster::CR1, I2cMaster::CR1_ACK);  // ACK cannot be set while PE=0
  EXPECT_EQ(0, r(I2cMaster::CR1));
  w(I2cMaster::CR1, I2cMaster::CR1_PE);
  EXPECT_EQ(I2cMaster::CR1_PE, r(I2cMaster::CR1));
}

TEST_F(I2cModel, SoftwareResetReturnsEveryRegisterToItsResetValue) {
  configure();
  set_cr1_bits(I2cMaster::CR1_START);
  ASSERT_TRUE(wait_event(EV5));
  w(I2cMaster::CR1, r(I2cMaster::CR1) | I2cMaster::CR1_SWRST);
  w(I2cMaster::CCR, 450);  // ignored while held in reset
  w(I2cMaster::CR1, 0);
  EXPECT_EQ((std::vector<std::uint16_t>{0, 0, 0, 0, 0, 0, 0, 0x0002}),
            (std::vector<std::uint16_t>{r(I2cMaster::CR1), r(I2cMaster::CR2), r(I2cMaster::OAR1), r(I2cMaster::DR),
                                        r(I2cMaster::SR1), r(I2cMaster::SR2), r(I2cMaster::CCR),
                                        r(I2cMaster::TRISE)}));
  EXPECT_EQ(1u, device.stops.size());
}

TEST_F(I2cModel, DeviceHoldingTheBusKeepsBusySetAndTheStartWaits) {
  configure();
  device.hold_until = us(1000);
  EXPECT_EQ(I2cMaster::SR2_BUSY, r(I2cMaster::SR2));
  set_cr1_bits(I2cMaster::CR1_START);
  clock.advance_to(us(990));
  EXPECT_EQ(0, r(I2cMaster::SR1));
  EXPECT_TRUE(device.starts.empty());
  // Released at 1000 us: the START goes out within the next bit time.
  ASSERT_TRUE(wait_event(EV5));
  EXPECT_GE(clock.now(), us(1025));
  EXPECT_LE(clock.now(), us(1050));
}

TEST_F(I2cModel, StuckBusyNeedsToggledLinesBeforeTheSoftwareReset) {
  i2c.set_busy_stuck(true);
  configure();
  EXPECT_EQ(I2cMaster::SR2_BUSY, r(I2cMaster::SR2));
  set_cr1_bits(I2cMaster::CR1_START);
  clock.advance_by(us(1000));
  EXPECT_EQ(0, r(I2cMaster::SR1));

  // A software reset alone does not free it.
  w(I2cMaster::CR1, I2cMaster::CR1_SWRST);
  w(I2cMaster::CR1, 0);
  EXPECT_EQ(I2cMaster::SR2_BUSY, r(I2cMaster::SR2));

  // Lines driven through low and high as GPIO, then the reset: the bus reads free.
  i2c.bus_lines_toggled();
  w(I2cMaster::CR1, I2cMaster::CR1_SWRST);
  w(I2cMaster::CR1, 0);
  EXPECT_EQ(0, r(I2cMaster::SR2));
  configure();
  set_cr1_bits(I2cMaster::CR1_START);
  EXPECT_TRUE(wait_event(EV5));
}

TEST_F(I2cModel, EventInterruptFollowsSbAndAddr) {
  configure();
  w(I2cMaster::CR2, 36 | I2cMaster::CR2_ITEVTEN);
  set_cr1_bits(I2cMaster::CR1_START);
  clock.advance_by(us(25));
  EXPECT_EQ((std::vector<bool>{true}), irq);  // SB
  r(I2cMaster::SR1);
  w(I2cMaster::DR, 0x10);
  EXPECT_EQ((std::vector<bool>{true, false}), irq);
  clock.advance_by(9 * us(25));
  EXPECT_EQ((std::vector<bool>{true, false, true}), irq);  // ADDR
}

TEST_F(I2cModel, WrongAccessesAreReportedAsFaults) {
  configure();
  const std::size_t before = bus.faults().size();
  EXPECT_EQ(0u, i2c.read(I2cMaster::CR1, 1));  // byte access
  w(I2cMaster::SR2, 0);                       // read-only
  i2c.read(0x24, 4);                          // no register
  w(I2cMaster::CCR, 450);                     // CCR while PE=1
  clocked = false;
  EXPECT_EQ(0u, i2c.read(I2cMaster::CR1, 2));
  w(I2cMaster::CR1, 0);
  clocked = true;
  EXPECT_EQ(I2cMaster::CR1_PE | I2cMaster::CR1_ACK, r(I2cMaster::CR1));  // the unclocked write did nothing

  std::vector<std::uint32_t> addresses;
  for (std::size_t i = before; i < bus.faults().size(); ++i) addresses.push_back(bus.faults()[i].address);
  EXPECT_EQ((std::vector<std::uint32_t>{0x40005400, 0x40005418, 0x40005424, 0x4000541C, 0x40005400, 0x40005400}),
            addresses);
}

}  // namespace
