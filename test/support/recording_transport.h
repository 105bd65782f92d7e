// A stand-in for the display module's transport: display_send_data records each command
// payload instead of framing it onto I2C, so the pages and the command encoders run alone,
// without the board. It also provides module main's menu_item, which the pages read.
#ifndef VELMORA_TEST_RECORDING_TRANSPORT_H
#define VELMORA_TEST_RECORDING_TRANSPORT_H

#include <cstdint>
#include <vector>

namespace recording_transport {

// Every payload handed to display_send_data, in order.
std::vector<std::vector<std::uint8_t>>& payloads();

}  // namespace recording_transport

#endif
