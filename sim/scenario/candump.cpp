#include "sim/scenario/candump.h"

#include <cstdio>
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

  CandumpLine parse() {
    CandumpLine result;
    // A Windows line ending is part of no field.
    if (!text_.empty() && text_.back() == '\r') text_.remove_suffix(1);

    std::size_t first = 0;
    while (first < text_.size() && is_blank(text_[first])) ++first;
    if (first == text_.size()) return result;  // empty line
    if (text_[first] == '#') return result;    // comment
    pos_ = first;

    CandumpRecord record;
    record.line = line_;
    if (!timestamp(record.time_ns) || !blanks("an interface name") || !interface(record.interface) ||
        !blanks("a frame") || !frame(record.frame) || !ending()) {
      result.error = error_;
      return result;
    }
    result.record = std::move(record);
    return result;
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  bool fail(std::string message) { return fail_at(pos_, std::move(message)); }
  bool fail_at(std::size_t pos, std::string message) {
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
    name.assign(text_.substr(begin, pos_ - begin));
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
        if ((id & kErrorFrameFlag) != 0) message += "; error frames are not frames on the bus";
        return fail_at(id_begin, message);
      }
      f.extended = true;
    } else {
      return fail_at(id_begin, "identifier must have 3 hex digits (standard) or 8 (extended), not " +
                                   std::to_string(id_digits));
    }
    f.id = static_cast<std::uint32_t>(id);
    ++pos_;  // '#'

    if (!at_end() && peek() == '#') return fail("CAN FD frames ('##') are not supported on this bus");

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

CandumpLine parse_candump_line(std::string_view text, std::size_t line_number) {
  return LineParser(text, line_number).parse();
}

CandumpLog parse_candump(std::string_view text, std::string_view file_name) {
  CandumpLog log;
  std::size_t line_number = 0;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    ++line_number;
    CandumpLine line = parse_candump_line(text.substr(begin, end - begin), line_number);
    if (line.error) {
      log.error = std::move(line.error);
      log.error->file = std::string(file_name);
      return log;
    }
    if (line.record) log.records.push_back(std::move(*line.record));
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
  const std::string label = path == "-" ? std::string("<stdin>") : path;
  std::string text;
  if (!read_input_file(path, text)) {
    CandumpLog log;
    log.error = InputError{label, 0, 0, "cannot read the file"};
    return log;
  }
  return parse_candump(text, label);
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
