// Display command payloads as the module's command language spells them, the frame the
// firmware wraps each payload in on the I2C bus, and a growing list of expected payloads
// (Commands). Expected command lists in the tests are written with these.
#ifndef VELMORA_TEST_DISPLAY_COMMANDS_H
#define VELMORA_TEST_DISPLAY_COMMANDS_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace support {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& b, int v) {
  b.push_back(static_cast<std::uint8_t>(v & 0xFF));
  b.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
}

// ESC, the command letters, then one byte per parameter.
inline Bytes esc(const std::string& letters, std::initializer_list<int> parameters = {}) {
  Bytes b{0x1B};
  b.insert(b.end(), letters.begin(), letters.end());
  for (int p : parameters) b.push_back(static_cast<std::uint8_t>(p));
  return b;
}
// ESC, the command letters, then two corners (four 16-bit coordinates, low byte first).
inline Bytes corners(const std::string& letters, int x1, int y1, int x2, int y2) {
  Bytes b = esc(letters);
  for (int v : {x1, y1, x2, y2}) put16(b, v);
  return b;
}
// Byte strings one after the other.
inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Plain text for the terminal window.
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Text at a coordinate, NUL-terminated.
inline Bytes text_at(int x, int y, const std::string& s) {
  Bytes b = esc("ZL");
  put16(b, x);
  put16(b, y);
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0x00);
  return b;
}
// A bar's definition: direction letter, number, corners, start and end values, and type 1.
inline Bytes bar_define(int direction, int n, int x1, int y1, int x2, int y2, int start = 0, int end = 100) {
  Bytes b = esc(std::string("B") + static_cast<char>(direction), {n});
  for (int v : {x1, y1, x2, y2}) put16(b, v);
  b.insert(b.end(), {static_cast<std::uint8_t>(start), static_cast<std::uint8_t>(end), 1});
  return b;
}

inline Bytes clear_area(int x1, int y1, int x2, int y2) { return corners("RL", x1, y1, x2, y2); }
inline Bytes set_font(int n) { return esc("ZF", {n}); }
inline Bytes set_color(int foreground, int background) { return esc("FZ", {foreground, background}); }
inline Bytes cursor(int column, int row) { return esc("TP", {column, row}); }

// Every page drawing begins by clearing the whole 480 x 272 screen.
inline const Bytes& clear_whole_screen() {
  static const Bytes kClear = clear_area(0, 0, 479, 271);
  return kClear;
}

// The frame that carries a payload: 0x11, its length, the payload, the 8-bit sum of all.
inline Bytes frame_of(const Bytes& payload) {
  Bytes frame{0x11, static_cast<std::uint8_t>(payload.size())};
  unsigned sum = 0x11 + static_cast<unsigned>(payload.size());
  for (std::uint8_t b : payload) {
    frame.push_back(b);
    sum += b;
  }
  frame.push_back(static_cast<std::uint8_t>(sum));
  return frame;
}
// The payload inside a frame (empty for a frame too short to hold one).
inline Bytes payload_of(const Bytes& frame) {
  if (frame.size() < 3) return {};
  return Bytes(frame.begin() + 2, frame.end() - 1);
}

// A growing list of expected payloads.
class Commands {
 public:
  Commands& add(Bytes b) {
    list_.push_back(std::move(b));
    return *this;
  }
  Commands& clear_area(std::uint16_t x1, std::uint16_t y1, std::uint16_t x2, std::uint16_t y2) {
    return add(corners("RL", x1, y1, x2, y2));
  }
  Commands& fill_area(std::uint16_t x1, std::uint16_t y1, std::uint16_t x2, std::uint16_t y2) {
    return add(corners("RS", x1, y1, x2, y2));
  }
  Commands& line(std::uint16_t x1, std::uint16_t y1, std::uint16_t x2, std::uint16_t y2) {
    return add(corners("GD", x1, y1, x2, y2));
  }
  Commands& rectangle(std::uint16_t x1, std::uint16_t y1, std::uint16_t x2, std::uint16_t y2) {
    return add(corners("GR", x1, y1, x2, y2));
  }
  Commands& font(std::uint8_t n) { return add(esc("ZF", {n})); }
  Commands& line_colour(std::uint8_t vf, std::uint8_t hf) { return add(esc("FG", {vf, hf})); }
  // The coordinate text: its colour command, then the text command.
  Commands& text_at(std::uint16_t x, std::uint16_t y, std::uint8_t colour, const std::string& s) {
    add(esc("FZ", {colour, 0}));
    return add(support::text_at(x, y, s));
  }
  Commands& terminal(std::uint8_t s, std::uint8_t z, const std::string& t) {
    add(esc("TP", {s, z}));
    return add(text(t));
  }
  // Pattern b: design 12, colours from the level, definition, value.
  Commands& level_bar(std::uint8_t colour, std::uint8_t direction, std::uint8_t n, std::uint16_t x1, std::uint16_t y1,
                      std::uint16_t x2, std::uint16_t y2, std::uint8_t value) {
    add(esc("BM", {12}));
    add(esc("FB", {colour, 1, 8}));
    add(bar_define(direction, n, x1, y1, x2, y2));
    return add(esc("BA", {n, value}));
  }
  const std::vector<Bytes>& list() const { return list_; }

 private:
  std::vector<Bytes> list_;
};


}  // namespace support

// The page and link tests spell the builders in the display board's namespace.
namespace display_board {
using namespace support;  // NOLINT(google-build-using-namespace)
}  // namespace display_board

#endif
