// Display command payloads written as text, one payload per line as hexadecimal byte pairs
// (spaces optional), e.g. "1b 52 4c 00 00 00 00 df 01 0f 01"; text after '#' is a comment and
// empty lines are skipped. This is what render-commands reads.
#ifndef VELMORA_SIM_DISPLAY_MODULE_PAYLOAD_TEXT_H
#define VELMORA_SIM_DISPLAY_MODULE_PAYLOAD_TEXT_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct PayloadText {
  std::vector<std::vector<std::uint8_t>> payloads;
  // The first malformed line, as "LINE:COLUMN: what" or "LINE: what"; nothing after it is read.
  std::optional<std::string> error;
};

PayloadText parse_payload_text(const std::string& text);

}  // namespace sim

#endif
