/*
 * Turns the text forms of times, key presses and display faults into scenario data, works out when
 * a run ends, and places CAN log frames in virtual time. Logs come in two ways: add_can_log()
 * takes records already read and merges them into a time-ordered list, while CandumpSchedule pulls
 * one record at a time from its reader and answers with the next usable frame. In the schedule,
 * next() drives the rest: interface choice, backward stamps and gaps each update the shared
 * counts, and a recorded failure ends the stream for good. Scenario::finish() sorts the presses,
 * faults and snapshots before checking them, since its overlap test compares neighbours.
 */
#include "sim/scenario/scenario.h"

#include <algorithm>
#include <cstdio>

#include "sim/scenario/log_text.h"

namespace sim {

namespace {

// Bounds the whole part so that the product with 10^9 in parse_seconds() stays near 10^18, well
// inside 64 bits.
constexpr std::uint64_t kSecondsMax = 1'000'000'000ull;

// Also strips '\r', so a key script with CRLF line ends reads the same as one with plain ends. The
// result points into the caller's text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Splits at the first ':'; `rest` is empty (and `had` false) when there is none.
std::string_view split(std::string_view s, std::string_view& rest, bool& had) {
  const std::size_t colon = s.find(':');
  had = colon != std::string_view::npos;
  rest = had ? s.substr(colon + 1) : std::string_view{};
  return had ? s.substr(0, colon) : s;
}

// Nine digits at most keeps the value at or below 999999999, which fits a 32-bit unsigned, so the
// loop needs no overflow test.
std::optional<unsigned> parse_count(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  unsigned v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

}  // namespace

// Works in integers throughout, so no rounding enters: "12.5" gives whole 12 and fraction 5 with
// one digit, padded by eight zeros to 500000000, hence 12500000000 ns. Digits may be missing on
// one side of the point (".5", "5.") but not on both.
std::optional<Time> parse_seconds(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t whole = 0;
  std::size_t i = 0;
  std::size_t whole_digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    whole = whole * 10 + static_cast<std::uint64_t>(text[i] - '0');
    // Checked after each digit, so a long run of digits is refused before `whole` can wrap.
    if (whole > kSecondsMax) return std::nullopt;
    ++i;
    ++whole_digits;
  }
  std::uint64_t fraction = 0;
  std::size_t fraction_digits = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // A tenth fraction digit would be finer than a nanosecond; it is refused rather than rounded
      // away.
      if (fraction_digits == 9) return std::nullopt;
      fraction = fraction * 10 + static_cast<std::uint64_t>(text[i] - '0');
      ++i;
      ++fraction_digits;
    }
  }
  // Catches trailing text, signs and blanks as well as a lone "."; callers that allow blanks
  // around a time trim first.
  if (i != text.size() || whole_digits + fraction_digits == 0) return std::nullopt;
  for (std::size_t k = fraction_digits; k < 9; ++k) fraction *= 10;
  return whole * 1'000'000'000ull + fraction;
}

std::string format_seconds(Time t) {
  char buffer[32];
  // Cuts off below a microsecond instead of rounding: 1250001999 ns is shown as "1.250001".
  const unsigned long long us = t / 1000;
  std::snprintf(buffer, sizeof buffer, "%llu.%06llu", us / 1000000, us % 1000000);
  return buffer;
}

// A colon with nothing after it is an error, not the default hold, because parse_seconds() refuses
// empty text. A hold of 0 passes here; parse_key_script() and Scenario::finish() are what turn it
// away.
std::optional<KeyPress> parse_press(std::string_view text) {
  std::string_view rest;
  bool had_hold = false;
  const auto at = parse_seconds(trim(split(trim(text), rest, had_hold)));
  if (!at) return std::nullopt;
  KeyPress press{*at, Scenario::kDefaultHold};
  if (had_hold) {
    const auto hold = parse_seconds(trim(rest));
    if (!hold) return std::nullopt;
    press.hold = *hold;
  }
  return press;
}

// Splits twice, first the time from the rest, then the kind from its argument. Nothing is trimmed,
// so a blank around a colon makes the text invalid. `error` is written only when nothing is
// returned.
std::optional<DisplayFault> parse_display_fault(std::string_view text, std::string& error) {
  std::string_view rest;
  std::string_view argument;
  bool had_kind = false;
  bool had_argument = false;
  const auto at = parse_seconds(split(text, rest, had_kind));
  if (!at) {
    error = "expected SECONDS:KIND, with the time in seconds";
    return std::nullopt;
  }
  if (!had_kind) {
    error = "expected a kind after the time: refuse, noack or busy";
    return std::nullopt;
  }
  const std::string_view kind = split(rest, argument, had_argument);
  DisplayFault fault;
  fault.at = *at;
  if (kind == "refuse") {
    fault.kind = DisplayFaultKind::refuse;
    // Without an argument one frame is refused; "12.0:refuse:3" refuses three.
    fault.frames = 1;
    if (had_argument) {
      const auto frames = parse_count(argument);
      if (!frames || *frames == 0) {
        error = "refuse takes a number of frames of at least 1";
        return std::nullopt;
      }
      fault.frames = *frames;
    }
    return fault;
  }
  if (kind == "noack" || kind == "busy") {
    fault.kind = kind == "noack" ? DisplayFaultKind::ignore_address : DisplayFaultKind::hold_bus;
    // A missing duration and an unreadable one both end up empty here, so they share the message
    // below.
    const auto duration = had_argument ? parse_seconds(argument) : std::nullopt;
    if (!duration || *duration == 0) {
      error = std::string(kind) + " takes a duration in seconds, e.g. 12.0:" + std::string(kind) + ":0.05";
      return std::nullopt;
    }
    fault.duration = *duration;
    return fault;
  }
  error = "unknown display fault '" + std::string(kind) + "' (known: refuse, noack, busy)";
  return std::nullopt;
}

// All or nothing: presses collect in `read` and reach `presses` only once the whole text is good.
// Overlap is checked within this script alone; clashes with presses already in the list come to
// light in Scenario::finish().
std::optional<InputError> parse_key_script(std::string_view text, std::string_view file_name,
                                           std::vector<KeyPress>& presses) {
  std::size_t line_number = 0;
  std::size_t begin = 0;
  std::vector<KeyPress> read;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    // Counted before comments and blank lines are dropped, so messages give the line's true place
    // in the script.
    ++line_number;
    std::string_view line = text.substr(begin, end - begin);
    // When the last line has no newline, `end` is the text's size and this steps past it, which
    // ends the loop.
    begin = end + 1;
    const std::size_t comment = line.find('#');
    if (comment != std::string_view::npos) line = line.substr(0, comment);
    line = trim(line);
    if (line.empty()) continue;

    // "SECONDS HOLD" is the same as "SECONDS:HOLD".
    std::string normal(line);
    const std::size_t blank = normal.find_first_of(" \t");
    if (blank != std::string::npos && normal.find(':') == std::string::npos) {
      // Always finds a character, because `line` was trimmed and so cannot end in a blank. "1.5
      // 0.3" becomes "1.5:0.3"; a third field stays in the hold and makes parse_press() fail.
      const std::size_t next = normal.find_first_not_of(" \t", blank);
      normal = normal.substr(0, blank) + ":" + normal.substr(next);
    }
    const auto press = parse_press(normal);
    if (!press) {
      return InputError{std::string(file_name), line_number, 0,
                        "expected a press as SECONDS, SECONDS HOLD or SECONDS:HOLD, found '" + std::string(line) + "'"};
    }
    if (press->hold == 0) {
      return InputError{std::string(file_name), line_number, 0, "a press needs a hold above 0 s"};
    }
    // Also forces the script into time order. A press may begin at the very moment the previous
    // one ends: after 1.0 s held for 0.2 s, one at 1.2 s is accepted.
    if (!read.empty() && press->at < read.back().at + read.back().hold) {
      return InputError{std::string(file_name), line_number, 0,
                        "press at " + format_seconds(press->at) + " s begins before the previous one (" +
                            format_seconds(read.back().at) + " s) is released"};
    }
    read.push_back(*press);
  }
  presses.insert(presses.end(), read.begin(), read.end());
  return std::nullopt;
}

std::optional<InputError> Scenario::add_can_log(const std::vector<CandumpRecord>& records, Time start,
                                                std::string_view file_name) {
  if (records.empty()) return std::nullopt;
  // Only the distance from the first stamp counts: with `start` at 3 s, stamps of 100 s and 100.5
  // s are placed at 3 s and 3.5 s.
  const std::uint64_t first = records.front().time_ns;
  std::vector<ScheduledFrame> placed;
  placed.reserve(records.size());
  std::uint64_t previous = first;
  for (const CandumpRecord& r : records) {
    // Besides reporting the fault, this keeps the unsigned subtraction below from wrapping, since
    // no stamp that passes is earlier than `first`.
    if (r.time_ns < previous) {
      return InputError{std::string(file_name), r.line, 0,
                        "time stamp goes backwards (earlier than the line before)"};
    }
    previous = r.time_ns;
    placed.push_back({start + (r.time_ns - first), r.frame, r.line});
  }
  // `frames` must stay in time order, as last_event() reads just its last element. Sorting is
  // needed only when the new log begins before the frames already there end; the stable sort keeps
  // earlier-added frames first at equal times.
  if (!frames.empty() && !placed.empty() && placed.front().at < frames.back().at) {
    frames.insert(frames.end(), placed.begin(), placed.end());
    std::stable_sort(frames.begin(), frames.end(),
                     [](const ScheduledFrame& a, const ScheduledFrame& b) { return a.at < b.at; });
  } else {
    frames.insert(frames.end(), placed.begin(), placed.end());
  }
  return std::nullopt;
}

Time Scenario::last_event() const {
  Time last = 0;
  if (!frames.empty()) last = std::max(last, frames.back().at);
  if (can_stream_last) last = std::max(last, *can_stream_last);
  // Looks at all presses and faults rather than the last of each, so the answer does not depend on
  // finish() having sorted them. A refuse fault has a duration of 0 and counts by its start.
  for (const KeyPress& p : presses) last = std::max(last, p.at + p.hold);
  for (const DisplayFault& f : display_faults) last = std::max(last, f.at + f.duration);
  for (Time t : snapshots) last = std::max(last, t);
  return last;
}

Time Scenario::end_time() const {
  if (until) return *until;
  if (can_stream && !can_stream_last) return kNever;
  // With nothing scheduled this gives 3 s + 2 s = 5 s.
  return std::max(last_event(), kDefaultCanStart) + kTail;
}

Time Scenario::end_after(Time last_frame) const {
  if (until) return *until;
  // Takes the maximum with last_event(), as a press or snapshot may come later than the stream's
  // last frame.
  return std::max({last_event(), last_frame, kDefaultCanStart}) + kTail;
}

// --- candump logs as streams ------------------------------------------------------------------

std::string CanLogCounts::skipped_text() const {
  // Most telling first: what is wrong, then what this bus does not carry, then the rest.
  constexpr InputFault kOrder[] = {InputFault::malformed,   InputFault::backwards,       InputFault::fd_frame,
                                   InputFault::xl_frame,    InputFault::error_frame,     InputFault::other_interface,
                                   InputFault::note,        InputFault::comment,         InputFault::blank};
  std::string text;
  for (InputFault kind : kOrder) {
    if (skipped_of(kind) == 0) continue;
    if (!text.empty()) text += ", ";
    text += skipped_lines_text(kind, skipped_of(kind));
  }
  return text;
}

CandumpSchedule::CandumpSchedule(std::unique_ptr<CandumpReader> reader, std::optional<Time> start, bool polled)
    : reader_(std::move(reader)), start_(start), polled_(polled) {}

std::uint64_t CandumpSchedule::skipped() const {
  std::uint64_t n = 0;
  for (std::uint64_t k : counts_.skipped) n += k;
  return n;
}

void CandumpSchedule::skip(const InputError& error) {
  // Held by reference so that the report hook gets the count with this line already included.
  std::uint64_t& count = counts_.skipped[static_cast<std::size_t>(error.kind)];
  ++count;
  // Blank lines, comments and the frames of interfaces the run did not choose are only counted.
  if (report_ && error.kind != InputFault::blank && error.kind != InputFault::comment &&
      error.kind != InputFault::other_interface) {
    report_(error, count);
  }
}

void CandumpSchedule::fail(InputError error) {
  // An error that names no file gets the reader's label, so the failure can be shown by itself.
  if (error.file.empty()) error.file = reader_->lines().label();
  counts_.failure = std::move(error);
}

// Whether a frame of interface `name` is taken; counts it under its interface.
bool CandumpSchedule::take_interface(const std::string& name) {
  auto& interfaces = counts_.interfaces;
  // Consecutive frames are mostly compared with the interface of the frame before; the search runs
  // only when the name changes or the list is still empty.
  if (current_ >= interfaces.size() || !log_text::same_text(interfaces[current_].first, name)) {
    std::size_t i = 0;
    while (i < interfaces.size() && interfaces[i].first != name) ++i;
    if (i == interfaces.size()) {
      // The refused interface is not entered in the list. False thus has two meanings, which
      // next() tells apart by looking at counts_.failure.
      if (!chosen_ && !survey_ && !interfaces.empty()) {
        fail(InputError{reader_->lines().label(), record_.line, 0,
                        "a frame from a second interface, " + name + ", after those from " + interfaces.front().first +
                            ": the log is of several buses; choose one with --can-iface NAME",
                        InputFault::second_interface});
        return false;
      }
      interfaces.emplace_back(name, 0);
    }
    current_ = i;
  }
  // Counted before the choice and before the stamp is checked, so these totals include frames that
  // are then skipped and can add up to more than counts_.frames.
  ++interfaces[current_].second;
  if (chosen_ && !log_text::same_text(name, *chosen_)) {
    skip(InputError{reader_->lines().label(), record_.line, 0, "a frame from " + name + ", not from the chosen interface " + *chosen_,
                    InputFault::other_interface});
    return false;
  }
  return true;
}

namespace {

// A long span as people say it: "(2.5 hours)", "(365.0 days)"; empty under a minute.
std::string in_words(Time t) {
  const double s = static_cast<double>(t) / 1e9;
  char text[48];
  // A unit is used from two of it upwards: 7000 s reads "116.7 minutes", 90000 s "25.0 hours", and
  // 90 s gets no words.
  if (s >= 86400 * 2) {
    std::snprintf(text, sizeof text, " (%.1f days)", s / 86400);
  } else if (s >= 3600 * 2) {
    std::snprintf(text, sizeof text, " (%.1f hours)", s / 3600);
  } else if (s >= 120) {
    std::snprintf(text, sizeof text, " (%.1f minutes)", s / 60);
  } else {
    return "";
  }
  return text;
}

}  // namespace

std::string describe_span(Time t) { return format_seconds(t) + " s" + in_words(t); }

void CandumpSchedule::long_gap(Time gap, std::size_t line) {
  // False for a gap that is above kLongGap yet within the allowed maximum, e.g. 90 s with a
  // maximum of 120 s; that one is reported but kept.
  const bool shortened = max_gap_ && gap > *max_gap_;
  // Records the gap as the log has it, before any shortening; of equal gaps the first keeps its
  // line.
  if (gap > counts_.longest_gap) {
    counts_.longest_gap = gap;
    counts_.longest_gap_line = line;
  }
  std::string message = "a gap of " + describe_span(gap) + " in the log before this frame";
  std::uint64_t nth = 0;
  if (shortened) {
    // Accumulates, because each cut moves all later frames forward too: a gap of 100 s with a
    // maximum of 10 s adds 90 s.
    removed_ += gap - *max_gap_;
    nth = ++counts_.shortened_gaps;
    message += ", shortened to " + format_seconds(*max_gap_) + " s (--max-gap)";
  } else {
    nth = ++counts_.long_gaps;
    message += ": the run spends it in virtual time (--max-gap SECONDS shortens it)";
  }
  if (report_) report_(InputError{reader_->lines().label(), line, 0, message, InputFault::long_gap}, nth);
}

// Returns true when the reading must end. Otherwise the line is counted as skipped and next() goes
// on to the following one.
bool CandumpSchedule::backwards() {
  InputError backwards{reader_->lines().label(), record_.line, 0,
                       "time stamp goes backwards (earlier than the line before)", InputFault::backwards};
  if (strict_) {
    fail(std::move(backwards));
    return true;
  }
  skip(backwards);
  return false;
}

// Loops until there is a frame to give, or the reader has to wait or ends. Lines skipped on the
// way are counted and reported from inside the call, so the report hook runs before the next frame
// is handed out.
FrameSource::Status CandumpSchedule::next(ScheduledFrame& frame) {
  if (counts_.failure) return Status::end;
  for (;;) {
    const CandumpReader::Status status = polled_ ? reader_->poll(record_, error_) : reader_->next(record_, error_);
    switch (status) {
      case CandumpReader::Status::end: return Status::end;
      case CandumpReader::Status::wait: return Status::wait;
      case CandumpReader::Status::failed: fail(error_); return Status::end;
      case CandumpReader::Status::skipped: skip(error_); continue;
      case CandumpReader::Status::malformed:
        if (strict_) {
          fail(error_);
          return Status::end;
        }
        skip(error_);
        continue;
      // Leaves only the switch, whereas `continue` in the cases above goes on to the next line of
      // the log.
      case CandumpReader::Status::record: break;
    }
    if (!take_interface(record_.interface)) {
      if (counts_.failure) return Status::end;
      continue;
    }
    const std::uint64_t stamp = record_.time_ns;
    // Set from the first frame that passes the interface choice, so frames of other interfaces do
    // not shift the time origin.
    if (!first_stamp_) {
      first_stamp_ = stamp;
      last_stamp_ = stamp;
      if (!start_) gap(stamp, record_.line);  // from reset, when the stamps are virtual times
    }
    // last_stamp_ stays put when a frame is skipped, so later frames are measured against the
    // latest accepted stamp: of 10, 8, 9, 11 both 8 and 9 are dropped.
    if (stamp < last_stamp_) {
      if (backwards()) return Status::end;
      continue;
    }
    // Must come before frame.at is worked out, as it may raise removed_, and the cut applies to
    // this very frame. For the first frame the gap is 0 and nothing is reported a second time.
    gap(stamp - last_stamp_, record_.line);
    last_stamp_ = stamp;
    ++counts_.frames;
    // With no start and a maximum gap of 5 s, stamps of 20, 22 and 40 s become 5, 7 and 12 s: 15 s
    // are removed at the first frame and 13 s more at the third. What is removed never exceeds the
    // time elapsed, so the subtraction cannot wrap.
    frame.at = (start_ ? *start_ + (stamp - *first_stamp_) : stamp) - removed_;
    frame.frame = record_.frame;
    frame.line = record_.line;
    last_at_ = frame.at;
    return Status::frame;
  }
}

std::optional<std::string> Scenario::finish() {
  // The order stays sorted even when a problem is returned. Two presses at the same time end up as
  // neighbours and fail the overlap test below, since a hold of 0 has been ruled out by then.
  std::stable_sort(presses.begin(), presses.end(), [](const KeyPress& a, const KeyPress& b) { return a.at < b.at; });
  std::stable_sort(display_faults.begin(), display_faults.end(),
                   [](const DisplayFault& a, const DisplayFault& b) { return a.at < b.at; });
  std::sort(snapshots.begin(), snapshots.end());
  for (std::size_t i = 0; i < presses.size(); ++i) {
    if (presses[i].hold == 0) return "the press at " + format_seconds(presses[i].at) + " s has a hold of 0 s";
    if (i > 0 && presses[i].at < presses[i - 1].at + presses[i - 1].hold) {
      return "the press at " + format_seconds(presses[i].at) + " s begins before the press at " +
             format_seconds(presses[i - 1].at) + " s is released";
    }
  }
  if (until) {
    if (*until == 0) return "the end time must be above 0 s";
    for (Time t : snapshots) {
      // An event exactly at the end time is allowed, here and in the two checks below. Only the
      // beginning of a press or fault is compared, so its hold or duration may run past the end.
      if (t > *until) return "snapshot at " + format_seconds(t) + " s lies after the end of the run (" + format_seconds(*until) + " s)";
    }
    // A press or a fault after the end would be dropped without a word.
    for (const KeyPress& p : presses) {
      if (p.at > *until) return "the press at " + format_seconds(p.at) + " s lies after the end of the run (" + format_seconds(*until) + " s)";
    }
    for (const DisplayFault& f : display_faults) {
      if (f.at > *until) return "the display fault at " + format_seconds(f.at) + " s lies after the end of the run (" + format_seconds(*until) + " s)";
    }
  }
  return std::nullopt;
}

}  // namespace sim
