#include "sim/instrument/instrument.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "tools/message_table.h"

namespace sim {

namespace {

// Interrupt channels of the chip: CAN1 receive FIFO 0 and TIM2.
constexpr int kCanRx0Irq = 20;
constexpr int kTim2Irq = 28;

// Every page drawing begins by clearing the whole screen: ESC "RL" (0, 0)-(479, 271).
const std::vector<std::uint8_t> kClearWholeScreen = {0x1B, 0x52, 0x4C, 0x00, 0x00, 0x00, 0x00, 0xDF, 0x01, 0x0F, 0x01};

// The terminal window a drawing defines tells its page: window 2 is the drive page's,
// window 1 the cell page's (ESC "TW2" / ESC "TW1").
const char* page_of_window_command(const std::vector<std::uint8_t>& p) {
  if (p.size() == 8 && p[0] == 0x1B && p[1] == 'T' && p[2] == 'W') {
    if (p[3] == '2') return "tacho";
    if (p[3] == '1') return "cells";
  }
  return nullptr;
}

}  // namespace

void TraceCounter::add(std::uint8_t byte) {
  ++bytes_;
  if (out_of_step_) return;
  record_[size_++] = byte;
  if (size_ < 3) return;
  const std::size_t whole = 3 + std::min<std::size_t>(record_[2], 8) + 2;
  if (size_ < whole) return;
  size_ = 0;
  if (record_[whole - 2] != 0x0D || record_[whole - 1] != 0x0A) {
    out_of_step_ = true;  // out of step: count no further
    return;
  }
  ++count_.records;
  const auto id = static_cast<std::uint16_t>(record_[0] << 8 | record_[1]);
  if (tools::find_message(id) != nullptr) ++count_.known;
}

TraceCount count_trace_records(const std::vector<std::uint8_t>& bytes) {
  TraceCount count;
  std::size_t pos = 0;
  while (pos + 3 <= bytes.size()) {
    const std::size_t length = std::min<std::size_t>(bytes[pos + 2], 8);
    const std::size_t end = pos + 3 + length + 2;
    if (end > bytes.size()) break;  // the run ended inside this record
    if (bytes[end - 2] != 0x0D || bytes[end - 1] != 0x0A) break;  // out of step: count no further
    ++count.records;
    const auto id = static_cast<std::uint16_t>(bytes[pos] << 8 | bytes[pos + 1]);
    if (tools::find_message(id) != nullptr) ++count.known;
    pos = end;
  }
  return count;
}

Instrument::Instrument(Scenario scenario) : scenario_(std::move(scenario)), link_(board_.clock()) {
  board_.attach_i2c(link_);
  link_.on_payload([this](const std::vector<std::uint8_t>& bytes) { payload(bytes); });
  link_.on_exchange([this](const DisplayExchange& e) {
    ++display_exchanges_;
    if (e.accepted) {
      ++display_accepted_;
    } else {
      ++display_repeats_;
    }
    if (exchange_observer_) exchange_observer_(e);
  });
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
        case DisplayFaultKind::hold_bus: link_.hold_bus_until(fault.at + fault.duration); break;
      }
    });
  }
  for (Time t : scenario_.snapshots) {
    clock.schedule(t, [this, t] { snapshots_.push_back({"snapshot-" + format_seconds(t), t, renderer_.picture()}); });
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
    ScheduledFrame frame;
    switch (scenario_.can_stream->next(frame)) {
      case FrameSource::Status::frame: schedule_stream_frame(frame); return;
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
  const CanFrame can = frame.frame;
  board_.clock().schedule(at, [this, at, can] {
    board_.can_deliver(at, can);
    ++frames_on_bus_;
    progress();
    schedule_next_frame();
  });
}

// A batch run whose end waits for the stream ends once its last frame is known.
void Instrument::stream_ended() {
  stream_over_ = true;
  if (live_ || scenario_.end_time() != kNever) return;
  Clock& clock = board_.clock();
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
  if (progress_) progress_(board_.clock().now(), frames_on_bus_);
}

Instrument::Context Instrument::context() const {
  if (board_.irq_active(kTim2Irq)) return Context::timer;
  if (board_.irq_active(kCanRx0Irq)) return Context::can;
  return Context::thread;
}

// A page drawing runs from its whole-screen clear to the last command sent from the same
// context (the start-up code, or the timer handler that serves the key). The first command
// from another context, or the next whole-screen clear, shows that it is complete; the
// screen is then exactly as the drawing left it, so that is when its picture is taken.
void Instrument::payload(const std::vector<std::uint8_t>& bytes) {
  const Context now_context = context();
  if (bytes == kClearWholeScreen) {
    close_drawing();
    drawing_ = Drawing{now_context, "page", board_.clock().now()};
  } else if (drawing_ && drawing_->context != now_context) {
    close_drawing();
  }
  renderer_.execute(bytes);
  if (drawing_) {
    drawing_->last = board_.clock().now();
    if (const char* page = page_of_window_command(bytes)) drawing_->page = page_ = page;
  }
}

void Instrument::close_drawing() {
  if (!drawing_) return;
  char number[16];
  std::snprintf(number, sizeof number, "%04zu", page_pictures_.size() + 1);
  page_pictures_.push_back({std::string(number) + "-" + drawing_->page, drawing_->last, renderer_.picture()});
  if (drawing_->context == Context::thread && !startup_done_) startup_done_ = drawing_->last;
  drawing_.reset();
}

void Instrument::keep_history(bool keep) {
  board_.keep_serial(keep);
  link_.keep_log(keep);
}

void Instrument::finish() {
  if (finished_) return;
  finished_ = true;
  link_.done();
  close_drawing();
  final_ = Picture{"final", board_.clock().now(), renderer_.picture()};
}

std::vector<std::uint8_t> Instrument::trace() const {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(board_.serial().size());
  for (const SerialByte& b : board_.serial()) bytes.push_back(b.value);
  return bytes;
}

std::string Instrument::i2c_log_line(const DisplayExchange& exchange) {
  std::string line = format_seconds(exchange.start);
  char hex[4];
  for (std::uint8_t b : exchange.frame) {
    std::snprintf(hex, sizeof hex, " %02x", b);
    line += hex;
  }
  if (exchange.answered) {
    std::snprintf(hex, sizeof hex, "%02x", exchange.answer);
    line += " -> ";
    line += hex;
  } else {
    line += " -> --";
  }
  return line;
}

void Instrument::write_i2c_log(std::ostream& out) const {
  for (const DisplayExchange& exchange : link_.exchanges()) out << i2c_log_line(exchange) << '\n';
}

RunSummary Instrument::summary() {
  RunSummary s;
  s.virtual_time = board_.clock().now();
  s.frames_scheduled = scenario_.can_stream ? frames_given_ : scenario_.frames.size();
  s.frames_on_bus = frames_on_bus_;
  const CanCounters& can = board_.can_counters();
  s.frames_received = can.accepted;
  s.frames_lost = can.lost_overrun;
  s.frames_not_ready = can.dropped_not_ready;
  s.frames_traced = trace_counter_.count().records;
  s.frames_decoded = trace_counter_.count().known;
  s.trace_bytes = trace_counter_.bytes();
  // Exchanges are counted as they end; the one still open counts too.
  s.display_exchanges = display_exchanges_;
  s.display_accepted = display_accepted_;
  s.display_repeats = display_repeats_;
  if (!link_.exchanges().empty() && !finished_) {
    const DisplayExchange& open = link_.exchanges().back();
    if (!open.answered) {
      ++s.display_exchanges;
      ++s.display_repeats;
    }
  }
  for (const KeyPress& p : presses_) {
    if (p.at <= s.virtual_time) ++s.key_presses;
  }
  const std::size_t all_pictures = page_pictures_.size() + (drawing_ ? 1 : 0);
  const std::size_t startup = startup_done_ || (drawing_ && drawing_->context == Context::thread) ? 1 : 0;
  s.page_switches = all_pictures >= startup ? all_pictures - startup : 0;
  s.startup_done = startup_done_;
  s.unknown_commands = renderer_.unknown_commands();
  s.malformed_commands = renderer_.malformed_commands();
  s.access_faults = board_.bus().faults().size();
  return s;
}

}  // namespace sim
