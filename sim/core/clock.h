// The virtual clock: time in nanoseconds and the queue of events that models and external
// devices schedule on it. Time moves only when the simulation moves it; nothing here reads
// wall time.
#ifndef VELMORA_SIM_CLOCK_H
#define VELMORA_SIM_CLOCK_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace sim {

using Time = std::uint64_t;  // nanoseconds since reset

constexpr Time kNever = ~Time{0};
constexpr Time us(double v) { return static_cast<Time>(v * 1000.0 + 0.5); }
constexpr Time ms(double v) { return static_cast<Time>(v * 1000000.0 + 0.5); }
constexpr Time seconds(double v) { return static_cast<Time>(v * 1e9 + 0.5); }

class Clock {
 public:
  using EventId = std::uint64_t;

  Clock() = default;
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;

  Time now() const { return now_; }

  // Runs `action` when the clock reaches `at` (at once on the next advance if `at` has passed).
  // Events at the same time run in the order they were scheduled.
  // An action of at most two pointers' size that copies as plain bytes (a lambda holding
  // `this` and a number, ...) is held in the event itself: scheduling it allocates nothing and
  // the queue moves its events as bytes. Any other action waits in a std::function of its own.
  template <class F>
  EventId schedule(Time at, F&& action) {
    using A = std::decay_t<F>;
    // Made in its place in the queue: a copy from a half-written one would wait for its stores.
    Event& event = insert(at < now_ ? now_ : at);
    if constexpr (std::is_trivially_copyable_v<A> && sizeof(A) <= kInlineBytes &&
                  alignof(A) <= alignof(std::uint64_t) && !std::is_same_v<A, std::function<void()>>) {
      static_assert(std::is_invocable_r_v<void, A&>, "an event's action takes no arguments");
      ::new (static_cast<void*>(event.store)) A(std::forward<F>(action));
      event.run = [](Clock& clock, Event& e) {
        // Copied out as its own type (word by word as it was stored), then the event leaves.
        A run = *std::launder(reinterpret_cast<A*>(e.store));
        clock.queue_.pop_back();
        run();
      };
    } else {
      // The event waits for its action's place: parking may throw, and the queue must not keep
      // an event without one.
      event.run = nullptr;
      std::uint32_t place = 0;
      try {
        place = park(std::function<void()>(std::forward<F>(action)));
      } catch (...) {
        erase_last_inserted();
        throw;
      }
      std::memcpy(event.store, &place, sizeof place);
      event.run = &run_parked;
    }
    return event.id;
  }
  template <class F>
  EventId schedule_in(Time delay, F&& action) {
    return schedule(now_ + delay, std::forward<F>(action));
  }

  // Removes a scheduled event; does nothing if it already ran.
  void cancel(EventId id) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->id == id) {
        ++changes_;
        if (it->run == &run_parked) release(parked_place(*it));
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
      Event& next = queue_.back();
      ++changes_;
      now_ = next.at;
      // Takes its action out and the event off the queue before running the action, which may
      // schedule others.
      next.run(*this, next);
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
  static constexpr std::size_t kInlineBytes = 2 * sizeof(void*);
  // Plain bytes: the queue inserts and removes by moving memory.
  struct Event {
    Time at;
    EventId id;
    void (*run)(Clock&, Event&);
    alignas(std::uint64_t) unsigned char store[kInlineBytes];
  };
  static_assert(std::is_trivially_copyable_v<Event>);

  // A new event at `at`, its time and number set, in its place in the queue (valid until the
  // queue changes again).
  Event& insert(Time at) {
    ++changes_;
    // The queue is short (a few models' next steps): it is kept sorted, the next event last.
    std::size_t place = queue_.size();
    while (place > 0 && queue_[place - 1].at <= at) --place;
    queue_.emplace_back();
    // The few later events move up by one, an event at a time (no call of memmove for them).
    Event* const slot = queue_.data() + place;
    for (Event* e = queue_.data() + queue_.size() - 1; e != slot; --e) copy_event(e - 1, e);
    slot->at = at;
    slot->id = next_id_++;
    last_inserted_ = place;
    return *slot;
  }
  [[gnu::always_inline]] static void copy_event(const Event* from, Event* to) {
    // Five words, so that the compiler does not make the loop around it a call of memmove.
    std::uint64_t words[sizeof(Event) / 8];
    static_assert(sizeof(Event) % 8 == 0);
    std::memcpy(words, from, sizeof words);
    std::memcpy(static_cast<void*>(to), words, sizeof words);
  }
  void erase_last_inserted() {
    queue_.erase(queue_.begin() + static_cast<std::ptrdiff_t>(last_inserted_));
  }

  // Actions that do not fit an event wait here under a number; the places are reused.
  std::uint32_t park(std::function<void()> action) {
    if (free_parked_.empty()) {
      parked_.push_back(std::move(action));
      return static_cast<std::uint32_t>(parked_.size() - 1);
    }
    const std::uint32_t place = free_parked_.back();
    free_parked_.pop_back();
    parked_[place] = std::move(action);
    return place;
  }
  void release(std::uint32_t place) {
    parked_[place] = nullptr;
    free_parked_.push_back(place);
  }
  // An event of a parked action holds the action's place.
  static std::uint32_t parked_place(const Event& e) {
    std::uint32_t place = 0;
    std::memcpy(&place, e.store, sizeof place);
    return place;
  }
  static void run_parked(Clock& clock, Event& e) {
    const std::uint32_t place = parked_place(e);
    clock.queue_.pop_back();
    // Taken out first: the action may schedule others, which may reuse its place.
    std::function<void()> action = std::move(clock.parked_[place]);
    clock.release(place);
    action();
  }

  Time now_ = 0;
  EventId next_id_ = 1;
  std::uint64_t changes_ = 0;
  // Latest first. Among events at the same time the one scheduled first sits nearer the end:
  // a new event goes in front of every event not later than it.
  std::vector<Event> queue_;
  std::size_t last_inserted_ = 0;
  std::vector<std::function<void()>> parked_;
  std::vector<std::uint32_t> free_parked_;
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
