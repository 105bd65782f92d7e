// What the CAN log readers share (candump.cpp, asc_log.cpp, line_reader.cpp): character
// tests, how a character is named in a message, the largest identifiers and times, and the
// error for a first line of no known format. Internal to sim/scenario/.
#ifndef VELMORA_SIM_SCENARIO_LOG_TEXT_H
#define VELMORA_SIM_SCENARIO_LOG_TEXT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "sim/scenario/candump.h"

namespace sim {
namespace log_text {


inline constexpr std::uint32_t kStandardIdMax = kStandardIdMask;
inline constexpr std::uint32_t kExtendedIdMax = kExtendedIdMask;
inline constexpr std::uint32_t kErrorFrameFlag = 0x20000000;
// Largest whole-second count whose nanoseconds still fit in 64 bits.
inline constexpr std::uint64_t kSecondsMax = 18'000'000'000ull;

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// How a character is shown in a message: printable ASCII as itself, the rest as a byte.
inline std::string shown(char c) {
  const auto u = static_cast<unsigned char>(c);
  char buffer[16];
  if (u >= 0x21 && u < 0x7F) {
    std::snprintf(buffer, sizeof buffer, "'%c'", c);
  } else {
    std::snprintf(buffer, sizeof buffer, "byte 0x%02X", u);
  }
  return buffer;
}


// Whether two short texts (interface names) are the same, without a library call.
inline bool same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

inline bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// The error for a first line that is of no CAN log format.
inline InputError not_a_log_error(std::string_view line, std::size_t line_number) {
  std::size_t column = 0;
  while (column < line.size() && is_blank(line[column])) ++column;
  InputError e;
  e.line = line_number;
  e.column = column + 1;
  e.kind = InputFault::not_a_log;
  e.message = "not a CAN log: expected a candump line such as \"(1700000000.123456) can0 160#2A00\" or an ASC "
              "header, found " + (column < line.size() ? shown(line[column]) : std::string("an empty line"));
  return e;
}

}  // namespace log_text
}  // namespace sim

#endif
