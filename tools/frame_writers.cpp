#include "tools/frame_writers.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "tools/message_table.h"

namespace tools {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void append_hex_byte(std::string& out, std::uint8_t b) {
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0x0F]);
}

// value in decimal, padded on the left with `pad` to at least `width` digits.
void append_decimal(std::string& out, std::uint64_t value, int width, char pad) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = n; i < width; ++i) out.push_back(pad);
  while (n > 0) out.push_back(digits[--n]);
}

// Seconds with six fraction digits; candump pads the seconds with zeros to ten digits,
// the table with spaces to eleven.
void append_seconds(std::string& out, bool candump, std::uint64_t time_us) {
  if (candump) out.push_back('(');
  append_decimal(out, time_us / 1000000u, candump ? 10 : 11, candump ? '0' : ' ');
  out.push_back('.');
  append_decimal(out, time_us % 1000000u, 6, '0');
  if (candump) out += ") ";
}

std::uint16_t word_of(const TraceFrame& frame, int k) {
  // Bytes beyond the frame's length are 0, as the instrument pads them.
  return static_cast<std::uint16_t>(frame.data[2 * k] | (frame.data[2 * k + 1] << 8));
}

// A signed raw word with its decimal point moved left by decimals places, exactly:
// -1 with 3 decimals is "-0.001".
std::string fixed_point(std::int16_t raw, int decimals) {
  const long magnitude = raw < 0 ? -static_cast<long>(raw) : raw;
  long unit = 1;
  for (int i = 0; i < decimals; ++i) unit *= 10;
  char buf[32];
  if (decimals == 0) {
    std::snprintf(buf, sizeof buf, "%s%ld", raw < 0 ? "-" : "", magnitude);
  } else {
    std::snprintf(buf, sizeof buf, "%s%ld.%0*ld", raw < 0 ? "-" : "", magnitude / unit, decimals, magnitude % unit);
  }
  return buf;
}

}  // namespace

void CandumpWriter::frame(const TraceFrame& frame, std::uint64_t time_us, std::string& out) {
  append_seconds(out, true, time_us);
  out += iface_;
  out.push_back(' ');
  out.push_back(kHex[(frame.id >> 8) & 0x0F]);
  append_hex_byte(out, static_cast<std::uint8_t>(frame.id & 0xFF));
  out.push_back('#');
  for (std::size_t i = 0; i < frame.length && i < frame.data.size(); ++i) append_hex_byte(out, frame.data[i]);
  out.push_back('\n');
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

void AscWriter::header(std::uint64_t time_us, std::string& out) {
  const std::string date = asc_date(time_us);
  out += "date " + date + "\n";
  out += "base hex  timestamps absolute\n";
  out += "internal events logged\n";
  out += "// version 9.0.0\n";
  out += "Begin Triggerblock " + date + "\n";
  out += "   0.000000 Start of measurement\n";
  started_ = true;
}

void AscWriter::frame(const TraceFrame& frame, std::uint64_t time_us, std::string& out) {
  if (!started_) {
    header(time_us, out);
    first_us_ = time_us;
  }
  const std::uint64_t rel = time_us >= first_us_ ? time_us - first_us_ : 0;
  char buf[96];
  char id[8];
  std::snprintf(id, sizeof id, "%X ", static_cast<unsigned>(frame.id));
  int n = std::snprintf(buf, sizeof buf, "%4" PRIu64 ".%06" PRIu64 " %-2d %-15s %-4s d %X", rel / 1000000u,
                        rel % 1000000u, 1, id, "Rx", static_cast<unsigned>(frame.length));
  if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < frame.length && i < frame.data.size(); ++i) {
    out.push_back(' ');
    append_hex_byte(out, frame.data[i]);
  }
  out.push_back('\n');
}

void AscWriter::end(std::string& out) {
  if (!started_) header(empty_log_time_us_, out);
  out += "End TriggerBlock\n";
}

std::string decode_quantities(const TraceFrame& frame) {
  const MessageInfo* message = find_message(frame.id);
  if (message == nullptr) return "-";
  std::string text;
  char buf[64];
  for (std::size_t k = 0; k < message->word_count; ++k) {
    const MessageWord& w = message->words[k];
    const std::uint16_t raw = word_of(frame, w.word);
    const Scaling s = scaling(w.quantity);
    if (!text.empty()) text.push_back(' ');
    switch (w.quantity) {
      case Quantity::CellVoltage:
      case Quantity::Current:
      case Quantity::Temperature:
        std::snprintf(buf, sizeof buf, "%s=%s %s", w.name,
                      fixed_point(static_cast<std::int16_t>(raw), s.decimals).c_str(), s.unit);
        text += buf;
        break;
      case Quantity::MotorSpeed:
        std::snprintf(buf, sizeof buf, "%s=%u %s", w.name, static_cast<unsigned>(raw), s.unit);
        text += buf;
        break;
      case Quantity::BypassFlags:
        for (int bit = 0; bit < kBypassBits; ++bit) {
          std::snprintf(buf, sizeof buf, "%s%s%02d=%u", bit == 0 ? "" : " ", w.name, w.first_cell + bit,
                        static_cast<unsigned>((raw >> bit) & 1u));
          text += buf;
        }
        break;
      case Quantity::Switch:
        std::snprintf(buf, sizeof buf, "%s=%u (%s)", w.name, static_cast<unsigned>(raw), raw != 0 ? "closed" : "open");
        text += buf;
        break;
      case Quantity::StatusWord:
        std::snprintf(buf, sizeof buf, "%s=0x%04X", w.name, static_cast<unsigned>(raw));
        text += buf;
        break;
      case Quantity::Raw:
        std::snprintf(buf, sizeof buf, "%s=%u", w.name, static_cast<unsigned>(raw));
        text += buf;
        break;
    }
  }
  return text;
}

void TableWriter::frame(const TraceFrame& frame, std::uint64_t time_us, std::string& out) {
  if (!started_) {
    out += "              time  id  len  data                     quantities\n";
    started_ = true;
  }
  append_seconds(out, false, time_us);
  char buf[16];
  std::snprintf(buf, sizeof buf, "  %03X   %u  ", static_cast<unsigned>(frame.id), static_cast<unsigned>(frame.length));
  out += buf;
  std::string data;
  for (std::size_t i = 0; i < frame.length && i < frame.data.size(); ++i) {
    if (i != 0) data.push_back(' ');
    append_hex_byte(data, frame.data[i]);
  }
  data.resize(23, ' ');
  out += data;
  out += "  ";
  out += decode_quantities(frame);
  out.push_back('\n');
}

}  // namespace tools
