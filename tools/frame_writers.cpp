#include "tools/frame_writers.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "sim/core/message_table.h"

namespace tools {

namespace {

// The longest line any writer composes: a table line with six bypass flags or four signed
// values is about 200 characters.
constexpr std::size_t kLineMax = 640;

constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> t{};
  for (std::size_t i = 0; i < 100; ++i) {
    t[2 * i] = static_cast<char>('0' + i / 10);
    t[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return t;
}();

constexpr char kHex[] = "0123456789ABCDEF";

constexpr std::array<char, 512> kHexPairs = [] {
  std::array<char, 512> t{};
  for (std::size_t i = 0; i < 256; ++i) {
    t[2 * i] = kHex[i >> 4];
    t[2 * i + 1] = kHex[i & 0x0F];
  }
  return t;
}();

// " XX" for every byte, in four-byte cells (the fourth is not used).
constexpr std::array<char, 1024> kSpacedHex = [] {
  std::array<char, 1024> t{};
  for (std::size_t i = 0; i < 256; ++i) {
    t[4 * i] = ' ';
    t[4 * i + 1] = kHex[i >> 4];
    t[4 * i + 2] = kHex[i & 0x0F];
    t[4 * i + 3] = ' ';
  }
  return t;
}();

// " XX" for each of the frame's eight data bytes at p (25 characters are written); the
// cells of the bytes past its length are for the caller to overwrite. Always eight, so that
// the length does not decide a loop.
void put_spaced_hex_data(char* p, const TraceFrame& frame) {
  for (std::size_t i = 0; i < 8; ++i) std::memcpy(p + 3 * i, &kSpacedHex[4u * frame.data[i]], 4);
}

char* put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

char* put_hex_byte(char* p, std::uint8_t b) {
  std::memcpy(p, &kHexPairs[2u * b], 2);
  return p + 2;
}

// Exactly six digits, with leading zeros: the microseconds of a time.
char* put_six_digits(char* p, std::uint32_t v) {
  std::memcpy(p + 4, &kDigitPairs[2u * (v % 100)], 2);
  v /= 100;
  std::memcpy(p + 2, &kDigitPairs[2u * (v % 100)], 2);
  v /= 100;
  std::memcpy(p, &kDigitPairs[2u * v], 2);
  return p + 6;
}

// Characters held in a 64-bit word, the first in the lowest byte, stored with one move: no
// line is read back from memory while it is being composed (a wide load of bytes just
// stored one by one waits for the stores).
inline char* put_word(char* p, std::uint64_t chars) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  chars = __builtin_bswap64(chars);
#endif
  std::memcpy(p, &chars, sizeof chars);
  return p;
}

inline std::uint64_t digit_pair(std::uint32_t v) {
  return static_cast<std::uint64_t>(static_cast<unsigned char>(kDigitPairs[2u * v])) |
         static_cast<std::uint64_t>(static_cast<unsigned char>(kDigitPairs[2u * v + 1])) << 8;
}

// The eight decimal digits of v < 100000000, with zeros in front, as a word of characters:
// halves, quarters and single digits split in parallel in the lanes of one word.
inline std::uint64_t eight_digits(std::uint32_t v) {
  std::uint64_t x = (v / 10000u) | static_cast<std::uint64_t>(v % 10000u) << 32;  // four digits per lane
  const std::uint64_t hundreds = ((x * 5243u) >> 19) & 0x0000007F0000007Fu;          // x / 100 for x < 10000
  x = hundreds | (x - 100u * hundreds) << 16;                                          // two digits per lane
  const std::uint64_t tens = ((x * 103u) >> 10) & 0x000F000F000F000Fu;                // x / 10 for x < 100
  x = tens | (x - 10u * tens) << 8;                                                    // one digit per byte
  return x + 0x3030303030303030u;
}

// Four bytes (the low half of the word) as eight upper-case hex digits, in a word of
// characters: each byte spread to a 16-bit lane, then its two nibbles to a byte each.
inline std::uint64_t eight_hex_digits(std::uint64_t bytes) {
  std::uint64_t x = bytes & 0xFFFFFFFFu;
  x = (x | x << 16) & 0x0000FFFF0000FFFFu;
  x = (x | x << 8) & 0x00FF00FF00FF00FFu;
  x = ((x >> 4) & 0x000F000F000F000Fu) | (x & 0x000F000F000F000Fu) << 8;
  const std::uint64_t letters = ((x + 0x0606060606060606u) >> 4) & 0x0101010101010101u;  // digits 10 to 15
  return x + 0x3030303030303030u + 7u * letters;
}

// The frame's first n data bytes in hex without separators; sixteen characters are written
// (those past the n bytes' are left for the rest of the line to overwrite).
char* put_hex_data(char* p, const TraceFrame& frame, std::size_t n) {
  std::uint64_t bytes = 0;
  std::memcpy(&bytes, frame.data.data(), sizeof bytes);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  bytes = __builtin_bswap64(bytes);
#endif
  put_word(p, eight_hex_digits(bytes));
  put_word(p + 8, eight_hex_digits(bytes >> 32));
  return p + 2 * n;
}

std::size_t decimal_digits(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 10000) {
    v /= 10000;
    n += 4;
  }
  return n + (v >= 10) + (v >= 100) + (v >= 1000);
}

// The decimal digits of v, at least min_digits of them (zeros in front).
char* put_decimal(char* p, std::uint64_t v, std::size_t min_digits = 1) {
  const std::size_t n = decimal_digits(v);
  for (std::size_t i = n; i < min_digits; ++i) *p++ = '0';
  char* end = p + n;
  char* d = end;
  while (v >= 100) {
    d -= 2;
    std::memcpy(d, &kDigitPairs[2u * (v % 100)], 2);
    v /= 100;
  }
  if (v >= 10) {
    std::memcpy(d - 2, &kDigitPairs[2u * v], 2);
  } else {
    d[-1] = static_cast<char>('0' + v);
  }
  return end;
}

// Short texts of up to kShort characters kept in a fixed-size field, so that they are copied
// with one fixed-size move (the line buffer has room for the bytes past the text).
constexpr std::size_t kShort = 32;

struct Short {
  char text[kShort] = {};
  std::size_t size = 0;

  Short() = default;
  explicit Short(std::string_view s) : size(s.size() < kShort ? s.size() : kShort) { std::memcpy(text, s.data(), size); }
};

char* put(char* p, const Short& s) {
  std::memcpy(p, s.text, kShort);
  return p + s.size;
}

// v right-aligned in ten characters, padded with spaces (wider when it needs more digits).
char* put_decimal_right10(char* p, std::uint64_t v) {
  if (v >= 10000000000u) return put_decimal(p, v);
  const std::uint64_t low = eight_digits(static_cast<std::uint32_t>(v % 100000000u));
  std::uint64_t head = digit_pair(static_cast<std::uint32_t>(v / 100000000u)) | low << 16;
  std::uint64_t tail = low >> 48;
  // The leading zeros become spaces: all but the last digit may be one.
  const std::size_t blanks = 10 - decimal_digits(v);
  if (blanks >= 8) {
    head = 0x2020202020202020u;
    if (blanks == 9) tail = (tail & 0xFF00u) | 0x20u;
  } else if (blanks != 0) {
    const std::uint64_t mask = ~std::uint64_t{0} >> (64 - 8 * blanks);
    head = (head & ~mask) | (0x2020202020202020u & mask);
  }
  put_word(p, head);
  put_word(p + 8, tail);
  return p + 10;
}

// The identifier as hex digits without leading zeros, as ASC logs write it.
char* put_hex_id(char* p, std::uint16_t id) {
  if (id >= 0x100) *p++ = kHex[(id >> 8) & 0x0F];
  if (id >= 0x10) *p++ = kHex[(id >> 4) & 0x0F];
  *p++ = kHex[id & 0x0F];
  return p;
}

// What the table shows of a message, prepared once: per quantity the text before its value
// (the unit of the quantity before it, the separator and its name) and how its value is
// formed, and the text after the last value. Each piece of text is one fixed-size move.
enum class Form : std::uint8_t { Fixed, Unsigned, Flag, Switch, Hex };

struct Item {
  Short before;  // " V Name=": the unit before (or nothing), a space (not before the first), the name
  std::uint8_t word = 0;
  Form form = Form::Unsigned;
  std::uint8_t decimals = 0;  // Fixed: digits after the point; Flag: the bit
};

struct Plan {
  std::vector<Item> items;
  Short after;  // the last quantity's unit, or empty
};

Plan plan_of(const sim::MessageInfo& m) {
  Plan plan;
  std::string unit_before;
  auto add = [&plan, &unit_before](const std::string& name, std::uint8_t word, Form form, std::uint8_t decimals,
                                   const std::string& unit) {
    plan.items.push_back({Short(unit_before + (plan.items.empty() ? "" : " ") + name + "="), word, form, decimals});
    unit_before = unit;
  };
  for (std::size_t k = 0; k < m.word_count; ++k) {
    const sim::MessageWord& w = m.words[k];
    const sim::Scaling s = sim::scaling(w.quantity);
    const std::string unit = *s.unit != '\0' ? std::string(" ") + s.unit : "";
    switch (w.quantity) {
      case sim::Quantity::CellVoltage:
      case sim::Quantity::Current:
      case sim::Quantity::Temperature:
        add(w.name, w.word, Form::Fixed, static_cast<std::uint8_t>(s.decimals), unit);
        break;
      case sim::Quantity::MotorSpeed:
      case sim::Quantity::Raw: add(w.name, w.word, Form::Unsigned, 0, unit); break;
      case sim::Quantity::BypassFlags:
        for (int bit = 0; bit < sim::kBypassBits; ++bit) {
          char name[32];
          std::snprintf(name, sizeof name, "%s%02d", w.name, w.first_cell + bit);
          add(name, w.word, Form::Flag, static_cast<std::uint8_t>(bit), "");
        }
        break;
      case sim::Quantity::Switch: add(w.name, w.word, Form::Switch, 0, ""); break;
      case sim::Quantity::StatusWord: add(w.name, w.word, Form::Hex, 0, ""); break;
    }
  }
  plan.after = Short(unit_before);
  return plan;
}

// The plans of the instrument's messages, found by identifier.
struct Plans {
  std::vector<Plan> plans;
  std::array<std::int16_t, 0x800> index{};

  Plans() {
    index.fill(-1);
    for (const sim::MessageInfo& m : sim::kMessages) {
      index[m.id] = static_cast<std::int16_t>(plans.size());
      plans.push_back(plan_of(m));
    }
  }

  const Plan* find(std::uint16_t id) const {
    const std::int16_t i = id < index.size() ? index[id] : std::int16_t{-1};
    return i < 0 ? nullptr : &plans[static_cast<std::size_t>(i)];
  }
};

const Plans& plans() {
  static const Plans p;
  return p;
}

// The five decimal digits of a value below 100000, with zeros in front, as a word of
// characters, and how many of them are significant (at least one).
struct FiveDigits {
  std::uint64_t chars;
  std::size_t significant;

  explicit FiveDigits(std::uint32_t v) {
    const std::uint32_t hundreds = v / 100;
    const std::uint32_t ten_thousands = hundreds / 100;
    chars = static_cast<std::uint64_t>('0' + ten_thousands) | digit_pair(hundreds - 100 * ten_thousands) << 8 |
            digit_pair(v - 100 * hundreds) << 24;
    significant = 1u + (v >= 10) + (v >= 100) + (v >= 1000) + (v >= 10000);
  }

  // The digits from `from` up to `to` (indices into the five); the buffer at p has room for
  // eight characters.
  char* put(char* p, std::size_t from, std::size_t to) const {
    put_word(p, chars >> (8 * from));
    return p + (to - from);
  }
};

char* put_quantities(char* p, const TraceFrame& frame) {
  const Plan* plan = plans().find(frame.id);
  if (plan == nullptr) {
    *p++ = '-';
    return p;
  }
  for (const Item& item : plan->items) {
    // Bytes beyond the frame's length are 0, as the instrument pads them.
    const auto raw = static_cast<std::uint16_t>(frame.data[2u * item.word] | frame.data[2u * item.word + 1] << 8);
    p = put(p, item.before);
    switch (item.form) {
      case Form::Fixed: {
        // The signed word with its decimal point moved left, exactly: -1 with 3 decimals is "-0.001".
        const auto value = static_cast<std::int16_t>(raw);
        *p = '-';
        p += value < 0;
        const FiveDigits digits(value < 0 ? static_cast<std::uint32_t>(-static_cast<std::int32_t>(value))
                                          : static_cast<std::uint32_t>(value));
        const std::size_t point = 5 - item.decimals;  // the digits before it, with the leading zeros
        const std::size_t whole = digits.significant > item.decimals ? digits.significant - item.decimals : 1;
        p = digits.put(p, point - whole, point);
        if (item.decimals != 0) {
          *p++ = '.';
          p = digits.put(p, point, 5);
        }
        break;
      }
      case Form::Unsigned: {
        const FiveDigits digits(raw);
        p = digits.put(p, 5 - digits.significant, 5);
        break;
      }
      case Form::Flag: *p++ = static_cast<char>('0' + ((raw >> item.decimals) & 1u)); break;
      case Form::Switch: {
        const FiveDigits digits(raw);
        p = digits.put(p, 5 - digits.significant, 5);
        p = put(p, raw != 0 ? " (closed)" : " (open)");
        break;
      }
      case Form::Hex:
        p = put(p, "0x");
        p = put_hex_byte(p, static_cast<std::uint8_t>(raw >> 8));
        p = put_hex_byte(p, static_cast<std::uint8_t>(raw & 0xFF));
        break;
    }
  }
  return put(p, plan->after);
}

std::size_t data_length(const TraceFrame& frame) {
  return frame.length < frame.data.size() ? frame.length : frame.data.size();
}

}  // namespace

void TextBuffer::reserve(std::size_t capacity) {
  std::unique_ptr<char[]> bigger(new char[capacity]);
  if (size_ != 0) std::memcpy(bigger.get(), data_.get(), size_);
  data_ = std::move(bigger);
  capacity_ = capacity;
}

void TextBuffer::append(std::string_view text) {
  char* p = room(text.size());
  commit(put(p, text));
}

char* SecondsCache::render(char* p, std::uint64_t seconds, std::size_t width, char pad, std::string_view before) {
  {
    char digits[24];
    const std::size_t n = static_cast<std::size_t>(put_decimal(digits, seconds) - digits);
    const std::size_t padding = n < width ? width - n : 0;
    if (before.size() + padding + n + 1 > sizeof text_) {  // too wide to keep: written each time
      size_ = 0;
      p = tools::put(p, before);
      for (std::size_t i = 0; i < padding; ++i) *p++ = pad;
      p = tools::put(p, std::string_view(digits, n));
      *p++ = '.';
      return p;
    }
    char* t = tools::put(text_, before);
    for (std::size_t i = 0; i < padding; ++i) *t++ = pad;
    t = tools::put(t, std::string_view(digits, n));
    *t++ = '.';
    size_ = static_cast<std::size_t>(t - text_);
    seconds_ = seconds;
  }
  std::memcpy(p, text_, sizeof text_);
  return p + size_;
}

CandumpWriter::CandumpWriter(const std::string& iface) : tail_(") " + iface + " ") {
  if (tail_.size() < sizeof short_tail_) std::memcpy(short_tail_, tail_.data(), tail_.size());
}

void CandumpWriter::frame(const TraceRecord& record, std::uint64_t time_us, TextBuffer& out) {
  const TraceFrame& f = record.frame;
  char* p = out.room(kLineMax + tail_.size());
  p = seconds_.put(p, time_us / 1000000u, 10, '0', "(");
  p = put_six_digits(p, static_cast<std::uint32_t>(time_us % 1000000u));
  if (tail_.size() < sizeof short_tail_) {
    std::memcpy(p, short_tail_, sizeof short_tail_);
    p += tail_.size();
  } else {
    p = put(p, tail_);
  }
  *p++ = kHex[(f.id >> 8) & 0x0F];
  p = put_hex_byte(p, static_cast<std::uint8_t>(f.id & 0xFF));
  *p++ = '#';
  p = put_hex_data(p, f, data_length(f));
  *p++ = '\n';
  out.commit(p);
}

std::string asc_date(std::uint64_t time_us) {
  const std::time_t seconds = static_cast<std::time_t>(time_us / 1000000u);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char head[32];
  char tail[16];
  std::strftime(head, sizeof head, "%a %b %d %I:%M:%S", &tm);
  std::strftime(tail, sizeof tail, "%p %Y", &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s.%03u %s", head, static_cast<unsigned>((time_us % 1000000u) / 1000u), tail);
  return buf;
}

void AscWriter::header(std::uint64_t time_us, TextBuffer& out) {
  const std::string date = asc_date(time_us);
  out.append("date " + date + "\n");
  out.append("base hex  timestamps absolute\n");
  out.append("internal events logged\n");
  out.append("// version 9.0.0\n");
  out.append("Begin Triggerblock " + date + "\n");
  out.append("   0.000000 Start of measurement\n");
  started_ = true;
}

void AscWriter::frame(const TraceRecord& record, std::uint64_t time_us, TextBuffer& out) {
  const TraceFrame& f = record.frame;
  if (!started_) {
    header(time_us, out);
    first_us_ = time_us;
  }
  const std::uint64_t rel = time_us >= first_us_ ? time_us - first_us_ : 0;
  // "%4u.%06u 1  " then the identifier and a space padded to 15, " Rx   d ", the length.
  char* p = out.room(kLineMax);
  p = seconds_.put(p, rel / 1000000u, 4, ' ', "");
  p = put_six_digits(p, static_cast<std::uint32_t>(rel % 1000000u));
  p = put(p, " 1  ");
  char* id_start = p;
  p = put_hex_id(p, f.id);
  std::memset(p, ' ', 16);
  p = id_start + 16;
  p = put(p, "Rx   d ");
  *p++ = kHex[f.length & 0x0F];
  put_spaced_hex_data(p, f);
  p += 3 * data_length(f);
  *p++ = '\n';
  out.commit(p);
}

void AscWriter::end(TextBuffer& out) {
  if (!started_) header(empty_log_time_us_, out);
  out.append("End TriggerBlock\n");
}

std::string decode_quantities(const TraceFrame& frame) {
  char line[kLineMax];
  return std::string(line, static_cast<std::size_t>(put_quantities(line, frame) - line));
}

void TableWriter::frame(const TraceRecord& record, std::uint64_t time_us, TextBuffer& out) {
  const TraceFrame& f = record.frame;
  if (!started_) {
    out.append("              time      offset  id  len  data                     quantities\n");
    started_ = true;
  }
  char* p = out.room(kLineMax);
  p = seconds_.put(p, time_us / 1000000u, 11, ' ', "");
  p = put_six_digits(p, static_cast<std::uint32_t>(time_us % 1000000u));
  *p++ = ' ';
  *p++ = ' ';
  p = put_decimal_right10(p, record.offset);
  *p++ = ' ';
  *p++ = ' ';
  *p++ = kHex[(f.id >> 8) & 0x0F];
  p = put_hex_byte(p, static_cast<std::uint8_t>(f.id & 0xFF));
  p = put(p, "   ");
  *p++ = kHex[f.length & 0x0F];
  p = put(p, "  ");
  // The data column is 23 characters wide: eight bytes with spaces between them.
  // Each " XX" cell starts on the space before its byte; spaces from the one after the last.
  put_spaced_hex_data(p - 1, f);
  std::memset(p + 3 * data_length(f) - 1, ' ', 26);
  p += 25;
  p = put_quantities(p, f);
  *p++ = '\n';
  out.commit(p);
}

}  // namespace tools
