#include "sim/instrument/instrument.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "sim/core/device.h"
#include "tools/message_table.h"

namespace sim {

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
  char number[16];
  std::snprintf(number, sizeof number, "%04zu", page_pictures_.size() + 1);
  page_pictures_.push_back({std::string(number) + "-" + drawing.page, drawing.last, renderer_.picture()});
  if (drawing.context == DrawingContext::thread && !startup_done_) startup_done_ = drawing.last;
}

void Instrument::finish() {
  if (finished_) return;
  finished_ = true;
  if (auto complete = drawings_.finish()) take_page_picture(*complete);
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
  s.frames_scheduled = scenario_.frames.size();
  s.frames_on_bus = frames_on_bus_;
  const CanCounters& can = board_.can_counters();
  // A frame that passed the filter was taken into FIFO 0 unless an overrun lost it.
  s.frames_received = can.accepted - can.lost_overrun;
  s.frames_lost = can.lost_overrun;
  s.frames_not_ready = can.dropped_not_ready;
  const std::vector<std::uint8_t> bytes = trace();
  const TraceCount records = count_trace_records(bytes);
  s.frames_traced = records.records;
  s.frames_decoded = records.known;
  s.trace_bytes = bytes.size();
  for (const DisplayExchange& e : link_.exchanges()) {
    ++s.display_exchanges;
    if (e.accepted) {
      ++s.display_accepted;
    } else {
      ++s.display_repeats;
    }
  }
  for (const KeyPress& p : scenario_.presses) {
    if (p.at <= s.virtual_time) ++s.key_presses;
  }
  const std::optional<PageDrawing>& open = drawings_.open();
  const std::size_t all_pictures = page_pictures_.size() + (open ? 1 : 0);
  const std::size_t startup = startup_done_ || (open && open->context == DrawingContext::thread) ? 1 : 0;
  s.page_switches = all_pictures >= startup ? all_pictures - startup : 0;
  s.startup_done = startup_done_;
  s.unknown_commands = renderer_.unknown_commands();
  s.malformed_commands = renderer_.malformed_commands();
  s.access_faults = board_.bus().faults().size();
  return s;
}

}  // namespace sim
