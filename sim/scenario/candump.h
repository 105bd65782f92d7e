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

// What is wrong with a line, by kind (so that a long stream reports each kind once).
enum class InputFault {
  malformed,    // not a frame line
  fd_frame,     // a CAN FD frame ('##'), which this bus does not carry
  error_frame,  // an error frame (identifier with the error flag), which is no frame on the bus
  backwards,    // a time stamp earlier than the line before
  unreadable,   // the input cannot be read
};
const char* input_fault_name(InputFault fault);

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

// The result of parsing one line: exactly one of `record` or `error` is set, or neither
// for a line that carries no frame (empty or comment).
struct CandumpLine {
  std::optional<CandumpRecord> record;
  std::optional<InputError> error;  // `file` left empty; line and column filled in
};

// Parses one line, without its line ending (a trailing '\r' is allowed).
CandumpLine parse_candump_line(std::string_view text, std::size_t line_number);

// The same, into a record the caller keeps (no allocation for an interface name that fits
// the record's string): `record` for a frame line, `blank` for an empty or comment line,
// `malformed` with `error` filled in (`file` left empty).
enum class LineKind { record, blank, malformed };
LineKind parse_candump_line(std::string_view text, std::size_t line_number, CandumpRecord& record, InputError& error);

struct CandumpLog {
  std::vector<CandumpRecord> records;
  std::optional<InputError> error;  // the first malformed line; `records` then holds the lines before it
};

// Parses a whole log held in memory; `file_name` only labels errors.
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

// The frames of a candump log as they come, from a LineReader: empty and comment lines are
// skipped, a malformed line is returned as such and the reading goes on after it.
class CandumpReader {
 public:
  enum class Status { record, malformed, end, wait, failed };

  explicit CandumpReader(std::unique_ptr<LineReader> lines) : lines_(std::move(lines)) {}

  // The next frame (waiting for a stream's writer) or the next fault. `record` is reused.
  Status next(CandumpRecord& record, InputError& error) { return read(record, error, true); }
  // The same without waiting: `wait` when no whole line has arrived.
  Status poll(CandumpRecord& record, InputError& error) { return read(record, error, false); }

  LineReader& lines() { return *lines_; }
  const LineReader& lines() const { return *lines_; }
  // Gives the line reader back (to read the input again after a first pass).
  std::unique_ptr<LineReader> release() { return std::move(lines_); }

 private:
  Status read(CandumpRecord& record, InputError& error, bool wait);
  std::unique_ptr<LineReader> lines_;
};

// Reads a whole file ("-" = standard input) into `text`; false if it cannot be read.
bool read_input_file(const std::string& path, std::string& text);

// Writes one frame as a candump line, in the form every common reader accepts:
// "(%010u.%06u) <interface> <ID>#<DATA>" with upper-case hex, no separators, and the
// '_' suffix only for length codes above 8. No line ending.
std::string format_candump_line(std::uint64_t time_ns, std::string_view interface, const CanFrame& frame);

}  // namespace sim

#endif
