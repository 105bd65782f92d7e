// The drive page and the cell page: the commands each full drawing and each refresh sends
// to the display module, as the transport receives them (a recording stand-in here, so the
// pages run without the board).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "display.h"
#include "holder.h"
#include "main.h"
#include "recording_transport.h"
#include "test/support/display_commands.h"

namespace {

using display_board::Bytes;
using display_board::Commands;
using display_board::esc;

// Each test starts as after reset: drive page, remembered values and value table all zero.
class Pages : public ::testing::Test {
 protected:
  // These are globals of the page code and outlive a test. The fixture is built anew for each
  // test, so resetting them here keeps the results independent of the order in which the tests
  // run.
  Pages() {
    menu_item = 0;
    oldspeed = 0;
    voltage_old = 0.0;
    current_old = 0.0;
    power_old = 0.0;
    std::memset(tbl_can_values, 0, sizeof tbl_can_values);
    recording_transport::payloads().clear();
  }

  // Runs page code and returns the payloads it sent, in order.
  static std::vector<Bytes> run(const std::function<void()>& code) {
    // Emptied first, so the result holds only what this code sent. It is returned by value, and a
    // later run() does not change a list that a test still holds.
    recording_transport::payloads().clear();
    code();
    return recording_transport::payloads();
  }

  // The raw units depend on the slot: cell voltages in millivolts (3700 is 3.70 V), current in
  // hundredths of an ampere (500 is 5.00 A), temperatures in tenths of a degree (215 is 21.5).
  void set(std::uint8_t slot, std::uint16_t raw) { set_can_value(slot, raw); }
  // Stores the two's complement pattern of a negative value: -10000 goes into the table as 55536.
  void set_signed(std::uint8_t slot, std::int16_t value) { set_can_value(slot, static_cast<std::uint16_t>(value)); }
};

// --------------------------------------------------------------------------------------
// Drive page
// --------------------------------------------------------------------------------------

// Steps 1 to 31 of the drive page: everything before its values.
Commands drive_page_frame() {
  // The finished list is compared payload by payload, so the order of this chain is part of the
  // expectation. A step moved in the page code must move here too.
  Commands c;
  c.clear_area(0, 0, 479, 271)
      .add({0x0C})
      .add(esc("TW2", {44, 7, 9, 8}))
      .add(esc("TC0"))
      .add(esc("YH", {100}))
      .add(esc("GZ", {2, 2}))
      .add(esc("FP", {17, 255, 51, 51}))
      .add(esc("FP", {18, 51, 255, 51}))
      .add(esc("FP", {19, 51, 255, 51}))
      .add(esc("FP", {20, 0, 255, 0}))
      .line_colour(3, 1)
      .rectangle(0, 0, 478, 270)
      .rectangle(0, 0, 478, 43)
      .font(6)
      .text_at(10, 10, 3, "TACHO")
      .font(6)
      .text_at(177, 165, 3, " km/h")
      .add(esc("BM", {0}))
      .add(esc("FB", {3, 1, 8}))
      .add(display_board::bar_define(82, 13, 17, 210, 250, 225))
      .line_colour(8, 1)
      .line(300, 86, 320, 86)
      .line(300, 88, 320, 88)
      .font(6)
      .text_at(422, 180, 8, "M")
      .line(428, 105, 433, 105)
      .line(428, 107, 433, 107)
      .line(428, 156, 433, 156)
      .line(428, 158, 433, 158)
      .line(448, 156, 453, 156)
      .line(448, 158, 453, 158);
  return c;
}

// The state-of-charge bar and text; get_percent_soc delivers 90, so colour 4.
void soc_commands(Commands& c) {
  // The five spaces wipe the old percentage before the new one is written at the same place.
  c.level_bar(4, 79, 14, 290, 90, 330, 225, 90).terminal(1, 8, "     ").terminal(1, 8, "90 %");
}

// The cleared area, x 429 to 452 and y 113 to 150, covers the contact in both positions, so the
// former one disappears before the new one is drawn. The fixed wires are sent again each time
// because their colour changes with the state.
void switch_commands(Commands& c, bool closed) {
  c.clear_area(429, 113, 452, 150)
      .line_colour(closed ? 4 : 3, 1)
      .line(310, 60, 310, 75)
      .line(310, 240, 310, 255)
      .line(310, 60, 430, 60)
      .line(310, 255, 430, 255)
      .line(430, 255, 430, 215)
      .line(430, 60, 430, 104)
      .line(430, 160, 430, 170);
  // Only the contact itself differs in shape: upright at x 430 when closed, slanting out to x 450
  // when open.
  if (closed) {
    c.line(430, 114, 430, 149);
  } else {
    c.line(430, 114, 450, 149);
  }
}

// Slot 73 is zero, which gives the open relay. Speed is drawn even though it equals the remembered
// 0, unlike voltage, current and power, which are skipped when unchanged.
TEST_F(Pages, DrivePageAtStartUpShowsSpeedZeroBarsAndOpenRelayButNoVoltageCurrentOrPower) {
  Commands c = drive_page_frame();
  c.font(8).text_at(97, 90, 3, " 0");    // speed 0 after 0: no digit area cleared
  c.add(esc("BA", {13, 0}));               // current bar
  soc_commands(c);
  switch_commands(c, false);
  // Voltage, current and power equal the remembered zeros: no text.
  EXPECT_EQ(run([] { display_show_menu0(); }), c.list());  // what DISPLAY_Configuration draws
}

// With all remembered values at zero, each field counts as changed and is drawn. The pack voltage
// is the sum of the slots 1 to 24: 24 x 3.700 V = 88.80 V.
TEST_F(Pages, DrivePageWithAFilledTableShowsEveryValue) {
  for (std::uint8_t slot = 1; slot <= 24; ++slot) set(slot, 3700);  // 24 cells of 3.700 V
  set(25, 20000);                                                  // 200.00 A
  set(87, 57);
  set(73, 1);
  Commands c = drive_page_frame();
  // 57 after 0 changes both digits, so both digit areas are cleared before the number goes to x
  // 17.
  c.clear_area(17, 85, 95, 195).clear_area(95, 85, 185, 195).font(8).text_at(17, 90, 3, "57");
  c.terminal(1, 3, "         ").terminal(1, 3, "200.00 A ");
  c.add(esc("BA", {13, 13}));  // 200 A -> 20 tens of amperes -> 13 % of 150
  soc_commands(c);
  switch_commands(c, true);
  // No blanking text comes first: the voltage is padded to nine characters and overwrites the old
  // one by itself.
  c.terminal(1, 1, "88.80 V  ");
  c.terminal(1, 5, "       ").terminal(1, 5, "1776 W ");  // 20 x 88.8 V
  EXPECT_EQ(run([] { display_show_menu0(); }), c.list());
  // A full drawing also updates the remembered values, so the next refresh compares against what
  // is on the screen.
  EXPECT_EQ(oldspeed, 57);
  EXPECT_EQ(current_old, 200.0);
}

// One speed step: the value remembered before it, the raw table value, which areas must be
// cleared, and the text with its place.
struct SpeedCase {
  const char* what;
  std::uint8_t old_speed;
  std::uint16_t raw;
  bool clear_tens;
  bool clear_ones;
  bool clear_third;   // the third digit's place (185, 85)-(265, 195)
  bool unit_again;    // " km/h" drawn again in font 6 after the third digit went
  // A one-digit speed has a leading space and starts at x 97; two and three digits start at x 17.
  std::uint16_t x;
  const char* shown;
  // Only the low byte of the raw value is kept: 300 - 256 = 44.
  std::uint8_t remembered;
};

// An area is cleared only when its digit differs: 57 after 58 clears the ones, 7 after 57 clears
// the tens and leaves the 7 alone. From 100 upwards the third place joins in. 200 after 199 clears
// all three because each digit changed, while 100 after 100 clears none and still sends the text.
TEST_F(Pages, SpeedClearsTheDigitAreasThatChangedAndAllThreeWhenTheWidthChanges) {
  const std::vector<SpeedCase> cases = {
      {"5 after 0", 0, 5, false, true, false, false, 97, " 5", 5},
      {"57 after 46", 46, 57, true, true, false, false, 17, "57", 57},
      {"57 after 58", 58, 57, false, true, false, false, 17, "57", 57},
      {"57 after 57", 57, 57, false, false, false, false, 17, "57", 57},
      {"7 after 57", 57, 7, true, false, false, false, 97, " 7", 7},
      {"123 after 0", 0, 123, true, true, true, false, 17, "123", 123},
      {"300 is shown by its low 8 bits", 0, 300, true, true, false, false, 17, "44", 44},
      // The sequence 0, 120, 99, 199, 200, 255, 7, 100, 100, 57.
      {"120 after 0", 0, 120, true, true, true, false, 17, "120", 120},
      {"99 after 120", 120, 99, true, true, true, true, 17, "99", 99},
      {"199 after 99", 99, 199, true, true, true, false, 17, "199", 199},
      {"200 after 199", 199, 200, true, true, true, false, 17, "200", 200},
      {"255 after 200", 200, 255, true, true, true, false, 17, "255", 255},
      {"7 after 255", 255, 7, true, true, true, true, 97, " 7", 7},
      {"100 after 7", 7, 100, true, true, true, false, 17, "100", 100},
      {"100 after 100", 100, 100, false, false, false, false, 17, "100", 100},
      {"57 after 100", 100, 57, true, true, true, true, 17, "57", 57},
  };
  for (const auto& sc : cases) {
    SCOPED_TRACE(sc.what);
    // Set by hand, so that a case does not depend on the one before it.
    oldspeed = sc.old_speed;
    set(87, sc.raw);
    Commands c;
    if (sc.clear_tens) c.clear_area(17, 85, 95, 195);
    if (sc.clear_ones) c.clear_area(95, 85, 185, 195);
    if (sc.clear_third) c.clear_area(185, 85, 265, 195);
    // The third digit's area, x 185 to 265, overlaps the unit that starts at x 177, so clearing it
    // damages the unit. It is restored in font 6 before font 8 is chosen for the digits; the other
    // order would draw the speed in the wrong font.
    if (sc.unit_again) c.font(6).text_at(177, 165, 3, " km/h");
    c.font(8).text_at(sc.x, 90, 3, sc.shown);
    EXPECT_EQ(run([] { display_refresh_value_motorspeed(87); }), c.list());
    EXPECT_EQ(oldspeed, sc.remembered);
  }
}

// The refresh answers to slot 87 alone. The slots tried are its two neighbours and both ends of
// the byte range, each holding a value that would be drawn if the slot were not checked.
TEST_F(Pages, SpeedRefreshForAnotherSlotDrawsNothingAndKeepsTheRememberedSpeed) {
  oldspeed = 46;
  for (std::uint8_t slot : {86, 88, 0, 255}) {
    set(slot, 57);
    EXPECT_TRUE(run([slot] { display_refresh_value_motorspeed(slot); }).empty());
    EXPECT_EQ(oldspeed, 46);
  }
}

// While the cell page is shown, the refresh returns without touching current_old. On return the
// comparison is therefore with the last value drawn, not with the last one received.
TEST_F(Pages, GatedCurrentRefreshKeepsTheRememberedValueSoAnUnchangedCurrentStaysBlankOnReturn) {
  set(25, 500);  // 5.00 A
  EXPECT_EQ(run([] { display_refresh_value_current(25); }),
            Commands().terminal(1, 3, "         ").terminal(1, 3, "5.00 A ").list());
  EXPECT_EQ(current_old, 5.0);

  menu_item = 1;  // cell page shown: the change is not seen
  set(25, 700);
  EXPECT_TRUE(run([] { display_refresh_value_current(25); }).empty());
  EXPECT_EQ(current_old, 5.0);

  // Back to the drive page with the current at 5.00 A again: the field stays empty.
  set(25, 500);
  menu_item = 0;
  const std::vector<Bytes> drawn = run([] { display_show_menu0(); });
  // The current's text is placed at 1, 3. No payload of the full drawing may go there, since 5.00
  // A equals current_old and counts as unchanged.
  for (const Bytes& p : drawn) EXPECT_NE(p, esc("TP", {1, 3}));
  // The next change is drawn.
  set(25, 700);
  EXPECT_EQ(run([] { display_refresh_value_current(25); }),
            Commands().terminal(1, 3, "         ").terminal(1, 3, "7.00 A ").list());
}

// Both slots share one field and one remembered value. Each call finds the other slot's current
// there, 1.00 against 2.00, and so sees a change.
TEST_F(Pages, TwoCurrentSlotsAlternatingRedrawTheCurrentFieldEveryTime) {
  set(25, 100);
  set(26, 200);
  // The second round shows that the redrawing does not settle after the first pass.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(run([] { display_refresh_value_current(25); }),
              Commands().terminal(1, 3, "         ").terminal(1, 3, "1.00 A ").list());
    EXPECT_EQ(run([] { display_refresh_value_current(26); }),
              Commands().terminal(1, 3, "         ").terminal(1, 3, "2.00 A ").list());
  }
}

// Each refresh is called twice with the same table: the first call draws and remembers, the second
// must stay silent. Power has its old text blanked with seven spaces, whereas voltage relies on
// its padding.
TEST_F(Pages, VoltageAndPowerAreDrawnOnlyWhenTheyChangeAndVoltageIsPaddedInsteadOfBlanked) {
  set(1, 10000);  // 10.000 V, alone in the pack
  set(25, 10000); // 100.00 A -> 10 tens of amperes -> 100 W
  EXPECT_EQ(run([] { display_refresh_value_voltage(); }), Commands().terminal(1, 1, "10.00 V  ").list());
  EXPECT_TRUE(run([] { display_refresh_value_voltage(); }).empty());
  EXPECT_EQ(run([] { display_refresh_value_power(); }),
            Commands().terminal(1, 5, "       ").terminal(1, 5, "100 W ").list());
  EXPECT_TRUE(run([] { display_refresh_value_power(); }).empty());
  EXPECT_EQ(voltage_old, 10.0);
  EXPECT_EQ(power_old, 100.0);
}

// The table holds a new speed, current and voltage, so the silence comes from menu_item and not
// from unchanged values. The remembered values must stay at zero too; otherwise these changes
// would be missed when the drive page returns.
TEST_F(Pages, DrivePageRefreshesDrawNothingWhileTheCellPageIsShown) {
  menu_item = 1;
  set(87, 57);
  set(25, 500);
  set(1, 4000);
  EXPECT_TRUE(run([] {
                display_refresh_value_motorspeed(87);
                display_refresh_value_current(25);
                display_refresh_percent_current(25);
                display_refresh_percent_soc(95);
                display_refresh_value_switch(73);
                display_refresh_value_voltage();
                display_refresh_value_power();
              }).empty());
  EXPECT_EQ(oldspeed, 0);
  EXPECT_EQ(current_old, 0.0);
  EXPECT_EQ(voltage_old, 0.0);
  EXPECT_EQ(power_old, 0.0);
}

// Run with both values of menu_item to show that these operations are silent by themselves and not
// because the wrong page is up.
TEST_F(Pages, EmptyRefreshOperationsDrawNothingOnEitherPage) {
  for (std::uint8_t page : {0, 1}) {
    menu_item = page;
    EXPECT_TRUE(run([] {
                  display_refresh_value_egas(86);
                  display_refresh_value_speed(88);
                  display_refresh_value_warning(60);
                  display_refresh_value_error(57);
                  display_refresh_value_fanspeed(90);
                  display_refresh_value_currentcenter(29);
                  display_refresh_value_currentlow(27);
                }).empty());
  }
}

// Called directly, because the page itself only ever shows 90 here. The values sit on both sides
// of each limit: 33 and 34, 66 and 67.
TEST_F(Pages, StateOfChargeBarColourChangesAt34And67) {
  const std::vector<std::pair<std::uint8_t, std::uint8_t>> cases = {
      {0, 3}, {33, 3}, {34, 7}, {66, 7}, {67, 4}, {90, 4}, {100, 4}};
  for (const auto& [soc, colour] : cases) {
    EXPECT_EQ(display_soc_color(soc), colour) << "state of charge " << int(soc);
  }
}

// setup fills the table and refresh draws from it. The cases run on one fixture, so the values
// remembered by one case are still there in the next; each case needs a value that differs from
// them.
struct TextLimitCase {
  const char* what;
  std::function<void()> setup;
  std::function<void()> refresh;
  std::vector<Bytes> expected;
};

// The current's text normally ends in a space, as in "5.00 A ". "-100.00 A " would be ten
// characters, so the cut removes just that space and the unit survives.
TEST_F(Pages, TextsAtTheirLimitsAreCutToTheFirstNineCharacters) {
  const std::vector<TextLimitCase> cases = {
      {"current of -100.00 A",
       [this] { set_signed(25, -10000); },
       [] { display_refresh_value_current(25); },
       Commands().terminal(1, 3, "         ").terminal(1, 3, "-100.00 A").list()},
      {"current of -327.68 A",
       [this] { set_signed(25, -32768); },
       [] { display_refresh_value_current(25); },
       Commands().terminal(1, 3, "         ").terminal(1, 3, "-327.68 A").list()},
      {"pack voltage of -100.80 V",
       [this] {
         // All 24 cells at -4.200 V add up to -100.80 V, which fills the nine characters exactly.
         for (std::uint8_t slot = 1; slot <= 24; ++slot) set_signed(slot, -4200);
       },
       [] { display_refresh_value_voltage(); },
       Commands().terminal(1, 1, "-100.80 V").list()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.setup();
    EXPECT_EQ(run(c.refresh), c.expected);
  }
}

// A shorter text after a longer one at the same place: the second text (with the current's
// nine-space blanking) covers every character of the first.
struct ShorterTextCase {
  const char* what;
  std::uint8_t page;
  std::uint8_t slot;
  // Signed, since the longest texts come from negative values such as -12345, shown as -123.45 A.
  std::int16_t first_raw, second_raw;
  std::function<void()> refresh;
  std::vector<Bytes> first, second;
};

TEST_F(Pages, AShorterTextCoversTheLongerOneBeforeIt) {
  const std::vector<ShorterTextCase> cases = {
      {"current -123.45 A then 1.00 A", 0, 25, -12345, 100, [] { display_refresh_value_current(25); },
       Commands().terminal(1, 3, "         ").terminal(1, 3, "-123.45 A").list(),
       Commands().terminal(1, 3, "         ").terminal(1, 3, "1.00 A ").list()},
      {"pack voltage 10.00 V then 3.60 V", 0, 1, 10000, 3600, [] { display_refresh_value_voltage(); },
       Commands().terminal(1, 1, "10.00 V  ").list(), Commands().terminal(1, 1, "3.60 V   ").list()},
      {"cell temperature 10.50 then 9.50", 1, 30, 105, 95, [] { display_refresh_value_temperature(30); },
       Commands().terminal(8, 10, "10.50 GC ").list(), Commands().terminal(8, 10, "9.50 GC  ").list()},
      {"cell voltage 10.00 V then 3.60 V", 1, 1, 10000, 3600, [] { display_refresh_value_cellvoltage(1); },
       Commands().terminal(8, 9, "10.00  V ").list(), Commands().terminal(8, 9, "3.60  V  ").list()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Must be set before the refresh, which draws nothing while the other page is selected.
    menu_item = c.page;
    set_signed(c.slot, c.first_raw);
    EXPECT_EQ(run(c.refresh), c.first);
    set_signed(c.slot, c.second_raw);
    EXPECT_EQ(run(c.refresh), c.second);
  }
}

// --------------------------------------------------------------------------------------
// Cell page
// --------------------------------------------------------------------------------------

// The page's layout, cell by cell in drawing order.
struct Cell {
  // Each pair ending in _s and _z is handed to terminal() in that order. The bar number and its
  // corners go to level_bar().
  const char* label;
  std::uint8_t label_s, label_z;
  std::uint8_t voltage_slot, voltage_s, voltage_z;
  std::uint8_t temperature_slot, temperature_s, temperature_z;
  std::uint8_t bar;
  std::uint16_t bar_x1, bar_y1, bar_x2, bar_y2;
};
// The left column shows voltage slots 1 to 6 and temperature slots 30 to 35, the right one 13 to
// 18 and 42 to 47. Bars are numbered 1 to 12 straight through both columns, each 32 dots below the
// one before it in its column.
const std::vector<Cell> kCells = {
    {"C1_1", 2, 9, 1, 8, 9, 30, 8, 10, 1, 131, 63, 231, 78},
    {"C1_2", 2, 13, 2, 8, 13, 31, 8, 14, 2, 131, 95, 231, 110},
    {"C1_3", 2, 17, 3, 8, 17, 32, 8, 18, 3, 131, 127, 231, 142},
    {"C1_4", 2, 21, 4, 8, 21, 33, 8, 22, 4, 131, 159, 231, 174},
    {"C1_5", 2, 25, 5, 8, 25, 34, 8, 26, 5, 131, 191, 231, 206},
    {"C1_6", 2, 29, 6, 8, 29, 35, 8, 30, 6, 131, 223, 231, 238},
    {"C2_1", 32, 9, 13, 38, 9, 42, 38, 10, 7, 370, 63, 470, 78},
    {"C2_2", 32, 13, 14, 38, 13, 43, 38, 14, 8, 370, 95, 470, 110},
    {"C2_3", 32, 17, 15, 38, 17, 44, 38, 18, 9, 370, 127, 470, 142},
    {"C2_4", 32, 21, 16, 38, 21, 45, 38, 22, 10, 370, 159, 470, 174},
    {"C2_5", 32, 25, 17, 38, 25, 46, 38, 26, 11, 370, 191, 470, 206},
    {"C2_6", 32, 29, 18, 38, 29, 47, 38, 30, 12, 370, 223, 470, 238},
};
// Bypass marks by bit, y from and to; x 8..40 (slot 55) or 248..280 (slot 56).
const std::vector<std::pair<std::uint16_t, std::uint16_t>> kMarks = {
    {74, 78}, {104, 110}, {138, 142}, {170, 174}, {202, 206}, {234, 238}};

// Goes through the bits from the lowest up and sends one command per mark, set or not, so a mark
// that went out is erased. For 0b101010 the marks of bits 1, 3 and 5 are filled, from y 104, 170
// and 234. kMarks has six entries, so bits 6 and 7 are never looked at.
void bypass_commands(Commands& c, std::uint16_t x1, std::uint16_t x2, std::uint8_t bits) {
  for (std::size_t bit = 0; bit < kMarks.size(); ++bit) {
    if ((bits >> bit) & 1u) {
      c.fill_area(x1, kMarks[bit].first, x2, kMarks[bit].second);
    } else {
      c.clear_area(x1, kMarks[bit].first, x2, kMarks[bit].second);
    }
  }
}

// The four vectors need an entry for each of the twelve cells, since cell_page() indexes them
// without a check.
struct CellValues {
  std::vector<std::string> voltages;      // texts, in kCells order
  std::vector<std::uint8_t> levels;       // bar values
  std::vector<std::uint8_t> colours;      // bar colours
  std::vector<std::string> temperatures;  // texts
  std::uint8_t bypass_left;
  std::uint8_t bypass_right;
};

// The page is drawn kind by kind and not cell by cell: all labels, then all voltages, bars and
// temperatures, and the bypass marks last. The loops below must stay separate to give that order.
Commands cell_page(const CellValues& v) {
  Commands c;
  c.clear_area(0, 0, 479, 271)
      .add({0x0C})
      .add(esc("TW1", {1, 1, 255, 255}))
      .add(esc("TC0"))
      .add(esc("YH", {100}))
      .add(esc("GZ", {2, 2}))
      .line_colour(3, 1)
      .rectangle(0, 0, 478, 270)
      .rectangle(0, 0, 478, 43)
      .line(239, 43, 239, 271)
      .font(6)
      .text_at(10, 10, 3, "CELLS");
  for (const Cell& cell : kCells) c.terminal(cell.label_s, cell.label_z, cell.label);
  for (std::size_t i = 0; i < kCells.size(); ++i) c.terminal(kCells[i].voltage_s, kCells[i].voltage_z, v.voltages[i]);
  for (std::size_t i = 0; i < kCells.size(); ++i) {
    const Cell& cell = kCells[i];
    c.level_bar(v.colours[i], 82, cell.bar, cell.bar_x1, cell.bar_y1, cell.bar_x2, cell.bar_y2, v.levels[i]);
  }
  for (std::size_t i = 0; i < kCells.size(); ++i) {
    c.terminal(kCells[i].temperature_s, kCells[i].temperature_z, v.temperatures[i]);
  }
  bypass_commands(c, 8, 40, v.bypass_left);
  bypass_commands(c, 248, 280, v.bypass_right);
  return c;
}

// 0 mV lies below the 2700 mV where the bar begins, and the level still comes out as 0 with the
// lowest colour, 17.
TEST_F(Pages, CellPageWithAnAllZeroTable) {
  menu_item = 1;
  CellValues v{std::vector<std::string>(12, "0.00  V  "), std::vector<std::uint8_t>(12, 0),
               std::vector<std::uint8_t>(12, 17), std::vector<std::string>(12, "0.00 GC  "), 0, 0};
  EXPECT_EQ(run([] { display_show_menu1(); }), cell_page(v).list());
}

TEST_F(Pages, CellPageWithAFilledTable) {
  menu_item = 1;
  // Cell k (0..11, in drawing order) at 2700 + 120 k mV and 21.5 + k degrees.
  for (std::size_t i = 0; i < kCells.size(); ++i) {
    set(kCells[i].voltage_slot, static_cast<std::uint16_t>(2700 + 120 * i));
    set(kCells[i].temperature_slot, static_cast<std::uint16_t>(215 + 10 * i));
  }
  set(55, 0b101010);
  set(56, 0x00FF);  // bits 6 and 7 are not shown
  // The level is (mV - 2700) / 14 with the fraction dropped: cell 1 at 2820 mV gives 120 / 14 = 8,
  // cell 11 at 4020 mV gives 1320 / 14 = 94. The colours follow from the levels: 17 is already
  // colour 18, and 42 is colour 19.
  const CellValues v{
      {"2.70  V  ", "2.82  V  ", "2.94  V  ", "3.06  V  ", "3.18  V  ", "3.30  V  ", "3.42  V  ", "3.54  V  ", "3.66  V  ",
       "3.78  V  ", "3.90  V  ", "4.02  V  "},
      {0, 8, 17, 25, 34, 42, 51, 60, 68, 77, 85, 94},
      {17, 17, 18, 18, 18, 19, 19, 19, 19, 19, 19, 19},
      {"21.50 GC ", "22.50 GC ", "23.50 GC ", "24.50 GC ", "25.50 GC ", "26.50 GC ", "27.50 GC ", "28.50 GC ",
       "29.50 GC ", "30.50 GC ", "31.50 GC ", "32.50 GC "},
      0b101010,
      0x3F};
  EXPECT_EQ(run([] { display_show_menu1(); }), cell_page(v).list());
}

// One per cent is 14 mV, so 100 per cent is 4100 mV. Values on both sides of each limit are tried
// on slot 13, whose bar is number 7.
TEST_F(Pages, ChargeLevelColourChangesAt15And37And97) {
  menu_item = 1;
  const std::vector<std::pair<std::uint8_t, std::uint8_t>> cases = {
      {0, 17}, {14, 17}, {15, 18}, {36, 18}, {37, 19}, {96, 19}, {97, 20}, {100, 20}};
  for (const auto& [level, colour] : cases) {
    SCOPED_TRACE(level);
    set(13, static_cast<std::uint16_t>(2700 + 14 * level));  // exactly `level` per cent
    EXPECT_EQ(run([] { display_refresh_percent_cellvoltage(13); }),
              Commands().level_bar(colour, 82, 7, 370, 63, 470, 78, level).list());
  }
}

// 63 has the six shown bits set and fills every mark. 64 has only bit 6, which has no mark, so all
// six are cleared again.
TEST_F(Pages, BypassMarksAreFilledForSetBitsAndClearedForTheOthers) {
  menu_item = 1;
  const std::vector<std::pair<std::uint16_t, std::uint8_t>> cases = {{63, 0x3F}, {64, 0x00}};
  for (const auto& [raw, shown] : cases) {
    SCOPED_TRACE(raw);
    set(55, raw);
    set(56, raw);
    Commands left;
    bypass_commands(left, 8, 40, shown);
    EXPECT_EQ(run([] { display_refresh_value_bypass(55); }), left.list());
    Commands right;
    bypass_commands(right, 248, 280, shown);
    EXPECT_EQ(run([] { display_refresh_value_bypass(56); }), right.list());
  }
  // The mark of bit 1 spans y 104 to 110.
  set(55, 0x0002);
  const std::vector<Bytes> marks = run([] { display_refresh_value_bypass(55); });
  // An assertion that stops the test, because marks[1] would be read out of bounds if fewer marks
  // came back.
  ASSERT_EQ(marks.size(), 6u);
  EXPECT_EQ(marks[1], display_board::corners("RS", 8, 104, 40, 110));
}

// The slots tried lie mostly at the edges of the shown ranges, such as 7 and 12 between the
// voltage ranges 1 to 6 and 13 to 18. For the charge level, slot 7 at 3500 mV gives 800 / 14 = 57
// per cent, hence colour 19 in the payload sent although no bar follows.
TEST_F(Pages, CellPageSlotsWithoutAPlaceDrawNothingAfterTheirCommonSteps) {
  menu_item = 1;
  set(7, 3500);
  for (std::uint8_t slot : {0, 7, 12, 19, 24, 25}) {
    EXPECT_TRUE(run([slot] { display_refresh_value_cellvoltage(slot); }).empty()) << int(slot);
  }
  for (std::uint8_t slot : {29, 36, 41, 48, 53, 54}) {
    EXPECT_TRUE(run([slot] { display_refresh_value_temperature(slot); }).empty()) << int(slot);
  }
  for (std::uint8_t slot : {54, 57, 0}) {
    EXPECT_TRUE(run([slot] { display_refresh_value_bypass(slot); }).empty()) << int(slot);
  }
  // The charge level sends its design and colour before it looks for the bar.
  EXPECT_EQ(run([] { display_refresh_percent_cellvoltage(7); }),
            (std::vector<Bytes>{esc("BM", {12}), esc("FB", {19, 1, 8})}));
}

// The counterpart for the drive page, which the fixture selects. The three slots hold values, so
// only the page check can keep the refreshes silent.
TEST_F(Pages, CellPageRefreshesDrawNothingWhileTheDrivePageIsShown) {
  set(1, 3700);
  set(30, 250);
  set(55, 63);
  EXPECT_TRUE(run([] {
                display_refresh_value_cellvoltage(1);
                display_refresh_percent_cellvoltage(1);
                display_refresh_value_temperature(30);
                display_refresh_value_bypass(55);
              }).empty());
}

TEST_F(Pages, CellTextsAtTheirLimits) {
  menu_item = 1;
  struct Case {
    const char* what;
    std::uint8_t slot;
    std::int16_t raw;
    // Chooses both the refresh to call and the place to expect: temperatures at 8, 10 for slot 30,
    // voltages at 8, 9 for slot 1.
    bool temperature;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"lowest cell voltage fits", 1, -32768, false, "-32.77  V"},
      {"temperature of -100.0 is cut", 30, -1000, true, "-100.00 G"},
      {"temperature of 1000.0 is cut", 30, 10000, true, "1000.00 G"},
      {"lowest temperature is cut", 30, -32768, true, "-3276.80 "},
      {"temperature of -99.9 fits", 30, -999, true, "-99.90 GC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_signed(c.slot, c.raw);
    std::vector<Bytes> sent = c.temperature ? run([&] { display_refresh_value_temperature(c.slot); })
                                            : run([&] { display_refresh_value_cellvoltage(c.slot); });
    EXPECT_EQ(sent, Commands().terminal(8, c.temperature ? 10 : 9, c.shown).list());
  }
}

}  // namespace
