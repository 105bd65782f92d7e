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
    const std::string_view rest = text_.substr(first);
    pos_ = first;
    if (rest[0] != '(') {
      // Not a frame line: a comment, the logger's note, or a malformed line.
      if (rest[0] == '#' || rest.substr(0, 2) == "//") return LineKind::comment;
    }
    if (rest[0] == 'D' && rest.substr(0, 10) == "DROPCOUNT:") {
      // candump -d: the logger's socket dropped frames; the log says so on a line of its own.
      fail_at(first, "the logger notes frames it dropped: " + std::string(rest.substr(0, 120)), InputFault::note);
      error = std::move(error_);
      return LineKind::skipped;
    }

    record.line = line_;
    record.frame = CanFrame{};
    if (!timestamp(record.time_ns) || !blanks("an interface name") || !interface(record.interface) ||
        !blanks("a frame") || !frame(record.frame) || !ending()) {
      error = std::move(error_);
      return error.kind == InputFault::malformed ? LineKind::malformed : LineKind::skipped;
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
      if ((id & kErrorFrameFlag) != 0) {
        // candump -e: the controller's error report, with the error class in the identifier.
        return fail_at(id_begin, "an error frame (class " + hex(id & ~std::uint64_t{kErrorFrameFlag}) +
                                     "), which is no frame on the bus", InputFault::error_frame);
      }
      if (id > kExtendedIdMax) {
        return fail_at(id_begin, "extended identifier " + hex(id) + " is too large (at most 1FFFFFFF)");
      }
      f.extended = true;
    } else if (id_digits == 5 && pos_ + 3 < text_.size() && hex_value(text_[pos_ + 1]) >= 0 &&
               hex_value(text_[pos_ + 2]) >= 0 && text_[pos_ + 3] == ':') {
      // <VCID><priority>#<flags>:<SDT>:<AF>#<data>
      return fail_at(id_begin, "a CAN XL frame, which this bus does not carry", InputFault::xl_frame);
    } else {
      return fail_at(id_begin, "identifier must have 3 hex digits (standard) or 8 (extended), not " +
                                   std::to_string(id_digits));
    }
    f.id = static_cast<std::uint32_t>(id);
    ++pos_;  // '#'

    if (!at_end() && peek() == '#') {
      return fail_at(pos_, "a CAN FD frame ('##'), which this bus does not carry", InputFault::fd_frame);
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


// --- ASC -----------------------------------------------------------------------------------------

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool equal_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// "12.345": whole seconds, '.', a fraction of 1 to 9 digits; the length it takes, 0 if none.
std::size_t asc_time_length(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == 0 || i >= s.size() || s[i] != '.') return 0;
  const std::size_t point = i++;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return i > point + 1 ? i : 0;
}

// A cursor over an ASC line: words separated by blanks, and the column of each.
class AscLine {
 public:
  AscLine(std::string_view text, std::size_t line_number) : text_(text), line_(line_number) {}

  void skip_blanks() {
    while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
  }
  // The next word (empty at the end of the line); `begin` is where it starts.
  std::string_view word(std::size_t& begin) {
    skip_blanks();
    begin = pos_;
    while (pos_ < text_.size() && !is_blank(text_[pos_])) ++pos_;
    return text_.substr(begin, pos_ - begin);
  }
  std::string_view word() {
    std::size_t begin = 0;
    return word(begin);
  }
  std::string_view rest() {
    skip_blanks();
    return text_.substr(pos_);
  }
  std::size_t pos() const { return pos_; }

  LineKind fail(InputError& error, std::size_t at, std::string message, InputFault kind = InputFault::malformed) const {
    error.kind = kind;
    error.line = line_;
    error.column = at + 1;
    error.message = std::move(message);
    return kind == InputFault::malformed ? LineKind::malformed : LineKind::skipped;
  }

 private:
  std::string_view text_;
  std::size_t line_;
  std::size_t pos_ = 0;
};

// A number in the log's base: hex digits, or decimal ones. Nothing for anything else or a
// value above `max`.
std::optional<std::uint64_t> asc_number(std::string_view word, bool decimal, std::uint64_t max) {
  if (word.empty() || word.size() > 10) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : word) {
    const int d = decimal ? (c >= '0' && c <= '9' ? c - '0' : -1) : hex_value(c);
    if (d < 0) return std::nullopt;
    v = v * (decimal ? 10 : 16) + static_cast<std::uint64_t>(d);
  }
  if (v > max) return std::nullopt;
  return v;
}


// The error for a first line that is of no CAN log format.
InputError not_a_log_error(std::string_view line, std::size_t line_number) {
  std::size_t column = 0;
  while (column < line.size() && is_blank(line[column])) ++column;
  InputError e;
  e.line = line_number;
  e.column = column + 1;
  e.kind = InputFault::not_a_log;
  e.message = "not a CAN log: expected a candump line such as \"(1700000000.123456) can0 160#2A00\" or an ASC "
              "header, found " + (column < line.size() ? shown(line[column]) : std::string("an empty line"));
  return e;
}

}  // namespace

std::optional<LogFormat> detect_log_format(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
  if (line.empty() || line[0] == '#') return LogFormat::unknown;
  if (line[0] == '(' || starts_with(line, "DROPCOUNT:")) return LogFormat::candump;
  if (starts_with(line, "date ") || starts_with(line, "base ") || starts_with(line, "//") ||
      starts_with(line, "internal events") || starts_with(line, "no internal event") ||
      equal_folded(line.substr(0, 18), "begin triggerblock")) {
    return LogFormat::asc;
  }
  const std::size_t time = asc_time_length(line);
  if (time > 0 && time < line.size() && is_blank(line[time])) return LogFormat::asc;
  return std::nullopt;
}

LineKind AscParser::parse(std::string_view text, std::size_t line_number, CandumpRecord& record, InputError& error) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  AscLine l(text, line_number);
  std::size_t at = 0;
  const std::string_view first = l.word(at);
  if (first.empty()) return LineKind::blank;
  if (starts_with(first, "//")) {
    // "// version 9.0.0" belongs to the header; other '//' lines are comments.
    return starts_with(l.rest(), "version") || first == "//version" ? LineKind::header : LineKind::comment;
  }
  if (first == "date" || first == "internal" || first == "no" || equal_folded(first, "begin") ||
      equal_folded(first, "end")) {
    return LineKind::header;  // the header and the trigger block's bounds
  }
  if (first == "base") {
    std::size_t base_at = 0;
    const std::string_view base = l.word(base_at);
    if (base != "hex" && base != "dec") return l.fail(error, base_at, "expected 'hex' or 'dec' after 'base'");
    decimal_ = base == "dec";
    std::size_t word_at = 0;
    const std::string_view timestamps = l.word(word_at);
    if (timestamps.empty()) return LineKind::header;
    if (timestamps != "timestamps") return l.fail(error, word_at, "expected 'timestamps' after the number base");
    const std::string_view mode = l.word(word_at);
    if (mode != "absolute" && mode != "relative") {
      return l.fail(error, word_at, "expected 'absolute' or 'relative' after 'timestamps'");
    }
    relative_ = mode == "relative";
    return LineKind::header;
  }

  // An event: its time, then what happened.
  if (asc_time_length(first) != first.size()) {
    return l.fail(error, at, "expected an ASC event (a time stamp such as 0.000284) or a header line, found '" +
                                 std::string(first.substr(0, 40)) + "'");
  }
  const std::size_t point = first.find('.');
  if (point > 10 || first.size() - point - 1 > 9) return l.fail(error, at, "time stamp out of range (at most 10 digits and 9 decimals)");
  std::uint64_t seconds = 0;
  for (std::size_t i = 0; i < point; ++i) seconds = seconds * 10 + static_cast<std::uint64_t>(first[i] - '0');
  if (seconds > kSecondsMax) return l.fail(error, at, "time stamp too large");
  std::uint64_t fraction = 0;
  for (std::size_t i = point + 1; i < first.size(); ++i) fraction = fraction * 10 + static_cast<std::uint64_t>(first[i] - '0');
  for (std::size_t i = first.size() - point - 1; i < 9; ++i) fraction *= 10;
  std::uint64_t ns = seconds * 1'000'000'000ull + fraction;
  if (relative_) {
    if (ns > UINT64_MAX - last_ns_) return l.fail(error, at, "time stamp too large, added to the lines before");
    ns += last_ns_;
  }
  last_ns_ = ns;

  std::size_t channel_at = 0;
  const std::string_view channel = l.word(channel_at);
  if (channel == "Start") return LineKind::header;  // "Start of measurement"
  if (channel == "CANFD") return l.fail(error, channel_at, "a CAN FD event, which this bus does not carry", InputFault::fd_frame);
  if (channel.empty() || channel.size() > 3 || !asc_number(channel, true, 999)) {
    return l.fail(error, channel_at, "an event that carries no frame: " + std::string(l.rest().substr(0, 60)),
                  InputFault::note);
  }
  std::size_t id_at = 0;
  std::string_view id_text = l.word(id_at);
  if (id_text == "ErrorFrame") return l.fail(error, id_at, "an error frame, which is no frame on the bus", InputFault::error_frame);
  const bool extended = !id_text.empty() && (id_text.back() == 'x' || id_text.back() == 'X');
  if (extended) id_text.remove_suffix(1);
  const std::optional<std::uint64_t> id = asc_number(id_text, decimal_, 0xFFFFFFFFull);
  if (!id) {
    // Bus statistics, chip states, trigger events, ...: words where a frame's identifier would be.
    return l.fail(error, id_at, "an event that carries no frame: " + std::string(text.substr(id_at, 60)), InputFault::note);
  }
  if (*id > (extended ? kExtendedIdMax : kStandardIdMax)) {
    return l.fail(error, id_at, std::string(extended ? "extended" : "standard") + " identifier " + std::string(id_text) +
                                    " is too large (at most " + (extended ? "1FFFFFFF" : "7FF") + ")");
  }
  std::size_t dir_at = 0;
  const std::string_view direction = l.word(dir_at);
  if (direction == "TxRq") return l.fail(error, dir_at, "a transmit request, which is no frame on the bus", InputFault::note);
  if (direction != "Rx" && direction != "Tx") {
    return l.fail(error, dir_at, direction.empty() ? "line ends where the direction (Rx or Tx) should follow"
                                                   : "expected the direction Rx or Tx, found '" + std::string(direction.substr(0, 20)) + "'");
  }
  std::size_t type_at = 0;
  const std::string_view type = l.word(type_at);
  if (type != "d" && type != "r") {
    return l.fail(error, type_at, type.empty() ? "line ends where 'd' (data) or 'r' (remote) should follow"
                                               : "expected 'd' (data) or 'r' (remote), found '" + std::string(type.substr(0, 20)) + "'");
  }
  CanFrame f;
  f.id = static_cast<std::uint32_t>(*id);
  f.extended = extended;
  f.remote = type == "r";
  std::size_t dlc_at = 0;
  const std::string_view dlc_text = l.word(dlc_at);
  if (dlc_text.empty()) {
    if (!f.remote) return l.fail(error, dlc_at, "line ends where the length code should follow");
  } else {
    const std::optional<std::uint64_t> dlc = asc_number(dlc_text, decimal_, 15);
    if (!dlc) {
      if (!f.remote) return l.fail(error, dlc_at, "bad length code '" + std::string(dlc_text.substr(0, 20)) + "' (0 to F)");
    } else {
      f.dlc = static_cast<std::uint8_t>(*dlc);
    }
  }
  if (!f.remote) {
    const unsigned bytes = f.dlc > 8 ? 8u : f.dlc;
    for (unsigned i = 0; i < bytes; ++i) {
      std::size_t byte_at = 0;
      const std::string_view byte = l.word(byte_at);
      if (byte.empty()) {
        return l.fail(error, byte_at, "line ends after " + std::to_string(i) + " of " + std::to_string(bytes) + " data bytes");
      }
      const std::optional<std::uint64_t> value = byte.size() <= (decimal_ ? 3u : 2u) ? asc_number(byte, decimal_, 255) : std::nullopt;
      if (!value) return l.fail(error, byte_at, "bad data byte '" + std::string(byte.substr(0, 20)) + "'");
      f.data[i] = static_cast<std::uint8_t>(*value);
    }
  }
  // What follows the data (length, bit count, symbolic names) says nothing the run needs.
  record.time_ns = ns;
  record.interface.assign(channel.data(), channel.size());
  record.frame = f;
  record.line = line_number;
  return LineKind::record;
}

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
    case InputFault::xl_frame: return "CAN XL frame";
    case InputFault::comment: return "comment";
    case InputFault::blank: return "blank line";
    case InputFault::note: return "note";
    case InputFault::other_interface: return "frame from another interface";
    case InputFault::second_interface: return "frame from a second interface";
    case InputFault::not_a_log: return "not a CAN log";
    case InputFault::long_gap: return "long gap";
  }
  return "fault";
}

std::string skipped_lines_text(InputFault kind, std::uint64_t count) {
  const bool one = count == 1;
  const char* what = "";
  switch (kind) {
    case InputFault::malformed: what = "malformed"; break;
    case InputFault::fd_frame: what = "CAN FD"; break;
    case InputFault::xl_frame: what = "CAN XL"; break;
    case InputFault::error_frame: what = one ? "error frame" : "error frames"; break;
    case InputFault::backwards: what = "back in time"; break;
    case InputFault::comment: what = one ? "comment" : "comments"; break;
    case InputFault::blank: what = "blank"; break;
    case InputFault::note: what = one ? "note" : "notes"; break;
    case InputFault::other_interface: what = "from other interfaces"; break;
    default: what = input_fault_name(kind); break;
  }
  return std::to_string(count) + " " + what;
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
    case LineKind::blank: result.skipped = InputFault::blank; break;
    case LineKind::comment: result.skipped = InputFault::comment; break;
    case LineKind::skipped: result.skipped = error.kind; break;
    case LineKind::header: break;
  }
  return result;
}

CandumpLog parse_candump(std::string_view text, std::string_view file_name) {
  CandumpLog log;
  std::size_t line_number = 0;
  std::size_t begin = 0;
  CandumpRecord record;
  InputError error;
  LogFormat format = LogFormat::unknown;
  AscParser asc;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    ++line_number;
    const std::string_view line = text.substr(begin, end - begin);
    begin = end + 1;
    if (format == LogFormat::unknown) {
      const std::optional<LogFormat> found = detect_log_format(line);
      if (!found) {
        log.error = not_a_log_error(line, line_number);
        log.error->file = std::string(file_name);
        return log;
      }
      format = *found;
    }
    const LineKind kind = format == LogFormat::asc ? asc.parse(line, line_number, record, error)
                                                   : parse_candump_line(line, line_number, record, error);
    switch (kind) {
      case LineKind::record: log.records.push_back(record); break;
      case LineKind::blank: ++log.skipped[static_cast<std::size_t>(InputFault::blank)]; break;
      case LineKind::comment: ++log.skipped[static_cast<std::size_t>(InputFault::comment)]; break;
      case LineKind::skipped: ++log.skipped[static_cast<std::size_t>(error.kind)]; break;
      case LineKind::header: break;
      case LineKind::malformed:
        log.error = std::move(error);
        log.error->file = std::string(file_name);
        return log;
    }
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
      case CandumpReader::Status::skipped: ++log.skipped[static_cast<std::size_t>(error.kind)]; continue;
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
  if (path == "-") {
    if (::fcntl(STDIN_FILENO, F_GETFD) < 0) {
      error = "standard input is closed";
      return nullptr;
    }
    return std::make_unique<LineReader>(STDIN_FILENO, "<stdin>", false);
  }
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
  struct stat opened {};
  if (::fstat(fd, &opened) == 0 && S_ISDIR(opened.st_mode)) {
    ::close(fd);
    error = std::strerror(EISDIR);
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
    const std::size_t line_number = lines_->line_number();
    if (format_ == LogFormat::unknown) {
      // The first line that says what the log is decides it, once.
      const std::optional<LogFormat> found = detect_log_format(text);
      if (!found) {
        error = not_a_log_error(text, line_number);
        error.file = lines_->label();
        return Status::failed;
      }
      format_ = *found;
    }
    const LineKind kind = format_ == LogFormat::asc ? asc_.parse(text, line_number, record, error)
                                                    : parse_candump_line(text, line_number, record, error);
    switch (kind) {
      case LineKind::record: return Status::record;
      case LineKind::blank:
      case LineKind::comment:
        error.kind = kind == LineKind::blank ? InputFault::blank : InputFault::comment;
        error.line = line_number;
        error.column = 0;
        return Status::skipped;
      case LineKind::skipped: error.file = lines_->label(); return Status::skipped;
      case LineKind::malformed: error.file = lines_->label(); return Status::malformed;
      case LineKind::header: continue;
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
