// Module display, command set: the encoders of the display module's commands, one frame
// (one call of the transport) per command.
#include "display.h"

#include <stdlib.h>
#include <string.h>

// Turns drawing and setting calls into byte payloads and hands each to display_send_data, which
// sends it as one frame. Commands of a common shape share the send_ helpers; the others build
// their own array. The transport copies the payload and keeps no pointer to it, so a payload may
// live on the stack or be freed as soon as the call returns.
static constexpr uint8_t ESC = 0x1B;

// Coordinates travel as two bytes: 479 is 0x01DF and goes out as 0xDF, then 0x01.
static uint8_t low_byte(uint16_t v) { return static_cast<uint8_t>(v & 0xFFu); }
static uint8_t high_byte(uint16_t v) { return static_cast<uint8_t>(v >> 8); }

// ESC, two command letters and the four coordinates of two corners, low bytes first.
static void send_corners(uint8_t letter1, uint8_t letter2, uint16_t xx1, uint16_t yy1, uint16_t xx2,
                         uint16_t yy2) {
  uint8_t user_data[11] = {ESC,           letter1,        letter2,       low_byte(xx1),
                           high_byte(xx1), low_byte(yy1), high_byte(yy1), low_byte(xx2),
                           high_byte(xx2), low_byte(yy2), high_byte(yy2)};
  // sizeof gives the payload length only because user_data is a local array; for a pointer it
  // would give the pointer's size.
  display_send_data(user_data, sizeof user_data);
}

// ESC, two command letters and two one-byte parameters.
static void send_two(uint8_t letter1, uint8_t letter2, uint8_t p1, uint8_t p2) {
  uint8_t user_data[5] = {ESC, letter1, letter2, p1, p2};
  display_send_data(user_data, sizeof user_data);
}

// ESC, two command letters and one one-byte parameter.
static void send_one(uint8_t letter1, uint8_t letter2, uint8_t p1) {
  uint8_t user_data[4] = {ESC, letter1, letter2, p1};
  display_send_data(user_data, sizeof user_data);
}

void display_clear(void) {
  // The one command here that is a bare control byte, without ESC or letters.
  uint8_t user_data[1] = {0x0C};
  display_send_data(user_data, sizeof user_data);
}

// The parameter is the character '0' (0x30), not the number 0.
void display_cursor_off(void) { send_one('T', 'C', '0'); }

void display_cursor_position(uint8_t s, uint8_t z) { send_two('T', 'P', s, z); }

// The window number goes out as a digit character, the other four parameters as raw bytes. For any
// n1 but 1 or 2 nothing is sent, and the caller gets no sign of it.
void display_define_window(uint8_t n1, uint8_t s, uint8_t z, uint8_t b, uint8_t h) {
  uint8_t window;
  if (n1 == 1) {
    window = '1';
  } else if (n1 == 2) {
    window = '2';
  } else {
    return;
  }
  uint8_t user_data[8] = {ESC, 'T', 'W', window, s, z, b, h};
  display_send_data(user_data, sizeof user_data);
}

void display_set_color(uint8_t vf, uint8_t hf) { send_two('F', 'Z', vf, hf); }

// Separate from display_set_color: printing a text sends only the 'Z' colour command, so the drive
// page draws lines after its "M" without setting the line colour again.
void display_set_color_straight_line(uint8_t vf, uint8_t hf) { send_two('F', 'G', vf, hf); }

void display_draw_rectangle(uint16_t xx1, uint16_t yy1, uint16_t xx2, uint16_t yy2) {
  send_corners('G', 'R', xx1, yy1, xx2, yy2);
}

void display_draw_line(uint16_t xx1, uint16_t yy1, uint16_t xx2, uint16_t yy2) {
  send_corners('G', 'D', xx1, yy1, xx2, yy2);
}

void display_fill_area(uint16_t xx1, uint16_t yy1, uint16_t xx2, uint16_t yy2) {
  send_corners('R', 'S', xx1, yy1, xx2, yy2);
}

// Clearing 0, 0 to 479, 271 sends ESC 'R' 'L', four zero bytes, then DF 01 0F 01.
void display_clear_area(uint16_t xx1, uint16_t yy1, uint16_t xx2, uint16_t yy2) {
  send_corners('R', 'L', xx1, yy1, xx2, yy2);
}

// Copies the text as it is, with no format conversion, so a '%' needs no escaping. It also
// replaces the text colour set before, with background 0.
void display_printf_coordinates(uint16_t xx1, uint16_t yy1, uint8_t color, char* text) {
  const uint16_t length = static_cast<uint16_t>(strlen(text));
  display_set_color(color, 0);  // goes out before the text buffer is asked for

  // Seven bytes of header plus the closing zero: "TACHO" makes a payload of 13 bytes.
  uint8_t* user_data = static_cast<uint8_t*>(malloc(length + 8u));
  if (user_data == nullptr) {
    return;
  }
  user_data[0] = ESC;
  user_data[1] = 'Z';
  user_data[2] = 'L';
  user_data[3] = low_byte(xx1);
  user_data[4] = high_byte(xx1);
  user_data[5] = low_byte(yy1);
  user_data[6] = high_byte(yy1);
  memcpy(user_data + 7, text, length);
  // strlen leaves the terminator out, so memcpy has not copied it and it is added by hand.
  user_data[length + 7] = 0x00;
  display_send_data(user_data, static_cast<uint8_t>(length + 8u));
  free(user_data);
}

// n1 is the number by which display_bargraph_send_refresh later addresses this bar. The drive page
// sends the design and colours before this command.
void display_bargraph_define(uint8_t direction, uint8_t n1, uint16_t xx1, uint16_t yy1, uint16_t xx2,
                             uint16_t yy2, uint8_t aw, uint8_t ew, uint8_t typ) {
  uint8_t user_data[15] = {ESC,           'B',           direction,     n1,  low_byte(xx1),
                           high_byte(xx1), low_byte(yy1), high_byte(yy1), low_byte(xx2), high_byte(xx2),
                           low_byte(yy2), high_byte(yy2), aw,            ew,  typ};
  display_send_data(user_data, sizeof user_data);
}

void display_bargraph_design(uint8_t n1) { send_one('B', 'M', n1); }

void display_bargraph_colors(uint8_t vf, uint8_t hf, uint8_t rf) {
  uint8_t user_data[6] = {ESC, 'F', 'B', vf, hf, rf};
  display_send_data(user_data, sizeof user_data);
}

void display_bargraph_send_refresh(uint8_t n1, uint8_t value) { send_two('B', 'A', n1, value); }

// Sends the bare characters, with neither position nor closing zero, so the cursor has to be set
// first, as terminal_text_at does.
void display_terminal_printf(char* text) {
  const uint16_t length = static_cast<uint16_t>(strlen(text));
  uint8_t* user_data = static_cast<uint8_t*>(malloc(length));
  if (user_data == nullptr) {
    return;
  }
  memcpy(user_data, text, length);
  display_send_data(user_data, static_cast<uint8_t>(length));
  free(user_data);
}

void display_set_point_size(uint8_t n1, uint8_t n2) { send_two('G', 'Z', n1, n2); }

void display_set_font(uint8_t n1) { send_one('Z', 'F', n1); }

void display_brightness_adjust(uint8_t n1) { send_one('Y', 'H', n1); }

// The components go out unscaled; the drive page passes values up to 255.
void define_color(uint8_t n1, uint8_t r5, uint8_t g6, uint8_t b5) {
  uint8_t user_data[7] = {ESC, 'F', 'P', n1, r5, g6, b5};
  display_send_data(user_data, sizeof user_data);
}

