#include "sim/scenario/candump.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

namespace sim {

namespace {

constexpr std::uint32_t kStandardIdMax = kStandardIdMask;
constexpr std::uint32_t kExtendedIdMax = kExtendedIdMask;
constexpr std::uint32_t kErrorFrameFlag = 0x20000000;
// Largest whole-second count whose nanoseconds still fit in 64 bits.
constexpr std::uint64_t kSecondsMax = 18'000'000'000ull;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// How a character is shown in a message: printable ASCII as itself, the rest as a byte.
std::string shown(char c) {
  const auto u = static_cast<unsigned char>(c);
  char buffer[16];
  if (u >= 0x21 && u < 0x7F) {
    std::snprintf(buffer, sizeof buffer, "'%c'", c);
  } else {
    std::snprintf(buffer, sizeof buffer, "byte 0x%02X", u);
  }
  return buffer;
}

// A cursor over one line that remembers where it is for error messages.
class LineParser {
 public:
  LineParser(std::string_view text, std::size_t line_number) : text_(text), line_(line_number) {}

  LineKind parse(CandumpRecord& record, InputError& error) {
    // A Windows line ending is part of no field.
    if (!text_.empty() && text_.back() == '\r') text_.remove_suffix(1);

    std::size_t first = 0;
    while (first < text_.size() && is_blank(text_[first])) ++first;
    if (first == text_.size()) return LineKind::blank;  // empty line
    if (text_[first] == '#') return LineKind::blank;    // comment
    pos_ = first;

    record.line = line_;
    record.frame = CanFrame{};
    if (!timestamp(record.time_ns) || !blanks("an interface name") || !interface(record.interface) ||
        !blanks("a frame") || !frame(record.frame) || !ending()) {
      error = std::move(error_);
      return LineKind::malformed;
    }
    return LineKind::record;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  bool fail(std::string message) { return fail_at(pos_, std::move(message)); }
  bool fail_at(std::size_t pos, std::string message, InputFault kind = InputFault::malformed) {
    error_.kind = kind;
    error_.line = line_;
    error_.column = pos + 1;
    error_.message = std::move(message);
    return false;
  }
  bool truncated(const char* expected) { return fail(std::string("line ends where ") + expected + " should follow"); }

  bool timestamp(std::uint64_t& ns) {
    if (peek() != '(') return fail("expected '(' and a time stamp, found " + shown(peek()));
    ++pos_;
    std::uint64_t seconds = 0;
    std::size_t digits = 0;
    while (!at_end() && peek() >= '0' && peek() <= '9') {
      seconds = seconds * 10 + static_cast<std::uint64_t>(peek() - '0');
      if (seconds > kSecondsMax) return fail("time stamp too large");
      ++pos_;
      ++digits;
    }
    if (at_end()) return truncated("the time stamp");
    if (digits == 0) return fail("expected the seconds of the time stamp, found " + shown(peek()));
    if (peek() != '.') return fail("expected '.' in the time stamp, found " + shown(peek()));
    ++pos_;
    std::uint64_t fraction = 0;
    std::size_t fraction_digits = 0;
    while (!at_end() && peek() >= '0' && peek() <= '9') {
      if (fraction_digits == 9) return fail("time stamp has more than 9 fraction digits");
      fraction = fraction * 10 + static_cast<std::uint64_t>(peek() - '0');
      ++pos_;
      ++fraction_digits;
    }
    if (at_end()) return truncated("the time stamp");
    if (fraction_digits == 0) return fail("expected the fraction of the time stamp, found " + shown(peek()));
    if (peek() != ')') return fail("expected ')' after the time stamp, found " + shown(peek()));
    ++pos_;
    for (std::size_t i = fraction_digits; i < 9; ++i) fraction *= 10;
    ns = seconds * 1'000'000'000ull + fraction;
    return true;
  }

  bool blanks(const char* what_follows) {
    if (at_end()) return truncated(what_follows);
    if (!is_blank(peek())) return fail(std::string("expected a space before ") + what_follows + ", found " + shown(peek()));
    while (!at_end() && is_blank(peek())) ++pos_;
    if (at_end()) return truncated(what_follows);
    return true;
  }

  bool interface(std::string& name) {
    const std::size_t begin = pos_;
    while (!at_end() && !is_blank(peek())) {
      const auto u = static_cast<unsigned char>(peek());
      if (u < 0x21 || u >= 0x7F) return fail("unexpected " + shown(peek()) + " in the interface name");
      ++pos_;
    }
    name.assign(text_.data() + begin, pos_ - begin);
    return true;
  }

  bool frame(CanFrame& f) {
    const std::size_t id_begin = pos_;
    std::uint64_t id = 0;
    while (!at_end() && peek() != '#' && !is_blank(peek())) {
      const int v = hex_value(peek());
      if (v < 0) return fail("bad hex digit " + shown(peek()) + " in the identifier");
      if (pos_ - id_begin == 8) return fail("identifier has more than 8 hex digits");
      id = id * 16 + static_cast<std::uint64_t>(v);
      ++pos_;
    }
    const std::size_t id_digits = pos_ - id_begin;
    if (at_end() || peek() != '#') {
      if (id_digits == 0) return fail("expected a frame such as 123#1122");
      return at_end() ? truncated("'#' and the data") : fail("expected '#' after the identifier, found " + shown(peek()));
    }
    if (id_digits == 3) {
      if (id > kStandardIdMax) return fail_at(id_begin, "standard identifier " + hex(id) + " is too large (at most 7FF)");
      f.extended = false;
    } else if (id_digits == 8) {
      if (id > kExtendedIdMax) {
        std::string message = "extended identifier " + hex(id) + " is too large (at most 1FFFFFFF)";
        if ((id & kErrorFrameFlag) != 0) {
          message += "; error frames are not frames on the bus";
          return fail_at(id_begin, message, InputFault::error_frame);
        }
        return fail_at(id_begin, message);
      }
      f.extended = true;
    } else {
      return fail_at(id_begin, "identifier must have 3 hex digits (standard) or 8 (extended), not " +
                                   std::to_string(id_digits));
    }
    f.id = static_cast<std::uint32_t>(id);
    ++pos_;  // '#'

    if (!at_end() && peek() == '#') {
      return fail_at(pos_, "CAN FD frames ('##') are not supported on this bus", InputFault::fd_frame);
    }

    if (!at_end() && (peek() == 'R' || peek() == 'r')) {
      ++pos_;
      f.remote = true;
      std::uint8_t length = 0;
      if (!at_end() && peek() >= '0' && peek() <= '9') {
        if (peek() > '8') return fail("remote frame length " + std::string(1, peek()) + " is above 8");
        length = static_cast<std::uint8_t>(peek() - '0');
        ++pos_;
      }
      f.dlc = length;
      return length_code(f, length);
    }

    std::uint8_t count = 0;
    while (!at_end() && !is_blank(peek()) && peek() != '_') {
      if (peek() == '.') {
        ++pos_;
        continue;
      }
      const int high = hex_value(peek());
      if (high < 0) return fail("bad hex digit " + shown(peek()) + " in the data");
      if (count == 8) return fail("more than 8 data bytes (a length code above 8 is written as '_' and a hex digit)");
      const char next = pos_ + 1 < text_.size() ? text_[pos_ + 1] : ' ';
      if (is_blank(next) || next == '.' || next == '_') return fail("data byte with only one hex digit");
      const int low = hex_value(next);
      if (low < 0) {
        ++pos_;
        return fail("bad hex digit " + shown(peek()) + " in the data");
      }
      f.data[count] = static_cast<std::uint8_t>(high * 16 + low);
      ++count;
      pos_ += 2;
    }
    f.dlc = count;
    return length_code(f, count);
  }

  // The optional '_' suffix with a length code 9..F, after exactly 8 bytes.
  bool length_code(CanFrame& f, std::uint8_t bytes) {
    if (at_end() || peek() != '_') return true;
    if (bytes != 8) return fail("a length code suffix '_' is allowed only after 8 data bytes");
    ++pos_;
    if (at_end()) return truncated("the length code after '_'");
    const int code = hex_value(peek());
    if (code < 0) return fail("bad hex digit " + shown(peek()) + " in the length code");
    if (code < 9) return fail("length code after '_' must be 9 to F, not " + std::string(1, peek()));
    f.dlc = static_cast<std::uint8_t>(code);
    ++pos_;
    return true;
  }

  // Optional " R" or " T", then nothing but blanks.
  bool ending() {
    if (at_end()) return true;
    if (!is_blank(peek())) return fail("unexpected " + shown(peek()) + " after the frame");
    while (!at_end() && is_blank(peek())) ++pos_;
    if (at_end()) return true;
    if (peek() == 'R' || peek() == 'T') {
      ++pos_;
      if (at_end()) return true;
      if (!is_blank(peek())) return fail("unexpected " + shown(peek()) + " after the direction mark");
      while (!at_end() && is_blank(peek())) ++pos_;
      if (at_end()) return true;
    }
    return fail("unexpected " + shown(peek()) + " after the frame");
  }

  static std::string hex(std::uint64_t v) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%llX", static_cast<unsigned long long>(v));
    return buffer;
  }

  std::string_view text_;
  std::size_t line_;
  std::size_t pos_ = 0;
  InputError error_;
};

}  // namespace

std::string InputError::to_string() const {
  std::string s = file.empty() ? std::string("<input>") : file;
  if (line > 0) {
    s += ':' + std::to_string(line);
    if (column > 0) s += ':' + std::to_string(column);
  }
  s += ": ";
  s += message;
  return s;
}

const char* input_fault_name(InputFault fault) {
  switch (fault) {
    case InputFault::malformed: return "malformed line";
    case InputFault::fd_frame: return "CAN FD frame";
    case InputFault::error_frame: return "error frame";
    case InputFault::backwards: return "time stamp going backwards";
    case InputFault::unreadable: return "unreadable input";
  }
  return "fault";
}

LineKind parse_candump_line(std::string_view text, std::size_t line_number, CandumpRecord& record, InputError& error) {
  return LineParser(text, line_number).parse(record, error);
}

CandumpLine parse_candump_line(std::string_view text, std::size_t line_number) {
  CandumpLine result;
  CandumpRecord record;
  InputError error;
  switch (parse_candump_line(text, line_number, record, error)) {
    case LineKind::record: result.record = std::move(record); break;
    case LineKind::malformed: result.error = std::move(error); break;
    case LineKind::blank: break;
  }
  return result;
}

CandumpLog parse_candump(std::string_view text, std::string_view file_name) {
  CandumpLog log;
  std::size_t line_number = 0;
  std::size_t begin = 0;
  CandumpRecord record;
  InputError error;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    ++line_number;
    const LineKind kind = parse_candump_line(text.substr(begin, end - begin), line_number, record, error);
    if (kind == LineKind::malformed) {
      log.error = std::move(error);
      log.error->file = std::string(file_name);
      return log;
    }
    if (kind == LineKind::record) log.records.push_back(record);
    begin = end + 1;
  }
  return log;
}

bool read_input_file(const std::string& path, std::string& text) {
  if (path == "-") {
    std::ostringstream buffer;
    buffer << std::cin.rdbuf();
    text = buffer.str();
    return !std::cin.bad();
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return !file.bad();
}

CandumpLog read_candump_file(const std::string& path) {
  CandumpLog log;
  std::string why;
  std::unique_ptr<LineReader> lines = LineReader::open(path, why);
  if (!lines) {
    log.error = InputError{path == "-" ? std::string("<stdin>") : path, 0, 0, "cannot read the file: " + why, InputFault::unreadable};
    return log;
  }
  const std::string label = lines->label();
  CandumpReader reader(std::move(lines));
  CandumpRecord record;
  InputError error;
  for (;;) {
    switch (reader.next(record, error)) {
      case CandumpReader::Status::record: log.records.push_back(record); continue;
      case CandumpReader::Status::malformed:
      case CandumpReader::Status::failed:
        log.error = std::move(error);
        return log;
      case CandumpReader::Status::end:
      case CandumpReader::Status::wait: return log;
    }
  }
}

// --- lines as they come --------------------------------------------------------------------------

std::unique_ptr<LineReader> LineReader::open(const std::string& path, std::string& error, bool wait_for_writer) {
  if (path == "-") return std::make_unique<LineReader>(STDIN_FILENO, "<stdin>", false);
  struct stat st {};
  const bool fifo = ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (fifo && !wait_for_writer ? O_NONBLOCK : 0));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  if (fifo && !wait_for_writer) {
    // Opened without waiting for a writer; reads wait (or are polled) from here on.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  auto reader = std::make_unique<LineReader>(fd, path, true);
  reader->path_ = path;
  return reader;
}

LineReader::LineReader(int fd, std::string label, bool owned)
    : fd_(fd), label_(std::move(label)), owned_(owned), buffer_(new char[kBlock + kLongestLine]) {
  struct stat st {};
  if (::fstat(fd_, &st) == 0) {
    stream_ = !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode);
    fifo_ = S_ISFIFO(st.st_mode);
  }
  if (!stream_) start_offset_ = static_cast<long long>(::lseek(fd_, 0, SEEK_CUR));
}

bool LineReader::rewind() {
  if (stream_ || start_offset_ < 0) return false;
  if (::lseek(fd_, static_cast<off_t>(start_offset_), SEEK_SET) < 0) return false;
  begin_ = end_ = 0;
  line_number_ = 0;
  bytes_read_ = 0;
  ended_ = skipping_ = false;
  return true;
}

LineReader::~LineReader() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

LineReader::Status LineReader::next(std::string_view& line) { return take(line, true); }
LineReader::Status LineReader::poll(std::string_view& line) { return take(line, false); }

// Cuts the next line out of the buffer; at the end of input the rest is the last line.
bool LineReader::cut(std::string_view& line, bool at_end) {
  const char* start = buffer_.get() + begin_;
  const std::size_t size = end_ - begin_;
  const void* newline = size == 0 ? nullptr : std::memchr(start, '\n', size);
  if (newline != nullptr) {
    const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(newline) - start);
    begin_ += length + 1;
    if (skipping_) {
      // The end of a line that was cut: already returned.
      skipping_ = false;
      return cut(line, at_end);
    }
    line = std::string_view(start, length < kLongestLine ? length : kLongestLine);
    ++line_number_;
    return true;
  }
  if (size >= kLongestLine && !skipping_) {
    // A line too long to hold: returned cut, the rest of it dropped.
    line = std::string_view(start, kLongestLine);
    begin_ = end_;
    skipping_ = true;
    ++line_number_;
    return true;
  }
  if (skipping_) begin_ = end_;
  if (at_end && end_ > begin_) {
    line = std::string_view(start, size);
    begin_ = end_;
    ++line_number_;
    return true;
  }
  return false;
}

long LineReader::fill(bool wait) {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0 && end_ + kBlock > kBlock + kLongestLine) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (stream_) {
    pollfd p{fd_, POLLIN, 0};
    int ready = 0;
    do {
      ready = ::poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
      if (!wait) return -2;
      if (on_wait_) on_wait_();
    }
  }
  const std::size_t room = kBlock + kLongestLine - end_;
  ssize_t n = 0;
  do {
    n = ::read(fd_, buffer_.get() + end_, room < kBlock ? room : kBlock);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -2;
    failure_ = std::strerror(errno);
    return -1;
  }
  end_ += static_cast<std::size_t>(n);
  bytes_read_ += static_cast<std::uint64_t>(n);
  return n;
}

LineReader::Status LineReader::take(std::string_view& line, bool wait) {
  for (;;) {
    if (cut(line, ended_)) return Status::line;
    if (ended_) {
      if (!reopenable_ || wait) return Status::end;
      // A FIFO whose writer closed: a new writer may come, unless the FIFO has gone.
      struct stat st {};
      if (path_.empty() || ::stat(path_.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
        failure_ = "the FIFO " + path_ + " has gone";
        return Status::failed;
      }
      ended_ = false;
    }
    const long n = fill(wait);
    if (n == -2) return Status::wait;
    if (n == -1) return Status::failed;
    if (n == 0) {
      ended_ = true;
      if (reopenable_ && !wait && end_ == begin_) {
        // Nothing cut is pending: report the pause, look again at the next poll.
        struct stat st {};
        if (path_.empty() || ::stat(path_.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
          failure_ = "the FIFO " + path_ + " has gone";
          return Status::failed;
        }
        ended_ = false;
        return Status::wait;
      }
    }
  }
}

CandumpReader::Status CandumpReader::read(CandumpRecord& record, InputError& error, bool wait) {
  std::string_view text;
  for (;;) {
    const LineReader::Status status = wait ? lines_->next(text) : lines_->poll(text);
    switch (status) {
      case LineReader::Status::end: return Status::end;
      case LineReader::Status::wait: return Status::wait;
      case LineReader::Status::failed:
        error = InputError{lines_->label(), 0, 0, "cannot read the input: " + lines_->failure(), InputFault::unreadable};
        return Status::failed;
      case LineReader::Status::line: break;
    }
    const LineKind kind = parse_candump_line(text, lines_->line_number(), record, error);
    if (kind == LineKind::record) return Status::record;
    if (kind == LineKind::malformed) {
      error.file = lines_->label();
      return Status::malformed;
    }
  }
}

std::string format_candump_line(std::uint64_t time_ns, std::string_view interface, const CanFrame& frame) {
  char buffer[96];
  const unsigned long long us = time_ns / 1000;
  int n = std::snprintf(buffer, sizeof buffer, "(%010llu.%06llu) ", us / 1000000, us % 1000000);
  std::string line(buffer, static_cast<std::size_t>(n));
  line.append(interface);
  if (frame.extended) {
    n = std::snprintf(buffer, sizeof buffer, " %08X#", static_cast<unsigned>(frame.id & kExtendedIdMax));
  } else {
    n = std::snprintf(buffer, sizeof buffer, " %03X#", static_cast<unsigned>(frame.id & kStandardIdMax));
  }
  line.append(buffer, static_cast<std::size_t>(n));
  const unsigned bytes = frame.dlc > 8 ? 8u : frame.dlc;
  if (frame.remote) {
    line += 'R';
    if (bytes != 0) line += static_cast<char>('0' + bytes);
  } else {
    for (unsigned i = 0; i < bytes; ++i) {
      n = std::snprintf(buffer, sizeof buffer, "%02X", frame.data[i]);
      line.append(buffer, static_cast<std::size_t>(n));
    }
  }
  if (frame.dlc > 8) {
    n = std::snprintf(buffer, sizeof buffer, "_%X", static_cast<unsigned>(frame.dlc & 0x0F));
    line.append(buffer, static_cast<std::size_t>(n));
  }
  return line;
}

}  // namespace sim
