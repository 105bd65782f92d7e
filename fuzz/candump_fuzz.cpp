// Fuzz target: the candump log reader on arbitrary bytes.
//
// Whatever the bytes, the reader returns (it never throws or crashes) and what it returns
// holds together: records in line order, each a frame this bus can carry (an 11-bit or
// 29-bit identifier, a length code of 0 to 15, no data bytes beyond the frame's own), the
// first fault after every record, with a line and a message; and every record, written out
// again as a candump line, reads back as the same frame on the same interface at the same
// microsecond.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sim/scenario/candump.h"

namespace {

[[noreturn]] void fail(const std::string& what, const sim::CandumpRecord& r) {
  std::fprintf(stderr, "candump_fuzz: line %zu: %s\n", r.line, what.c_str());
  std::abort();
}

void check_record(const sim::CandumpRecord& r) {
  const sim::CanFrame& f = r.frame;
  if (f.id > (f.extended ? sim::kExtendedIdMask : sim::kStandardIdMask)) fail("identifier out of range", r);
  if (f.dlc > 15) fail("length code above 15", r);
  const unsigned carried = f.remote ? 0u : (f.dlc > 8 ? 8u : f.dlc);
  for (unsigned i = carried; i < 8; ++i) {
    if (f.data[i] != 0) fail("a data byte beyond the frame's length is set", r);
  }
  if (r.interface.empty()) fail("no interface name", r);

  const std::string line = sim::format_candump_line(r.time_ns, r.interface, f);
  const sim::CandumpLine again = sim::parse_candump_line(line, 1);
  if (!again.record) {
    fail("the record written out again does not read back: \"" + line + "\": " +
             (again.error ? again.error->message : std::string("no record")),
         r);
  }
  if (!(again.record->frame == f)) fail("the frame written out again reads back differently: \"" + line + "\"", r);
  if (again.record->interface != r.interface) fail("the interface written out again reads back differently", r);
  if (again.record->time_ns != r.time_ns / 1000 * 1000) {
    fail("the time written out again reads back differently: \"" + line + "\"", r);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const sim::CandumpLog log = sim::parse_candump(text, "fuzz.log");
  std::size_t previous_line = 0;
  for (const sim::CandumpRecord& r : log.records) {
    if (r.line <= previous_line) fail("records out of line order", r);
    previous_line = r.line;
    check_record(r);
  }
  if (log.error) {
    if (log.error->file != "fuzz.log" || log.error->line <= previous_line || log.error->message.empty()) {
      std::fprintf(stderr, "candump_fuzz: fault reported without its place: %s\n", log.error->to_string().c_str());
      std::abort();
    }
  }
  return 0;
}
