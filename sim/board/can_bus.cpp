#include "sim/board/can_bus.h"

#include <algorithm>
#include <utility>

namespace sim {

CanBus::CanBus(Clock& clock, std::function<Time()> bit_time, std::function<bool(const CanFrame&)> end_of_frame)
    : clock_(clock), bit_time_(std::move(bit_time)), end_of_frame_(std::move(end_of_frame)) {}

CanBus::~CanBus() {
  if (arbitration_scheduled_) clock_.cancel(arbitration_event_);
  if (busy_) clock_.cancel(end_event_);
}

void CanBus::offer(const CanFrame& frame) { take(frame, false); }

void CanBus::offer_last(const CanFrame& frame, std::uint8_t ack_slot) { take(frame, true, ack_slot); }

void CanBus::take(const CanFrame& frame, bool last, std::uint8_t ack_slot) {
  if (last && !busy_ && waiting_.empty() && !arbitration_scheduled_ && free_at_ <= clock_.now() &&
      clock_.next_event_time() > clock_.now() && !clock_.halted()) {
    // Alone on an idle bus with nothing else due now: it wins the arbitration that would run
    // next, without a wait in the heap.
    ++waits_.offered;
    start({frame, 0, next_order_++, clock_.now(), ack_slot});
    return;
  }
  ++waits_.offered;
  waiting_.push_back({frame, can_arbitration_key(frame), next_order_++, clock_.now(), ack_slot});
  std::push_heap(waiting_.begin(), waiting_.end(), loses_to);
  // Frames offered at the same moment arbitrate together: the decision waits until every
  // offer of this moment is in.
  if (!busy_) schedule_arbitration(std::max(free_at_, clock_.now()), last);
}

void CanBus::schedule_arbitration(Time at, bool last) {
  if (arbitration_scheduled_) return;
  if (last && at == clock_.now() && clock_.next_event_time() > at && !clock_.halted()) {
    // Nothing else is due now: the arbitration's event would run next.
    arbitrate();
    return;
  }
  arbitration_scheduled_ = true;
  arbitration_event_ = clock_.schedule(at, [this] {
    arbitration_scheduled_ = false;
    arbitrate();
  });
}

void CanBus::arbitrate() {
  if (busy_ || waiting_.empty()) return;
  // The winner heads the heap: a bus that cannot carry what is offered keeps a long queue, and
  // each arbitration costs its logarithm, not its length.
  std::pop_heap(waiting_.begin(), waiting_.end(), loses_to);
  const Waiting w = waiting_.back();
  waiting_.pop_back();
  start(w);
}

void CanBus::start(const Waiting& w) {
  const Time now = clock_.now();
  const Time wait = now - w.offered_at;
  ++waits_.started;
  if (wait > 0) {
    ++waits_.waited;
    waits_.total_wait += wait;
    waits_.longest_wait = std::max(waits_.longest_wait, wait);
  }
  busy_ = true;
  on_bus_ = w.frame;
  bit_ = std::max<Time>(bit_time_(), 1);
  unsigned until_end = 0;
  if (probe_.attached()) {
    // Every bit up to the ACK slot now (the CRC delimiter before it is recessive); the slot
    // itself when the receiver has decided.
    const CanWireFrame wire = encode_can_frame(w.frame);
    ack_at_ = now + bit_ * wire.ack_slot;
    until_end = wire.until_end_of_frame();
    ack_pending_ = true;
    std::uint8_t level = 1;
    for (unsigned i = 0; i < wire.ack_slot; ++i) {
      if (wire.bits[i] != level) {
        level = wire.bits[i];
        probe_(Driver::can_bus, now + bit_ * i, level != 0);
      }
    }
  } else {
    // Only the frame's length and ACK slot count: no bits to draw. The end of frame follows
    // the ACK slot.
    const unsigned ack_slot = w.ack_slot != 0 ? w.ack_slot : can_frame_shape(w.frame).ack_slot;
    ack_at_ = now + bit_ * ack_slot;
    until_end = ack_slot + CanWireFrame::kAckSlotToEndOfFrame;
  }
  end_event_ = clock_.schedule(now + bit_ * until_end, [this] { end_of_frame(); });
}

void CanBus::end_of_frame() {
  busy_ = false;
  ++waits_.completed;
  const bool acked = end_of_frame_(on_bus_);
  if (ack_pending_) {
    ack_pending_ = false;
    if (acked) {
      probe_(Driver::can_bus, ack_at_, false);
      probe_(Driver::can_bus, ack_at_ + bit_, true);
    }
  }
  free_at_ = clock_.now() + bit_ * CanWireFrame::kIntermissionBits;
  if (!waiting_.empty()) schedule_arbitration(free_at_);
}

}  // namespace sim
