#include "sim/instrument/instrument.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "sim/core/device.h"
#include "sim/core/message_table.h"
#include "sim/core/trace_record.h"

namespace sim {

void TraceCounter::add(std::uint8_t byte) {
  ++bytes_;
  if (out_of_step_) return;
  record_[size_++] = byte;
  std::size_t size = 0;
  switch (check_trace_record(record_, size_, &size, LongLength::EightBytes)) {
    case TraceCheck::NeedMore: return;
    case TraceCheck::Bad: out_of_step_ = true; return;
    case TraceCheck::Record:
      ++count_.records;
      if (find_message(trace_record_id(record_)) != nullptr) ++count_.known;
      size_ = 0;
      return;
  }
}

TraceCount count_trace_records(const std::vector<std::uint8_t>& bytes) {
  TraceCount count;
  std::size_t pos = 0;
  std::size_t size = 0;
  // The run may end inside the last record; out of step, nothing further is counted.
  while (check_trace_record(bytes.data() + pos, bytes.size() - pos, &size, LongLength::EightBytes) ==
         TraceCheck::Record) {
    ++count.records;
    if (find_message(trace_record_id(bytes.data() + pos)) != nullptr) ++count.known;
    pos += size;
  }
  return count;
}

Instrument::Instrument(Scenario scenario) : scenario_(std::move(scenario)), link_(board_.clock()) {
  board_.attach_i2c(link_);
  board_.on_i2c_control([this](Board::I2cControl c) {
    switch (c) {
      case Board::I2cControl::disabled:
        ++i2c_disables_;
        link_.master_gave_up();
        break;
      case Board::I2cControl::software_reset: ++i2c_resets_; break;
      case Board::I2cControl::bus_cleared: ++i2c_bus_clears_; break;
    }
  });
  link_.on_payload([this](const std::vector<std::uint8_t>& bytes) { payload(bytes); });
  link_.on_attempt([this](const DisplayAttempt& attempt, const DisplayExchange* exchange) {
    link_tally_.add(attempt, exchange);
    if (outputs_.empty()) return;
    const std::string line = i2c_log_line(attempt, exchange);
    for (RunOutputs* o : outputs_) o->i2c_line(line);
  });
  board_.on_serial([this](const SerialByte& b) {
    trace_counter_.add(b.value);
    for (RunOutputs* o : outputs_) o->trace_byte(b.value);
  });

  Clock& clock = board_.clock();
  for (const KeyPress& press : scenario_.presses) {
    board_.key_level(press.at, false);
    board_.key_level(press.at + press.hold, true);
    clock.schedule(press.at, [this] { progress(); });
  }
  for (const DisplayFault& fault : scenario_.display_faults) {
    clock.schedule(fault.at, [this, fault] {
      switch (fault.kind) {
        case DisplayFaultKind::refuse: link_.refuse_next(fault.frames); break;
        case DisplayFaultKind::ignore_address: link_.ignore_address_until(fault.at + fault.duration); break;
        case DisplayFaultKind::hold_bus:
          link_.hold_bus_until(fault.at + fault.duration);
          board_.i2c_hold_changed(fault.at + fault.duration);
          break;
      }
    });
  }
  for (Time t : scenario_.snapshots) {
    clock.schedule(t, [this, t] { picture_taken({"snapshot-" + format_seconds(t), t, renderer_.picture()}, snapshots_); });
  }
  schedule_next_frame();
}

Instrument::~Instrument() = default;

// Frames go onto the board one at a time, each by an event at its own time, so a long log
// costs no more than one pending event and the clock sees no moment that the frames
// themselves do not bring.
void Instrument::schedule_next_frame() {
  if (next_frame_ >= scenario_.frames.size()) return;
  const Time at = scenario_.frames[next_frame_].at;
  board_.clock().schedule(at, [this, at] {
    while (next_frame_ < scenario_.frames.size() && scenario_.frames[next_frame_].at == at) {
      board_.can_deliver(at, scenario_.frames[next_frame_].frame);
      ++next_frame_;
      ++frames_on_bus_;
    }
    progress();
    schedule_next_frame();
  });
}

void Instrument::on_progress(std::function<void(Time, std::uint64_t)> callback) { progress_ = std::move(callback); }

void Instrument::progress() {
  if (progress_) progress_(board_.clock().now(), frames_on_bus_);
}

DrawingContext Instrument::context() const {
  if (board_.irq_active(device::kIrqTim2)) return DrawingContext::timer;
  if (board_.irq_active(device::kIrqCanRx0)) return DrawingContext::can;
  return DrawingContext::thread;
}

// The picture of a page drawing is taken when page_drawings.h's rule says it is complete:
// before the command that shows it is drawn, the screen is exactly as the drawing left it.
void Instrument::payload(const std::vector<std::uint8_t>& bytes) {
  if (auto complete = drawings_.payload(context(), bytes, board_.clock().now())) take_page_picture(*complete);
  renderer_.execute(bytes);
}

void Instrument::take_page_picture(const PageDrawing& drawing) {
  char number[24];
  std::snprintf(number, sizeof number, "%04llu", static_cast<unsigned long long>(++page_pictures_taken_));
  picture_taken({std::string(number) + "-" + drawing.page, drawing.last, renderer_.picture()}, page_pictures_);
  if (drawing.context == DrawingContext::thread && !startup_done_) startup_done_ = drawing.last;
}

void Instrument::picture_taken(Picture picture, std::vector<Picture>& kept) {
  for (RunOutputs* o : outputs_) o->picture(picture);
  if (keep_history_) kept.push_back(std::move(picture));
}

void Instrument::keep_history(bool keep) {
  keep_history_ = keep;
  board_.keep_serial(keep);
  link_.keep_log(keep);
}

void Instrument::finish() {
  if (finished_) return;
  finished_ = true;
  link_.done();
  if (auto complete = drawings_.finish()) take_page_picture(*complete);
  final_ = Picture{"final", board_.clock().now(), renderer_.picture()};
  for (RunOutputs* o : outputs_) o->picture(*final_);
}

void Instrument::LinkTally::add(const DisplayAttempt& attempt, const DisplayExchange* exchange) {
  if (exchange != nullptr) {
    ++exchanges;
    if (exchange->accepted) {
      ++accepted;
    } else {
      ++repeats;
    }
  }
  ++attempts;
  max_attempts = std::max(max_attempts, attempts);
  if (exchange != nullptr && exchange->accepted) {
    attempts = 0;
    failed_attempt = false;
  } else if (attempt.address_refused || attempt.timed_out || (exchange != nullptr && exchange->answered)) {
    failed_attempt = true;
  }
}

std::vector<std::uint8_t> Instrument::trace() const {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(board_.serial().size());
  for (const SerialByte& b : board_.serial()) bytes.push_back(b.value);
  return bytes;
}

namespace {

// " 1c": a byte of the log, as the lines have always been written ("%02x").
void append_hex_byte(std::string& line, std::uint8_t b) {
  constexpr char kDigits[] = "0123456789abcdef";
  line += ' ';
  line += kDigits[b >> 4];
  line += kDigits[b & 0x0F];
}

}  // namespace

std::string Instrument::i2c_log_line(const DisplayExchange& exchange) {
  std::string line = format_seconds(exchange.start);
  line.reserve(line.size() + 3 * exchange.frame.size() + 6);
  for (std::uint8_t b : exchange.frame) append_hex_byte(line, b);
  if (exchange.answered) {
    line += " ->";
    append_hex_byte(line, exchange.answer);
  } else {
    line += " -> --";
  }
  return line;
}

std::string Instrument::i2c_log_line(const DisplayAttempt& attempt, const DisplayExchange* exchange) {
  if (exchange != nullptr && exchange->answered) return i2c_log_line(*exchange);
  std::string line = format_seconds(attempt.start);
  if (exchange != nullptr) {
    for (std::uint8_t b : exchange->frame) append_hex_byte(line, b);
  }
  line += attempt.address_refused ? " -> nak" : attempt.timed_out ? " -> timeout" : " -> --";
  return line;
}

std::string Instrument::i2c_log_line(const DisplayAttempt& attempt) const {
  return i2c_log_line(attempt, attempt.exchange ? &link_.exchanges()[*attempt.exchange] : nullptr);
}

void Instrument::write_i2c_log(std::ostream& out) const {
  for (const DisplayAttempt& attempt : link_.attempts()) out << i2c_log_line(attempt) << '\n';
}

RunSummary Instrument::summary() {
  RunSummary s;
  s.virtual_time = board_.clock().now();
  s.frames_scheduled = scenario_.frames.size();
  const CanCounters& can = board_.can_counters();
  s.frames_on_bus = can.delivered;
  s.frames_waited = can.waited;
  s.bus_wait_total = can.wait_total;
  s.bus_wait_longest = can.wait_longest;
  // A frame that passed the filter was taken into FIFO 0 unless an overrun lost it.
  s.frames_received = can.accepted - can.lost_overrun;
  s.frames_lost = can.lost_overrun;
  s.frames_not_ready = can.dropped_not_ready;
  s.frames_filtered = can.filtered_out;
  s.frames_traced = trace_counter_.count().records;
  s.frames_decoded = trace_counter_.count().known;
  s.trace_bytes = trace_counter_.bytes();
  // The attempts counted as they ended, and those still under way.
  LinkTally tally = link_tally_;
  for (std::size_t i = link_.attempts_reported(); i < link_.attempts().size(); ++i) {
    const DisplayAttempt& a = link_.attempts()[i];
    tally.add(a, a.exchange ? &link_.exchanges()[*a.exchange] : nullptr);
  }
  s.display_exchanges = tally.exchanges;
  s.display_accepted = tally.accepted;
  s.display_repeats = tally.repeats;
  s.display_max_attempts = tally.max_attempts;
  const bool failed_attempt = tally.failed_attempt;
  s.display_timeouts = i2c_disables_;
  s.display_bus_clears = i2c_bus_clears_;
  s.display_resets = i2c_resets_;
  // A command simply under way when the run ends is not trouble; one that is being repeated is.
  s.display_in_transport = failed_attempt;
  if (s.display_in_transport) {
    bool fault_lasts = link_.refusals_left() > 0;
    for (const DisplayFault& f : scenario_.display_faults) {
      if (f.kind != DisplayFaultKind::refuse && f.at <= s.virtual_time && f.at + f.duration >= s.virtual_time) {
        fault_lasts = true;
      }
    }
    s.display_in_transport_expected = fault_lasts;
  }
  for (const KeyPress& p : scenario_.presses) {
    if (p.at <= s.virtual_time) ++s.key_presses;
  }
  const std::optional<PageDrawing>& open = drawings_.open();
  const std::size_t all_pictures = page_pictures_taken_ + (open ? 1 : 0);
  const std::size_t startup = startup_done_ || (open && open->context == DrawingContext::thread) ? 1 : 0;
  s.page_switches = all_pictures >= startup ? all_pictures - startup : 0;
  s.startup_done = startup_done_;
  s.unknown_commands = renderer_.unknown_commands();
  s.malformed_commands = renderer_.malformed_commands();
  s.access_faults = board_.bus().fault_count();
  return s;
}

}  // namespace sim
