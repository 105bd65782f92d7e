// Display command payloads as the module's command language spells them, for tests that
// compare what the firmware sent with what it should have sent: single payloads (esc,
// corners, text_at, ...) and a growing list of them (Commands).
#ifndef VELMORA_TEST_DISPLAY_COMMANDS_H
#define VELMORA_TEST_DISPLAY_COMMANDS_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace display_board {

using Bytes = std::vector<std::uint8_t>;

inline void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v & 0xFF));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// ESC, the command letters, then one byte per parameter.
inline Bytes esc(const char* letters, std::initializer_list<std::uint8_t> params = {}) {
  Bytes b{0x1B};
  for (const char* p = letters; *p; ++p) b.push_back(static_cast<std::uint8_t>(*p));
  b.insert(b.end(), params);
  return b;
}
// ESC, the command letters, then two corners.
inline Bytes corners(const char* letters, std::uint16_t x1, std::uint16_t y1, std::uint16_t x2, std::uint16_t y2) {
  Bytes b = esc(letters);
  put16(b, x1);
  put16(b, y1);
  put16(b, x2);
  put16(b, y2);
  return b;
}
inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline Bytes text_at(std::uint16_t x, std::uint16_t y, const std::string& s) {
  Bytes b = esc("ZL");
  put16(b, x);
  put16(b, y);
  b.insert(b.end(), s.begin(), s.end());
  b.push_back(0x00);
  return b;
}
inline Bytes bar_define(std::uint8_t direction, std::uint8_t n, std::uint16_t x1, std::uint16_t y1, std::uint16_t x2,
                        std::uint16_t y2) {
  Bytes b = esc("B", {direction, n});
  put16(b, x1);
  put16(b, y1);
  put16(b, x2);
  put16(b, y2);
  b.insert(b.end(), {0, 100, 1});
  return b;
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
    return add(display_board::text_at(x, y, s));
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

}  // namespace display_board

#endif
