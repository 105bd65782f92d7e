/*
 * Turns the bytes of a connection into protocol events, and builds and parses the text that
 * packets carry. PacketReader::feed is a state machine that goes from idle through the payload to
 * the two checksum digits; its progress lives in the members, so a packet may be spread over
 * several calls. The free functions keep no state, and the parsers among them return an empty
 * optional for malformed text. The reader leaves escapes in place because the checksum covers the
 * bytes as sent; undoing them is a separate step through unescape_binary.
 */
#include "sim/frontends/gdb/rsp_packets.h"

namespace sim::gdb {

namespace {

// Returns -1 for a non-digit, which callers must test before combining two digits, as the
// arithmetic would still yield a number.
int hex_digit(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

void PacketReader::feed(const std::uint8_t* data, std::size_t size, std::vector<PacketEvent>& out) {
  for (std::size_t i = 0; i < size; ++i) {
    const std::uint8_t c = data[i];
    switch (state_) {
      case State::idle:
        if (c == '$') {
          state_ = State::payload;
          payload_.clear();
          too_long_ = false;
          sum_ = 0;
        } else if (c == 0x03) {
          out.push_back({PacketEvent::Kind::interrupt, {}});
        } else if (c == '+') {
          out.push_back({PacketEvent::Kind::ack, {}});
        } else if (c == '-') {
          out.push_back({PacketEvent::Kind::nack, {}});
        }
        // Anything else between packets is line noise.
        break;
      case State::payload:
        if (c == '#') {
          state_ = State::check_high;
        } else if (c == '$') {
          // A packet begun anew: the one before it was cut off.
          payload_.clear();
          too_long_ = false;
          sum_ = 0;
        } else {
          // The sum runs on past the size limit, so an overlong packet with a correct checksum is
          // reported as oversized and not as bad_checksum. It wraps at 256: 0xF0 + 0x20 leaves
          // 0x10.
          sum_ = static_cast<std::uint8_t>(sum_ + c);
          if (payload_.size() < kMaxPayload) {
            payload_.push_back(static_cast<char>(c));
          } else {
            too_long_ = true;
          }
        }
        break;
      case State::check_high:
        // A bad first digit is kept as -1 and judged together with the second, so both characters
        // are consumed before the reader is idle again.
        check_high_ = hex_digit(c);
        state_ = State::check_low;
        break;
      case State::check_low: {
        const int low = hex_digit(c);
        state_ = State::idle;
        // For "$OK#9a" the payload sums to 0x4F + 0x4B = 0x9A, and the digits give 9 * 16 + 10 =
        // 154, the same value.
        if (check_high_ < 0 || low < 0 || static_cast<std::uint8_t>(check_high_ * 16 + low) != sum_) {
          out.push_back({PacketEvent::Kind::bad_checksum, {}});
        } else if (too_long_) {
          out.push_back({PacketEvent::Kind::oversized, {}});
        } else {
          out.push_back({PacketEvent::Kind::packet, std::move(payload_)});
        }
        // The string is unspecified after the move and still filled after the two error cases.
        payload_.clear();
        break;
      }
    }
  }
}

// The payload goes out as given, so binary data must be escaped beforehand; the sum then covers
// the escaped bytes.
std::string frame_packet(std::string_view payload) {
  std::uint8_t sum = 0;
  for (const char c : payload) sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
  std::string out;
  out.reserve(payload.size() + 4);
  out.push_back('$');
  out.append(payload);
  out.push_back('#');
  out.push_back(kDigits[sum >> 4]);
  out.push_back(kDigits[sum & 0xF]);
  return out;
}

std::string escape_binary(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (const char c : data) {
    if (c == '#' || c == '$' || c == '}' || c == '*') {
      out.push_back('}');
      // '}' (0x7D) goes out as '}' and ']' (0x5D). '*' is included because it marks run-length
      // encoding in replies.
      out.push_back(static_cast<char>(c ^ 0x20));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> unescape_binary(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (data[i] == '}') {
      if (++i == data.size()) return std::nullopt;
      out.push_back(static_cast<char>(data[i] ^ 0x20));
    } else {
      out.push_back(data[i]);
    }
  }
  return out;
}

std::string to_hex(const std::uint8_t* data, std::size_t size) {
  std::string out;
  out.reserve(2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 0xF]);
  }
  return out;
}

std::string to_hex(std::string_view text) {
  return to_hex(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  // Empty text passes the length test and gives an empty vector, not a failure.
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int high = hex_digit(static_cast<std::uint8_t>(text[2 * i]));
    const int low = hex_digit(static_cast<std::uint8_t>(text[2 * i + 1]));
    if (high < 0 || low < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return out;
}

std::optional<std::uint32_t> parse_hex32(std::string_view text) {
  // Eight digits fill 32 bits exactly, so the shifts below push no digit out.
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t v = 0;
  for (const char c : text) {
    const int d = hex_digit(static_cast<std::uint8_t>(c));
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<std::uint32_t>(d);
  }
  return v;
}

std::string le32_hex(std::uint32_t value) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
                                 static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
  return to_hex(bytes, 4);
}

std::optional<std::uint32_t> parse_le32_hex(std::string_view text) {
  if (text.size() != 8) return std::nullopt;
  const auto bytes = from_hex(text);
  if (!bytes) return std::nullopt;
  // Each byte is widened before its shift: it would otherwise promote to int, and a top byte of
  // 0x80 or more would reach the sign bit.
  return static_cast<std::uint32_t>((*bytes)[0]) | static_cast<std::uint32_t>((*bytes)[1]) << 8 |
         static_cast<std::uint32_t>((*bytes)[2]) << 16 | static_cast<std::uint32_t>((*bytes)[3]) << 24;
}

}  // namespace sim::gdb
