/*
 * Ties a simulated run to the wall clock, a window, CAN input and serial outputs. start hooks tick
 * into the board's clock; tick holds virtual time back to the requested speed and calls service
 * whenever enough wall time has passed. service takes in signals, keys and frames, then flushes
 * the outputs and repaints. Reasons to stop go through end, which records the first one and halts
 * the clock.
 */
#include "sim/frontends/live/live_session.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <thread>

namespace sim {

namespace {

constexpr auto kServiceInterval = std::chrono::milliseconds(2);
constexpr auto kPaintInterval = std::chrono::microseconds(16667);  // at most 60 repaints a second
constexpr auto kStatusInterval = std::chrono::milliseconds(200);
// Waits are cut into pieces of at most this length, so that signals and the window are still
// looked after during a long one.
constexpr auto kLongestSleep = std::chrono::milliseconds(5);

// A signal handler may do little more than set such a flag; service notices it and ends the run.
volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void interrupted(int) { g_interrupted = 1; }

}  // namespace

LiveSession::LiveSession(Instrument& instrument, std::unique_ptr<LiveWindow> window, std::optional<double> speed)
    : instrument_(instrument), window_(std::move(window)), speed_(speed) {}

void LiveSession::start() {
  Board& board = instrument_.board();
  std::signal(SIGINT, interrupted);
  std::signal(SIGTERM, interrupted);
  wall_start_ = last_service_ = WallClock::now();
  // One second back is longer than both intervals, so the first service may paint and set the
  // status at once.
  last_paint_ = last_status_ = wall_start_ - std::chrono::seconds(1);
  board.clock().watch(kWatchPeriod, [this] { tick(); });
}

void LiveSession::tick() {
  WallClock::time_point wall = WallClock::now();
  if (speed_) {
    // Virtual time runs at `speed` times the wall clock: wait for the wall clock to catch up,
    // looking after the window meanwhile.
    const double virtual_s = static_cast<double>(instrument_.board().clock().now()) / 1e9;
    // Counted from the start and not from the previous tick, so a delay is made up later instead
    // of adding up. At speed 2, virtual time 3 s is due 1.5 s after the start.
    const auto due = wall_start_ + std::chrono::duration_cast<WallClock::duration>(std::chrono::duration<double>(virtual_s / *speed_));
    // service may end the run during the wait, and the loop must then stop waiting for the due
    // time.
    while (wall < due && !ended_by_) {
      if (wall - last_service_ >= kServiceInterval) service(wall);
      std::this_thread::sleep_for(std::min<WallClock::duration>(due - wall, kLongestSleep));
      wall = WallClock::now();
    }
  }
  if (wall - last_service_ >= kServiceInterval) service(wall);
}

void LiveSession::service(WallClock::time_point wall) {
  last_service_ = wall;
  if (ended_by_) return;
  if (g_interrupted != 0) {
    end("interrupted", false);
    return;
  }
  if (window_) {
    const LiveWindow::Input input = window_->poll();
    if (input.close) {
      end("the window was closed", false);
      return;
    }
    if (input.key_held != key_held_) {
      key_held_ = input.key_held;
      const Time at = instrument_.earliest_input();
      if (key_held_) {
        instrument_.press_key(at);
        if (note_) note_("key pressed at " + format_seconds(at) + " s");
      } else {
        instrument_.release_key(at);
        // key_held_ starts false, so a release follows a press made here, and the last entry is
        // taken as that press. Pressed at 1.5 s and held for 0.2 s, it is noted as released at 1.7
        // s.
        const KeyPress& p = instrument_.presses().back();
        if (note_) note_("key released at " + format_seconds(p.at + p.hold) + " s (as --press " + format_seconds(p.at) + ":" + format_seconds(p.hold) + ")");
      }
    }
  }
  // One measurement is open at a time: frames arriving meanwhile do not restart it. The command
  // count is the baseline for telling later drawing from earlier.
  if (instrument_.poll_can() > 0 && !timing_) timing_ = {wall, instrument_.renderer().executed_commands()};
  if (can_ != nullptr && can_->failure()) {
    end(can_->failure()->to_string(), true);
    return;
  }
  for (SerialOut* out : serial_) {
    if (!out->flush()) {
      end(out->failure(), true);
      return;
    }
  }
  if (!window_) return;
  const std::uint64_t commands = instrument_.renderer().executed_commands();
  // A change that comes too soon after the last repaint is not lost: painted_commands_ stays
  // behind, so a later service paints it.
  if (commands != painted_commands_ && wall - last_paint_ >= kPaintInterval) {
    window_->show(instrument_.renderer().picture());
    painted_commands_ = commands;
    last_paint_ = wall;
    ++repaints_;
    // With a baseline of 500 commands, a repaint at 500 leaves the measurement open and one at 503
    // closes it. The clock is read again so that the time spent in show counts too.
    if (timing_ && commands > timing_->second) {
      latencies_ms_.push_back(std::chrono::duration<double, std::milli>(WallClock::now() - timing_->first).count());
      timing_.reset();
    }
  }
  if (wall - last_status_ >= kStatusInterval) {
    window_->set_status(status());
    last_status_ = wall;
  }
}

std::string LiveSession::status() {
  const std::vector<DisplayExchange>& exchanges = instrument_.exchanges();
  // exchanges_seen_ persists between calls, so an exchange is counted once; this relies on the
  // list only growing.
  for (; exchanges_seen_ < exchanges.size(); ++exchanges_seen_) {
    if (!exchanges[exchanges_seen_].accepted) ++repeats_;
  }
  const CanCounters& can = instrument_.board().can_counters();
  char text[256];
  const std::string page = instrument_.page().empty() ? std::string("start-up") : instrument_.page();
  // Lost frames are included in accepted: 10 accepted with 2 lost shows 8 received.
  std::snprintf(text, sizeof text, "%.3f s | CAN %llu received, %llu traced, %llu lost | page %s | display %llu repeated",
                static_cast<double>(instrument_.board().clock().now()) / 1e9, static_cast<unsigned long long>(can.accepted - can.lost_overrun),
                static_cast<unsigned long long>(instrument_.trace_counter().count().records),
                static_cast<unsigned long long>(can.lost_overrun), page.c_str(),
                static_cast<unsigned long long>(repeats_));
  return text;
}

void LiveSession::end(std::string why, bool failure) {
  if (ended_by_) return;
  ended_by_ = std::move(why);
  failed_ = failure;
  instrument_.board().clock().halt();
}

// Paints regardless of the interval, so the window ends on the final picture; this repaint is not
// counted in the figures.
void LiveSession::finish() {
  for (SerialOut* out : serial_) out->flush();
  if (window_) {
    window_->show(instrument_.renderer().picture());
    window_->set_status(status());
  }
}

LiveSession::Figures LiveSession::figures() const {
  Figures f;
  f.repaints = repaints_;
  f.latencies = latencies_ms_.size();
  if (!latencies_ms_.empty()) {
    std::vector<double> sorted = latencies_ms_;
    std::sort(sorted.begin(), sorted.end());
    // For an even count this is the upper of the two middle values: 1, 2, 3, 4 gives sorted[2] =
    // 3.
    f.latency_median_ms = sorted[sorted.size() / 2];
    f.latency_max_ms = sorted.back();
  }
  return f;
}

}  // namespace sim
