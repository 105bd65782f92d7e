// Readers of CAN logs, in the two text forms real buses are logged in.
//
// candump logs:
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
// Lines that are in real logs but carry no frame for this bus are skipped, each counted by
// its kind: empty lines, comments ('#' or '//'), the logger's notes ("DROPCOUNT: ..."), CAN FD
// frames ('##'), CAN XL frames and error frames (an 8-digit identifier with the error flag
// 0x20000000, as "candump -e" logs them).
//
// Vector ASC logs, as "velmora-trace -f asc" and common CAN tools write them:
//
//   date Tue Nov 14 10:13:20.000 PM 2023
//   base hex  timestamps absolute
//   Begin Triggerblock Tue Nov 14 10:13:20.000 PM 2023
//      0.000284 1  160             Rx   d 2 2A 00
//      0.001000 1  18EBFF00x       Rx   d 8 01 A0 0F A6 60 3B D1 40  Length = 273910 BitCount = 141
//      0.002000 2  123             Tx   r 4
//
// The header lines (date, base, internal events, trigger block, start of measurement) set
// the number base (hex or dec) and the time stamps (absolute or relative to the line
// before). The channel number is the interface name ("1"); an 'x' after the identifier marks
// an extended one; 'r' a remote frame. Error frames, CAN FD events and other events (bus
// statistics, chip states) are skipped and counted.
//
// The format is told by the content of the first line that says it, never by the file name:
// a log that is neither (binary data, another text) stops at its first line.
//
// The line parsers are pure functions of the bytes they are given: they read no file and
// never throw; a malformed line is reported with its line and column.
#ifndef VELMORA_SIM_CANDUMP_H
#define VELMORA_SIM_CANDUMP_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

// What a line that gives no frame is, by kind (so that a long stream reports each kind once
// and a run counts each kind apart), and what ends the reading of a log early.
enum class InputFault {
  malformed,         // not a line of the log's format
  fd_frame,          // a CAN FD frame ('##', ASC "CANFD"), which this bus does not carry
  error_frame,       // an error frame (identifier with the error flag, ASC "ErrorFrame")
  backwards,         // a time stamp earlier than the line before
  unreadable,        // the input cannot be read
  xl_frame,          // a CAN XL frame
  comment,           // a comment line
  blank,             // an empty line
  note,              // a note of the logger (DROPCOUNT, an ASC event that is no frame)
  other_interface,   // a frame from an interface the run did not choose
  second_interface,  // a frame from a second interface when none was chosen
  not_a_log,         // the input is no CAN log at all
  long_gap,          // a long pause between two frames (not a skipped line)
};
constexpr std::size_t kInputFaultKinds = 13;
const char* input_fault_name(InputFault fault);
// How a count of skipped lines of a kind reads in a summary: "CAN FD", "error frames".
std::string skipped_lines_text(InputFault kind, std::uint64_t count);

// A fault in an input file: where it is and what is wrong.
struct InputError {
  std::string file;
  std::size_t line = 0;    // 1-based; 0 when the fault is not on a line (unreadable file)
  std::size_t column = 0;  // 1-based; 0 when not known
  std::string message;
  InputFault kind = InputFault::malformed;

  // "file:line:column: message", leaving out what is not known.
  std::string to_string() const;
};

// The result of parsing one line: `record` for a frame, `error` for a malformed line, or
// `skipped` with the kind of a line that carries no frame for this bus (empty, comment, CAN FD,
// error frame, ...).
struct CandumpLine {
  std::optional<CandumpRecord> record;
  std::optional<InputError> error;  // `file` left empty; line and column filled in
  std::optional<InputFault> skipped;
};

// Parses one candump line, without its line ending (a trailing '\r' is allowed).
CandumpLine parse_candump_line(std::string_view text, std::size_t line_number);

// The same, into a record the caller keeps (no allocation for an interface name that fits
// the record's string): `record` for a frame line; `blank` and `comment`; `skipped` for a
// line of a kind this bus does not carry, with `error` saying which (kind, column, message);
// `malformed` with `error` filled in (`file` left empty); `header` for a line of an ASC log's
// header, which is part of the format (neither skipped nor counted).
enum class LineKind { record, blank, comment, skipped, malformed, header };
LineKind parse_candump_line(std::string_view text, std::size_t line_number, CandumpRecord& record, InputError& error);

// The text formats of CAN logs.
enum class LogFormat { unknown, candump, asc };
// What the first lines of a log say it is: `unknown` for a line that says nothing (empty,
// '#' comment), `candump` or `asc`; nothing for a line of neither format.
std::optional<LogFormat> detect_log_format(std::string_view line);

// A reader of ASC lines. It keeps what the header said (number base, absolute or relative
// time stamps) and the time of the line before.
class AscParser {
 public:
  // Like parse_candump_line; '//' lines are `comment`, the header's lines `header`.
  LineKind parse(std::string_view text, std::size_t line_number, CandumpRecord& record, InputError& error);

 private:
  bool decimal_ = false;
  bool relative_ = false;
  std::uint64_t last_ns_ = 0;
};

struct CandumpLog {
  std::vector<CandumpRecord> records;
  std::optional<InputError> error;  // the first malformed line; `records` then holds the lines before it
  std::uint64_t skipped[kInputFaultKinds] = {};  // lines without a frame for this bus, by kind
};

// Parses a whole log held in memory (candump or ASC, told by its content); `file_name` only
// labels errors. Lines without a frame for this bus are skipped and counted; the first
// malformed line ends the parse.
CandumpLog parse_candump(std::string_view text, std::string_view file_name);

// Reads and parses a log file; "-" reads standard input. An unreadable file is an error
// with line 0.
CandumpLog read_candump_file(const std::string& path);

// Lines of an input as they come: a regular file read in large blocks, or a pipe, FIFO or
// terminal read as its writer writes. It holds one block and the line being cut, whatever
// the length of the input.
class LineReader {
 public:
  static constexpr std::size_t kBlock = std::size_t{1} << 16;
  // Longer lines are cut at this length (no line of a log is anywhere near it).
  static constexpr std::size_t kLongestLine = std::size_t{1} << 16;

  enum class Status {
    line,    // `line` holds the next line, without its '\n'
    end,     // the input is over
    wait,    // (polling) no whole line has arrived yet
    failed,  // the input cannot be read; failure() says why
  };

  // Opens `path` ("-" = standard input). A FIFO is opened without waiting for its writer
  // when `wait_for_writer` is false. On failure returns nothing and sets `error`.
  static std::unique_ptr<LineReader> open(const std::string& path, std::string& error, bool wait_for_writer = true);
  // Reads `fd`, closing it at the end when `owned`.
  LineReader(int fd, std::string label, bool owned);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, waiting for it when the input is a stream that has not delivered it yet.
  // The view stays valid until the next call. A last line without '\n' is a line.
  Status next(std::string_view& line);
  // The same without waiting: `wait` when no whole line has arrived.
  Status poll(std::string_view& line);

  // Called before next() waits for a stream's writer (to flush what the run gave so far).
  void on_wait(std::function<void()> hook) { on_wait_ = std::move(hook); }
  // A FIFO goes on after its writer closed: a new writer may open it (polling only). Set by
  // the live run; an end of input is then reported only when the FIFO has gone.
  void set_reopenable(bool reopenable) { reopenable_ = reopenable; }

  // Back to where the reading began (a regular file only; false otherwise).
  bool rewind();

  std::size_t line_number() const { return line_number_; }
  const std::string& label() const { return label_; }
  const std::string& path() const { return path_; }
  // A pipe, FIFO, terminal or socket: lines arrive as they are written.
  bool is_stream() const { return stream_; }
  bool is_fifo() const { return fifo_; }
  const std::string& failure() const { return failure_; }
  std::uint64_t bytes_read() const { return bytes_read_; }
  // The descriptor read, and (a regular file) the offset its reading began at, -1 otherwise.
  int fd() const { return fd_; }
  long long start_offset() const { return start_offset_; }

 private:
  Status take(std::string_view& line, bool wait);
  bool cut(std::string_view& line, bool at_end);
  // Reads more into the buffer: >0 bytes read, 0 end of input, -1 failure, -2 nothing ready.
  long fill(bool wait);

  int fd_;
  std::string label_;
  std::string path_;
  bool owned_;
  bool stream_ = false;
  bool fifo_ = false;
  bool reopenable_ = false;
  bool ended_ = false;
  bool skipping_ = false;  // inside a line longer than kLongestLine
  std::string failure_;
  std::function<void()> on_wait_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;  // first byte not yet returned
  std::size_t end_ = 0;    // end of the bytes read
  std::size_t line_number_ = 0;
  std::uint64_t bytes_read_ = 0;
  long long start_offset_ = -1;
};

// The frames of a CAN log (candump or ASC, told by its first lines) as they come, from a
// LineReader: a line without a frame for this bus is returned as `skipped` with its kind, a
// malformed line as `malformed`, and the reading goes on after either. An input that is no
// CAN log, or cannot be read, is `failed`, with `error` saying why.
class CandumpReader {
 public:
  enum class Status { record, skipped, malformed, end, wait, failed };

  explicit CandumpReader(std::unique_ptr<LineReader> lines) : lines_(std::move(lines)) {}

  // The next frame (waiting for a stream's writer) or the next fault. `record` is reused.
  Status next(CandumpRecord& record, InputError& error) { return read(record, error, true); }
  // The same without waiting: `wait` when no whole line has arrived.
  Status poll(CandumpRecord& record, InputError& error) { return read(record, error, false); }

  LineReader& lines() { return *lines_; }
  const LineReader& lines() const { return *lines_; }
  // Gives the line reader back (to read the input again after a first pass).
  std::unique_ptr<LineReader> release() { return std::move(lines_); }
  // The format found so far (`unknown` until a line says it).
  LogFormat format() const { return format_; }

 private:
  Status read(CandumpRecord& record, InputError& error, bool wait);
  std::unique_ptr<LineReader> lines_;
  LogFormat format_ = LogFormat::unknown;
  AscParser asc_;
};

// Reads a whole file ("-" = standard input) into `text`; false if it cannot be read.
bool read_input_file(const std::string& path, std::string& text);

// Writes one frame as a candump line, in the form every common reader accepts:
// "(%010u.%06u) <interface> <ID>#<DATA>" with upper-case hex, no separators, and the
// '_' suffix only for length codes above 8. No line ending.
std::string format_candump_line(std::uint64_t time_ns, std::string_view interface, const CanFrame& frame);

}  // namespace sim

#endif
