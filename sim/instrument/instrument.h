// The virtual instrument: a board with the display module on its I2C bus (link side and
// renderer), a scenario applied to it, and the recorders that collect what the run gives.
//
//   Instrument instrument(scenario);           // board, display module, scheduled events
//   HostCarrier carrier(instrument.board());  // or EmulatorCarrier::load(instrument.board(), ...)
//   carrier.run_main(instrument.end_time());  // or carrier->run(instrument.end_time())
//   instrument.finish();                      // closes the pictures
//   instrument.trace(), .exchanges(), .pictures(), .summary() ...
//
// The outputs are kept in memory for trace(), exchanges(), write_i2c_log() and the picture lists
// (what the tests read), and handed to every added RunOutputs as they are produced: a program
// that writes them to files as they come and keeps none (keep_history(false)) runs in memory
// that does not grow with the length of the run. The summary is kept as counts either way.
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
};

// A picture of the screen with the moment it shows.
struct Picture {
  std::string name;  // file name without ".png": "0001-tacho", "snapshot-12.500000", "final"
  Time time = 0;
  Framebuffer image;
};

// Where a run's outputs go as they are produced: each byte of the serial trace as it leaves
// USART1, each line of the I2C log once its attempt can no longer change, each picture when it
// is taken (page pictures, snapshots and, at finish(), the final one).
class RunOutputs {
 public:
  virtual ~RunOutputs() = default;
  virtual void trace_byte(std::uint8_t byte) = 0;
  virtual void i2c_line(const std::string& line) = 0;
  virtual void picture(const Picture& picture) = 0;
};

// Counts the whole trace records in a stream of trace bytes (id high, id low, length, data,
// 0x0D 0x0A) as they come, and of these the ones whose identifier the decoder knows. The run may
// end inside the last record; out of step, it counts no further.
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
  std::uint8_t record_[16] = {};
  std::size_t size_ = 0;
  bool out_of_step_ = false;
  TraceCount count_;
  std::uint64_t bytes_ = 0;
};
// The same count over a whole trace.
TraceCount count_trace_records(const std::vector<std::uint8_t>& bytes);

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
  Time end_time() const { return scenario_.end_time(); }

  // Called as the run goes on, at every frame put on the bus and every key event, with the
  // virtual time and the frames put on the bus so far (for a progress display).
  void on_progress(std::function<void(Time now, std::uint64_t frames_on_bus)> callback);

  // After the carrier has run: closes a page drawing still open and takes the final picture.
  void finish();

  // --- outputs ---------------------------------------------------------------------------
  // Hands every output to `outputs` from now on (add it before the run); outputs add up.
  void add_outputs(RunOutputs& outputs) { outputs_.push_back(&outputs); }
  // Whether the outputs are kept in memory for the accessors below (the default). Without,
  // trace() and exchanges() hold at most the exchange under way, the picture lists stay empty
  // (the final picture is kept), and the run's memory stays flat.
  void keep_history(bool keep);

  // The bytes that left USART1, exactly as on the wire.
  std::vector<std::uint8_t> trace() const;
  const std::vector<DisplayExchange>& exchanges() const { return link_.exchanges(); }
  // One line per exchange: "1.250001 11 01 0c 1e -> 06" (time of its START in seconds, the
  // frame bytes in lower-case hex, the answer; "--" when it was not answered).
  void write_i2c_log(std::ostream& out) const;
  static std::string i2c_log_line(const DisplayExchange& exchange);
  // An attempt's line: its exchange's line, or the time alone, with the outcome "nak" (an
  // address refused), "timeout" (the firmware gave up on it) or "--" (not answered).
  std::string i2c_log_line(const DisplayAttempt& attempt) const;
  static std::string i2c_log_line(const DisplayAttempt& attempt, const DisplayExchange* exchange);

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
  void payload(const std::vector<std::uint8_t>& bytes);
  DrawingContext context() const;
  void take_page_picture(const PageDrawing& drawing);
  void picture_taken(Picture picture, std::vector<Picture>& kept);
  void progress();

  // The display link's attempts counted in order: exchanges, acceptances and the attempts of
  // the command under way.
  struct LinkTally {
    std::uint64_t exchanges = 0;
    std::uint64_t accepted = 0;
    std::uint64_t repeats = 0;
    std::uint64_t max_attempts = 0;
    std::uint64_t attempts = 0;   // of the command under way
    bool failed_attempt = false;  // the command under way has had an attempt that failed
    void add(const DisplayAttempt& attempt, const DisplayExchange* exchange);
  };

  Scenario scenario_;
  Board board_;
  DisplayLink link_;
  DisplayRenderer renderer_;

  std::size_t next_frame_ = 0;
  std::uint64_t frames_on_bus_ = 0;
  std::function<void(Time, std::uint64_t)> progress_;
  std::vector<RunOutputs*> outputs_;
  bool keep_history_ = true;
  TraceCounter trace_counter_;
  LinkTally link_tally_;
  std::uint64_t page_pictures_taken_ = 0;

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

}  // namespace sim

#endif
