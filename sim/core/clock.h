// The virtual clock: time in nanoseconds and the queue of events that models and external
// devices schedule on it. Time moves only when the simulation moves it; nothing here reads
// wall time.
#ifndef VELMORA_SIM_CLOCK_H
#define VELMORA_SIM_CLOCK_H

#include <cstdint>
#include <functional>
#include <iterator>
#include <vector>
#include <utility>

namespace sim {

using Time = std::uint64_t;  // nanoseconds since reset

constexpr Time kNever = ~Time{0};
constexpr Time us(double v) { return static_cast<Time>(v * 1000.0 + 0.5); }
constexpr Time ms(double v) { return static_cast<Time>(v * 1000000.0 + 0.5); }
constexpr Time seconds(double v) { return static_cast<Time>(v * 1e9 + 0.5); }

class Clock {
 public:
  using EventId = std::uint64_t;

  Time now() const { return now_; }

  // Runs `action` when the clock reaches `at` (at once on the next advance if `at` has passed).
  // Events at the same time run in the order they were scheduled.
  EventId schedule(Time at, std::function<void()> action) {
    const EventId id = next_id_++;
    ++changes_;
    Event event{at < now_ ? now_ : at, id, std::move(action)};
    // The queue is short (a few models' next steps): it is kept sorted, the next event last.
    auto later = queue_.end();
    while (later != queue_.begin() && std::prev(later)->at <= event.at) --later;
    queue_.insert(later, std::move(event));
    return id;
  }
  EventId schedule_in(Time delay, std::function<void()> action) { return schedule(now_ + delay, std::move(action)); }

  // Removes a scheduled event; does nothing if it already ran.
  void cancel(EventId id) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->id == id) {
        ++changes_;
        queue_.erase(it);
        return;
      }
    }
  }

  Time next_event_time() const { return queue_.empty() ? kNever : queue_.back().at; }
  // Nothing is due up to `t` (no event, no watcher's look, no halt): advancing there only moves
  // the time.
  bool nothing_due_by(Time t) const { return t < next_event_time() && t < next_tick_ && !halted_; }
  // advance_to(t) where nothing_due_by(t): the time alone moves.
  void move_to(Time t) {
    target_ = t;
    if (t > now_) now_ = t;
  }
  // Counts the changes of the queue (events scheduled, cancelled or run): whoever keeps the next
  // event's time asks again only when it moved.
  std::uint64_t changes() const { return changes_; }

  // Moves the clock to `t`, running every event due up to and including `t` in time order.
  // A halted clock does not move.
  void advance_to(Time t) {
    if (halted_) return;
    target_ = t;
    for (;;) {
      const Time event = next_event_time();
      if (next_tick_ <= t && next_tick_ < event) {
        // The watcher looks between the events, after those due at the same moment.
        if (next_tick_ > now_) now_ = next_tick_;
        next_tick_ += tick_period_;
        tick_();
        if (halted_) return;
        continue;
      }
      if (event > t) break;
      Event next = std::move(queue_.back());
      queue_.pop_back();
      ++changes_;
      now_ = next.at;
      next.action();
      if (halted_) return;
    }
    if (t > now_) now_ = t;
  }

  // A watcher of the passing time (a window that paces the run to the wall clock, outputs
  // sent as they are made): called every `period` of virtual time while the clock moves. It
  // is no event: next_event_time() does not show it, so what a carrier does (and so the run's
  // course) is the same with and without it. What it schedules must lie after both
  // advancing_to() and next_event_time(), which a carrier may already have planned to reach.
  void watch(Time period, std::function<void()> tick) {
    tick_period_ = period;
    tick_ = std::move(tick);
    next_tick_ = tick_ ? now_ + period : kNever;
  }
  // The time the advance in progress goes to (the last one, between advances).
  Time advancing_to() const { return target_; }

  // Stops the clock where it is, in the middle of an advance too: the run is over. A carrier
  // notices it as the end of its run.
  void halt() { halted_ = true; }
  bool halted() const { return halted_; }
  void advance_by(Time dt) { advance_to(now_ + dt); }

  // Jumps to the next event and runs it (and any others due at the same time).
  // Returns false when nothing is scheduled.
  bool advance_to_next_event() {
    if (queue_.empty()) return false;
    advance_to(queue_.back().at);
    return true;
  }

 private:
  struct Event {
    Time at;
    EventId id;
    std::function<void()> action;
  };
  Time now_ = 0;
  EventId next_id_ = 1;
  std::uint64_t changes_ = 0;
  // Latest first. Among events at the same time the one scheduled first sits nearer the end:
  // a new event goes in front of every event not later than it.
  std::vector<Event> queue_;
  Time target_ = 0;
  bool halted_ = false;
  Time next_tick_ = kNever;
  Time tick_period_ = 0;
  std::function<void()> tick_;
};

// Values that scheduled actions take when they run, held here under a number so that the
// action itself holds only that number and a pointer: an action of that size fits the
// std::function's own storage, and scheduling it allocates nothing. The places are reused.
template <class T>
class ParkedValues {
 public:
  std::uint32_t park(const T& value) {
    if (free_.empty()) {
      values_.push_back(value);
      return static_cast<std::uint32_t>(values_.size() - 1);
    }
    const std::uint32_t place = free_.back();
    free_.pop_back();
    values_[place] = value;
    return place;
  }
  // The value parked under `place`, which is free again.
  T take(std::uint32_t place) {
    free_.push_back(place);
    return values_[place];
  }

 private:
  std::vector<T> values_;
  std::vector<std::uint32_t> free_;
};

}  // namespace sim

#endif
