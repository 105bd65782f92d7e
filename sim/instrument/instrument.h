// The virtual instrument: a board with the display module on its I2C bus (link side and
// renderer), a scenario applied to it, and the recorders that collect what the run gives.
//
//   Instrument instrument(scenario);           // board, display module, scheduled events
//   HostCarrier carrier(instrument.board());  // or EmulatorCarrier::load(instrument.board(), ...)
//   carrier.run_main(instrument.end_time());  // or carrier->run(instrument.end_time())
//   instrument.finish();                      // closes the pictures
//   instrument.trace(), .exchanges(), .pictures(), .summary() ...
//
// The instrument sees the firmware only through the board: the frames it puts on the bus,
// the key pin, the bytes that leave USART1, the exchanges on I2C and the interrupt state
// that any carrier reports to the board. So every carrier that runs the firmware on the
// board gives the same outputs through it.
#ifndef VELMORA_SIM_INSTRUMENT_H
#define VELMORA_SIM_INSTRUMENT_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/display_module/display_framebuffer.h"
#include "sim/display_module/display_link.h"
#include "sim/display_module/display_renderer.h"
#include "sim/instrument/page_drawings.h"
#include "sim/scenario/scenario.h"

namespace sim {

// Runs the firmware on a board from reset. A carrier is bound to one board when it is made.
class Carrier {
 public:
  virtual ~Carrier() = default;
  virtual const char* name() const = 0;
  // Runs from reset until the board's clock has passed `until`. Returns what went wrong when
  // the firmware stopped otherwise (a fault stop, a return from main), else nothing.
  virtual std::optional<std::string> run(Time until) = 0;
  // The most heap the firmware held at once, in bytes of its 2 KB heap (block headers and
  // rounding included), when the carrier can tell.
  virtual std::optional<std::size_t> heap_peak() const { return std::nullopt; }
  // What the carrier measured of the run beyond the summary, for carriers that measure more
  // (the emulator counts instructions, stack and handler runs): lines for the summary, and the
  // same as one JSON object ending at `virtual_time`. Nothing by default.
  virtual bool has_measurements() const { return false; }
  virtual void write_measurements_summary(std::ostream&) const {}
  virtual void write_measurements_json(std::ostream&, Time /*virtual_time*/) const {}
};

// A picture of the screen with the moment it shows.
struct Picture {
  std::string name;  // file name without ".png": "0001-tacho", "snapshot-12.500000", "final"
  Time time = 0;
  Framebuffer image;
};

// What a run did, counted.
struct RunSummary {
  Time virtual_time = 0;          // where the clock stopped
  std::uint64_t frames_scheduled = 0;  // frames of the scenario
  std::uint64_t frames_on_bus = 0;     // of these, whose end of frame was on the bus before the end
  std::uint64_t frames_received = 0;   // taken into receive FIFO 0 (and so readable by the firmware)
  std::uint64_t frames_lost = 0;       // passed the filter but lost to FIFO 0 overruns
  std::uint64_t frames_not_ready = 0;  // on the bus before the CAN controller was running
  std::uint64_t frames_filtered = 0;   // on the bus while it ran, but let in by no acceptance filter
  // Frames take turns on the bus: those that had to wait (bus busy, arbitration lost), and
  // how long they waited from their log time to their start of frame.
  std::uint64_t frames_waited = 0;
  Time bus_wait_total = 0;
  Time bus_wait_longest = 0;
  std::uint64_t frames_traced = 0;     // whole trace records on USART1
  std::uint64_t frames_decoded = 0;    // traced frames with an identifier the decoder knows
  std::uint64_t trace_bytes = 0;
  std::uint64_t display_exchanges = 0;  // write phases (and stray reads) the module saw
  std::uint64_t display_accepted = 0;   // answered 0x06
  std::uint64_t display_repeats = 0;    // exchanges not accepted, so repeated by the firmware
  // The display link's troubles, as the board saw them. A time-out is an attempt the firmware's
  // transport gave up on (it switched I2C1 off to recover the bus); a bus clear is SCL and SDA
  // driven by hand through a low and back high; a reset is a software reset of I2C1.
  std::uint64_t display_timeouts = 0;
  std::uint64_t display_bus_clears = 0;
  std::uint64_t display_resets = 0;
  std::uint64_t display_max_attempts = 0;  // most attempts one command took (the last one counted so far)
  // The run ended while the firmware was inside its display transport repeating a command that
  // an attempt had failed for. Expected when a scheduled display fault lasts past the end.
  bool display_in_transport = false;
  bool display_in_transport_expected = false;
  std::uint64_t key_presses = 0;
  std::uint64_t page_switches = 0;      // page drawings after start-up
  std::optional<Time> startup_done;     // end of the start-up drawing (last command of it)
  std::uint64_t unknown_commands = 0;   // display commands the renderer did not know
  std::uint64_t malformed_commands = 0;
  std::uint64_t access_faults = 0;      // wrong register accesses the board saw
  // What the CAN log held beside its frames (skipped lines by kind, long gaps); set by the
  // program that read it.
  std::optional<CanLogCounts> can_log;
};

// Counts the whole trace records in a stream of trace bytes (id high, id low, length,
// data, 0x0D 0x0A) as they come, and of these the ones whose identifier the decoder knows.
// Once out of step it counts no further.
struct TraceCount {
  std::uint64_t records = 0;
  std::uint64_t known = 0;
};
class TraceCounter {
 public:
  void add(std::uint8_t byte);
  const TraceCount& count() const { return count_; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::uint8_t record_[13] = {};
  std::size_t size_ = 0;
  bool out_of_step_ = false;
  TraceCount count_;
  std::uint64_t bytes_ = 0;
};

class Instrument {
 public:
  // Applies the scenario: schedules its frames, key levels, display faults and snapshots on
  // the board's clock. `scenario.finish()` should have accepted it.
  explicit Instrument(Scenario scenario);
  ~Instrument();
  Instrument(const Instrument&) = delete;
  Instrument& operator=(const Instrument&) = delete;

  Board& board() { return board_; }
  const Scenario& scenario() const { return scenario_; }
  // The end of the run: kNever while it depends on a stream that has not ended (the clock is
  // then halted at the end once the stream's last frame is known), or in a live run.
  Time end_time() const { return live_ ? scenario_.until.value_or(kNever) : scenario_.end_time(); }

  // --- a live run -------------------------------------------------------------------------
  // The run goes on after the CAN stream ends, until --until or until it is stopped.
  void set_live(bool live) { live_ = live; }
  // Frames of the stream go on the bus when their line arrives, not at their time stamps.
  void set_arrival_time(bool arrival) { arrival_ = arrival; }
  // The earliest moment an input from outside may take effect without changing what the
  // run has already planned (a carrier may be bound for the next event): after the advance in
  // progress and after the next event, on a whole microsecond.
  Time earliest_input();
  // Takes the frames of a polled stream that have arrived (at most `limit`), each on the bus
  // at its time stamp or at `earliest_input()`, whichever is later (always the latter in
  // arrival time). Returns the number taken.
  std::size_t poll_can(std::size_t limit = 256);
  // The menu key pressed at `at` (held until release_key), as a scenario's press would be.
  void press_key(Time at);
  void release_key(Time at);
  // Presses of the run, those of the scenario and those given live, in time order.
  const std::vector<KeyPress>& presses() const { return presses_; }
  // The page on the screen: the page of the last drawing ("tacho", "cells"), "" before any.
  const std::string& page() const { return page_; }
  // Frames the CAN source gave so far.
  std::uint64_t frames_given() const { return frames_given_; }

  // Called as the run goes on, at every frame put on the bus and every key event, with the
  // virtual time and the frames put on the bus so far (for a progress display).
  void on_progress(std::function<void(Time now, std::uint64_t frames_on_bus)> callback);

  // After the carrier has run: closes a page drawing still open and takes the final picture.
  void finish();

  // --- outputs ---------------------------------------------------------------------------
  // Whether the trace, the exchanges, the attempts and the pictures are kept for trace(),
  // exchanges(), write_i2c_log(), page_pictures() and snapshots() (the default). A run that
  // sends them out as they come (Board::on_serial, on_i2c_line, on_picture) keeps only its
  // counts and the screen, in memory flat in the run's length.
  void keep_history(bool keep);
  // With keep_history(false): called with each line of the I2C log once its attempt is over.
  void on_i2c_line(std::function<void(const std::string&)> line) { i2c_line_ = std::move(line); }
  // Called with each page picture and snapshot when it is taken (the final picture is
  // final_picture()).
  void on_picture(std::function<void(const Picture&)> picture) { picture_ = std::move(picture); }
  // The trace records counted as they left USART1.
  const TraceCounter& trace_counter() const { return trace_counter_; }

  // The bytes that left USART1, exactly as on the wire.
  std::vector<std::uint8_t> trace() const;
  const std::vector<DisplayExchange>& exchanges() const { return link_.exchanges(); }
  // One line per exchange: "1.250001 11 01 0c 1e -> 06" (time of its START in seconds, the
  // frame bytes in lower-case hex, the answer; "--" when it was not answered).
  void write_i2c_log(std::ostream& out) const;
  static std::string i2c_log_line(const DisplayExchange& exchange);
  static std::string i2c_log_line(const DisplayAttempt& attempt, const DisplayExchange* exchange);
  // An attempt's line: its exchange's line, or the time alone, with the outcome "nak" (an
  // address refused), "timeout" (the firmware gave up on it) or "--" (not answered).
  std::string i2c_log_line(const DisplayAttempt& attempt) const;

  // A picture after every page drawing (the start-up one included), taken when the drawing
  // is complete: "0001-tacho", "0002-cells", ...
  const std::vector<Picture>& page_pictures() const { return page_pictures_; }
  // Pictures at the scenario's snapshot times: "snapshot-12.500000".
  const std::vector<Picture>& snapshots() const { return snapshots_; }
  // The screen at the end ("final"); set by finish().
  const std::optional<Picture>& final_picture() const { return final_; }
  const DisplayRenderer& renderer() const { return renderer_; }
  const DisplayLink& link() const { return link_; }

  RunSummary summary();

 private:
  void schedule_next_frame();
  void schedule_stream_frame(const ScheduledFrame& frame);
  void stream_ended();
  void payload(const std::vector<std::uint8_t>& bytes);
  DrawingContext context() const;
  void take_page_picture(const PageDrawing& drawing);
  void picture_taken(Picture picture, std::vector<Picture>& kept);
  void progress();

  Scenario scenario_;
  Board board_;
  DisplayLink link_;
  DisplayRenderer renderer_;

  std::size_t next_frame_ = 0;
  std::uint64_t frames_on_bus_ = 0;
  std::uint64_t frames_given_ = 0;
  bool live_ = false;
  bool arrival_ = false;
  bool starved_ = false;       // the stream had nothing; the live run polls it
  bool stream_over_ = false;
  std::optional<Time> last_stream_frame_;
  struct StreamFrame {
    CanFrame frame;
    std::uint8_t ack_slot = 0;  // ScheduledFrame::ack_slot
  };
  ParkedValues<StreamFrame> stream_frames_;  // frames of the stream scheduled to go on the bus
  std::vector<KeyPress> presses_;
  TraceCounter trace_counter_;

  // The I2C log sent out as it goes: the attempts taken out of the link so far, counted.
  void take_attempts(bool all);
  struct AttemptCount {
    std::uint64_t exchanges = 0, accepted = 0, repeats = 0;
    std::uint64_t attempts = 0;  // of the command under way
    std::uint64_t max_attempts = 0;
    bool failed_attempt = false;  // the command under way has had an attempt that failed
    void add(const DisplayAttempt& a, const DisplayExchange* e);
  };
  bool stream_log_ = false;
  std::function<void(const std::string&)> i2c_line_;
  std::function<void(const Picture&)> picture_;
  std::uint64_t page_pictures_taken_ = 0;
  AttemptCount taken_;
  std::optional<Time> key_down_;
  std::string page_;
  std::function<void(Time, std::uint64_t)> progress_;

  PageDrawings drawings_;
  std::uint64_t i2c_disables_ = 0;
  std::uint64_t i2c_resets_ = 0;
  std::uint64_t i2c_bus_clears_ = 0;
  std::vector<Picture> page_pictures_;
  std::vector<Picture> snapshots_;
  std::optional<Picture> final_;
  std::optional<Time> startup_done_;
  bool finished_ = false;
};

// The same count over a whole trace.
TraceCount count_trace_records(const std::vector<std::uint8_t>& bytes);

}  // namespace sim

#endif
