// Module display: the link to the graphic display module (the framed, acknowledged I2C
// transport and the encoders of its command set) and the two pages drawn with it.
//
// One module in four files: display_transport.cpp (framing, waits, recovery),
// display_commands.cpp (the encoders), display_drive_page.cpp and display_cell_page.cpp;
// the two pages share display_pages.h. The encoders reach the module only through
// display_send_data, so the pages can be tested against a transport that records payloads.
#ifndef VELMORA_DISPLAY_H
#define VELMORA_DISPLAY_H

#include <stdint.h>

// --- Transport -------------------------------------------------------------------------
// Sends one command payload (at most 252 bytes) as a frame and returns once the module
// has acknowledged it with 0x06; returns at once, sending nothing, if no frame buffer can
// be had. Both interrupt channels are held off during the exchange.
void display_send_data(uint8_t* user_data, uint8_t len);

// --- Command set -----------------------------------------------------------------------
void display_clear(void);
void display_cursor_off(void);
void display_cursor_position(uint8_t s, uint8_t z);
void display_define_window(uint8_t n1, uint8_t s, uint8_t z, uint8_t b, uint8_t h);
void display_set_color(uint8_t vf, uint8_t hf);
void display_set_color_straight_line(uint8_t vf, uint8_t hf);
void display_draw_rectangle(uint16_t xx1, uint16_t yy1, uint16_t xx2, uint16_t yy2);
void display_draw_line(uint16_t xx1, uint16_t yy1, uint16_t xx2, uint16_t yy2);
void display_fill_area(uint16_t xx1, uint16_t yy1, uint16_t xx2, uint16_t yy2);
void display_clear_area(uint16_t xx1, uint16_t yy1, uint16_t xx2, uint16_t yy2);
void display_printf_coordinates(uint16_t xx1, uint16_t yy1, uint8_t color, char* text);
void display_bargraph_define(uint8_t direction, uint8_t n1, uint16_t xx1, uint16_t yy1, uint16_t xx2,
                             uint16_t yy2, uint8_t aw, uint8_t ew, uint8_t typ);
void display_bargraph_design(uint8_t n1);
void display_bargraph_colors(uint8_t vf, uint8_t hf, uint8_t rf);
void display_bargraph_send_refresh(uint8_t n1, uint8_t value);
void display_terminal_printf(char* text);
void display_set_point_size(uint8_t n1, uint8_t n2);
void display_set_font(uint8_t n1);
void display_brightness_adjust(uint8_t n1);
void define_color(uint8_t n1, uint8_t r5, uint8_t g6, uint8_t b5);

// --- Drive page (page 0) ---------------------------------------------------------------
void display_show_menu0(void);
void display_refresh_value_motorspeed(uint8_t index);
void display_refresh_value_current(uint8_t index);
void display_refresh_percent_current(uint8_t index);
void display_refresh_percent_soc(uint8_t index);
void display_refresh_value_switch(uint8_t index);
// Colour of the state-of-charge bar for a percentage: 3 below 34, 7 up to 66, 4 above.
uint8_t display_soc_color(uint8_t soc);
void display_refresh_value_voltage(void);
void display_refresh_value_power(void);

// Refresh operations that draw nothing; the decoder calls them all the same.
void display_refresh_value_egas(uint8_t index);
void display_refresh_value_speed(uint8_t index);
void display_refresh_value_warning(uint8_t index);
void display_refresh_value_error(uint8_t index);
void display_refresh_value_fanspeed(uint8_t index);
void display_refresh_value_currentcenter(uint8_t index);
void display_refresh_value_currentlow(uint8_t index);

// --- Cell page (page 1) ----------------------------------------------------------------
void display_show_menu1(void);
void display_refresh_value_cellvoltage(uint8_t index);
void display_refresh_percent_cellvoltage(uint8_t index);
void display_refresh_value_temperature(uint8_t index);
void display_refresh_value_bypass(uint8_t index);
// Colour of a cell's charge-level bar for a percentage: 17 below 15, 18 up to 36, 19 up to
// 96, 20 above.
uint8_t display_cell_color(uint8_t percent);

// What the drive page last handled; zero at power-on, never reset.
extern uint8_t oldspeed;
extern double voltage_old;
extern double current_old;
extern double power_old;

#endif
