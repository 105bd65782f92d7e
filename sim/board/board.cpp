/*
 * Joins the peripheral models to one clock and one bus and carries events between them and the
 * outside. CAN frames and key levels go in as events on the clock; interrupt lines come back
 * through the NVIC, and finished bytes, frames and line drives through observers. A reset through
 * RCC replaces the I2C1 and bxCAN objects, so the bus reaches them through slots, and what must
 * outlive them (attached devices, observers, counter totals) is held in Models. The Board methods
 * mostly forward to Models.
 */
#include "sim/board/board.h"

#include <algorithm>
#include <deque>
#include <utility>

#include "sim/board/can_bus.h"
#include "sim/core/device.h"
#include "sim/chip/bxcan.h"
#include "sim/chip/gpio.h"
#include "sim/carriers/host/heap.h"
#include "sim/chip/i2c.h"
#include "sim/chip/nvic.h"
#include "sim/chip/flash.h"
#include "sim/chip/rcc.h"
#include "sim/chip/tim.h"
#include "sim/chip/usart.h"

namespace sim {

namespace {

// Clock enable / reset bits.
constexpr std::uint32_t kApb2Afio = 1u << 0, kApb2GpioA = 1u << 2, kApb2GpioB = 1u << 3, kApb2Usart1 = 1u << 14;
constexpr std::uint32_t kApb1Tim2 = 1u << 0, kApb1I2c1 = 1u << 21, kApb1Can = 1u << 25;

constexpr unsigned kKeyPin = 1;      // A1
constexpr unsigned kCanRxPin = 11;   // A11
constexpr unsigned kUsartTxPin = 9;  // A9 (B6 with the remap)

// Forwards a bus region to a model that the board may replace (peripherals reset through RCC).
// It knows the model's class, so the access goes on without a second virtual call.
template <typename Model>
class Slot final : public Peripheral {
 public:
  explicit Slot(const char* name) : name_(name) {}
  // Must be called before the first access, as read, write and peek follow the pointer unchecked,
  // and again whenever the model is replaced.
  void set(Model* target) { target_ = target; }
  const char* name() const override { return name_; }
  std::uint32_t read(std::uint32_t offset, unsigned width) override { return target_->read(offset, width); }
  void write(std::uint32_t offset, unsigned width, std::uint32_t value) override {
    target_->write(offset, width, value);
  }
  std::uint32_t peek(std::uint32_t offset, unsigned width) override { return target_->peek(offset, width); }

 private:
  const char* name_;
  Model* target_ = nullptr;
};

}  // namespace

// The models report their lines here; the board passes the drives on to the observer,
// the USART's only while its output reaches pin A9.
struct Board::Models : LineObserver {
  explicit Models(Board& board);

  void drive(Driver driver, Time at, bool high) override;
  void observe(LineObserver* observer);
  void gpio_i2c_drives();
  void holder_drive();

  void make_i2c();
  void make_can();
  void peripheral_reset(int bus_number, std::uint32_t bits);
  void serial_frame(Time at, std::uint16_t data);
  void i2c_lines_driven();

  // Members are built in the order they are declared here, so clock and bus come first: the models
  // below take references to them.
  Clock clock;
  Bus bus;
  Heap heap;
  Rcc rcc;
  FlashInterface flash;
  Nvic nvic;
  Afio afio;
  GpioPort gpioa;
  GpioPort gpiob;
  Usart usart1;
  GeneralTimer tim2;
  std::unique_ptr<I2cMaster> i2c1;
  std::unique_ptr<BxCan> can1;
  Slot<I2cMaster> i2c_slot{"I2C1"};
  Slot<BxCan> can_slot{"bxCAN"};

  std::vector<I2cDevice*> i2c_devices;
  std::function<void(const I2cTransfer&)> i2c_observer;
  std::function<void(Board::I2cControl)> i2c_control_observer;
  std::vector<SerialByte> serial;
  std::vector<std::function<void(const SerialByte&)>> serial_observers;
  bool keep_serial = true;
  std::function<void(Time, const CanFrame&)> can_observer;
  struct OfferedFrame {
    CanFrame frame;
    Time at;
    bool ended = false;
    bool received = false;
  };
  // Filled only while can_observer is set, since the end-of-frame callback drains it only then.
  std::deque<OfferedFrame> offered;  // frames offered and not yet reported, for can_observer
  struct Delivery {
    CanFrame frame;
    Time at;
  };
  ParkedValues<Delivery> deliveries;  // frames whose offer to the bus is scheduled
  std::uint64_t serial_not_on_pin = 0;
  std::uint64_t can_delivered = 0;
  // Only the accepted, lost_overrun, dropped_not_ready and filtered_out fields are used here;
  // can_counters() takes the rest from the bus and from can_delivered.
  CanCounters can_counters;  // what controllers replaced by a reset had counted
  CanCounters can_view;
  // I2C1's lines driven by hand through GPIOB: both seen low, then both high again.
  bool scl_driven_low = false;
  bool sda_driven_low = false;

  std::function<void(const CanFrame&)> can_end_observer;
  CanBus can_bus;
  // Null while nobody observes; the reporting functions check it before each drive.
  LineObserver* lines = nullptr;
  // The last drives reported for the lines the board itself watches.
  bool gpio_scl = true, gpio_sda = true, holder_sda = true;
};

Board::Models::Models(Board& board)
    : rcc(clock, bus),
      flash(bus, [this] { return rcc.sysclk_hz(); }),
      nvic(bus),
      afio(bus, rcc.apb2_gate(kApb2Afio)),
      gpioa("GPIOA", GpioPort::kGpioA, bus, rcc.apb2_gate(kApb2GpioA)),
      gpiob("GPIOB", GpioPort::kGpioB, bus, rcc.apb2_gate(kApb2GpioB)),
      usart1(clock, bus, [this] { return rcc.pclk2_hz(); }, rcc.apb2_gate(kApb2Usart1)),
      tim2("TIM2", GeneralTimer::kTim2, clock, bus, [this] { return rcc.apb1_timer_hz(); },
           rcc.apb1_gate(kApb1Tim2), [this](bool level) { nvic.set_line(device::kIrqTim2, level); }),
      can_bus(
          clock, [this] { return can1->bit_time(); },
          [this](const CanFrame& frame) {
            ++can_delivered;
            if (can_end_observer) can_end_observer(frame);
            // With no observer the controller's answer goes straight back to the bus and the
            // offered queue is left alone.
            if (!can_observer) return can1->receive(frame);
            // Frames take turns on the bus: report them in the order they were offered, each
            // once it and every frame offered before it have ended.
            OfferedFrame* entry = nullptr;
            // Frames are matched by content, so of two equal frames waiting, the one offered first
            // is taken as the one that ended.
            for (OfferedFrame& o : offered) {
              if (!o.ended && o.frame == frame) {
                entry = &o;
                break;
              }
            }
            const bool received = can1->receive(frame);
            if (entry != nullptr) {
              entry->ended = true;
              entry->received = received;
            } else if (received) {
              // A frame missing from the queue, such as one offered before the observer was set,
              // is reported with its end time because its offer time was not kept.
              can_observer(clock.now(), frame);
            }
            // If A is offered before B but B wins the bus, B's end only marks its entry, as A at
            // the front has not ended. A's end then reports A and B in that order. Entries the
            // controller did not receive are dropped without a report.
            while (!offered.empty() && offered.front().ended) {
              if (offered.front().received) can_observer(offered.front().at, offered.front().frame);
              offered.pop_front();
            }
            return received;
          }) {
  rcc.set_irq_line([this](bool level) { nvic.set_line(device::kIrqRcc, level); });
  // Refreshes the cached core rate that core_clock_hz() returns, then lets the flash model and
  // TIM2 follow the new clocks.
  rcc.on_clock_change([this, &board] {
    board.core_hz_ = rcc.hclk_hz();
    flash.check_latency(false);
    tim2.clock_changed();
  });
  rcc.on_peripheral_reset([this](int bus_number, std::uint32_t bits) { peripheral_reset(bus_number, bits); });
  usart1.set_irq_line([this](bool level) { nvic.set_line(device::kIrqUsart1, level); });
  usart1.on_frame([this](Time at, std::uint16_t data) { serial_frame(at, data); });

  gpioa.set_external(kKeyPin, GpioPort::External::PullUp);
  gpioa.set_external(kCanRxPin, GpioPort::External::High);
  gpiob.set_external(6, GpioPort::External::PullUp);
  gpiob.set_external(7, GpioPort::External::PullUp);
  gpiob.on_output_change([this] {
    i2c_lines_driven();
    gpio_i2c_drives();
  });

  // Both calls come before the bus is attached, so that each slot has a target by the time an
  // access can arrive.
  make_i2c();
  make_can();

  // TIM2 is attached directly because its reset works in place and the object stays the same; I2C1
  // and bxCAN are replaced on reset and need their slots.
  bus.attach(GeneralTimer::kTim2, GeneralTimer::kSize, tim2);
  bus.attach(I2cMaster::kBase, I2cMaster::kSize, i2c_slot);
  bus.attach(BxCan::kBase, BxCan::kSize, can_slot);
  bus.attach(Afio::kBase, Afio::kSize, afio);
  bus.attach(GpioPort::kGpioA, GpioPort::kSize, gpioa);
  bus.attach(GpioPort::kGpioB, GpioPort::kSize, gpiob);
  bus.attach(Usart::kBase, Usart::kSize, usart1);
  bus.attach(Rcc::kBase, Rcc::kSize, rcc);
  bus.attach(FlashInterface::kBase, FlashInterface::kSize, flash);
  bus.attach(Nvic::kBase, Nvic::kSize, nvic);
}

// SCL (B6) and SDA (B7) driven as general-purpose outputs low and high again move both of
// I2C1's input filters, which is what clears a BUSY flag stuck at power-up.
void Board::Models::i2c_lines_driven() {
  constexpr unsigned kScl = 6, kSda = 7;
  const auto by_hand = [this](unsigned pin) { return gpiob.is_output(pin) && !gpiob.is_alternate_output(pin); };
  // Leaving early keeps the two low flags, so a pulse begun before a pin changed its mode still
  // counts.
  if (!by_hand(kScl) || !by_hand(kSda)) return;
  const bool scl = gpiob.level(kScl), sda = gpiob.level(kSda);
  if (!scl) scl_driven_low = true;
  if (!sda) sda_driven_low = true;
  // The lines need not be low together: SDA low and high, then SCL low and high, sets both flags
  // and fires once, when both read high. Clearing the flags makes the next bus clear need a low on
  // each line again.
  if (scl && sda && scl_driven_low && sda_driven_low) {
    scl_driven_low = sda_driven_low = false;
    i2c1->bus_lines_toggled();
    if (i2c_control_observer) i2c_control_observer(Board::I2cControl::bus_cleared);
  }
}

void Board::Models::drive(Driver driver, Time at, bool high) {
  if (lines == nullptr) return;
  // Tested at each drive and not replayed, so a change made while A9 is not the USART's output
  // never reaches the observer, even if the pin is configured later.
  if (driver == Driver::usart1 &&
      (!gpioa.is_alternate_output(kUsartTxPin) || (afio.mapr() & Afio::MAPR_USART1_REMAP) != 0)) {
    return;
  }
  lines->drive(driver, at, high);
}

void Board::Models::observe(LineObserver* observer) {
  lines = observer;
  // The models report to this object, not to the observer itself, so that drive() can filter them;
  // a null observer detaches them too.
  LineObserver* self = observer != nullptr ? this : nullptr;
  can_bus.observe(self);
  usart1.observe(self);
  i2c1->observe(self);
  // A new observer is taken to start with every line high. Resetting the remembered levels makes
  // the two calls below report just the lines that are low now.
  gpio_scl = gpio_sda = holder_sda = true;
  gpio_i2c_drives();
  holder_drive();
}

// B6 and B7 as general-purpose outputs drive the I2C lines by hand; otherwise they let go.
void Board::Models::gpio_i2c_drives() {
  if (lines == nullptr) return;
  const auto drive_of = [this](unsigned pin) {
    // True means high or let go: a pin that is not a plain output does not pull the line, whatever
    // level it reads.
    return !(gpiob.is_output(pin) && !gpiob.is_alternate_output(pin)) || gpiob.level(pin);
  };
  const bool scl = drive_of(6), sda = drive_of(7);
  // Reports only changes; the assignment inside the call stores the new level as the last one
  // reported.
  if (scl != gpio_scl) lines->drive(Driver::gpio_scl, clock.now(), gpio_scl = scl);
  if (sda != gpio_sda) lines->drive(Driver::gpio_sda, clock.now(), gpio_sda = sda);
}

void Board::Models::holder_drive() {
  if (lines == nullptr) return;
  // One holder is enough to keep SDA low, so the line is released only when no attached device
  // holds it.
  const bool held = std::any_of(i2c_devices.begin(), i2c_devices.end(), [](const I2cDevice* d) { return d->holds_bus(); });
  if (!held != holder_sda) lines->drive(Driver::i2c_holder, clock.now(), holder_sda = !held);
}

void Board::Models::make_i2c() {
  // Read before the old master is destroyed, because a stuck BUSY flag has to survive the reset.
  // On the first call there is no master and the flag is false.
  const bool stuck = i2c1 && i2c1->busy_stuck();
  i2c1 = std::make_unique<I2cMaster>(
      clock, bus, [this] { return rcc.pclk1_hz(); }, rcc.apb1_gate(kApb1I2c1),
      [this](bool level) { nvic.set_line(device::kIrqI2c1Event, level); });
  i2c1->set_error_irq_line([this](bool level) { nvic.set_line(device::kIrqI2c1Error, level); });
  if (i2c_observer) i2c1->set_transfer_observer(i2c_observer);
  // This looks up i2c_control_observer at each call, so an observer set later works at once. The
  // transfer observer is handed over as a copy instead and has to be passed to every new master.
  i2c1->set_control_observer([this](I2cMaster::Control c) {
    if (i2c_control_observer) {
      i2c_control_observer(c == I2cMaster::Control::disabled ? Board::I2cControl::disabled
                                                             : Board::I2cControl::software_reset);
    }
  });
  if (lines != nullptr) {
    // The replaced master's lines are let go; the new one reports its own.
    for (Driver d : {Driver::i2c1_scl, Driver::i2c1_sda, Driver::i2c1_addressee}) lines->drive(d, clock.now(), true);
    i2c1->observe(this);
  }
  for (I2cDevice* device : i2c_devices) i2c1->attach(*device);
  if (stuck) i2c1->set_busy_stuck(true);
  // The replaced master may have left a line high, so both are lowered for its successor.
  nvic.set_line(device::kIrqI2c1Event, false);
  nvic.set_line(device::kIrqI2c1Error, false);
  // Until this point the slot still holds the destroyed master's address, so nothing before it may
  // go through the bus to I2C1.
  i2c_slot.set(i2c1.get());
}

void Board::Models::make_can() {
  if (can1) {
    // What the replaced controller counted stays counted.
    const BxCanCounters& c = can1->counters();
    can_counters.accepted += c.accepted[0];
    can_counters.lost_overrun += c.lost_overrun[0];
    can_counters.dropped_not_ready += c.dropped_not_ready;
    can_counters.filtered_out += c.filtered_out;
  }
  can1 = std::make_unique<BxCan>(
      clock, bus, [this] { return rcc.pclk1_hz(); }, rcc.apb1_gate(kApb1Can),
      [this](bool level) { nvic.set_line(device::kIrqCanRx0, level); });
  can1->set_fifo1_irq_line([this](bool level) { nvic.set_line(device::kIrqCanRx1, level); });
  nvic.set_line(device::kIrqCanRx0, false);
  nvic.set_line(device::kIrqCanRx1, false);
  can_slot.set(can1.get());
}

// Several bits may be set at once and each is handled in turn; any bus number other than 2 is
// treated as APB1.
void Board::Models::peripheral_reset(int bus_number, std::uint32_t bits) {
  if (bus_number == 2) {
    if (bits & kApb2Afio) afio.reset();
    if (bits & kApb2GpioA) gpioa.reset();
    if (bits & kApb2GpioB) {
      gpiob.reset();
      // The reset can end a drive by hand on B6 or B7, and the observer has to see those lines let
      // go.
      gpio_i2c_drives();
    }
    if (bits & kApb2Usart1) usart1.reset();
  } else {
    if (bits & kApb1Tim2) tim2.reset();
    if (bits & kApb1I2c1) make_i2c();
    if (bits & kApb1Can) make_can();
  }
}

void Board::Models::serial_frame(Time at, std::uint16_t data) {
  const bool remapped = (afio.mapr() & Afio::MAPR_USART1_REMAP) != 0;
  const GpioPort& port = remapped ? gpiob : gpioa;
  const unsigned pin = remapped ? 6 : kUsartTxPin;
  // The pin is checked when the frame ends. A frame that fails is counted but neither stored nor
  // shown to the observers.
  if (!port.is_alternate_output(pin)) {
    ++serial_not_on_pin;
    return;
  }
  // Only the low eight bits are kept: a 9-bit frame of 0x141 is recorded as 0x41.
  const SerialByte byte{at, static_cast<std::uint8_t>(data)};
  if (keep_serial) serial.push_back(byte);
  for (auto& observer : serial_observers) observer(byte);
}

Board::Board() : models_(std::make_unique<Models>(*this)) {
  clock_ = &models_->clock;
  bus_ = &models_->bus;
  // The default initialiser of core_hz_ runs after models_ is built and would wipe a rate stored
  // during that time, so the value is read here.
  core_hz_ = models_->rcc.hclk_hz();
}
// Defined here because unique_ptr needs the complete Models type to delete it, and the header only
// declares it.
Board::~Board() = default;

void Board::can_deliver(Time at, const CanFrame& frame) {
  Models* m = models_.get();
  const std::uint32_t place = m->deliveries.park({frame, at});
  m->clock.schedule(at, [m, place] {
    const Models::Delivery d = m->deliveries.take(place);
    // Queued when the offer happens, not when can_deliver is called, so calls made out of time
    // order still give a queue in offer order.
    if (m->can_observer) m->offered.push_back({d.frame, d.at});
    m->can_bus.offer_last(d.frame);
  });
}

void Board::can_deliver_now(const CanFrame& frame, std::uint8_t ack_slot) {
  Models* m = models_.get();
  // The same steps as the event in can_deliver, without the scheduling; keep the two alike.
  if (m->can_observer) m->offered.push_back({frame, m->clock.now()});
  m->can_bus.offer_last(frame, ack_slot);
}

bool Board::can_bus_idle() const { return models_->can_bus.idle(); }

void Board::on_can_end_of_frame(std::function<void(const CanFrame&)> observer) {
  models_->can_end_observer = std::move(observer);
}

void Board::on_can_received(std::function<void(Time, const CanFrame&)> observer) {
  models_->can_observer = std::move(observer);
}

void Board::key_level(Time at, bool high) {
  Models* m = models_.get();
  m->clock.schedule(at, [m, high] {
    m->gpioa.set_external(kKeyPin, high ? GpioPort::External::PullUp : GpioPort::External::Low);
    if (m->lines != nullptr) m->lines->drive(Driver::key, m->clock.now(), high);
  });
}

void Board::i2c_hold_changed(Time recheck_at) {
  Models* m = models_.get();
  // Looks now and again at the recheck time; if nothing has changed by then, holder_drive reports
  // nothing.
  m->holder_drive();
  m->clock.schedule(recheck_at, [m] { m->holder_drive(); });
}

void Board::observe_lines(LineObserver* observer) { models_->observe(observer); }

Time Board::lines_settled_before() const {
  const Models& m = *models_;
  // The current time is one bound because the board stamps its own drives (key, GPIO, holder,
  // handlers) with it; the CAN bus and I2C1 may still report earlier ones.
  return std::min({m.clock.now(), m.can_bus.lines_settled_before(), m.i2c1->lines_settled_before()});
}

const std::vector<SerialByte>& Board::serial() const { return models_->serial; }

void Board::on_serial(std::function<void(const SerialByte&)> observer) {
  models_->serial_observers.push_back(std::move(observer));
}

void Board::keep_serial(bool keep) { models_->keep_serial = keep; }

void Board::attach_i2c(I2cDevice& device) {
  // Only the pointer is kept, and it is used again for each new master, so the device must stay
  // alive as long as the board uses it.
  models_->i2c_devices.push_back(&device);
  models_->i2c1->attach(device);
}

void Board::set_crystal_present(bool present) { models_->rcc.set_crystal_present(present); }

const CanCounters& Board::can_counters() const {
  Models& m = *models_;
  const BxCanCounters& c = m.can1->counters();
  const CanCounters& out = m.can_counters;
  // Totals of earlier (reset) controllers are kept in can_counters; add the present one's.
  CanCounters& view = m.can_view;
  const CanBusWaits& waits = m.can_bus.waits();
  view.offered = waits.offered;
  view.delivered = m.can_delivered;
  view.waited = waits.waited;
  view.wait_total = waits.total_wait;
  view.wait_longest = waits.longest_wait;
  // If a controller accepted 100 frames before its reset and the present one 5, this gives 105.
  // The result refers to one shared view that the next call overwrites, so copy it to compare two
  // moments.
  view.accepted = out.accepted + c.accepted[0];
  view.lost_overrun = out.lost_overrun + c.lost_overrun[0];
  view.dropped_not_ready = out.dropped_not_ready + c.dropped_not_ready;
  view.filtered_out = out.filtered_out + c.filtered_out;
  return view;
}

int Board::pending_irq() const { return models_->nvic.next_to_take(); }
namespace {
// The handler lines a capture shows.
bool handler_line(int irq, Driver& driver) {
  if (irq == device::kIrqCanRx0) {
    driver = Driver::can_rx0_isr;
  } else if (irq == device::kIrqTim2) {
    driver = Driver::tim2_isr;
  } else {
    return false;
  }
  return true;
}
}  // namespace

void Board::enter_irq(int irq) {
  models_->nvic.enter(irq);
  Driver d{};
  // Together with exit_irq this draws the handler as a high pulse from entry to return; interrupts
  // that handler_line does not know draw nothing.
  if (models_->lines != nullptr && handler_line(irq, d)) models_->lines->drive(d, models_->clock.now(), true);
}

void Board::exit_irq(int irq) {
  models_->nvic.exit(irq);
  Driver d{};
  if (models_->lines != nullptr && handler_line(irq, d)) models_->lines->drive(d, models_->clock.now(), false);
}
bool Board::irq_active(int irq) const { return models_->nvic.active(irq); }
bool Board::irq_enabled(int irq) const { return models_->nvic.enabled(irq); }

std::uint32_t Board::pclk1_hz() const { return models_->rcc.pclk1_hz(); }
std::uint32_t Board::pclk2_hz() const { return models_->rcc.pclk2_hz(); }

bool Board::tim2_counting() const {
  // The header spells out the counter's address because it only forward-declares GeneralTimer;
  // this stops the build if the two ever differ.
  static_assert(kTim2Counter == GeneralTimer::kTim2 + GeneralTimer::CNT);
  return models_->tim2.counting();
}

Time Board::next_value_change(std::uint32_t address) const {
  // While TIM2 is stopped its counter also gives kNever, as changes_without_event requires it to
  // be counting.
  return changes_without_event(address) ? models_->tim2.next_count_time() : kNever;
}

void Board::on_i2c_transfer(std::function<void(const I2cTransfer&)> observer) {
  // Stored for masters made by later resets and also given to the present one.
  models_->i2c_observer = observer;
  models_->i2c1->set_transfer_observer(std::move(observer));
}

void Board::on_i2c_control(std::function<void(I2cControl)> observer) {
  models_->i2c_control_observer = std::move(observer);
}

std::uint64_t Board::serial_frames_not_on_pin() const { return models_->serial_not_on_pin; }

bool Board::pin_level(char port, unsigned pin) const {
  // Any letter other than 'A' reads port B.
  return (port == 'A' ? models_->gpioa : models_->gpiob).level(pin);
}

Heap& Board::heap() { return models_->heap; }
Rcc& Board::rcc() { return models_->rcc; }
FlashInterface& Board::flash() { return models_->flash; }
Nvic& Board::nvic() { return models_->nvic; }
Afio& Board::afio() { return models_->afio; }
GpioPort& Board::gpioa() { return models_->gpioa; }
GpioPort& Board::gpiob() { return models_->gpiob; }
Usart& Board::usart1() { return models_->usart1; }
GeneralTimer& Board::tim2() { return models_->tim2; }
I2cMaster& Board::i2c1() { return *models_->i2c1; }
BxCan& Board::can1() { return *models_->can1; }

}  // namespace sim
