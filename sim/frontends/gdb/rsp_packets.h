// The framing of GDB's remote serial protocol: packets "$payload#cc" (cc the payload's byte sum
// modulo 256 in two hex digits), the acknowledgements '+' and '-', and the interrupt byte 0x03
// that the debugger sends while the target runs. The reader takes the bytes of the connection
// as they come, split anywhere, and turns them into events; the helpers build replies and
// convert hex and the binary escaping of 'X' and flash-write data.
#ifndef VELMORA_SIM_FRONTENDS_GDB_RSP_PACKETS_H
#define VELMORA_SIM_FRONTENDS_GDB_RSP_PACKETS_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::gdb {

// The largest payload accepted (announced to the debugger as PacketSize).
constexpr std::size_t kMaxPayload = 0x4000;

struct PacketEvent {
  enum class Kind {
    packet,        // a whole packet with a correct checksum: acknowledge with '+', handle it
    interrupt,     // 0x03 outside a packet: stop the target
    ack,           // '+'
    nack,          // '-': the debugger asks for the last reply again
    bad_checksum,  // a whole packet whose checksum is wrong (or not hex): refuse with '-'
    oversized,     // a packet longer than kMaxPayload: acknowledged, answered with an error
  };
  Kind kind;
  std::string payload;  // packet only: the bytes between '$' and '#', escapes kept
};

class PacketReader {
 public:
  // Takes the next bytes of the connection; appends the events they complete to `out`.
  void feed(const std::uint8_t* data, std::size_t size, std::vector<PacketEvent>& out);
  // True between a packet's '$' and its checksum.
  bool inside_packet() const { return state_ != State::idle; }

 private:
  enum class State { idle, payload, check_high, check_low };
  State state_ = State::idle;
  std::string payload_;
  bool too_long_ = false;
  std::uint8_t sum_ = 0;
  int check_high_ = -1;
};

// "$payload#cc".
std::string frame_packet(std::string_view payload);
// Binary data as the protocol carries it: '#', '$', '}' and '*' as '}' followed by the byte
// XOR 0x20.
std::string escape_binary(std::string_view data);
// The reverse; nothing for a '}' at the very end.
std::optional<std::string> unescape_binary(std::string_view data);

// Two lower-case hex digits per byte.
std::string to_hex(const std::uint8_t* data, std::size_t size);
std::string to_hex(std::string_view text);
// Pairs of hex digits; nothing for an odd length or a non-hex digit.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);
// A number in hex digits (1 to 8 of them); nothing for anything else.
std::optional<std::uint32_t> parse_hex32(std::string_view text);
// A 32-bit value as the target's little-endian bytes in hex ("78563412" for 0x12345678), and back.
std::string le32_hex(std::uint32_t value);
std::optional<std::uint32_t> parse_le32_hex(std::string_view text);

}  // namespace sim::gdb

#endif
