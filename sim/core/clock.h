// The virtual clock: time in nanoseconds and the queue of events that models and external
// devices schedule on it. Time moves only when the simulation moves it; nothing here reads
// wall time.
#ifndef VELMORA_SIM_CLOCK_H
#define VELMORA_SIM_CLOCK_H

#include <cstdint>
#include <functional>
#include <map>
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
    queue_.emplace(Key{at < now_ ? now_ : at, id}, std::move(action));
    return id;
  }
  EventId schedule_in(Time delay, std::function<void()> action) { return schedule(now_ + delay, std::move(action)); }

  // Removes a scheduled event; does nothing if it already ran.
  void cancel(EventId id) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->first.second == id) {
        ++changes_;
        queue_.erase(it);
        return;
      }
    }
  }

  Time next_event_time() const { return queue_.empty() ? kNever : queue_.begin()->first.first; }
  // Counts the changes of the queue (events scheduled, cancelled or run): whoever keeps the next
  // event's time asks again only when it moved.
  std::uint64_t changes() const { return changes_; }

  // Moves the clock to `t`, running every event due up to and including `t` in time order.
  void advance_to(Time t) {
    while (!queue_.empty() && queue_.begin()->first.first <= t) {
      auto node = queue_.extract(queue_.begin());
      ++changes_;
      now_ = node.key().first;
      node.mapped()();
    }
    if (t > now_) now_ = t;
  }
  void advance_by(Time dt) { advance_to(now_ + dt); }

  // Jumps to the next event and runs it (and any others due at the same time).
  // Returns false when nothing is scheduled.
  bool advance_to_next_event() {
    if (queue_.empty()) return false;
    advance_to(queue_.begin()->first.first);
    return true;
  }

 private:
  using Key = std::pair<Time, EventId>;
  Time now_ = 0;
  EventId next_id_ = 1;
  std::uint64_t changes_ = 0;
  std::map<Key, std::function<void()>> queue_;
};

}  // namespace sim

#endif
