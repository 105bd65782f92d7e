// A debugger's look at the peripheral registers (Bus::peek, what the GDB server's memory reads
// use) leaves no trace in the models: a model that was peeked in a state where a read has side
// effects (a flag clearing sequence half done, a byte waiting behind the data register, frames
// waiting in a FIFO) goes on exactly as its untouched twin, and the peek shows what a read would.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/chip/bxcan.h"
#include "sim/chip/i2c.h"
#include "sim/chip/usart.h"
#include "sim/core/bus.h"
#include "sim/core/clock.h"
#include "test/support/can_frames.h"

namespace {

using sim::BxCan;
using sim::I2cMaster;
using sim::Usart;
using sim::us;
using Values = std::vector<std::uint32_t>;

// One model on its own bus and clock, brought into a state; go_on() is what the firmware does
// next (reads, writes, time passing) and everything it sees meanwhile.
struct Rig {
  virtual ~Rig() = default;
  virtual Values go_on() = 0;
  sim::Clock clock;
  sim::Bus bus;
};

// A slave at address 0x08 that acknowledges everything and answers reads from a list.
class Slave : public sim::I2cDevice {
 public:
  void start() override {}
  bool address(std::uint8_t byte) override {
    ++addresses;
    return (byte >> 1) == 0x08;
  }
  bool write_byte(std::uint8_t) override {
    ++written;
    return true;
  }
  std::uint8_t read_byte() override { return static_cast<std::uint8_t>(0xA1 + read++); }
  void stop() override {}
  std::uint32_t addresses = 0, written = 0, read = 0;
};

struct I2cRig : Rig {
  I2cRig() : i2c(clock, bus, [] { return 36000000u; }, [] { return true; }, [this](bool level) { irq.push_back(level); }) {
    bus.attach(I2cMaster::kBase, I2cMaster::kSize, i2c);
    i2c.attach(slave);
    // 40 kHz standard mode from PCLK1 = 36 MHz (25 us bits), then PE and ACK.
    w(I2cMaster::CR2, 36);
    w(I2cMaster::CCR, 450);
    w(I2cMaster::TRISE, 37);
    w(I2cMaster::CR1, I2cMaster::CR1_PE);
    w(I2cMaster::CR1, I2cMaster::CR1_PE | I2cMaster::CR1_ACK);
  }
  std::uint32_t r(std::uint32_t offset) { return i2c.read(offset, 2); }
  void w(std::uint32_t offset, std::uint32_t value) { i2c.write(offset, 2, value); }
  // START, and SB seen by the core (its SR1 read is the first half of SB's clearing sequence
  // only when `read_sr1`).
  void start(bool read_sr1) {
    w(I2cMaster::CR1, r(I2cMaster::CR1) | I2cMaster::CR1_START);
    clock.advance_by(us(25));
    if (read_sr1) r(I2cMaster::SR1);
  }
  // The address acknowledged: ADDR set, SCL held until SR1 then SR2 are read.
  void addressed(std::uint8_t address_byte) {
    start(true);
    w(I2cMaster::DR, address_byte);
    clock.advance_by(9 * us(25));
  }
  // The firmware's status check and what the bus did.
  Values look(Values seen) {
    for (const std::uint32_t offset : {I2cMaster::SR1, I2cMaster::SR2}) seen.push_back(r(offset));
    seen.insert(seen.end(), {slave.addresses, slave.written, slave.read, static_cast<std::uint32_t>(irq.size())});
    return seen;
  }
  I2cMaster i2c;
  Slave slave;
  std::vector<bool> irq;
};

// ADDR set after a write address: an SR2 read alone must not clear it; then the byte to send.
struct I2cAddrSet : I2cRig {
  I2cAddrSet() { addressed(0x10); }
  Values go_on() override {
    Values seen{r(I2cMaster::SR2)};
    clock.advance_by(us(500));
    seen = look(seen);  // the SR1 then SR2 reads of the check clear ADDR here
    w(I2cMaster::DR, 0x5A);
    clock.advance_by(10 * us(25));
    return look(seen);
  }
};

// SB set, SR1 not yet read: a DR write now does not send the address.
struct I2cSbSet : I2cRig {
  I2cSbSet() { start(false); }
  Values go_on() override {
    w(I2cMaster::DR, 0x10);
    clock.advance_by(10 * us(25));
    return look({});
  }
};

// Receiving: the first byte in DR (RxNE), the second complete in the shifter (BTF), SCL held.
struct I2cTwoBytesIn : I2cRig {
  I2cTwoBytesIn() {
    addressed(0x11);
    r(I2cMaster::SR1);
    r(I2cMaster::SR2);
    clock.advance_by(2 * 9 * us(25));
  }
  Values go_on() override {
    Values seen = look({});
    for (int i = 0; i < 3; ++i) {
      seen.push_back(r(I2cMaster::DR));
      clock.advance_by(9 * us(25));
      seen = look(seen);
    }
    return seen;
  }
};

struct UsartRig : Rig {
  UsartRig() : usart(clock, bus, [] { return 72000000u; }, [] { return true; }) {
    bus.attach(Usart::kBase, Usart::kSize, usart);
    usart.on_frame([this](sim::Time, std::uint16_t data) { sent.push_back(data); });
    usart.write(Usart::BRR, 4, 0x271);  // 115200 Bd: a frame in 86.8 us
    usart.write(Usart::CR1, 4, Usart::CR1_UE | Usart::CR1_TE);
    clock.advance_by(us(100));  // the idle frame
    usart.write(Usart::DR, 4, 'A');
  }
  // The next byte written, with or without the SR read of TC's clearing sequence before it.
  Values go_on() override {
    Values seen{usart.read(Usart::SR, 4)};
    usart.write(Usart::DR, 4, 'B');
    seen.push_back(usart.read(Usart::SR, 4));
    clock.advance_by(us(200));
    seen.push_back(usart.read(Usart::SR, 4));
    seen.insert(seen.end(), sent.begin(), sent.end());
    return seen;
  }
  Usart usart;
  Values sent;
};

// A byte gone out, TC set.
struct UsartByteSent : UsartRig {
  UsartByteSent() { clock.advance_by(us(100)); }
  // TC is cleared by an SR read followed by a DR write: here the DR write alone.
  Values go_on() override {
    usart.write(Usart::DR, 4, 'B');
    Values seen{usart.read(Usart::SR, 4)};
    clock.advance_by(us(200));
    seen.push_back(usart.read(Usart::SR, 4));
    seen.insert(seen.end(), sent.begin(), sent.end());
    return seen;
  }
};

// A byte on the line, the next waiting in the data register.
struct UsartByteWaiting : UsartRig {
  UsartByteWaiting() { usart.write(Usart::DR, 4, 'C'); }
};

// Frames waiting in FIFO 0 (four into three places: FULL and FOVR set).
struct CanFramesWaiting : Rig {
  CanFramesWaiting()
      : can(clock, bus, [] { return 36000000u; }, [] { return true; }, [this](bool level) { irq.push_back(level); }) {
    bus.attach(BxCan::kBase, BxCan::kSize, can);
    w(BxCan::MCR, BxCan::MCR_INRQ);
    for (int i = 0; i < 100 && (r(BxCan::MSR) & BxCan::MSR_INAK) == 0; ++i) clock.advance_to_next_event();
    w(BxCan::BTR, 0x00630017);  // 125 kbit/s
    w(BxCan::FMR, r(BxCan::FMR) | BxCan::FMR_FINIT);
    w(BxCan::F0R1, 0);
    w(BxCan::F0R1 + 4, 0);
    w(BxCan::FA1R, 1);
    w(BxCan::FMR, r(BxCan::FMR) & ~BxCan::FMR_FINIT);
    w(BxCan::IER, BxCan::IER_FMPIE0);
    w(BxCan::MCR, 0);
    for (int i = 0; i < 100 && !can.in_normal_mode(); ++i) clock.advance_to_next_event();
    for (std::uint32_t id = 0x201; id <= 0x204; ++id) {
      can.receive(support::standard(id, {static_cast<std::uint8_t>(id), 0x11, 0x22, 0x33, 0x44, 0x55}));
    }
  }
  std::uint32_t r(std::uint32_t offset) { return can.read(offset, 4); }
  void w(std::uint32_t offset, std::uint32_t value) { can.write(offset, 4, value); }
  // The receive handler's work, frame by frame, and the interrupt line.
  Values go_on() override {
    Values seen;
    for (int i = 0; i < 4; ++i) {
      for (const std::uint32_t offset : {BxCan::RF0R, BxCan::RI0R, BxCan::RDT0R, BxCan::RDL0R, BxCan::RDH0R}) {
        seen.push_back(r(offset));
      }
      w(BxCan::RF0R, BxCan::RFR_RFOM);
    }
    seen.push_back(r(BxCan::RF0R));
    for (const bool level : irq) seen.push_back(level);
    return seen;
  }
  BxCan can;
  std::vector<bool> irq;
};

struct Case {
  const char* state;
  std::function<std::unique_ptr<Rig>()> make;
  std::uint32_t base;
  std::vector<std::uint32_t> registers;  // offsets, peeked in this order
  // The chip's reads of these registers change what follows (so a peek that behaved as a read
  // would show in go_on()); bxCAN's receive side changes only on writes.
  bool read_changes_it;
};

template <typename T>
std::function<std::unique_ptr<Rig>()> make() {
  return [] { return std::make_unique<T>(); };
}

std::string hex(const Values& values) {
  std::string text;
  char one[16];
  for (const std::uint32_t v : values) {
    std::snprintf(one, sizeof one, "%x ", v);
    text += one;
  }
  return text;
}

TEST(DebuggerPeek, LeavesEveryModelAsAnUntouchedTwinAndShowsWhatAReadWould) {
  const std::vector<Case> cases{
      {"I2C1 SR1 and SR2 with ADDR set", make<I2cAddrSet>(), I2cMaster::kBase, {I2cMaster::SR1, I2cMaster::SR2}, true},
      {"I2C1 SR1 with ADDR set", make<I2cAddrSet>(), I2cMaster::kBase, {I2cMaster::SR1}, true},
      {"I2C1 SR1 with SB set", make<I2cSbSet>(), I2cMaster::kBase, {I2cMaster::SR1}, true},
      {"I2C1 DR, SR1 and SR2 with RxNE and BTF set", make<I2cTwoBytesIn>(), I2cMaster::kBase,
       {I2cMaster::DR, I2cMaster::SR1, I2cMaster::SR2}, true},
      {"USART1 SR and DR with TC set", make<UsartByteSent>(), Usart::kBase, {Usart::SR, Usart::DR}, true},
      {"USART1 DR with a byte waiting to go out", make<UsartByteWaiting>(), Usart::kBase, {Usart::DR}, false},
      {"bxCAN RF0R and the FIFO 0 output mailbox with FULL and FOVR set", make<CanFramesWaiting>(), BxCan::kBase,
       {BxCan::RF0R, BxCan::RI0R, BxCan::RDT0R, BxCan::RDL0R, BxCan::RDH0R, BxCan::RF1R}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    const Values untouched = c.make()->go_on();

    // Peeked twice over, at both widths the debugger uses for a register.
    const std::unique_ptr<Rig> peeked = c.make();
    for (int round = 0; round < 2; ++round) {
      for (const std::uint32_t offset : c.registers) {
        peeked->bus.peek(c.base + offset, 4);
        peeked->bus.peek(c.base + offset, 2);
      }
    }
    EXPECT_EQ(hex(peeked->go_on()), hex(untouched));
    EXPECT_TRUE(peeked->bus.faults().empty());

    // Each peek shows the value the firmware's read would return there.
    for (const std::uint32_t offset : c.registers) {
      const std::unique_ptr<Rig> rig = c.make();
      const std::uint32_t seen = rig->bus.peek(c.base + offset, 4);
      EXPECT_EQ(seen, rig->bus.read(c.base + offset, 4)) << "offset 0x" << std::hex << offset;
    }

    if (c.read_changes_it) {
      const std::unique_ptr<Rig> read = c.make();
      for (const std::uint32_t offset : c.registers) read->bus.read(c.base + offset, 4);
      EXPECT_NE(hex(read->go_on()), hex(untouched)) << "the firmware's reads here change nothing: the case shows nothing";
    }
  }
}

}  // namespace
