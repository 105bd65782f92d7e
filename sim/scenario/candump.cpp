// The candump log reader: one line at a time, the whole log of a file, and the candump line
// of a frame. The ASC reader is asc_log.cpp, the reading of lines as they come line_reader.cpp.
#include "sim/scenario/candump.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "sim/scenario/log_text.h"

namespace sim {

using namespace log_text;  // NOLINT(google-build-using-namespace): the readers' shared helpers

namespace {

// Hex digits by byte: their value, -1 for any other byte.
struct HexTable {
  signed char value[256] = {};
  constexpr HexTable() {
    // Filled at compile time. The -1 of a byte that is no digit has its sign bit set, so the two
    // values of a pair can be tested at once with `(high | low) < 0`. Index it with an unsigned
    // char: a plain char may be negative.
    for (int c = 0; c < 256; ++c) {
      value[c] = static_cast<signed char>(c >= '0' && c <= '9'   ? c - '0'
                                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                                 : -1);
    }
  }
};
constexpr HexTable kHex{};

// Eight characters at a time, as one little-endian word (the first character lowest).
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the line sweep reads words little-endian");
// Copied with memcpy, so `p` needs no alignment. Eight bytes are read whatever they hold: callers
// first check that `end - p` is at least 8.
std::uint64_t word_at(const char* p) {
  std::uint64_t w = 0;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Times a byte value this repeats it in all eight bytes: 0x30 * kEachByte is eight '0' characters.
constexpr std::uint64_t kEachByte = 0x0101010101010101ull;

// Whether the eight characters of `w` are all decimal digits.
bool eight_digits(std::uint64_t w) {
  // A digit has the high half 3 and keeps it when 6 is added: '9' goes from 0x39 to 0x3F, but ':'
  // from 0x3A to 0x40. The two high halves, side by side in one byte, must thus read 0x33. A byte
  // large enough to carry into its neighbour fails by its own high half.
  return ((w & (0xF0 * kEachByte)) | (((w + 0x06 * kEachByte) & (0xF0 * kEachByte)) >> 4)) == 0x33 * kEachByte;
}

// The number eight decimal digits write, the first the most significant.
std::uint64_t eight_digits_value(std::uint64_t w) {
  // Joins neighbours three times, each multiplier being a power of ten shifted up one lane, plus
  // 1: 2561 is 10 * 256 + 1. "12345678" becomes 12, 34, 56, 78, then 1234 and 5678, then 12345678.
  // The masks clear the leftovers in the lanes between.
  w = ((w & (0x0F * kEachByte)) * 2561) >> 8;
  w = ((w & 0x00FF00FF00FF00FFull) * 6553601) >> 16;
  return ((w & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32;
}

// Whether the eight characters of `w` are all hex digits (either case), and if so their
// values, one per byte.
[[gnu::always_inline]] inline bool eight_hex_digits(std::uint64_t w, std::uint64_t& nibbles) {
  if ((w & (0x80 * kEachByte)) != 0) return false;
  // Below 0x80 a byte plus (0x80 - n) carries into no neighbour and has its top bit set
  // exactly when the byte is n or above. Letters are compared in lower case.
  const std::uint64_t digit = (w + 0x50 * kEachByte) & ~(w + 0x46 * kEachByte);  // 0x30..0x39
  const std::uint64_t lower = w | (0x20 * kEachByte);
  const std::uint64_t letter = (lower + 0x1F * kEachByte) & ~(lower + 0x19 * kEachByte);  // 0x61..0x66
  if (((digit | letter) & (0x80 * kEachByte)) != 0x80 * kEachByte) return false;
  // Bit 6 is set in letters and clear in digits, and adds 9 to the low half: 'A' is 0x41, giving 1
  // + 9 = 10, and '7' is 0x37, giving 7.
  nibbles = (w & (0x0F * kEachByte)) + 9 * ((w >> 6) & kEachByte);
  return true;
}

// How many of the eight characters of `w`, from the first, are decimal digits.
unsigned leading_digits(std::uint64_t w) {
  // Setting each top bit first keeps the subtraction from borrowing from the next byte. What is
  // left of that bit says the character is '0' or above; adding 0x76 then sets it from 10 up,
  // which rules out what lies above '9'.
  const std::uint64_t d = (w | (0x80 * kEachByte)) - 0x30 * kEachByte;
  const std::uint64_t digit = d & ~((d & (0x7F * kEachByte)) + 0x76 * kEachByte) & ~w & (0x80 * kEachByte);
  const std::uint64_t other = ~digit & (0x80 * kEachByte);
  // Characters that are no digit have their top bit marked, and the lowest mark is the first of
  // them: in "123456) " it is bit 55, so 55 / 8 = 6. The zero case is apart because
  // __builtin_ctzll is undefined for 0.
  return other == 0 ? 8u : static_cast<unsigned>(__builtin_ctzll(other)) / 8;
}

// The number the first `k` (1 to 8) characters of `w` write, all decimal digits.
std::uint64_t leading_digits_value(std::uint64_t w, unsigned k) {
  // Moved up past 8 - k zeros, which lead the number and so change nothing.
  const std::uint64_t zeros = 0x30 * kEachByte;
  // For "123456) " and k = 6 the word moves up two bytes, dropping ") ", and two '0' characters
  // fill the low end: "00123456". With k = 8 the second shift would be by 64 bits, which is
  // undefined, hence the separate case.
  return eight_digits_value(k == 8 ? w : w << (8 * (8 - k)) | zeros >> (8 * k));
}

// How many of the eight characters of `w`, from the first, may be in an interface name
// (printable, no blank: 0x21 to 0x7E).
unsigned leading_name_bytes(std::uint64_t w) {
  // The method of leading_digits with other bounds: subtracting 0x21 marks the low end, and adding
  // 0x22 sets the top bit from 0x5E up, that is, for characters from 0x7F.
  const std::uint64_t d = (w | (0x80 * kEachByte)) - 0x21 * kEachByte;
  const std::uint64_t good = d & ~((d & (0x7F * kEachByte)) + 0x22 * kEachByte) & ~w & (0x80 * kEachByte);
  const std::uint64_t other = ~good & (0x80 * kEachByte);
  return other == 0 ? 8u : static_cast<unsigned>(__builtin_ctzll(other)) / 8;
}

// Indexed by the fraction digits missing from nine: a fraction of 6 digits is multiplied by entry
// 3, 1000, to give nanoseconds.
constexpr std::uint64_t kPowersOfTen[10] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

// Eight hex digits' values (one per byte, the first lowest) as the four bytes they write, the
// first byte lowest.
std::uint32_t hex_pairs(std::uint64_t nibbles) {
  // Each even byte takes its own digit as the high half and the next byte's as the low half; the
  // mask drops the odd bytes, and two folds close the gaps. "12AB34CD" gives 0xCD34AB12.
  const std::uint64_t pairs = ((nibbles << 4) | (nibbles >> 8)) & 0x00FF00FF00FF00FFull;
  const std::uint64_t packed = (pairs | (pairs >> 8)) & 0x0000FFFF0000FFFFull;
  return static_cast<std::uint32_t>(packed | (packed >> 16));
}

#if defined(__SSE2__)
// Sixteen hex digits (either case) as the eight bytes they write, the first byte lowest;
// false if any of the sixteen characters is no hex digit.
bool sixteen_hex_digits(const char* p, std::uint8_t* bytes) {
  // Loads without alignment, but all 16 bytes must be readable. `bytes` is written only when the
  // whole test passes, 8 bytes at once.
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Signed byte compares: a byte of 0x80 or above is below every bound.
  const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
  const __m128i lower = _mm_or_si128(v, _mm_set1_epi8(0x20));
  const __m128i letter =
      _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(lower, _mm_set1_epi8('f' + 1)));
  if (_mm_movemask_epi8(_mm_or_si128(digit, letter)) != 0xFFFF) return false;
  // `letter` is 0xFF where it matched, so the mask leaves 9 to add: 'b' is 0x62, giving 2 + 9 =
  // 11.
  const __m128i nibbles = _mm_add_epi8(_mm_and_si128(v, _mm_set1_epi8(0x0F)), _mm_and_si128(letter, _mm_set1_epi8(9)));
  // In each 16-bit lane the first digit is the low byte: first * 16 + second.
  const __m128i pairs = _mm_or_si128(_mm_slli_epi16(_mm_and_si128(nibbles, _mm_set1_epi16(0x00FF)), 4),
                                     _mm_srli_epi16(nibbles, 8));
  _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes), _mm_packus_epi16(pairs, pairs));
  return true;
}
#endif

// The line as loggers write nearly every one: "(SECONDS.FRACTION) IFACE ID#DATA", one space
// apart, a 3- or 8-digit identifier in range, 0 to 8 data bytes as hex pairs without
// separators, nothing after them. Read in one sweep; any other line (or a fault) is left to
// the field-by-field parse, which reads it in full and says what is wrong. Fills `record`
// as that parse would.
bool common_line(std::string_view text, std::size_t line_number, CandumpRecord& record) {
const char* p = text.data();
const char* const end = p + text.size();
  if (p == end || *p != '(') return false;
  ++p;
  std::uint64_t seconds = 0;
  const char* digits = p;
  // Takes the first eight digits in one step and leaves the rest to the loop: "1234567890" is
  // 12345678, then 9 and 0.
  if (end - p >= 8 && eight_digits(word_at(p))) {
    seconds = eight_digits_value(word_at(p));
    p += 8;
  }
  while (p != end && static_cast<unsigned>(*p - '0') < 10u) seconds = seconds * 10 + static_cast<unsigned>(*p++ - '0');
  // Ten digits at most: no second count of that length reaches kSecondsMax.
  if (p == digits || p - digits > 10 || p == end || *p != '.') return false;
  ++p;
  std::uint64_t fraction = 0;
  digits = p;
  if (end - p >= 8) {
    // Only 1 to 7 digits end within the word and are taken here; eight or none are left to the
    // loop and the check after it.
    const unsigned k = leading_digits(word_at(p));
    if (k > 0 && k < 8) {
      fraction = leading_digits_value(word_at(p), k);
      p += k;
    }
  }
  while (p != end && static_cast<unsigned>(*p - '0') < 10u) fraction = fraction * 10 + static_cast<unsigned>(*p++ - '0');
  const auto fraction_digits = static_cast<std::size_t>(p - digits);
  if (fraction_digits == 0 || fraction_digits > 9 || p == end || *p != ')') return false;
  ++p;
  if (p == end || *p != ' ') return false;
  const char* const name = ++p;
  if (end - p >= 8) p += leading_name_bytes(word_at(p));
  while (p != end && static_cast<unsigned char>(*p) - 0x21u < 0x7Fu - 0x21u) ++p;
  if (p == name || p == end || *p != ' ') return false;
  const char* const name_end = p;
  ++p;
  const char* const id_begin = p;
  std::uint32_t id = 0;
  std::uint64_t nibbles = 0;
  if (end - p >= 8 && eight_hex_digits(word_at(p), nibbles)) {
    const std::uint32_t bytes = hex_pairs(nibbles);
    // hex_pairs puts the first byte lowest, but an identifier is written highest byte first, so
    // the bytes are swapped: "18FF0102" arrives as 0x0201FF18 and becomes 0x18FF0102.
    id = (bytes & 0xFFu) << 24 | (bytes & 0xFF00u) << 8 | (bytes >> 8 & 0xFF00u) | bytes >> 24;
    p += 8;
  }
  // Reads 3-digit identifiers whole, and after eight digits one more at most: a ninth makes
  // `id_digits` 9, which the checks below refuse.
  while (p != end && p - id_begin < 9) {
    const int v = kHex.value[static_cast<unsigned char>(*p)];
    if (v < 0) break;
    id = id << 4 | static_cast<std::uint32_t>(v);
    ++p;
  }
  const auto id_digits = static_cast<std::size_t>(p - id_begin);
  const bool extended = id_digits == 8;
  if (p == end || *p != '#') return false;
  // An identifier out of range is not reported here: false sends the line to LineParser, which
  // tells an error frame from a number that is too large.
  if (extended ? id > kExtendedIdMax : id_digits != 3 || id > kStandardIdMax) return false;
  ++p;
  CanFrame f;
  unsigned count = 0;
#if defined(__SSE2__)
  // Sixteen digits are a full frame of 8 bytes. With `count` at 8 the next loop does not run, and
  // the last one refuses whatever may follow.
  if (end - p >= 16 && sixteen_hex_digits(p, f.data.data())) {
    count = 8;
    p += 16;
  }
#endif
  // `count <= 4` leaves room for the four bytes written. Six data bytes, 12 digits, take one round
  // here and two pairs in the loop below.
  while (end - p >= 8 && count <= 4) {
    if (!eight_hex_digits(word_at(p), nibbles)) break;
    const std::uint32_t bytes = hex_pairs(nibbles);
    std::memcpy(f.data.data() + count, &bytes, 4);  // the first byte lowest, as in memory
    count += 4;
    p += 8;
  }
  while (p != end) {
    if (count == 8 || end - p < 2) return false;
    const int high = kHex.value[static_cast<unsigned char>(p[0])];
    const int low = kHex.value[static_cast<unsigned char>(p[1])];
    if ((high | low) < 0) return false;
    f.data[count++] = static_cast<std::uint8_t>(high << 4 | low);
    p += 2;
  }
  fraction *= kPowersOfTen[9 - fraction_digits];
  f.id = id;
  f.extended = extended;
  f.dlc = static_cast<std::uint8_t>(count);
  // Nothing has been written to `record` before this point, so a line given up halfway leaves it
  // as it was for the field-by-field parse.
  record.line = line_number;
  record.time_ns = seconds * 1'000'000'000ull + fraction;
  const std::string_view interface(name, static_cast<std::size_t>(name_end - name));
  // The name is assigned only when it differs from the one `record` holds, which spares the copy
  // when a caller reuses its record.
  if (!same_text(record.interface, interface)) record.interface.assign(interface.data(), interface.size());
  record.frame = f;
  return true;
}

// A cursor over one line that remembers where it is for error messages.
class LineParser {
 public:
  LineParser(std::string_view text, std::size_t line_number) : text_(text), line_(line_number) {}

  // Runs the steps in the order the fields stand in. Each moves `pos_` past what it read, and the
  // first to fail has filled `error_` and ends the chain. `record` may be half filled by then, so
  // use it only after LineKind::record.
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
    // Callers reuse the record, and frame() sets `remote` but never clears it: without the reset,
    // a data frame after a remote one would count as remote.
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
  // Returns false in every case, so a step can report and leave with one `return fail(...)`. The
  // column counts from 1.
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
      // Tested at each digit, so a long run of digits stops here before `seconds` can overflow.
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

  // Needs at least one blank and something after it, so interface() and frame() start on a
  // character that is not blank and the name cannot be empty.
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
    // The number of digits decides the kind, not the value: "123" is standard, "00000123" is
    // extended with the same number.
    if (id_digits == 3) {
      if (id > kStandardIdMax) return fail_at(id_begin, "standard identifier " + hex(id) + " is too large (at most 7FF)");
      f.extended = false;
    } else if (id_digits == 8) {
      // Comes before the range check, so that an error frame is skipped as such and not refused as
      // a malformed identifier.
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
      // The length is optional: "123#R" has length 0, "123#R4" has 4. Just one digit is read; a
      // second is left for ending() to refuse.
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
      // At the end of the line a blank stands in for the missing character, so an odd digit count
      // gets the same message as a digit before a blank, '.' or '_'.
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
    // The caller has set `f.dlc` to the byte count, and a suffix replaces it: "1122334455667788_C"
    // keeps 8 bytes with length code 12. For remote frames "R8_C" works likewise.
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
  // No default case, so compilers that check switches over an enum can point out a new InputFault
  // without a name here. Another value falls through to "fault".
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
  // "1 comment", but "3 comments"; words such as "malformed" or "blank" serve for both. `what`
  // points at string literals, so nothing is copied before the return.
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

namespace {

[[gnu::noinline]] LineKind parse_by_fields(std::string_view text, std::size_t line_number, CandumpRecord& record,
                                           InputError& error) {
  return LineParser(text, line_number).parse(record, error);
}

}  // namespace

LineKind parse_candump_line(std::string_view text, std::size_t line_number, CandumpRecord& record, InputError& error) {
  // A Windows line ending is part of no field.
  const std::string_view line = !text.empty() && text.back() == '\r' ? text.substr(0, text.size() - 1) : text;
  // The fast path first. When it declines, the record is untouched and the full `text` goes to
  // LineParser, which strips the line ending itself.
  if (common_line(line, line_number, record)) return LineKind::record;
  return parse_by_fields(text, line_number, record, error);
}

// The same parse for a single line, with its outcome as a value: a record, an error or the reason
// for skipping. The header case belongs to ASC logs; the candump parse does not return it.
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
    // A last line without a newline still counts, while a newline at the very end starts no
    // further empty line.
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    ++line_number;
    const std::string_view line = text.substr(begin, end - begin);
    begin = end + 1;
    // Runs until a line settles the format. Lines that settle nothing are blank or start with '#',
    // and the candump parser below counts them as blank or comment.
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
      // Ends the reading; the records before the bad line stay in the log.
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
    // Empty input sets failbit on `buffer`, not on std::cin, so it gives an empty text and true.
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
    // Line and column 0 make to_string leave out the position.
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
      // `wait` ends the reading like `end`: what has been read so far is returned.
      case CandumpReader::Status::wait: return log;
    }
  }
}

std::string format_candump_line(std::uint64_t time_ns, std::string_view interface, const CanFrame& frame) {
  char buffer[96];
  // Digits below a microsecond are cut off, not rounded: 1234567890 ns is written as
  // (0000000001.234567).
  const unsigned long long us = time_ns / 1000;
  int n = std::snprintf(buffer, sizeof buffer, "(%010llu.%06llu) ", us / 1000000, us % 1000000);
  std::string line(buffer, static_cast<std::size_t>(n));
  line.append(interface);
  // The width tells the reader the kind: 8 digits extended, 3 standard. The masks keep an
  // identifier from taking more digits than that.
  if (frame.extended) {
    n = std::snprintf(buffer, sizeof buffer, " %08X#", static_cast<unsigned>(frame.id & kExtendedIdMax));
  } else {
    n = std::snprintf(buffer, sizeof buffer, " %03X#", static_cast<unsigned>(frame.id & kStandardIdMax));
  }
  line.append(buffer, static_cast<std::size_t>(n));
  // With a length code above 8 there are 8 bytes, which is also what length_code() demands before
  // the '_' suffix added at the end.
  const unsigned bytes = frame.dlc > 8 ? 8u : frame.dlc;
  if (frame.remote) {
    line += 'R';
    // Length 0 is written as a bare 'R', which frame() reads back as 0.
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
