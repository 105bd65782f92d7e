// Fuzz target: the CAN log reader (candump and ASC) on arbitrary bytes.
//
// Whatever the bytes, the reader returns (it never throws or crashes) and what it returns
// holds together: records in line order, each a frame this bus can carry (an 11-bit or
// 29-bit identifier, a length code of 0 to 15, no data bytes beyond the frame's own), the
// first fault after every record, with a line and a message; and every record, written out
// again as a candump line, reads back as the same frame on the same interface at the same
// microsecond. Line by line: a skipped line is of a kind that carries no frame (blank,
// comment, CAN FD, CAN XL, error frame, note) and a skipped or malformed line names a column
// on the line and says why; an ASC record written out again as an ASC line reads back the
// same; nothing is counted as skipped that is not a line.
#include <algorithm>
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

[[noreturn]] void fail_line(std::size_t line, const std::string& what) {
  std::fprintf(stderr, "candump_fuzz: line %zu: %s\n", line, what.c_str());
  std::abort();
}

bool is_skip_kind(sim::InputFault kind) {
  switch (kind) {
    case sim::InputFault::blank:
    case sim::InputFault::comment:
    case sim::InputFault::fd_frame:
    case sim::InputFault::xl_frame:
    case sim::InputFault::error_frame:
    case sim::InputFault::note: return true;
    default: return false;
  }
}

// The record as log2asc writes it: time, channel, identifier ('x' for extended), Rx, d or r.
std::string asc_line(const sim::CandumpRecord& r) {
  const sim::CanFrame& f = r.frame;
  char buffer[160];
  const unsigned long long us = r.time_ns / 1000;
  int n = std::snprintf(buffer, sizeof buffer, "%4llu.%06llu 1  %X%s Rx %s %X", us / 1000000, us % 1000000,
                        static_cast<unsigned>(f.id), f.extended ? "x" : "", f.remote ? "r" : "d", static_cast<unsigned>(f.dlc));
  const unsigned carried = f.remote ? 0u : (f.dlc > 8 ? 8u : f.dlc);
  for (unsigned i = 0; i < carried; ++i) n += std::snprintf(buffer + n, sizeof buffer - static_cast<std::size_t>(n), " %02X", f.data[i]);
  return std::string(buffer, static_cast<std::size_t>(n));
}

// Every line on its own, in the format the first telling line gave.
void check_lines(std::string_view text) {
  sim::LogFormat format = sim::LogFormat::unknown;
  sim::AscParser asc;
  sim::CandumpRecord record;
  sim::InputError error;
  std::size_t number = 0;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(begin, end - begin);
    begin = end + 1;
    ++number;
    if (format == sim::LogFormat::unknown) {
      const std::optional<sim::LogFormat> found = sim::detect_log_format(line);
      if (!found) return;  // no CAN log: the reading ends here
      format = *found;
    }
    const sim::LineKind kind = format == sim::LogFormat::asc ? asc.parse(line, number, record, error)
                                                             : sim::parse_candump_line(line, number, record, error);
    if (kind == sim::LineKind::skipped || kind == sim::LineKind::malformed) {
      if (error.line != number) fail_line(number, "fault reported on another line");
      if (error.column == 0 || error.column > line.size() + 1) fail_line(number, "fault column outside the line");
      if (error.message.empty()) fail_line(number, "fault without a reason");
      if (kind == sim::LineKind::skipped && !is_skip_kind(error.kind)) fail_line(number, "skipped as a kind that is no skip");
      if (kind == sim::LineKind::malformed && error.kind != sim::InputFault::malformed) fail_line(number, "malformed as another kind");
    }
    if (kind == sim::LineKind::header && format != sim::LogFormat::asc) fail_line(number, "a header line in a candump log");
    if (kind == sim::LineKind::record && format == sim::LogFormat::asc) {
      check_record(record);
      sim::AscParser again;
      sim::CandumpRecord back;
      sim::InputError why;
      const std::string written = asc_line(record);
      if (again.parse(written, 1, back, why) != sim::LineKind::record) {
        fail_line(number, "the ASC record written out again does not read back: \"" + written + "\": " + why.message);
      }
      if (!(back.frame == record.frame) || back.interface != "1" || back.time_ns != record.time_ns / 1000 * 1000) {
        fail_line(number, "the ASC record written out again reads back differently: \"" + written + "\"");
      }
    }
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
  std::uint64_t skipped = 0;
  for (std::size_t kind = 0; kind < sim::kInputFaultKinds; ++kind) {
    if (log.skipped[kind] > 0 && !is_skip_kind(static_cast<sim::InputFault>(kind))) {
      std::fprintf(stderr, "candump_fuzz: lines skipped as %s\n", sim::input_fault_name(static_cast<sim::InputFault>(kind)));
      std::abort();
    }
    skipped += log.skipped[kind];
  }
  const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  if (log.records.size() + skipped > lines) {
    std::fprintf(stderr, "candump_fuzz: %zu records and %llu skipped lines from %zu lines\n", log.records.size(),
                 static_cast<unsigned long long>(skipped), lines);
    std::abort();
  }
  check_lines(text);
  return 0;
}
