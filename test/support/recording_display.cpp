/*
 * Defines the display_refresh operations so that each call leaves one entry in two parallel lists:
 * a copy of tbl_can_values in tables() and the operation's name and slot in calls(). Entry i of
 * one belongs to entry i of the other. Both lists last for the whole program and nothing here
 * empties them, so a test that needs a fresh start clears both.
 */
#include "recording_display.h"

#include <algorithm>

#include "display.h"
#include "holder.h"

namespace recording_display {
namespace {
std::vector<Call>& recorded() {
  static std::vector<Call> list;
  return list;
}
}  // namespace

// Returned by mutable reference, so a caller can clear it; clearing it without calls() would break
// the pairing by index.
std::vector<std::array<std::uint16_t, 256>>& tables() {
  static std::vector<std::array<std::uint16_t, 256>> list;
  return list;
}

// Records one call with the table as it stands at that moment.
struct Recorder {
  // Adds only the table; the caller must push its Call onto the returned list, or the two lists
  // fall out of step.
  std::vector<Call>& operator()() {
    std::array<std::uint16_t, 256> table;
    // std::copy checks no bounds, so tbl_can_values must have exactly as many elements as table,
    // 256.
    std::copy(std::begin(tbl_can_values), std::end(tbl_can_values), table.begin());
    tables().push_back(table);
    return recorded();
  }
};

std::vector<Call>& calls() { return recorded(); }
}  // namespace recording_display

namespace {
// Every refresh operation records itself with the table it found.
std::vector<recording_display::Call>& record() { return recording_display::Recorder{}(); }
}  // namespace

// record() takes the table before push_back adds the call: index 3 gives {"value_motorspeed", 3}.
void display_refresh_value_motorspeed(uint8_t index) { record().push_back({"value_motorspeed", index}); }
void display_refresh_value_current(uint8_t index) { record().push_back({"value_current", index}); }
void display_refresh_percent_current(uint8_t index) { record().push_back({"percent_current", index}); }
void display_refresh_percent_soc(uint8_t index) { record().push_back({"percent_soc", index}); }
void display_refresh_value_switch(uint8_t index) { record().push_back({"value_switch", index}); }
// No slot is passed; -1 cannot be mistaken for one, since a uint8_t index widens to 0..255.
void display_refresh_value_voltage(void) { record().push_back({"value_voltage", -1}); }
void display_refresh_value_power(void) { record().push_back({"value_power", -1}); }
void display_refresh_value_egas(uint8_t index) { record().push_back({"value_egas", index}); }
void display_refresh_value_speed(uint8_t index) { record().push_back({"value_speed", index}); }
void display_refresh_value_warning(uint8_t index) { record().push_back({"value_warning", index}); }
void display_refresh_value_error(uint8_t index) { record().push_back({"value_error", index}); }
void display_refresh_value_fanspeed(uint8_t index) { record().push_back({"value_fanspeed", index}); }
void display_refresh_value_currentcenter(uint8_t index) { record().push_back({"value_currentcenter", index}); }
void display_refresh_value_currentlow(uint8_t index) { record().push_back({"value_currentlow", index}); }
void display_refresh_value_cellvoltage(uint8_t index) { record().push_back({"value_cellvoltage", index}); }
void display_refresh_percent_cellvoltage(uint8_t index) { record().push_back({"percent_cellvoltage", index}); }
void display_refresh_value_temperature(uint8_t index) { record().push_back({"value_temperature", index}); }
void display_refresh_value_bypass(uint8_t index) { record().push_back({"value_bypass", index}); }
