#include "sim/instrument/instrument.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "sim/core/device.h"
#include "sim/core/message_table.h"
#include "sim/core/trace_record.h"

namespace sim {

// The same rule as count_trace_records, a byte at a time.
void TraceCounter::add(std::uint8_t byte) {
  ++bytes_;
  if (out_of_step_) return;
  record_[size_++] = byte;
  std::size_t size = 0;
  switch (check_trace_record(record_, size_, &size, LongLength::EightBytes)) {
    case TraceCheck::NeedMore: return;
    case TraceCheck::Bad: out_of_step_ = true; return;  // out of step: count no further
    case TraceCheck::Record: break;
  }
  ++count_.records;
  if (find_message(trace_record_id(record_)) != nullptr) ++count_.known;
  size_ = 0;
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
  board_.on_serial([this](const SerialByte& b) { trace_counter_.add(b.value); });

  Clock& clock = board_.clock();
  presses_ = scenario_.presses;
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
  if (scenario_.can_stream) {
    // A stream is pulled one frame ahead, when the frame before it has gone on the bus.
    if (stream_over_ || arrival_) return;  // in arrival time the live run polls it
    const ScheduledFrame* frame = nullptr;
    switch (scenario_.can_stream->next_in_place(frame)) {
      case FrameSource::Status::frame: schedule_stream_frame(*frame); return;
      case FrameSource::Status::wait: starved_ = true; return;
      case FrameSource::Status::end: stream_ended(); return;
    }
    return;
  }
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

void Instrument::schedule_stream_frame(const ScheduledFrame& frame) {
  ++frames_given_;
  const Time at = std::max(frame.at, board_.clock().now());
  last_stream_frame_ = at;
  const std::uint32_t place = stream_frames_.park({frame.frame, frame.ack_slot});
  board_.clock().schedule(at, [this, place] {
    const Clock& clock = board_.clock();
    const StreamFrame parked = stream_frames_.take(place);
    const CanFrame& can = parked.frame;
    // With nothing else due at this moment, the board's event for the frame would run right
    // after this one, before anything this one schedules: its work is done here, last.
    const bool alone = clock.next_event_time() > clock.now();
    if (!alone) board_.can_deliver(clock.now(), can);
    ++frames_on_bus_;
    progress();
    schedule_next_frame();
    if (alone) board_.can_deliver_now(can, parked.ack_slot);
  });
}

// A batch run whose end waits for the stream ends once its last frame is known.
void Instrument::stream_ended() {
  stream_over_ = true;
  Clock& clock = board_.clock();
  if (scenario_.can_stream->failed()) {
    // The log cannot go on (a frame from a second bus, a fault under --strict): the run ends
    // as at the end of the log, once the frames before have been handled, and the program
    // says why.
    const Time end = std::max(clock.now(), last_stream_frame_.value_or(0)) + Scenario::kTail;
    clock.schedule(end, [&clock] { clock.halt(); });
    return;
  }
  if (live_ || scenario_.end_time() != kNever) return;
  clock.schedule(scenario_.end_after(last_stream_frame_.value_or(0)), [&clock] { clock.halt(); });
}

Time Instrument::earliest_input() {
  const Clock& clock = board_.clock();
  Time t = std::max(clock.advancing_to(), clock.now());
  const Time next = clock.next_event_time();
  if (next != kNever && next > t) t = next;
  return (t / 1000 + 1) * 1000;
}

std::size_t Instrument::poll_can(std::size_t limit) {
  if (!scenario_.can_stream || stream_over_ || (!starved_ && !arrival_)) return 0;
  std::size_t taken = 0;
  ScheduledFrame frame;
  while (taken < limit) {
    const FrameSource::Status status = scenario_.can_stream->next(frame);
    if (status == FrameSource::Status::wait) break;
    if (status == FrameSource::Status::end) {
      stream_ended();
      break;
    }
    starved_ = false;
    const Time earliest = earliest_input();
    if (arrival_ || frame.at < earliest) frame.at = earliest;
    ++taken;
    if (arrival_) {
      ++frames_given_;
      last_stream_frame_ = frame.at;
      const Time at = frame.at;
      const CanFrame can = frame.frame;
      board_.clock().schedule(at, [this, at, can] {
        board_.can_deliver(at, can);
        ++frames_on_bus_;
        progress();
      });
      continue;
    }
    schedule_stream_frame(frame);
    break;  // the next one is pulled when this one is on the bus
  }
  return taken;
}

void Instrument::press_key(Time at) {
  if (key_down_) return;
  key_down_ = at;
  board_.key_level(at, false);
  board_.clock().schedule(at, [this] { progress(); });
  presses_.push_back({at, 0});
}

void Instrument::release_key(Time at) {
  if (!key_down_) return;
  if (at <= *key_down_) at = *key_down_ + 1000;
  board_.key_level(at, true);
  presses_.back().hold = at - *key_down_;
  key_down_.reset();
}

void Instrument::on_progress(std::function<void(Time, std::uint64_t)> callback) { progress_ = std::move(callback); }

void Instrument::progress() {
  take_attempts(false);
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
  if (drawings_.open() && drawings_.open()->page != "page") page_ = drawings_.open()->page;
}

void Instrument::take_page_picture(const PageDrawing& drawing) {
  char number[24];
  std::snprintf(number, sizeof number, "%04llu", static_cast<unsigned long long>(++page_pictures_taken_));
  picture_taken({std::string(number) + "-" + drawing.page, drawing.last, renderer_.picture()}, page_pictures_);
  if (drawing.context == DrawingContext::thread && !startup_done_) startup_done_ = drawing.last;
}

// A picture goes out when it is taken; only a run that keeps its history keeps it too.
void Instrument::picture_taken(Picture picture, std::vector<Picture>& kept) {
  if (picture_) picture_(picture);
  if (!stream_log_) kept.push_back(std::move(picture));
}

void Instrument::keep_history(bool keep) {
  board_.keep_serial(keep);
  stream_log_ = !keep;
}

void Instrument::AttemptCount::add(const DisplayAttempt& a, const DisplayExchange* e) {
  if (e != nullptr) {
    ++exchanges;
    if (e->accepted) {
      ++accepted;
    } else {
      ++repeats;
    }
  }
  ++attempts;
  max_attempts = std::max(max_attempts, attempts);
  if (e != nullptr && e->accepted) {
    attempts = 0;
    failed_attempt = false;
  } else if (a.address_refused || a.timed_out || (e != nullptr && e->answered)) {
    failed_attempt = true;
  }
}

// Every attempt but the last is over: its line is final. Called from the instrument's own
// events (never inside a call of the link), so the link may let go of what it held.
void Instrument::take_attempts(bool all) {
  if (!stream_log_) return;
  const std::vector<DisplayAttempt>& attempts = link_.attempts();
  const std::size_t n = all ? attempts.size() : (attempts.empty() ? 0 : attempts.size() - 1);
  if (n == 0) return;
  for (std::size_t i = 0; i < n; ++i) {
    const DisplayAttempt& a = attempts[i];
    taken_.add(a, a.exchange ? &link_.exchange_of(a) : nullptr);
    if (i2c_line_) i2c_line_(i2c_log_line(a));
  }
  link_.forget_before(n);
}

void Instrument::finish() {
  if (finished_) return;
  finished_ = true;
  if (auto complete = drawings_.finish()) take_page_picture(*complete);
  final_ = Picture{"final", board_.clock().now(), renderer_.picture()};
  take_attempts(true);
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
  return i2c_log_line(attempt, attempt.exchange ? &link_.exchange_of(attempt) : nullptr);
}

void Instrument::write_i2c_log(std::ostream& out) const {
  for (const DisplayAttempt& attempt : link_.attempts()) out << i2c_log_line(attempt) << '\n';
}

RunSummary Instrument::summary() {
  RunSummary s;
  s.virtual_time = board_.clock().now();
  s.frames_scheduled = scenario_.can_stream ? frames_given_ : scenario_.frames.size();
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
  // Counted as the bytes left USART1, so that a run need not keep its trace.
  s.frames_traced = trace_counter_.count().records;
  s.frames_decoded = trace_counter_.count().known;
  s.trace_bytes = trace_counter_.bytes();
  // The attempts taken out of the link as the log went out, then those it still holds.
  AttemptCount count = taken_;
  for (const DisplayAttempt& a : link_.attempts()) count.add(a, a.exchange ? &link_.exchange_of(a) : nullptr);
  s.display_exchanges = count.exchanges;
  s.display_accepted = count.accepted;
  s.display_repeats = count.repeats;
  s.display_max_attempts = count.max_attempts;
  const bool failed_attempt = count.failed_attempt;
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
  for (const KeyPress& p : presses_) {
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
