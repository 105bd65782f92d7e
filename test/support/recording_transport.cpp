/*
 * Appends each display_send_data buffer to one program-long list.
 */
#include "recording_transport.h"

#include "display.h"
#include "main.h"

uint8_t menu_item;

namespace recording_transport {

std::vector<std::vector<std::uint8_t>>& payloads() {
  static std::vector<std::vector<std::uint8_t>> recorded;
  return recorded;
}

}  // namespace recording_transport

// Copies the bytes, so callers may reuse their buffer; len 0 records an empty payload.
void display_send_data(uint8_t* user_data, uint8_t len) {
  recording_transport::payloads().emplace_back(user_data, user_data + len);
}
