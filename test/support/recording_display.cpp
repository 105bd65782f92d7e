#include "recording_display.h"

#include "display.h"

namespace recording_display {
std::vector<Call>& calls() {
  static std::vector<Call> list;
  return list;
}
}  // namespace recording_display

using recording_display::calls;

void display_refresh_value_motorspeed(uint8_t index) { calls().push_back({"value_motorspeed", index}); }
void display_refresh_value_current(uint8_t index) { calls().push_back({"value_current", index}); }
void display_refresh_percent_current(uint8_t index) { calls().push_back({"percent_current", index}); }
void display_refresh_percent_soc(uint8_t index) { calls().push_back({"percent_soc", index}); }
void display_refresh_value_switch(uint8_t index) { calls().push_back({"value_switch", index}); }
void display_refresh_value_voltage(void) { calls().push_back({"value_voltage", -1}); }
void display_refresh_value_power(void) { calls().push_back({"value_power", -1}); }
void display_refresh_value_egas(uint8_t index) { calls().push_back({"value_egas", index}); }
void display_refresh_value_speed(uint8_t index) { calls().push_back({"value_speed", index}); }
void display_refresh_value_warning(uint8_t index) { calls().push_back({"value_warning", index}); }
void display_refresh_value_error(uint8_t index) { calls().push_back({"value_error", index}); }
void display_refresh_value_fanspeed(uint8_t index) { calls().push_back({"value_fanspeed", index}); }
void display_refresh_value_currentcenter(uint8_t index) { calls().push_back({"value_currentcenter", index}); }
void display_refresh_value_currentlow(uint8_t index) { calls().push_back({"value_currentlow", index}); }
void display_refresh_value_cellvoltage(uint8_t index) { calls().push_back({"value_cellvoltage", index}); }
void display_refresh_percent_cellvoltage(uint8_t index) { calls().push_back({"percent_cellvoltage", index}); }
void display_refresh_value_temperature(uint8_t index) { calls().push_back({"value_temperature", index}); }
void display_refresh_value_bypass(uint8_t index) { calls().push_back({"value_bypass", index}); }
