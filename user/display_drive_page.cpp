// Module display, drive page: the full drawing of page 0 ("TACHO") and the refresh
// operations of its values, with the values it last drew.
#include <stdio.h>

#include "display.h"
#include "display_pages.h"
#include "holder.h"
#include "main.h"

uint8_t oldspeed;
double voltage_old;
double current_old;
double power_old;

static constexpr uint8_t SLOT_MOTORSPEED = 87;
static constexpr uint8_t SLOT_CURRENT = 25;
static constexpr uint8_t SLOT_SOC = 95;
static constexpr uint8_t SLOT_SWITCH = 73;

static constexpr uint8_t BAR_CURRENT = 13;
static constexpr uint8_t BAR_SOC = 14;

// Rows of the drive page's terminal window, all at column 1.
static constexpr uint8_t ROW_VOLTAGE = 1;
static constexpr uint8_t ROW_CURRENT = 3;
static constexpr uint8_t ROW_POWER = 5;
static constexpr uint8_t ROW_SOC = 8;

static char blank_current[] = "         ";  // nine spaces: the whole width of the window
static char blank_power[] = "       ";     // seven spaces
static char blank_soc[] = "     ";         // five spaces
static char text_title_drive[] = "TACHO";
static char text_speed_unit[] = " km/h";
static char text_motor[] = "M";

uint8_t display_soc_color(uint8_t soc) {
  if (soc < 34) return COLOR_TEXT;
  if (soc <= 66) return COLOR_MIDDLE;
  return COLOR_CLOSED;
}

void display_show_menu0(void) {
  draw_page_start(2, 44, 7, 9, 8);
  define_color(COLOR_CELL_EMPTY, 255, 51, 51);
  define_color(COLOR_CELL_LOW, 51, 255, 51);
  define_color(COLOR_CELL_MIDDLE, 51, 255, 51);
  define_color(COLOR_CELL_FULL, 0, 255, 0);
  display_set_color_straight_line(COLOR_TEXT, COLOR_BACKGROUND);
  draw_page_frame();
  display_set_font(FONT_LABEL);
  display_printf_coordinates(10, 10, COLOR_TEXT, text_title_drive);
  display_set_font(FONT_LABEL);
  display_printf_coordinates(177, 165, COLOR_TEXT, text_speed_unit);
  display_bargraph_design(BAR_PATTERN_PLAIN);
  display_bargraph_colors(COLOR_TEXT, BAR_BACKGROUND, BAR_FRAME);
  display_bargraph_define(DIRECTION_RIGHT, BAR_CURRENT, 17, 210, 250, 225, BAR_START, BAR_END, BAR_TYPE);
  display_set_color_straight_line(COLOR_MARK, COLOR_BACKGROUND);
  display_draw_line(300, 86, 320, 86);
  display_draw_line(300, 88, 320, 88);
  display_set_font(FONT_LABEL);
  display_printf_coordinates(422, 180, COLOR_MARK, text_motor);
  display_draw_line(428, 105, 433, 105);
  display_draw_line(428, 107, 433, 107);
  display_draw_line(428, 156, 433, 156);
  display_draw_line(428, 158, 433, 158);
  display_draw_line(448, 156, 453, 156);
  display_draw_line(448, 158, 453, 158);

  display_refresh_value_motorspeed(SLOT_MOTORSPEED);
  display_refresh_value_current(SLOT_CURRENT);
  display_refresh_percent_current(SLOT_CURRENT);
  display_refresh_percent_soc(SLOT_SOC);
  display_refresh_value_switch(SLOT_SWITCH);
  display_refresh_value_voltage();
  display_refresh_value_power();
}

void display_refresh_value_motorspeed(uint8_t index) {
  if (menu_item != PAGE_DRIVE) return;
  const uint8_t speed = static_cast<uint8_t>(get_value_motorspeed(index));
  const uint8_t speed_10er = speed / 10;
  const uint8_t speed_1er = speed % 10;
  const uint8_t oldspeed_10er = oldspeed / 10;
  const uint8_t oldspeed_1er = oldspeed % 10;
  if (index != SLOT_MOTORSPEED) return;

  // A change to or from three digits moves the digits: the text starts at x 17 for two
  // digits and three alike, so the hundreds digit of 120 sits where the tens digit of 99 goes.
  // Both digit areas and the third digit's place are then cleared, and the unit that the
  // third digit covered is drawn again when the speed has gone back to two digits.
  const bool wide = speed != oldspeed && (speed >= 100 || oldspeed >= 100);
  if (speed_10er != oldspeed_10er || wide) {
    display_clear_area(17, 85, 95, 195);  // tens digit
  }
  if (speed_1er != oldspeed_1er || wide) {
    display_clear_area(95, 85, 185, 195);  // ones digit
  }
  if (wide) {
    display_clear_area(185, 85, 265, 195);  // third digit
    if (speed < 100) {
      display_set_font(FONT_LABEL);
      display_printf_coordinates(177, 165, COLOR_TEXT, text_speed_unit);
    }
  }
  display_set_font(FONT_SPEED);
  char buffer_speed[TEXT_BUFFER_SIZE];
  snprintf(buffer_speed, sizeof buffer_speed, "%.2u", static_cast<unsigned>(speed));
  if (speed < 10) {
    buffer_speed[0] = ' ';  // no leading zero: the single digit stays in the ones place
    display_printf_coordinates(97, 90, COLOR_TEXT, buffer_speed);
  } else {
    display_printf_coordinates(17, 90, COLOR_TEXT, buffer_speed);
  }
  oldspeed = speed;
}

void display_refresh_value_current(uint8_t index) {
  if (menu_item != PAGE_DRIVE) return;
  const double current = get_value_current(index);
  TextBuffer buffer;
  snprintf(buffer, sizeof buffer, "%.2f A ", current);
  if (current != current_old) {
    terminal_text_at(1, ROW_CURRENT, blank_current);
    terminal_text_at(1, ROW_CURRENT, buffer);
  }
  current_old = current;
}

void display_refresh_percent_current(uint8_t index) {
  if (menu_item != PAGE_DRIVE) return;
  const uint8_t current = get_percent_current(index);
  display_bargraph_send_refresh(BAR_CURRENT, current);
}

void display_refresh_percent_soc(uint8_t index) {
  if (menu_item != PAGE_DRIVE) return;
  const uint8_t soc = get_percent_soc(index);
  display_bargraph_design(BAR_PATTERN_LEVEL);
  display_bargraph_colors(display_soc_color(soc), BAR_BACKGROUND, BAR_FRAME);
  display_bargraph_define(DIRECTION_UP, BAR_SOC, 290, 90, 330, 225, BAR_START, BAR_END, BAR_TYPE);
  display_bargraph_send_refresh(BAR_SOC, soc);
  TextBuffer buffer;
  snprintf(buffer, sizeof buffer, "%.2u %%", static_cast<unsigned>(soc));
  terminal_text_at(1, ROW_SOC, blank_soc);
  terminal_text_at(1, ROW_SOC, buffer);
}

void display_refresh_value_switch(uint8_t index) {
  if (menu_item != PAGE_DRIVE) return;
  const bool relay = get_value_switch(index);
  display_clear_area(429, 113, 452, 150);  // blade area
  display_set_color_straight_line(relay ? COLOR_CLOSED : COLOR_TEXT, COLOR_BACKGROUND);
  display_draw_line(310, 60, 310, 75);
  display_draw_line(310, 240, 310, 255);
  display_draw_line(310, 60, 430, 60);
  display_draw_line(310, 255, 430, 255);
  display_draw_line(430, 255, 430, 215);
  display_draw_line(430, 60, 430, 104);
  display_draw_line(430, 160, 430, 170);
  if (relay) {
    display_draw_line(430, 114, 430, 149);  // closed
  } else {
    display_draw_line(430, 114, 450, 149);  // open
  }
}

void display_refresh_value_voltage(void) {
  if (menu_item != PAGE_DRIVE) return;
  const double voltage = get_value_voltage();
  TextBuffer buffer;
  snprintf(buffer, sizeof buffer, "%.2f V ", voltage);
  pad_to_field(buffer);
  if (voltage != voltage_old) {
    // Not blanked: the text, padded to the field's width, covers the longest old one.
    terminal_text_at(1, ROW_VOLTAGE, buffer);
  }
  voltage_old = voltage;
}

void display_refresh_value_power(void) {
  if (menu_item != PAGE_DRIVE) return;
  const double power = static_cast<double>(get_value_power());
  TextBuffer buffer;
  snprintf(buffer, sizeof buffer, "%.0f W ", power);
  if (power != power_old) {
    terminal_text_at(1, ROW_POWER, blank_power);
    terminal_text_at(1, ROW_POWER, buffer);
  }
  power_old = power;
}

// Values that the drive page does not show; the decoder calls these all the same.
void display_refresh_value_egas(uint8_t index) { (void)index; }
void display_refresh_value_speed(uint8_t index) { (void)index; }
void display_refresh_value_warning(uint8_t index) { (void)index; }
void display_refresh_value_error(uint8_t index) { (void)index; }
void display_refresh_value_fanspeed(uint8_t index) { (void)index; }
void display_refresh_value_currentcenter(uint8_t index) { (void)index; }
void display_refresh_value_currentlow(uint8_t index) { (void)index; }
