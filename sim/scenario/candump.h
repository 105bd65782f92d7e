// Reader of CAN logs in the candump format:
//
//   (1700000000.123456) can0 160#2A00
//
// One frame per line: a time stamp in seconds with a fraction of 1 to 9 digits in
// parentheses, an interface name, and the frame:
//   - identifier: 3 hex digits for a standard frame (at most 7FF), 8 for an extended one
//     (at most 1FFFFFFF); upper or lower case;
//   - '#', then 0 to 8 data bytes as hex pairs, optionally separated by '.';
//   - or '#R' (also 'r') for a remote frame, with an optional length digit 0..8;
//   - a length code of 9 to 15 written as '_' and one hex digit 9..F, allowed only after
//     exactly 8 data bytes (or R8);
//   - optionally a trailing ' R' (received) or ' T' (sent).
// Empty lines and lines beginning with '#' are skipped. CAN FD ('##') and CAN XL frames do
// not exist on this bus and are refused.
//
// The parser is a pure function of the bytes it is given: it reads no file, keeps no state
// and never throws. Every fault is reported as the first malformed line with its number.
#ifndef VELMORA_SIM_CANDUMP_H
#define VELMORA_SIM_CANDUMP_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/core/can_frame.h"

namespace sim {

// One frame of a log.
struct CandumpRecord {
  std::uint64_t time_ns = 0;  // the line's time stamp, in nanoseconds
  std::string interface;      // e.g. "can0"
  CanFrame frame;
  std::size_t line = 0;       // 1-based line number in the log

  bool operator==(const CandumpRecord& o) const {
    return time_ns == o.time_ns && interface == o.interface && frame == o.frame && line == o.line;
  }
};

// A fault in an input file: where it is and what is wrong.
struct InputError {
  std::string file;
  std::size_t line = 0;    // 1-based; 0 when the fault is not on a line (unreadable file)
  std::size_t column = 0;  // 1-based; 0 when not known
  std::string message;

  // "file:line:column: message", leaving out what is not known.
  std::string to_string() const;
};

// The result of parsing one line: exactly one of `record` or `error` is set, or neither
// for a line that carries no frame (empty or comment).
struct CandumpLine {
  std::optional<CandumpRecord> record;
  std::optional<InputError> error;  // `file` left empty; line and column filled in
};

// Parses one line, without its line ending (a trailing '\r' is allowed).
CandumpLine parse_candump_line(std::string_view text, std::size_t line_number);

struct CandumpLog {
  std::vector<CandumpRecord> records;
  std::optional<InputError> error;  // the first malformed line; `records` then holds the lines before it
};

// Parses a whole log held in memory; `file_name` only labels errors.
CandumpLog parse_candump(std::string_view text, std::string_view file_name);

// Reads and parses a log file; "-" reads standard input. An unreadable file is an error
// with line 0.
CandumpLog read_candump_file(const std::string& path);

// Reads a whole file ("-" = standard input) into `text`; false if it cannot be read.
bool read_input_file(const std::string& path, std::string& text);

// Writes one frame as a candump line, in the form every common reader accepts:
// "(%010u.%06u) <interface> <ID>#<DATA>" with upper-case hex, no separators, and the
// '_' suffix only for length codes above 8. No line ending.
std::string format_candump_line(std::uint64_t time_ns, std::string_view interface, const CanFrame& frame);

}  // namespace sim

#endif
