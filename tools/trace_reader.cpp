/*
 * Encodes a frame as the bytes TraceReader parses, identifier high byte first, appended to a
 * buffer or returned as a new one.
 */
#include "tools/trace_reader.h"

namespace tools {

void append_trace_record(std::vector<std::uint8_t>& out, const TraceFrame& frame) {
  // Keeps the copy inside the 8-byte data array: length 12 is written as 8.
  const std::uint8_t length = frame.length > kTraceDataMax ? kTraceDataMax : frame.length;
  out.push_back(static_cast<std::uint8_t>(frame.id >> 8));
  out.push_back(static_cast<std::uint8_t>(frame.id & 0xFF));
  out.push_back(length);
  out.insert(out.end(), frame.data.begin(), frame.data.begin() + length);
  out.push_back(0x0D);
  out.push_back(0x0A);
}

std::vector<std::uint8_t> trace_record_bytes(const TraceFrame& frame) {
  std::vector<std::uint8_t> out;
  append_trace_record(out, frame);
  return out;
}

}  // namespace tools
