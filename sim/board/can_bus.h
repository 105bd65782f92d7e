// The CAN bus outside the chip: frames offered by the other nodes take turns on it.
//
// A frame offered at a time goes on the bus at once if the bus is idle; otherwise it waits for
// the end of the frame on the bus and its interframe space. When the bus becomes free, the
// frames waiting arbitrate: the lowest arbitration field wins (can_arbitration_key), the others
// wait for the next turn; frames with the same field go in the order they were offered.
// A frame occupies the bus for its stuffed bits (can_frame_shape) at the bit time that the
// receiving controller is programmed to, read when the frame starts. The receiver takes the
// frame at its end of frame and, if it acknowledges, drives the ACK slot dominant.
#ifndef VELMORA_SIM_CAN_BUS_H
#define VELMORA_SIM_CAN_BUS_H

#include <cstdint>
#include <vector>
#include <functional>

#include "sim/board/can_wire.h"
#include "sim/core/can_frame.h"
#include "sim/core/clock.h"
#include "sim/core/line_observer.h"

namespace sim {

// How long frames waited for the bus, from the moment they were offered to their start of frame.
struct CanBusWaits {
  std::uint64_t offered = 0;    // frames offered to the bus
  std::uint64_t started = 0;    // of these, frames whose start of frame went out
  std::uint64_t completed = 0;  // of these, frames whose end of frame was on the bus
  std::uint64_t waited = 0;     // frames that did not start at the moment they were offered
  Time total_wait = 0;
  Time longest_wait = 0;
};

class CanBus {
 public:
  // `bit_time` gives the bit time in force (the receiver's BTR); `end_of_frame` hands the
  // frame to the receiver at its end of frame and says whether it acknowledged it.
  CanBus(Clock& clock, std::function<Time()> bit_time, std::function<bool(const CanFrame&)> end_of_frame);
  ~CanBus();
  CanBus(const CanBus&) = delete;
  CanBus& operator=(const CanBus&) = delete;

  // A node wants to send `frame` now.
  void offer(const CanFrame& frame);
  // The same as the last thing the caller's event does at this moment. With no other event
  // due at this moment, the arbitration that offer() leaves to an event of its own (so that
  // every offer of the moment is in) would be the next thing to run: an idle bus then
  // decides at once, with the same outcome and without the event.
  // `ack_slot`, when not 0, is the frame's ACK slot as can_frame_shape gives it, worked out
  // beforehand.
  void offer_last(const CanFrame& frame, std::uint8_t ack_slot = 0);

  const CanBusWaits& waits() const { return waits_; }
  // True while no frame is on the bus or waiting for it.
  bool idle() const { return !busy_ && waiting_.empty(); }

  // The receive line for a capture.
  void observe(LineObserver* observer) { probe_.attach(observer); }
  // The ACK slot of the frame on the bus is known only at its end of frame: until then no
  // drive before this time is final.
  Time lines_settled_before() const { return ack_pending_ ? ack_at_ : kNever; }

 private:
  struct Waiting {
    CanFrame frame;
    std::uint32_t key;
    std::uint64_t order;
    Time offered_at;
    std::uint8_t ack_slot = 0;  // known beforehand, or 0
  };

  void take(const CanFrame& frame, bool last, std::uint8_t ack_slot = 0);
  void arbitrate();
  void start(const Waiting& w);
  void end_of_frame();
  void schedule_arbitration(Time at, bool last = false);

  Clock& clock_;
  std::function<Time()> bit_time_;
  std::function<bool(const CanFrame&)> end_of_frame_;
  LineProbe probe_;

  // The lowest arbitration key wins, and of equal keys the frame offered first.
  static bool loses_to(const Waiting& a, const Waiting& b) { return a.key != b.key ? a.key > b.key : a.order > b.order; }
  std::vector<Waiting> waiting_;  // a heap: the winner first
  std::uint64_t next_order_ = 0;
  bool busy_ = false;             // a frame is on the bus (SOF to end of frame)
  Time free_at_ = 0;              // the end of the last frame's intermission
  bool arbitration_scheduled_ = false;
  Clock::EventId arbitration_event_ = 0;
  Clock::EventId end_event_ = 0;

  CanFrame on_bus_;
  Time bit_ = 0;
  Time ack_at_ = 0;
  bool ack_pending_ = false;
  CanBusWaits waits_;
};

}  // namespace sim

#endif
