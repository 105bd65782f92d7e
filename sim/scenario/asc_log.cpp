// The ASC log reader (the text logs CAN tools export and velmora-trace -f asc writes) and the
// detection of a log's format from its first telling line.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sim/scenario/candump.h"
#include "sim/scenario/log_text.h"

namespace sim {

using namespace log_text;  // NOLINT(google-build-using-namespace): the readers' shared helpers

namespace {

// ASCII letters alone are folded, with no locale involved. The sizes must match, so this compares
// whole strings, not prefixes: detect_log_format first cuts the line to 18 characters, the length
// of "begin triggerblock".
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
  // The point needs a digit after it: "12." gives 0, "12.345" gives 6. The number of digits is not
  // limited here; AscParser::parse refuses more than 9 with an error of its own.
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
    // At the end of the line `begin` is the text's size, so an error about a missing word points
    // one column past the last character.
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

  // Fills `error` and gives the result to return in one step. `at` counts from 0, the column from
  // 1. A malformed fault yields LineKind::malformed, at which parse_candump stops; any other kind
  // yields LineKind::skipped, and the log goes on. The file name is left to the caller.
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
  // Ten characters hold the largest 32-bit value in decimal (4294967295), and ten hex digits stay
  // below 2^40, so `v` cannot overflow and comparing with `max` after the loop is enough.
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

}  // namespace

std::optional<LogFormat> detect_log_format(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
  // Blank and '#' lines tell nothing yet: `unknown` means go on to the next line, while nullopt at
  // the end means the line fits neither format.
  if (line.empty() || line[0] == '#') return LogFormat::unknown;
  if (line[0] == '(' || starts_with(line, "DROPCOUNT:")) return LogFormat::candump;
  if (starts_with(line, "date ") || starts_with(line, "base ") || starts_with(line, "//") ||
      starts_with(line, "internal events") || starts_with(line, "no internal event") ||
      equal_folded(line.substr(0, 18), "begin triggerblock")) {
    return LogFormat::asc;
  }
  const std::size_t time = asc_time_length(line);
  // The blank after the stamp is required: "0.000284 1 ..." is an event, "0.000284s" is not.
  if (time > 0 && time < line.size() && is_blank(line[time])) return LogFormat::asc;
  return std::nullopt;
}

// Classifies one line and, for a frame, fills `record`, which stays untouched for other results.
// The number base, the time mode and the last time live in the parser between lines, so a log
// needs one parser fed its lines in order.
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
    // Applies from the next line on to identifiers, length codes and data bytes; the channel is
    // read as decimal in either base.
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
  // The same bound as candump's: whole seconds up to kSecondsMax (11 digits), so that any
  // time read here, relative stamps added up included, can be written out again and read back.
  if (point > 11 || first.size() - point - 1 > 9) return l.fail(error, at, "time stamp out of range (at most 11 digits and 9 decimals)");
  std::uint64_t seconds = 0;
  for (std::size_t i = 0; i < point; ++i) seconds = seconds * 10 + static_cast<std::uint64_t>(first[i] - '0');
  if (seconds > kSecondsMax) return l.fail(error, at, "time stamp too large");
  std::uint64_t fraction = 0;
  for (std::size_t i = point + 1; i < first.size(); ++i) fraction = fraction * 10 + static_cast<std::uint64_t>(first[i] - '0');
  // Pads the fraction to nanoseconds: "0.000284" has 6 digits, so 284 is multiplied by 10 three
  // times and becomes 284000.
  for (std::size_t i = first.size() - point - 1; i < 9; ++i) fraction *= 10;
  std::uint64_t ns = seconds * 1'000'000'000ull + fraction;
  if (relative_) {
    // The subtraction is tested first, so the sum after it cannot wrap. With relative stamps 0.5
    // and then 0.25 the second event is at 750000000 ns.
    if (ns > UINT64_MAX - last_ns_ || (ns + last_ns_) / 1'000'000'000ull > kSecondsMax) {
      return l.fail(error, at, "time stamp too large, added to the lines before");
    }
    ns += last_ns_;
  }
  // Stored before the rest of the line is looked at: error frames, notes and other skipped events
  // also carry time, and later relative stamps would come out too early without theirs.
  last_ns_ = ns;

  std::size_t channel_at = 0;
  const std::string_view channel = l.word(channel_at);
  if (channel == "Start") return LineKind::header;  // "Start of measurement"
  if (channel == "CANFD") return l.fail(error, channel_at, "a CAN FD event, which this bus does not carry", InputFault::fd_frame);
  // A word that is no number of up to 3 decimal digits is not a channel; the line is then skipped
  // as a note, not refused.
  if (channel.empty() || channel.size() > 3 || !asc_number(channel, true, 999)) {
    return l.fail(error, channel_at, "an event that carries no frame: " + std::string(l.rest().substr(0, 60)),
                  InputFault::note);
  }
  std::size_t id_at = 0;
  std::string_view id_text = l.word(id_at);
  if (id_text == "ErrorFrame") return l.fail(error, id_at, "an error frame, which is no frame on the bus", InputFault::error_frame);
  // A trailing 'x' marks an extended identifier, as in "18FF0102x". It is no hex digit, so taking
  // it off is unambiguous in both bases.
  const bool extended = !id_text.empty() && (id_text.back() == 'x' || id_text.back() == 'X');
  if (extended) id_text.remove_suffix(1);
  // The bound is 32 bits, wider than an identifier, so that hex "800" without 'x' is read as 2048
  // and refused below as too large instead of passing for a note.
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
    // A remote frame may leave out its length code, and one that cannot be read is passed over as
    // well; `f.dlc` then keeps its initial value.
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
    // Length codes 9 to 15 still mean 8 data bytes: "F" in a hex log reads 8 bytes while `f.dlc`
    // stays 15.
    const unsigned bytes = f.dlc > 8 ? 8u : f.dlc;
    for (unsigned i = 0; i < bytes; ++i) {
      std::size_t byte_at = 0;
      const std::string_view byte = l.word(byte_at);
      if (byte.empty()) {
        return l.fail(error, byte_at, "line ends after " + std::to_string(i) + " of " + std::to_string(bytes) + " data bytes");
      }
      // asc_number accepts up to ten characters, so the width is checked first: "011" is refused
      // in a hex log but is 11 in a decimal one.
      const std::optional<std::uint64_t> value = byte.size() <= (decimal_ ? 3u : 2u) ? asc_number(byte, decimal_, 255) : std::nullopt;
      if (!value) return l.fail(error, byte_at, "bad data byte '" + std::string(byte.substr(0, 20)) + "'");
      f.data[i] = static_cast<std::uint8_t>(*value);
    }
  }
  // What follows the data (length, bit count, symbolic names) says nothing the run needs.
  record.time_ns = ns;
  // The channel number as written, such as "1", serves as the interface name.
  record.interface.assign(channel.data(), channel.size());
  record.frame = f;
  record.line = line_number;
  return LineKind::record;
}

}  // namespace sim
