// Module display, cell page: the full drawing of page 1 ("CELLS") and the refresh
// operations of its twelve cells.
#include <stdio.h>

#include "display.h"
#include "display_pages.h"
#include "holder.h"
#include "main.h"

// Twelve cells in two columns of six, k = 0..5 from the top; rows 4 terminal rows and
// 32 pixels apart.
struct CellPlace {
  // One cell's drawing data. The two slots are the indexes that the refresh operations receive and
  // pass to the value getters. Columns and rows are terminal positions, while the bar_ coordinates
  // are pixels.
  uint8_t voltage_slot;
  uint8_t temperature_slot;
  uint8_t label_column;
  uint8_t text_column;   // voltage and temperature texts
  uint8_t row;           // label and voltage; the temperature is one row lower
  uint8_t bar;
  uint16_t bar_x1;
  uint16_t bar_x2;
  uint16_t bar_y1;
  uint16_t bar_y2;
};

static constexpr uint8_t CELLS_PER_COLUMN = 6;
static constexpr uint8_t CELL_COUNT = 12;

// Computes a cell's place from its column (0 left, otherwise right) and k. For column 1, k = 2 it
// gives voltage slot 15, temperature slot 44, row 17, bar 9 and a bar from (370, 127) to (470,
// 142). The casts are needed because the sums are int and braces refuse a narrowing conversion.
static constexpr CellPlace cell_place(uint8_t column, uint8_t k) {
  return CellPlace{static_cast<uint8_t>((column == 0 ? 1 : 13) + k),
                   static_cast<uint8_t>((column == 0 ? 30 : 42) + k),
                   static_cast<uint8_t>(column == 0 ? 2 : 32),
                   static_cast<uint8_t>(column == 0 ? 8 : 38),
                   static_cast<uint8_t>(9 + 4 * k),
                   static_cast<uint8_t>((column == 0 ? 1 : 7) + k),
                   static_cast<uint16_t>(column == 0 ? 131 : 370),
                   static_cast<uint16_t>(column == 0 ? 231 : 470),
                   static_cast<uint16_t>(63 + 32 * k),
                   static_cast<uint16_t>(78 + 32 * k)};
}

// Left column first, top to bottom. cell_labels relies on this order, since display_show_menu1
// indexes both tables with the same i.
static constexpr CellPlace CELL_PLACES[CELL_COUNT] = {
    cell_place(0, 0), cell_place(0, 1), cell_place(0, 2), cell_place(0, 3), cell_place(0, 4), cell_place(0, 5),
    cell_place(1, 0), cell_place(1, 1), cell_place(1, 2), cell_place(1, 3), cell_place(1, 4), cell_place(1, 5),
};

static_assert(CELL_PLACES[1].bar_y1 == 95 && CELL_PLACES[1].bar_y2 == 110, "bar of C1_2");
static_assert(CELL_PLACES[11].voltage_slot == 18 && CELL_PLACES[11].temperature_slot == 47 &&
                  CELL_PLACES[11].row == 29 && CELL_PLACES[11].bar == 12,
              "place of C2_6");

// Four characters and the terminating zero fill each entry, so a longer label needs a wider array.
static char cell_labels[CELL_COUNT][5] = {"C1_1", "C1_2", "C1_3", "C1_4", "C1_5", "C1_6",
                                          "C2_1", "C2_2", "C2_3", "C2_4", "C2_5", "C2_6"};
static char text_title_cells[] = "CELLS";

// Vertical span of the bypass mark of bit k (the same in both columns). The mark of bit 1
// reaches two pixels higher than the rule 74 + 32k.
struct MarkSpan {
  uint16_t y1;
  uint16_t y2;
};
// Indexed by bit number. Each mark ends on the same pixel row as the level bar of its cell, 78 +
// 32k.
static constexpr MarkSpan BYPASS_MARKS[CELLS_PER_COLUMN] = {
    {74, 78}, {104, 110}, {138, 142}, {170, 174}, {202, 206}, {234, 238},
};

static constexpr uint8_t SLOT_BYPASS_LEFT = 55;
static constexpr uint8_t SLOT_BYPASS_RIGHT = 56;

// Linear search by voltage slot, which also serves the percentages. Slots 1 to 6 and 13 to 18 have
// a place; the gap between them, such as 7, gives nullptr, so callers must test the result. The
// pointer refers to the static table and stays valid.
static const CellPlace* place_of_voltage(uint8_t index) {
  for (const CellPlace& place : CELL_PLACES) {
    if (place.voltage_slot == index) return &place;
  }
  return nullptr;
}

// The same search over temperature slots, where 30 to 35 and 42 to 47 have a place.
static const CellPlace* place_of_temperature(uint8_t index) {
  for (const CellPlace& place : CELL_PLACES) {
    if (place.temperature_slot == index) return &place;
  }
  return nullptr;
}

// The tests run upwards, so each one relies on the earlier ones having failed: 14 is empty, 15 and
// 36 are low, 37 and 96 are middle, 97 is full. Values over 100 also count as full.
uint8_t display_cell_color(uint8_t percent) {
  if (percent < 15) return COLOR_CELL_EMPTY;
  if (percent <= 36) return COLOR_CELL_LOW;
  if (percent <= 96) return COLOR_CELL_MIDDLE;
  return COLOR_CELL_FULL;
}

// Draws the fixed parts first, then fills in values through the same refresh operations that later
// update them. Those return at once unless menu_item is PAGE_CELLS, so it must hold that value by
// the time the first refresh loop runs, or the page shows labels without values.
void display_show_menu1(void) {
  draw_page_start(1, 1, 1, 255, 255);
  display_set_color_straight_line(COLOR_TEXT, COLOR_BACKGROUND);
  draw_page_frame();
  display_draw_line(239, 43, 239, 271);  // divider between the two columns
  display_set_font(FONT_LABEL);
  display_printf_coordinates(10, 10, COLOR_TEXT, text_title_cells);
  for (uint8_t i = 0; i < CELL_COUNT; i++) {
    terminal_text_at(CELL_PLACES[i].label_column, CELL_PLACES[i].row, cell_labels[i]);
  }
  for (const CellPlace& place : CELL_PLACES) {
    display_refresh_value_cellvoltage(place.voltage_slot);
  }
  for (const CellPlace& place : CELL_PLACES) {
    display_refresh_percent_cellvoltage(place.voltage_slot);
  }
  for (const CellPlace& place : CELL_PLACES) {
    display_refresh_value_temperature(place.temperature_slot);
  }
  display_refresh_value_bypass(SLOT_BYPASS_LEFT);
  display_refresh_value_bypass(SLOT_BYPASS_RIGHT);
}

void display_refresh_value_cellvoltage(uint8_t index) {
  if (menu_item != PAGE_CELLS) return;
  const double cellvoltage = get_value_cellvoltage(index);
  TextBuffer buffer;
  snprintf(buffer, sizeof buffer, "%.2f  V", cellvoltage);
  pad_to_field(buffer);
  const CellPlace* place = place_of_voltage(index);
  if (place == nullptr) return;
  terminal_text_at(place->text_column, place->row, buffer);
}

// Takes the voltage slot, not the bar number; slot 13 leads to bar 7.
void display_refresh_percent_cellvoltage(uint8_t index) {
  if (menu_item != PAGE_CELLS) return;
  const uint8_t cellvoltage = get_percent_cellvoltage(index);
  display_bargraph_design(BAR_PATTERN_LEVEL);
  // The colour depends on the percentage and is sent without a bar number, so each refresh sends
  // it again and then defines the bar anew before giving it its value.
  display_bargraph_colors(display_cell_color(cellvoltage), BAR_BACKGROUND, BAR_FRAME);
  const CellPlace* place = place_of_voltage(index);
  if (place == nullptr) return;
  display_bargraph_define(DIRECTION_RIGHT, place->bar, place->bar_x1, place->bar_y1, place->bar_x2, place->bar_y2,
                          BAR_START, BAR_END, BAR_TYPE);
  display_bargraph_send_refresh(place->bar, cellvoltage);
}

void display_refresh_value_temperature(uint8_t index) {
  if (menu_item != PAGE_CELLS) return;
  const double temperature = get_value_temperature(index);
  TextBuffer buffer;
  snprintf(buffer, sizeof buffer, "%.2f GC", temperature);
  pad_to_field(buffer);
  const CellPlace* place = place_of_temperature(index);
  if (place == nullptr) return;
  // The temperature shares the column of the voltage text and sits one row below it: row 10 for
  // C1_1.
  terminal_text_at(place->text_column, static_cast<uint8_t>(place->row + 1), buffer);
}

// Draws the bypass marks of one whole column from a bit mask, bit 0 being the top cell. A value of
// 5 fills the first and third marks and clears the other four; bits 6 and 7 are ignored.
void display_refresh_value_bypass(uint8_t index) {
  if (menu_item != PAGE_CELLS) return;
  const uint8_t bypass = get_value_bypass(index);
  uint16_t x1;
  uint16_t x2;
  if (index == SLOT_BYPASS_LEFT) {
    x1 = 8;
    x2 = 40;
  } else if (index == SLOT_BYPASS_RIGHT) {
    x1 = 248;
    x2 = 280;
  } else {
    // Leaving here for other indexes also keeps x1 and x2 from being read unset.
    return;
  }
  for (uint8_t bit = 0; bit < CELLS_PER_COLUMN; bit++) {
    const MarkSpan& mark = BYPASS_MARKS[bit];
    if ((bypass >> bit) & 1u) {
      display_fill_area(x1, mark.y1, x2, mark.y2);
    } else {
      // A zero bit must be cleared actively, as the mark may still be filled from an earlier
      // refresh.
      display_clear_area(x1, mark.y1, x2, mark.y2);
    }
  }
}
