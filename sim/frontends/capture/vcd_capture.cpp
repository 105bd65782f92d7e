#include "sim/frontends/capture/vcd_capture.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace sim {

namespace {

constexpr std::size_t kBufferSize = 1 << 16;
// Drives reported since the last look at the settled time before the capture looks again.
constexpr std::size_t kFlushEvery = 512;

constexpr std::array<Line, kLineCount> kLines = {Line::can_rx, Line::usart1_tx,   Line::i2c1_scl, Line::i2c1_sda,
                                                 Line::key,    Line::can_rx0_isr, Line::tim2_isr};

// The identifier codes of the wires: one printable character each.
char code_of(Line line) { return static_cast<char>('!' + static_cast<int>(line)); }

}  // namespace

const char* capture_name(Line line) {
  switch (line) {
    case Line::can_rx: return "CAN_RX";
    case Line::usart1_tx: return "USART1_TX";
    case Line::i2c1_scl: return "I2C1_SCL";
    case Line::i2c1_sda: return "I2C1_SDA";
    case Line::key: return "KEY";
    case Line::can_rx0_isr: return "CAN_RX0_ISR";
    case Line::tim2_isr: return "TIM2_ISR";
  }
  return "?";
}

const char* capture_pin(Line line) {
  switch (line) {
    case Line::can_rx: return "PA11, CAN1 receive from the transceiver, recessive high";
    case Line::usart1_tx: return "PA9, USART1 transmit, the serial trace";
    case Line::i2c1_scl: return "PB6, I2C1 clock to the display module";
    case Line::i2c1_sda: return "PB7, I2C1 data to the display module";
    case Line::key: return "PA1, the menu key, low while pressed";
    case Line::can_rx0_isr: return "high while the CAN receive FIFO 0 handler runs";
    case Line::tim2_isr: return "high while the TIM2 handler runs";
  }
  return "?";
}

VcdCapture::VcdCapture(std::FILE* out, Time from, Time until, std::function<Time()> settled_before)
    : out_(out), from_(from), until_(until), settled_before_(std::move(settled_before)), buffer_(kBufferSize) {
  driver_level_.fill(true);
  driver_level_[static_cast<std::size_t>(Driver::can_rx0_isr)] = false;
  driver_level_[static_cast<std::size_t>(Driver::tim2_isr)] = false;
  for (Line l : kLines) line_level_[static_cast<std::size_t>(l)] = line_idle_level(l);

  put("$version velmora-sim logic capture $end\n$timescale 1 ns $end\n");
  for (Line l : kLines) put(std::string("$comment ") + capture_name(l) + ": " + capture_pin(l) + " $end\n");
  put("$scope module velmora $end\n");
  for (Line l : kLines) put(std::string("$var wire 1 ") + code_of(l) + " " + capture_name(l) + " $end\n");
  put("$upscope $end\n$enddefinitions $end\n");
}

VcdCapture::~VcdCapture() = default;

void VcdCapture::drive(Driver driver, Time at, bool high) {
  if (done_) return;
  Queue& q = queues_[static_cast<std::size_t>(driver)];
  // A drive replaces what the same driver had announced for later.
  while (!q.empty() && q.drives.back().at > at) q.drives.pop_back();
  q.drives.push_back({at, high});
  if (++since_flush_ >= kFlushEvery) {
    since_flush_ = 0;
    flush(settled_before_ ? settled_before_() : 0);
  }
}

// Writes every change before `before`, in time order, combining the drives of one moment.
void VcdCapture::flush(Time before) {
  while (!done_) {
    Time t = kNever;
    for (const Queue& q : queues_) {
      if (!q.empty()) t = std::min(t, q.drives[q.head].at);
    }
    if (t == kNever || t >= before) break;
    if (t > until_) {
      done_ = true;
      break;
    }
    for (std::size_t d = 0; d < kDriverCount; ++d) {
      Queue& q = queues_[d];
      while (!q.empty() && q.drives[q.head].at == t) driver_level_[d] = q.drives[q.head++].high;
      if (q.head > 4096 && q.head * 2 > q.drives.size()) {
        q.drives.erase(q.drives.begin(), q.drives.begin() + static_cast<std::ptrdiff_t>(q.head));
        q.head = 0;
      }
    }
    std::array<bool, kLineCount> level;
    level.fill(true);
    for (std::size_t d = 0; d < kDriverCount; ++d) {
      const auto l = static_cast<std::size_t>(line_of(static_cast<Driver>(d)));
      level[l] = level[l] && driver_level_[d];
    }
    if (t > from_ && !started_) start(from_);
    if (!started_) {
      line_level_ = level;  // before the window, or at its first moment: the initial values
      if (t == from_) start(from_);
      continue;
    }
    bool stamped = false;
    for (Line l : kLines) {
      const auto i = static_cast<std::size_t>(l);
      if (level[i] == line_level_[i]) continue;
      if (!stamped) {
        put_time(t);
        stamped = true;
      }
      line_level_[i] = level[i];
      put_change(l, level[i]);
    }
  }
}

void VcdCapture::start(Time at) {
  started_ = true;
  put_time(at);
  put("$dumpvars\n");
  for (Line l : kLines) put_change(l, line_level_[static_cast<std::size_t>(l)]);
  put("$end\n");
}

void VcdCapture::put_time(Time at) {
  last_time_ = at;
  Time t = at;
  char text[24];
  char* p = text + sizeof text;
  *--p = '\n';
  do {
    *--p = static_cast<char>('0' + t % 10);
    t /= 10;
  } while (t != 0);
  *--p = '#';
  put(p, static_cast<std::size_t>(text + sizeof text - p));
}

void VcdCapture::put_change(Line line, bool high) {
  const char text[3] = {high ? '1' : '0', code_of(line), '\n'};
  put(text, 3);
  ++changes_;
}

void VcdCapture::put(const char* s, std::size_t n) {
  if (used_ + n > buffer_.size()) write_out();
  if (n > buffer_.size()) buffer_.resize(n);
  std::memcpy(buffer_.data() + used_, s, n);
  used_ += n;
}

void VcdCapture::write_out() {
  if (used_ == 0) return;
  if (!failed_ && std::fwrite(buffer_.data(), 1, used_, out_) != used_) failed_ = true;
  bytes_ += used_;
  used_ = 0;
}

bool VcdCapture::finish() {
  flush(kNever);
  if (!started_) start(from_);
  if (until_ > last_time_) put_time(until_);  // the end of the capture
  write_out();
  if (std::fflush(out_) != 0) failed_ = true;
  return !failed_ && std::ferror(out_) == 0;
}

}  // namespace sim
