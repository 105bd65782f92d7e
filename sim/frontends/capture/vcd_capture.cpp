/*
 * Records logic levels as a VCD file for a window of time. Reports from several drivers wait in
 * one queue per driver, because a driver may announce a change ahead and later withdraw it.
 * Flushing merges the queues in time order up to a moment that is settled, works out the level of
 * each line from how many of its drivers pull it low, and writes real changes into a buffer. The
 * caller must end with finish, which drains the queues and the buffer; destruction alone writes
 * nothing out.
 */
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
  // These starting values must agree: a line's idle level has to match its count of drivers
  // pulling low, or the first flush would compare against a wrong level.
  head_time_.fill(kNever);
  driver_level_.fill(true);
  // The handler lines are low at rest: counted as pulled low by their one driver.
  for (Driver d : {Driver::can_rx0_isr, Driver::tim2_isr}) {
    driver_level_[static_cast<std::size_t>(d)] = false;
    ++pulling_low_[static_cast<std::size_t>(line_of(d))];
  }
  for (Line l : kLines) line_level_[static_cast<std::size_t>(l)] = line_idle_level(l);

  put("$version velmora-sim logic capture $end\n$timescale 1 ns $end\n");
  for (Line l : kLines) put(std::string("$comment ") + capture_name(l) + ": " + capture_pin(l) + " $end\n");
  put("$scope module velmora $end\n");
  for (Line l : kLines) put(std::string("$var wire 1 ") + code_of(l) + " " + capture_name(l) + " $end\n");
  put("$upscope $end\n$enddefinitions $end\n");
}

VcdCapture::~VcdCapture() = default;

// Queues a level for one driver. With a change announced for 200, a drive at 150 removes it and
// takes its place, which also keeps the queue sorted by time. Drives at an equal time stay, and
// flush lets the last one win.
void VcdCapture::drive(Driver driver, Time at, bool high) {
  if (done_) return;
  const auto d = static_cast<std::size_t>(driver);
  Queue& q = queues_[d];
  // A drive replaces what the same driver had announced for later.
  while (!q.empty() && q.drives.back().at > at) q.drives.pop_back();
  q.drives.push_back({at, high});
  head_time_[d] = q.drives[q.head].at;
  if (++since_flush_ >= kFlushEvery) {
    since_flush_ = 0;
    // Without a settled time the bound is 0, so nothing is written yet and the drives stay queued
    // until finish.
    flush(settled_before_ ? settled_before_() : 0);
  }
}

// Writes every change before `before`, in time order, combining the drives of one moment.
void VcdCapture::flush(Time before) {
  while (!done_) {
    Time t = kNever;
    for (Time h : head_time_) t = std::min(t, h);
    if (t == kNever || t >= before) break;
    if (t > until_) {
      done_ = true;
      break;
    }
    unsigned changed = 0;  // lines whose drivers moved, as bits
    for (std::size_t d = 0; d < kDriverCount; ++d) {
      if (head_time_[d] != t) continue;
      Queue& q = queues_[d];
      bool level = driver_level_[d];
      while (!q.empty() && q.drives[q.head].at == t) level = q.drives[q.head++].high;
      if (q.empty()) {
        q.drives.clear();
        q.head = 0;
        head_time_[d] = kNever;
      } else {
        // Drops consumed entries once they are more than half of a long queue, so the moves stay
        // cheap: at head 5000 of 8000, 3000 entries are shifted.
        if (q.head > 4096 && q.head * 2 > q.drives.size()) {
          q.drives.erase(q.drives.begin(), q.drives.begin() + static_cast<std::ptrdiff_t>(q.head));
          q.head = 0;
        }
        head_time_[d] = q.drives[q.head].at;
      }
      if (level == driver_level_[d]) continue;
      driver_level_[d] = level;
      const auto l = static_cast<std::size_t>(line_of(static_cast<Driver>(d)));
      pulling_low_[l] = level ? pulling_low_[l] - 1 : pulling_low_[l] + 1;
      changed |= 1u << l;
    }
    // Must come before the line levels are updated, so that the initial dump shows the state
    // before t. With from_ at 1000 and a first drive at 1500, the idle levels are dumped at 1000
    // and the change follows at 1500. A drive at exactly 1000 is instead folded into the dump by
    // the check after the loop.
    if (t > from_ && !started_) start(from_);
    bool stamped = false;
    for (std::size_t l = 0; changed != 0; ++l, changed >>= 1) {
      if ((changed & 1u) == 0) continue;
      // A line is high when no driver pulls it low. Judging it after all drivers of the moment
      // have moved means a handover from one to another leaves no false pulse.
      const bool level = pulling_low_[l] == 0;
      if (level == line_level_[l]) continue;
      line_level_[l] = level;
      if (!started_) continue;  // before the window, or at its first moment: the initial values
      if (!stamped) {
        put_time(t);
        stamped = true;
      }
      put_change(static_cast<Line>(l), level);
    }
    if (!started_ && t == from_) start(from_);
  }
}

void VcdCapture::start(Time at) {
  started_ = true;
  put_time(at);
  put("$dumpvars\n");
  for (Line l : kLines) put_change(l, line_level_[static_cast<std::size_t>(l)]);
  put("$end\n");
}

// Timestamps are frequent and close together, so the text of the whole milliseconds is kept and
// just the six lower digits are made anew. 12000345 gives "#12" and "000345"; 345 has no
// millisecond text, so its leading zeros are skipped and it reads "#345". Time 0 keeps one digit.
void VcdCapture::put_time(Time at) {
  last_time_ = at;
  const Time millis = at / 1000000;
  auto rest = static_cast<unsigned>(at % 1000000);
  if (millis != cached_millis_) {
    cached_millis_ = millis;
    char digits[24];
    std::size_t n = 0;
    for (Time m = millis; m != 0; m /= 10) digits[n++] = static_cast<char>('0' + m % 10);
    millis_length_ = n;
    for (std::size_t i = 0; i < n; ++i) millis_text_[i] = digits[n - 1 - i];
  }
  char* out = room(32);
  char* p = out;
  *p++ = '#';
  // Copies the whole array at a fixed size; the bytes beyond millis_length_ are overwritten or
  // left outside used_.
  std::memcpy(p, millis_text_, sizeof millis_text_);
  p += millis_length_;
  // The six digits below the milliseconds, without leading zeros when nothing comes before.
  char low[6];
  for (int i = 5; i >= 0; --i) {
    low[i] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  }
  std::size_t skip = 0;
  if (millis_length_ == 0) {
    while (skip < 5 && low[skip] == '0') ++skip;
  }
  for (std::size_t i = skip; i < 6; ++i) *p++ = low[i];
  *p++ = '\n';
  used_ += static_cast<std::size_t>(p - out);
}

void VcdCapture::put_change(Line line, bool high) {
  char* p = room(3);
  p[0] = high ? '1' : '0';
  p[1] = code_of(line);
  p[2] = '\n';
  used_ += 3;
  ++changes_;
}

void VcdCapture::put(const char* s, std::size_t n) {
  if (used_ + n > buffer_.size()) write_out();
  // A text larger than the buffer has just forced write_out, so used_ is 0 and growing loses
  // nothing.
  if (n > buffer_.size()) buffer_.resize(n);
  std::memcpy(buffer_.data() + used_, s, n);
  used_ += n;
}

// After a failed write, later data is discarded but still counted in bytes_, and finish reports
// the failure.
void VcdCapture::write_out() {
  if (used_ == 0) return;
  if (!failed_ && std::fwrite(buffer_.data(), 1, used_, out_) != used_) failed_ = true;
  bytes_ += used_;
  used_ = 0;
}

// If no drive reached the window, the initial levels are still dumped at from_. The closing
// timestamp is left out when the last one already stands at until_. The file is flushed but not
// closed.
bool VcdCapture::finish() {
  flush(kNever);
  if (!started_) start(from_);
  if (until_ > last_time_) put_time(until_);  // the end of the capture
  write_out();
  if (std::fflush(out_) != 0) failed_ = true;
  return !failed_ && std::ferror(out_) == 0;
}

}  // namespace sim
