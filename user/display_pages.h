// Module display, inside: what the drive page and the cell page share (text buffers, bar
// graph and colour numbers, the common start of a page drawing). Not part of the module's
// interface; only display_drive_page.cpp and display_cell_page.cpp include it.
#ifndef VELMORA_DISPLAY_PAGES_H
#define VELMORA_DISPLAY_PAGES_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "display.h"

// Every value text is formatted into a buffer of 10 characters: 9 visible ones (the width
// of the drive page's terminal window) and the terminating zero. A text that would be
// longer keeps its first 9 characters; snprintf never writes past the buffer.
constexpr unsigned TEXT_BUFFER_SIZE = 10;
using TextBuffer = char[TEXT_BUFFER_SIZE];

constexpr uint8_t PAGE_DRIVE = 0;
constexpr uint8_t PAGE_CELLS = 1;

constexpr uint8_t DIRECTION_RIGHT = 82;  // 'R', horizontal bar
constexpr uint8_t DIRECTION_UP = 79;     // 'O', vertical bar
constexpr uint8_t BAR_START = 0;
constexpr uint8_t BAR_END = 100;
constexpr uint8_t BAR_TYPE = 1;
constexpr uint8_t BAR_PATTERN_PLAIN = 0;
constexpr uint8_t BAR_PATTERN_LEVEL = 12;

constexpr uint8_t FONT_LABEL = 6;
constexpr uint8_t FONT_SPEED = 8;

// Colour numbers the module provides itself.
constexpr uint8_t COLOR_BACKGROUND = 1;   // backgrounds of lines and bars
constexpr uint8_t COLOR_TEXT = 3;         // texts, the frame, the low state of charge, the open relay
constexpr uint8_t COLOR_CLOSED = 4;       // the closed relay, the high state of charge
constexpr uint8_t COLOR_MIDDLE = 7;       // the middle state of charge
constexpr uint8_t COLOR_MARK = 8;         // marks, the letter M, bar frames
constexpr uint8_t BAR_BACKGROUND = COLOR_BACKGROUND;
constexpr uint8_t BAR_FRAME = COLOR_MARK;

// Palette entries this system defines (on the drive page, which start-up always draws first)
// for the cell page's charge levels.
constexpr uint8_t COLOR_CELL_EMPTY = 17;
constexpr uint8_t COLOR_CELL_LOW = 18;
constexpr uint8_t COLOR_CELL_MIDDLE = 19;
constexpr uint8_t COLOR_CELL_FULL = 20;

// Common start of both pages: blank screen, terminal window, brightness and point size.
inline void draw_page_start(uint8_t window, uint8_t s, uint8_t z, uint8_t b, uint8_t h) {
  display_clear_area(0, 0, 479, 271);
  display_clear();
  display_define_window(window, s, z, b, h);
  display_cursor_off();
  display_brightness_adjust(100);
  display_set_point_size(2, 2);
}

// Outer frame and header box.
inline void draw_page_frame(void) {
  display_draw_rectangle(0, 0, 478, 270);
  display_draw_rectangle(0, 0, 478, 43);
}

// Pads a formatted text with trailing spaces to the full 9 characters of its field, so
// that it covers every character of a longer text drawn there before.
inline void pad_to_field(TextBuffer& buffer) {
  for (size_t n = strlen(buffer); n < TEXT_BUFFER_SIZE - 1; n++) buffer[n] = ' ';
  buffer[TEXT_BUFFER_SIZE - 1] = '\0';
}

// Terminal text at a cursor position of the current window.
inline void terminal_text_at(uint8_t s, uint8_t z, char* text) {
  display_cursor_position(s, z);
  display_terminal_printf(text);
}

#endif
