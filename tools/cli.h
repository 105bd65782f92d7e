// The command-line convention every program of the project follows.
//
//   const cli::Program program("render-commands", kUsage);
//   std::string input, output;
//   const std::vector<cli::Option> options = {
//       cli::text('o', "output", "FILE", output),
//       cli::flag('q', "quiet", quiet),
//   };
//   std::vector<std::string> operands;
//   if (auto status = program.parse(argc, argv, options, operands)) return *status;
//
// Options are "--name VALUE", "--name=VALUE", "-n VALUE", "-nVALUE" and clustered flags
// ("-qv"); "--" ends the options and "-" alone is an operand. Options and operands may come
// in any order. "-h"/"--help" prints the usage on standard output and "--version" prints
// "NAME VERSION"; both end the program with status 0. A wrong command line is reported as
// "NAME: WHAT" followed by the usage's synopsis on standard error and ends it with status 2.
//
// Exit statuses: 0 success, 1 a runtime failure (unreadable input, unwritable output, a run
// that faulted), 2 a wrong command line. Messages read "NAME: WHAT: WHY", WHY being the
// system's reason where there is one.
//
// Paths: "-" is standard input for an input and standard output for an output. A Paths
// object collects the paths a command line names and refuses, before any work is done, two
// uses of the same standard stream, an output whose folder is missing or that is a folder,
// and one file named as two outputs (or as an input and an output).
#ifndef VELMORA_TOOLS_CLI_H
#define VELMORA_TOOLS_CLI_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cli {

constexpr int kSuccess = 0;
constexpr int kFailure = 1;
constexpr int kUsageError = 2;

// What a handler says about a value: nothing when it took it, else why not (the parser puts
// the option's name in front).
using Refusal = std::optional<std::string>;

// One row of a program's option table.
struct Option {
  char short_name = 0;     // 'o' for -o; 0 for none
  std::string long_name;   // "output" for --output; empty for none
  std::string value_name;  // "FILE" when the option takes a value; empty for a flag
  // Called once per use, with the value ("" for a flag).
  std::function<Refusal(const std::string& value)> take;
};

// A flag: sets `target`.
Option flag(char short_name, std::string long_name, bool& target);
// A value that must not be empty, kept in `target` (the last use wins).
Option text(char short_name, std::string long_name, std::string value_name, std::string& target);
Option text(char short_name, std::string long_name, std::string value_name, std::optional<std::string>& target);
// A value that must not be empty, every use kept.
Option texts(char short_name, std::string long_name, std::string value_name, std::vector<std::string>& target);
// A value handed to `take`, which checks and keeps it.
Option value(char short_name, std::string long_name, std::string value_name,
             std::function<Refusal(const std::string& value)> take);

// The project's version from CMake, with "git describe" of the checkout it was configured
// in: "0.1.0 (70c482a-dirty)", or "0.1.0" outside a checkout.
const char* version();

class Program {
 public:
  // `usage` is the whole help text; its first paragraph (up to the first empty line) is the
  // synopsis shown after a wrong command line.
  Program(std::string name, std::string usage);

  const std::string& name() const { return name_; }

  // Reads the command line against `options`. Returns the status to end the program with
  // (after --help or --version, or a wrong command line, already reported), or nothing when
  // the program should go on; the operands are appended to `operands`.
  std::optional<int> parse(int argc, char** argv, const std::vector<Option>& options,
                           std::vector<std::string>& operands) const;

  // "NAME: WHAT", the synopsis and "Try 'NAME --help'." on standard error; returns 2.
  int usage_error(const std::string& what) const;
  // "NAME: WHAT: WHY" (or "NAME: WHAT" when `why` is empty) on standard error; returns 1.
  int fail(const std::string& what, const std::string& why = "") const;
  // The same message without a status: for a failure after which the program goes on.
  void report(const std::string& what, const std::string& why = "") const;

 private:
  std::string name_;
  std::string usage_;
};

// The system's reason for the last failed call ("Permission denied").
std::string last_error();

// How a path is written in messages: "'out/trace.bin'", or "standard input/output" for "-".
std::string quoted_input(const std::string& path);
std::string quoted_output(const std::string& path);

// A runtime problem found before the work starts: "cannot write 'x'", "Permission denied".
struct Failure {
  std::string what;
  std::string why;
};

// The paths of one command line, checked together before the work starts.
class Paths {
 public:
  // An input file; `option` names it in messages ("--can"). "-" is standard input.
  Refusal input(const std::string& option, const std::string& path);
  // An output file; "-" is standard output. Refused: a second use of standard input or
  // output, a file already named by another input or output. These are command-line
  // mistakes (status 2).
  Refusal output(const std::string& option, const std::string& path);
  // A folder the program makes and writes into; "-" is refused. Its files that have fixed
  // names (e.g. "trace.bin") count as outputs, so that they collide with the others.
  Refusal output_folder(const std::string& option, const std::string& dir, const std::vector<std::string>& files = {});

  // The outputs that cannot be written, found before the work starts (status 1): a folder
  // that does not exist, a folder given as a file, a file or folder the user may not write.
  std::optional<Failure> check_outputs() const;

 private:
  enum class Kind { input, output, folder, in_folder };
  struct Named {
    std::string option;
    std::string path;
    std::string key;  // the path made absolute and normal, for comparisons
    Kind kind;
  };
  Refusal claim(const std::string& option, const std::string& path, Kind kind);

  std::string stdin_option_;
  std::string stdout_option_;
  std::vector<Named> named_;
};

// Reads all of `path` ("-": standard input). On failure returns the system's reason; an
// input longer than `limit` bytes (an endless one such as /dev/zero) is refused at the limit.
Refusal read_all(const std::string& path, std::string& content, std::size_t limit = SIZE_MAX);
// Writes `bytes` to `path` ("-": standard output), replacing the file. On failure returns the
// system's reason.
Refusal write_all(const std::string& path, std::string_view bytes);
inline Refusal write_all(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  return write_all(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// Makes the folder and the folders above it. On failure returns the system's reason.
Refusal make_folder(const std::string& dir);

}  // namespace cli

#endif
