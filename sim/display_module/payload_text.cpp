/*
 * Turns text into byte vectors, one for each line that holds digits. A half-read byte is carried
 * from digit to digit, and the first bad line ends the parse with the payloads before it kept.
 */
#include "sim/display_module/payload_text.h"

#include <cctype>
#include <sstream>

namespace sim {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

PayloadText parse_payload_text(const std::string& text) {
  PayloadText result;
  std::istringstream input(text);
  std::string line;
  int line_number = 0;
  while (std::getline(input, line)) {
    ++line_number;
    const std::size_t comment = line.find('#');
    if (comment != std::string::npos) line.erase(comment);
    std::vector<std::uint8_t> payload;
    // Holds the first digit of a byte until the second arrives, with -1 for none: "1b" stores 1,
    // then pushes 1 * 16 + 11 = 27. Spaces may even split the pair.
    int high = -1;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (std::isspace(static_cast<unsigned char>(c)) != 0) continue;
      const int digit = hex_digit(c);
      if (digit < 0) {
        result.error = std::to_string(line_number) + ":" + std::to_string(i + 1) + ": not a hexadecimal digit";
        return result;
      }
      if (high < 0) {
        high = digit;
      } else {
        payload.push_back(static_cast<std::uint8_t>(high * 16 + digit));
        high = -1;
      }
    }
    if (high >= 0) {
      result.error = std::to_string(line_number) + ": odd number of digits";
      return result;
    }
    if (!payload.empty()) result.payloads.push_back(std::move(payload));
  }
  return result;
}

}  // namespace sim
