// A run with the world outside: virtual time paced to the wall clock, the window repainted
// as the screen changes, the menu key from the window, CAN frames taken as their lines
// arrive, the serial trace sent out as it leaves USART1.
//
// It watches the board's clock (Clock::watch), every millisecond of virtual time, and is no
// event: the carrier runs the firmware exactly as without it. What it brings in (a key press
// or release, a frame that arrived) is placed at Instrument::earliest_input(), after anything
// the carrier has planned, on a whole microsecond; so a batch run given the same inputs at
// the same times (--press, a log written by --candump) runs the same. It ends the run by
// halting the clock (the window closed, an output's reader gone, a FIFO removed).
#ifndef VELMORA_SIM_LIVE_SESSION_H
#define VELMORA_SIM_LIVE_SESSION_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/frontends/live/live_window.h"
#include "sim/frontends/live/serial_out.h"
#include "sim/instrument/instrument.h"
#include "sim/scenario/scenario.h"

namespace sim {

class LiveSession {
 public:
  static constexpr Time kWatchPeriod = 1'000'000;  // 1 ms of virtual time

  // `window` may be empty (outputs streamed in a batch run); `speed` is virtual seconds per
  // wall second, empty for as fast as the run goes.
  LiveSession(Instrument& instrument, std::unique_ptr<LiveWindow> window, std::optional<double> speed);

  // An output of the serial trace (fed by the program) to send on as the run goes.
  void add_serial(SerialOut& out) { serial_.push_back(&out); }
  // The CAN stream, to end the run when it cannot be read on (a FIFO removed).
  void watch_can(const CandumpSchedule& stream) { can_ = &stream; }
  // Lines for the person at the window (a key press with its time, ...).
  void on_note(std::function<void(const std::string&)> note) { note_ = std::move(note); }

  // Installs the watcher on the board's clock; the run may start. SIGINT and SIGTERM then
  // end the run as closing the window does.
  void start();
  // After the run: sends what is still held.
  void finish();

  // Why the run was ended from here, if it was: "the window was closed", an output's failure.
  const std::optional<std::string>& ended_by() const { return ended_by_; }
  // The run was ended by a failure (not by the person at the window).
  bool failed() const { return failed_; }

  struct Figures {
    std::uint64_t repaints = 0;
    std::uint64_t latencies = 0;  // frames whose drawing was timed
    double latency_median_ms = 0;
    double latency_max_ms = 0;
  };
  Figures figures() const;

 private:
  using WallClock = std::chrono::steady_clock;

  void tick();
  void service(WallClock::time_point wall);
  void end(std::string why, bool failure);
  std::string status();

  Instrument& instrument_;
  std::unique_ptr<LiveWindow> window_;
  std::optional<double> speed_;
  std::vector<SerialOut*> serial_;
  const CandumpSchedule* can_ = nullptr;
  std::function<void(const std::string&)> note_;

  WallClock::time_point wall_start_;
  WallClock::time_point last_service_;
  WallClock::time_point last_paint_;
  WallClock::time_point last_status_;
  std::uint64_t painted_commands_ = ~std::uint64_t{0};
  bool key_held_ = false;
  std::optional<std::string> ended_by_;
  bool failed_ = false;

  // Latency from a frame's arrival to the first repaint that shows drawing done after it.
  std::optional<std::pair<WallClock::time_point, std::uint64_t>> timing_;
  std::vector<double> latencies_ms_;
  std::uint64_t repaints_ = 0;
  std::size_t exchanges_seen_ = 0;  // for the count of repeated exchanges in the status
  std::uint64_t repeats_ = 0;
};

}  // namespace sim

#endif
