// The instrument's 30 CAN messages: which payload word goes to which value slot, what the
// word means and how the instrument scales it. One table for everything that shows, counts or
// describes the messages (velmora-trace, the virtual instrument's summary, the firmware
// fuzzer); velmora.dbc carries the same names, scales and units, and the CAN database test
// holds the two against each other and against the firmware's decoder.
//
// A payload is read as four little-endian 16-bit words (word k = bytes 2k and 2k+1). Words
// a message does not list are ignored by the instrument.
#ifndef VELMORA_SIM_CORE_MESSAGE_TABLE_H
#define VELMORA_SIM_CORE_MESSAGE_TABLE_H

#include <array>
#include <cstddef>
#include <cstdint>

namespace sim {

enum class Quantity : std::uint8_t {
  CellVoltage,  // signed millivolts, shown in volts
  Current,      // signed hundredths of an ampere, shown in amperes
  Temperature,  // signed tenths of a degree Celsius
  MotorSpeed,   // unsigned, the drive page's speed digits in km/h
  BypassFlags,  // bits 0-5: one bypass flag per cell; the other bits are not used
  Switch,       // relay closed when the word is not 0
  StatusWord,   // error and warning words: bit patterns, kept raw
  Raw,          // an unsigned word the instrument stores but does not scale or show
};

struct Scaling {
  bool is_signed;
  double factor;     // physical value = raw * factor
  const char* unit;  // ASCII
  int decimals;      // digits after the point that the factor resolves
};

constexpr Scaling scaling(Quantity q) {
  switch (q) {
    case Quantity::CellVoltage: return {true, 0.001, "V", 3};
    case Quantity::Current: return {true, 0.01, "A", 2};
    case Quantity::Temperature: return {true, 0.1, "degC", 1};
    case Quantity::MotorSpeed: return {false, 1.0, "km/h", 0};
    case Quantity::BypassFlags: return {false, 1.0, "", 0};
    case Quantity::Switch: return {false, 1.0, "", 0};
    case Quantity::StatusWord: return {false, 1.0, "", 0};
    case Quantity::Raw: return {false, 1.0, "", 0};
  }
  return {false, 1.0, "", 0};
}

inline constexpr int kBypassBits = 6;

struct MessageWord {
  std::uint8_t word;      // 0..3
  std::uint8_t slot;      // value table slot it is stored in
  Quantity quantity;
  const char* name;       // signal name; for BypassFlags the prefix of the six bit names
  std::uint8_t first_cell;  // BypassFlags only: the cell of bit 0 (bit b is cell first_cell + b)
};

struct MessageInfo {
  std::uint16_t id;
  const char* name;
  std::uint8_t word_count;  // words the instrument stores: words 0 .. word_count - 1
  std::array<MessageWord, 4> words;
  const char* shown;  // where the instrument shows the message's quantities
};

namespace message_table_detail {
constexpr MessageInfo group4(std::uint16_t id, const char* name, std::uint8_t slot, Quantity q,
                             const char* const (&names)[4], const char* shown) {
  return {id, name, 4,
          {{{0, slot, q, names[0], 0},
            {1, static_cast<std::uint8_t>(slot + 1), q, names[1], 0},
            {2, static_cast<std::uint8_t>(slot + 2), q, names[2], 0},
            {3, static_cast<std::uint8_t>(slot + 3), q, names[3], 0}}},
          shown};
}
constexpr MessageInfo group3(std::uint16_t id, const char* name, std::uint8_t slot, Quantity q,
                             const char* const (&names)[3], const char* shown) {
  return {id, name, 3,
          {{{0, slot, q, names[0], 0},
            {1, static_cast<std::uint8_t>(slot + 1), q, names[1], 0},
            {2, static_cast<std::uint8_t>(slot + 2), q, names[2], 0},
            {}}},
          shown};
}
constexpr MessageInfo single(std::uint16_t id, const char* name, std::uint8_t slot, Quantity q,
                             const char* signal, const char* shown, std::uint8_t first_cell = 0) {
  return {id, name, 1, {{{0, slot, q, signal, first_cell}, {}, {}, {}}}, shown};
}
constexpr MessageInfo currents(std::uint16_t id, const char* name, std::uint8_t slot0, const char* name0,
                           std::uint8_t slot1, const char* name1, const char* shown) {
  return {id, name, 2,
          {{{0, slot0, Quantity::Current, name0, 0}, {1, slot1, Quantity::Raw, name1, 0}, {}, {}}},
          shown};
}
}  // namespace message_table_detail

// In order of identifier.
inline constexpr std::array<MessageInfo, 30> kMessages = [] {
  using namespace message_table_detail;
  using Q = Quantity;
  constexpr const char* kNotShown = "Stored by the instrument, shown on no page.";
  return std::array<MessageInfo, 30>{{
      single(0x000, "RelaySwitch", 73, Q::Switch, "SwitchState",
             "Drive page: relay schematic, blade closed and wires coloured while the word is not 0."),
      group3(0x010, "ErrorWords1", 74, Q::StatusWord, {"ErrorSet1Word1", "ErrorSet1Word2", "ErrorSet1Word3"},
             kNotShown),
      group3(0x011, "ErrorWords2", 80, Q::StatusWord, {"ErrorSet2Word1", "ErrorSet2Word2", "ErrorSet2Word3"},
             kNotShown),
      group3(0x020, "WarningWords1", 77, Q::StatusWord,
             {"WarningSet1Word1", "WarningSet1Word2", "WarningSet1Word3"}, kNotShown),
      group3(0x021, "WarningWords2", 83, Q::StatusWord,
             {"WarningSet2Word1", "WarningSet2Word2", "WarningSet2Word3"}, kNotShown),
      group4(0x030, "CellVoltages01To04", 1, Q::CellVoltage,
             {"CellVoltage01", "CellVoltage02", "CellVoltage03", "CellVoltage04"}, "Cell page: voltage text of C1_1..C1_4 (cells 1-4). Drive page: part of the pack voltage and the power."),
      group4(0x031, "CellVoltages05To08", 5, Q::CellVoltage,
             {"CellVoltage05", "CellVoltage06", "CellVoltage07", "CellVoltage08"}, "Cell page: voltage text of C1_5, C1_6 (cells 5, 6; cells 7, 8 are not shown). Drive page: part of the pack voltage and the power."),
      group4(0x032, "CellVoltages09To12", 9, Q::CellVoltage,
             {"CellVoltage09", "CellVoltage10", "CellVoltage11", "CellVoltage12"}, "Drive page: part of the pack voltage and the power; not shown cell by cell."),
      group4(0x040, "CellVoltages13To16", 13, Q::CellVoltage,
             {"CellVoltage13", "CellVoltage14", "CellVoltage15", "CellVoltage16"}, "Cell page: voltage text of C2_1..C2_4 (cells 13-16). Drive page: part of the pack voltage and the power."),
      group4(0x041, "CellVoltages17To20", 17, Q::CellVoltage,
             {"CellVoltage17", "CellVoltage18", "CellVoltage19", "CellVoltage20"}, "Cell page: voltage text of C2_5, C2_6 (cells 17, 18; cells 19, 20 are not shown). Drive page: part of the pack voltage and the power."),
      group4(0x042, "CellVoltages21To24", 21, Q::CellVoltage,
             {"CellVoltage21", "CellVoltage22", "CellVoltage23", "CellVoltage24"}, "Drive page: part of the pack voltage and the power; not shown cell by cell."),
      currents(0x050, "Currents1", 25, "Current1", 27, "CurrentLow1",
           "Drive page: Current1 is the current text, the current bar and enters the power; "
           "CurrentLow1 is shown on no page."),
      currents(0x060, "Currents2", 26, "Current2", 28, "CurrentLow2",
           "Drive page: Current2 is drawn in the current text field (no bar, not in the power); "
           "CurrentLow2 is shown on no page."),
      single(0x070, "CurrentCenter", 29, Q::Raw, "CurrentCenter", kNotShown),
      group4(0x080, "Temperatures01To04", 30, Q::Temperature,
             {"Temperature01", "Temperature02", "Temperature03", "Temperature04"}, "Cell page: temperature text of C1_1..C1_4 (temperatures 1-4)."),
      group4(0x081, "Temperatures05To08", 34, Q::Temperature,
             {"Temperature05", "Temperature06", "Temperature07", "Temperature08"}, "Cell page: temperature text of C1_5, C1_6 (temperatures 5, 6; 7, 8 are not shown)."),
      group4(0x082, "Temperatures09To12", 38, Q::Temperature,
             {"Temperature09", "Temperature10", "Temperature11", "Temperature12"}, kNotShown),
      group4(0x090, "Temperatures13To16", 42, Q::Temperature,
             {"Temperature13", "Temperature14", "Temperature15", "Temperature16"}, "Cell page: temperature text of C2_1..C2_4 (temperatures 13-16)."),
      group4(0x091, "Temperatures17To20", 46, Q::Temperature,
             {"Temperature17", "Temperature18", "Temperature19", "Temperature20"}, "Cell page: temperature text of C2_5, C2_6 (temperatures 17, 18; 19, 20 are not shown)."),
      group4(0x092, "Temperatures21To24", 50, Q::Temperature,
             {"Temperature21", "Temperature22", "Temperature23", "Temperature24"}, kNotShown),
      single(0x100, "Temperature25", 54, Q::Temperature, "Temperature25", kNotShown),
      single(0x110, "BypassFlags1", 55, Q::BypassFlags, "BypassCell",
             "Cell page: bypass marks of C1_1..C1_6 (cells 1-6), bits 0-5.", 1),
      single(0x120, "BypassFlags2", 56, Q::BypassFlags, "BypassCell",
             "Cell page: bypass marks of C2_1..C2_6 (cells 13-18), bits 0-5.", 13),
      group4(0x130, "FanSpeeds01To04", 57, Q::Raw, {"FanSpeed01", "FanSpeed02", "FanSpeed03", "FanSpeed04"},
             kNotShown),
      group4(0x135, "FanSpeeds05To08", 61, Q::Raw, {"FanSpeed05", "FanSpeed06", "FanSpeed07", "FanSpeed08"},
             kNotShown),
      group4(0x140, "FanSpeeds09To12", 65, Q::Raw, {"FanSpeed09", "FanSpeed10", "FanSpeed11", "FanSpeed12"},
             kNotShown),
      group4(0x145, "FanSpeeds13To16", 69, Q::Raw, {"FanSpeed13", "FanSpeed14", "FanSpeed15", "FanSpeed16"},
             kNotShown),
      single(0x150, "Egas", 86, Q::Raw, "Egas", kNotShown),
      single(0x160, "MotorSpeed", 87, Q::MotorSpeed, "MotorSpeed", "Drive page: the speed in large digits."),
      single(0x170, "Speed", 88, Q::Raw, "Speed", kNotShown),
  }};
}();

constexpr const MessageInfo* find_message(std::uint16_t id) {
  for (const MessageInfo& m : kMessages) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

}  // namespace sim

#endif
