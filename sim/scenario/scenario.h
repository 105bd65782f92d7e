// What one run of the virtual instrument gets: CAN frames on the bus at times after reset,
// presses of the menu key, faults of the display module, the moments to take pictures, and
// when the run ends. Times are virtual nanoseconds since reset (sim::Time).
//
// A scenario is plain data; an Instrument (sim/instrument.h) applies it to a board, whichever
// carrier then runs the firmware.
#ifndef VELMORA_SIM_SCENARIO_H
#define VELMORA_SIM_SCENARIO_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/core/can_frame.h"
#include "sim/scenario/candump.h"
#include "sim/core/clock.h"

namespace sim {

// One frame offered to the bus at `at`; it goes on the bus then, or when its turn comes.
struct ScheduledFrame {
  Time at = 0;
  CanFrame frame;
  std::size_t line = 0;  // line of the log it came from (0 when not from a log)
  // The bit of the frame's ACK slot on the bus, when worked out ahead of the run (0: not);
  // it follows from the frame alone.
  std::uint8_t ack_slot = 0;

  bool operator==(const ScheduledFrame& o) const { return at == o.at && frame == o.frame && line == o.line; }
};

// The key pin is low from `at` for `hold`, then high again.
struct KeyPress {
  Time at = 0;
  Time hold = 0;

  bool operator==(const KeyPress& o) const { return at == o.at && hold == o.hold; }
};

enum class DisplayFaultKind {
  refuse,          // the next `frames` frames are answered 0x15
  ignore_address,  // the module leaves its address unacknowledged for `duration`
  hold_bus,        // the module holds SDA low (bus busy) for `duration`
};

struct DisplayFault {
  Time at = 0;
  DisplayFaultKind kind = DisplayFaultKind::refuse;
  unsigned frames = 1;  // refuse
  Time duration = 0;    // ignore_address, hold_bus

  bool operator==(const DisplayFault& o) const {
    return at == o.at && kind == o.kind && frames == o.frames && duration == o.duration;
  }
};

// Frames for a run, in time order, pulled one at a time as the run comes to them; a log is
// then never held whole.
class FrameSource {
 public:
  enum class Status {
    frame,  // `frame` holds the next one
    wait,   // (a polled stream) the next line has not arrived yet
    end,    // no frame will come
  };
  virtual ~FrameSource() = default;
  virtual Status next(ScheduledFrame& frame) = 0;
  // The same, the frame left where the source keeps it (`frame` points there, valid until the
  // next call; null unless the answer is `frame`): a source that holds its frames read ahead
  // hands them out without a copy.
  virtual Status next_in_place(const ScheduledFrame*& frame) {
    const Status status = next(in_place_);
    frame = status == Status::frame ? &in_place_ : nullptr;
    return status;
  }
  // Whether next() may answer `wait` (a polled live stream) instead of waiting itself.
  virtual bool polled() const { return false; }
  // Whether the source ended on a fault that ends the run where it is.
  virtual bool failed() const { return false; }

 private:
  ScheduledFrame in_place_;
};

// What a CAN log held, as far as it was read.
struct CanLogCounts {
  std::uint64_t frames = 0;  // frames given to the run
  std::uint64_t skipped[kInputFaultKinds] = {};  // lines without a frame for the run, by kind
  // Frames per interface, in the order first seen (those of other interfaces skipped).
  std::vector<std::pair<std::string, std::uint64_t>> interfaces;
  std::uint64_t long_gaps = 0;       // gaps above CandumpSchedule::kLongGap left as they were
  std::uint64_t shortened_gaps = 0;  // gaps shortened to the longest allowed
  Time longest_gap = 0;              // as in the log
  std::size_t longest_gap_line = 0;  // the line of the frame after it
  std::optional<InputError> failure;  // why the reading ended early

  std::uint64_t skipped_of(InputFault kind) const { return skipped[static_cast<std::size_t>(kind)]; }
  // Lines that are wrong, not merely of a kind the run does not take: malformed lines and
  // time stamps going backwards.
  std::uint64_t problems() const { return skipped_of(InputFault::malformed) + skipped_of(InputFault::backwards); }
  // "12 CAN FD, 3 error frames, 1 comment"; empty when nothing was skipped.
  std::string skipped_text() const;
};

// A CAN log (candump or ASC) as a run puts it on the bus: the first frame at `start`, the
// others keeping their spacing from it (with no start, each time stamp is the virtual time
// after reset). Lines without a frame for this bus, malformed lines and time stamps that go
// backwards are skipped and counted by kind; each is passed to the report hook with how many
// of its kind came so far. Long gaps are reported too (kind long_gap), and shortened when a
// longest gap is set.
//
// The frames of one interface are taken: the chosen one, whose frames alone are taken (the
// others skipped and counted), or else the first one seen; a frame from a second interface
// then ends the reading (failure). A survey takes the frames of every interface and counts
// them, for a first pass over a file that finds which interfaces the log has.
class CandumpSchedule : public FrameSource {
 public:
  // A gap between two frames above this is reported: the run spends it in virtual time.
  static constexpr Time kLongGap = 60'000'000'000;  // 60 s
  // Whether a gap is reported: long, or above the longest gap allowed (and then shortened).
  static bool reports_gap(Time gap, std::optional<Time> max_gap) {
    return gap > kLongGap || (max_gap && gap > *max_gap);
  }

  CandumpSchedule(std::unique_ptr<CandumpReader> reader, std::optional<Time> start, bool polled);

  Status next(ScheduledFrame& frame) override;
  bool polled() const override { return polled_; }
  bool failed() const override { return counts_.failure.has_value(); }

  void choose_interface(std::string name) { chosen_ = std::move(name); }
  void survey_interfaces() { survey_ = true; }
  // The first malformed line or backward time stamp ends the reading (failure).
  void set_strict(bool strict) { strict_ = strict; }
  // Every gap between frames (and, without a start, from reset to the first frame) is at most
  // this; the frames after a shortened gap keep their spacing.
  void set_max_gap(std::optional<Time> gap) { max_gap_ = gap; }
  // Called with every skipped line but blank lines, comments and frames of other interfaces,
  // and with every long gap, with the number of its kind so far (1 for the first).
  void on_fault(std::function<void(const InputError&, std::uint64_t nth)> report) { report_ = std::move(report); }

  const CanLogCounts& counts() const { return counts_; }
  // Lines skipped, of one kind and in all.
  std::uint64_t skipped(InputFault kind) const { return counts_.skipped_of(kind); }
  std::uint64_t skipped() const;
  // Why the input ended early, if it did.
  const std::optional<InputError>& failure() const { return counts_.failure; }
  std::uint64_t frames() const { return counts_.frames; }
  // The virtual time of the last frame given, if any.
  std::optional<Time> last_at() const { return last_at_; }
  CandumpReader& reader() { return *reader_; }

 private:
  void skip(const InputError& error);
  // A time stamp before the one of the line before: skipped, or the end of the reading when
  // strict (true).
  [[gnu::noinline]] bool backwards();
  void fail(InputError error);
  bool take_interface(const std::string& name);
  // A gap is reported only when long or shortened.
  void gap(Time gap, std::size_t line) {
    if (reports_gap(gap, max_gap_)) long_gap(gap, line);
  }
  void long_gap(Time gap, std::size_t line);

  std::unique_ptr<CandumpReader> reader_;
  std::optional<Time> start_;
  bool polled_;
  std::optional<std::string> chosen_;
  bool survey_ = false;
  bool strict_ = false;
  std::optional<Time> max_gap_;
  std::size_t current_ = 0;  // the interface of the frame before, in counts_.interfaces
  std::optional<std::uint64_t> first_stamp_;
  std::uint64_t last_stamp_ = 0;
  Time removed_ = 0;  // taken out of shortened gaps so far
  std::optional<Time> last_at_;
  std::function<void(const InputError&, std::uint64_t)> report_;
  CanLogCounts counts_;
  CandumpRecord record_;
  InputError error_;
};

struct Scenario {
  // The firmware's start-up (a delay of more than 1.1 s, then the drive page's drawing with
  // both interrupt channels off) is over well before this; frames placed later find the
  // handlers running. Frames placed earlier wait in the three-place receive FIFO.
  static constexpr Time kDefaultCanStart = 3'000'000'000;  // 3.0 s
  static constexpr Time kDefaultHold = 200'000'000;        // 0.2 s
  // A run without an end time lasts this long after its last event, long enough for the
  // slowest page drawing (the cell page) and the frames it held up.
  static constexpr Time kTail = 2'000'000'000;             // 2.0 s

  std::vector<ScheduledFrame> frames;  // in time order
  // Or: frames pulled from a source as the run goes (a log read as a stream). With it,
  // `frames` stays empty. The time of its last frame, when known before the run, lets
  // end_time() count it; unknown, the run's end is found when the source ends.
  std::shared_ptr<FrameSource> can_stream;
  std::optional<Time> can_stream_last;
  std::vector<KeyPress> presses;       // in time order, not overlapping
  std::vector<DisplayFault> display_faults;
  std::vector<Time> snapshots;         // pictures of the screen at these times
  std::optional<Time> until;           // end of the run; unset: end_time() chooses

  // Appends a log's frames: the first is on the bus at `start`, the others keep their
  // spacing from it. Time stamps that go backwards are an error (with the log's file and
  // line); the frames are then not added.
  std::optional<InputError> add_can_log(const std::vector<CandumpRecord>& records, Time start,
                                        std::string_view file_name);

  // The last moment at which something was asked of the run (frame, key release, fault,
  // snapshot); 0 when nothing was.
  Time last_event() const;
  // `until` if set, otherwise the later of the last event and kDefaultCanStart, plus kTail;
  // kNever while a stream's last frame is not known.
  Time end_time() const;
  // The end of the run without `until` once the last frame is at `last_frame`.
  Time end_after(Time last_frame) const;

  // Sorts presses, faults and snapshots by time and checks what cannot be run: presses that
  // overlap, a hold of 0, an end time before an event. Returns the first problem.
  std::optional<std::string> finish();
};

// --- text forms of times and events (command line, key scripts) ------------------------------

// Seconds as a decimal number with up to 9 fraction digits, read exactly: "12", "12.5",
// "0.000001". No sign, no exponent. Nothing for anything else or a value above 10^9 s.
std::optional<Time> parse_seconds(std::string_view text);
// Seconds with six decimals, as in the I2C log: "1.250001".
std::string format_seconds(Time t);
// A span in seconds, and in minutes, hours or days when it is long: "90000.000000 s (25.0 hours)".
std::string describe_span(Time t);

// "SECONDS" or "SECONDS:HOLD" (HOLD in seconds, default Scenario::kDefaultHold).
std::optional<KeyPress> parse_press(std::string_view text);

// "SECONDS:refuse[:FRAMES]", "SECONDS:noack:DURATION" or "SECONDS:busy:DURATION"; on a
// mistake `error` says what is wrong.
std::optional<DisplayFault> parse_display_fault(std::string_view text, std::string& error);

// A key script: one press per line, "SECONDS", "SECONDS HOLD" or "SECONDS:HOLD"; text after
// '#' is a comment and blank lines are skipped. Presses are appended to `presses`.
std::optional<InputError> parse_key_script(std::string_view text, std::string_view file_name,
                                           std::vector<KeyPress>& presses);

}  // namespace sim

#endif
