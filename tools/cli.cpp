/*
 * Turns a command line into values the caller holds, checks the paths it names, and reads and
 * writes whole files. Each option row pairs its spellings with a callback that stores a value or
 * returns a Refusal; Program::parse runs these callbacks in the order of the arguments. Paths
 * gathers the files and folders a program will use and refuses clashing ones; check_outputs looks
 * at the file system and belongs after the last claim. Results are optionals in which an empty one
 * means success, or from parse that the program should go on.
 */
#include "tools/cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <utility>

namespace cli {

namespace fs = std::filesystem;

// --- option table rows -----------------------------------------------------------------------

Option flag(char short_name, std::string long_name, bool& target) {
  // The empty value name is what tells parse() that the option takes no value. The callback keeps
  // a reference, so the target must outlive the option; the same holds for the other rows with a
  // target.
  return {short_name, std::move(long_name), "", [&target](const std::string&) -> Refusal {
            target = true;
            return std::nullopt;
          }};
}

namespace {

// Refuses what `--name=` or a quoted empty argument gives. The callbacks call it before they
// store, so a refused value leaves the target as it was.
Refusal non_empty(const std::string& value) {
  if (value.empty()) return std::string("needs a non-empty value");
  return std::nullopt;
}

}  // namespace

// A repeated option overwrites the value, so the last one given wins.
Option text(char short_name, std::string long_name, std::string value_name, std::string& target) {
  return {short_name, std::move(long_name), std::move(value_name), [&target](const std::string& v) -> Refusal {
            if (auto r = non_empty(v)) return r;
            target = v;
            return std::nullopt;
          }};
}

// The optional target lets the caller tell an option that was not given from one that was.
Option text(char short_name, std::string long_name, std::string value_name, std::optional<std::string>& target) {
  return {short_name, std::move(long_name), std::move(value_name), [&target](const std::string& v) -> Refusal {
            if (auto r = non_empty(v)) return r;
            target = v;
            return std::nullopt;
          }};
}

// Each use appends, so a repeated option collects its values in the order given.
Option texts(char short_name, std::string long_name, std::string value_name, std::vector<std::string>& target) {
  return {short_name, std::move(long_name), std::move(value_name), [&target](const std::string& v) -> Refusal {
            if (auto r = non_empty(v)) return r;
            target.push_back(v);
            return std::nullopt;
          }};
}

// The caller's function judges the value alone; an empty one reaches it too. `value_name` must not
// be empty, or parse() takes the option for a flag and passes "".
Option value(char short_name, std::string long_name, std::string value_name,
             std::function<Refusal(const std::string& value)> take) {
  return {short_name, std::move(long_name), std::move(value_name), std::move(take)};
}

// --- the parser ------------------------------------------------------------------------------

Program::Program(std::string name, std::string usage) : name_(std::move(name)), usage_(std::move(usage)) {}

// Returns the exit status if the program should end now (help, version or a usage error) and
// nothing if it should go on. Callbacks run as their arguments are reached, so values stored
// before an error stay stored.
std::optional<int> Program::parse(int argc, char** argv, const std::vector<Option>& options,
                                  std::vector<std::string>& operands) const {
  auto by_long = [&options](const std::string& name) -> const Option* {
    for (const Option& o : options) {
      // Rows without a long name are passed over; otherwise `--=x`, whose name is empty, would
      // match one of them.
      if (!o.long_name.empty() && o.long_name == name) return &o;
    }
    return nullptr;
  };
  auto by_short = [&options](char c) -> const Option* {
    for (const Option& o : options) {
      if (o.short_name != 0 && o.short_name == c) return &o;
    }
    return nullptr;
  };
  auto help = [this]() -> int {
    std::fputs(usage_.c_str(), stdout);
    // The flush brings out a failed write, for example to a full disk, while it can still change
    // the exit status.
    return std::fflush(stdout) == 0 ? kSuccess : kFailure;
  };
  auto take = [this](const Option& o, const std::string& spelled, const std::string& v) -> std::optional<int> {
    if (Refusal r = o.take(v)) return usage_error("option " + spelled + ": " + *r);
    return std::nullopt;
  };

  bool only_operands = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A lone "-" is an operand, as it stands for a standard stream. Operands may stand between
    // options: `a -q b` gives a and b.
    if (only_operands || arg == "-" || arg.empty() || arg[0] != '-') {
      operands.push_back(arg);
      continue;
    }
    // The first "--" is dropped and all that follows are operands. A second one is kept as an
    // operand, because the test above comes first.
    if (arg == "--") {
      only_operands = true;
      continue;
    }
    if (arg.rfind("--", 0) == 0) {
      const std::size_t eq = arg.find('=');
      // The name ends at the first '=', so the value may hold more of them: in `--out=a=b` the '='
      // is at 5, the name is the 3 characters from 2, and the value is "a=b".
      const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const std::string spelled = "--" + name;
      const Option* o = by_long(name);
      // The table is searched first, so a program's own row named help or version replaces the
      // built-in one.
      if (o == nullptr && (name == "help" || name == "version")) {
        if (eq != std::string::npos) return usage_error("option " + spelled + " takes no value");
        if (name == "help") return help();
        std::printf("%s %s\n", name_.c_str(), version());
        return std::fflush(stdout) == 0 ? kSuccess : kFailure;
      }
      if (o == nullptr) return usage_error("unknown option '" + spelled + "'");
      if (o->value_name.empty()) {
        if (eq != std::string::npos) return usage_error("option " + spelled + " takes no value");
        if (auto status = take(*o, spelled, "")) return status;
        continue;
      }
      std::string v;
      if (eq != std::string::npos) {
        v = arg.substr(eq + 1);
      } else if (i + 1 < argc) {
        // The next argument is taken whatever it looks like, even with a leading '-', and the step
        // of `i` keeps the outer loop from reading it again.
        v = argv[++i];
      } else {
        return usage_error("option " + spelled + " needs a value");
      }
      if (auto status = take(*o, spelled, v)) return status;
      continue;
    }
    // One or more short options: "-q", "-qv", "-oFILE", "-o FILE".
    for (std::size_t j = 1; j < arg.size(); ++j) {
      const char c = arg[j];
      const std::string spelled = std::string("-") + c;
      const Option* o = by_short(c);
      // As with the long form, a row that uses 'h' goes before the built-in help.
      if (o == nullptr && c == 'h') return help();
      if (o == nullptr) return usage_error("unknown option '" + spelled + "'");
      if (o->value_name.empty()) {
        if (auto status = take(*o, spelled, "")) return status;
        continue;
      }
      std::string v;
      if (j + 1 < arg.size()) {
        // The rest of the argument is the value as it stands: `-qoFILE` sets q and gives o "FILE",
        // while `-o=x` gives "=x".
        v = arg.substr(j + 1);
      } else if (i + 1 < argc) {
        v = argv[++i];
      } else {
        return usage_error("option " + spelled + " needs a value");
      }
      if (auto status = take(*o, spelled, v)) return status;
      // The value has used up the argument, so its letters must not be read as further options.
      break;
    }
  }
  return std::nullopt;
}

int Program::usage_error(const std::string& what) const {
  const std::size_t end = usage_.find("\n\n");
  // The synopsis is the usage text up to its first blank line. The + 1 keeps one newline, so that
  // "Try" starts a line of its own; a usage text without a blank line is shown whole and must end
  // in a newline itself.
  const std::string synopsis = usage_.substr(0, end == std::string::npos ? usage_.size() : end + 1);
  std::fprintf(stderr, "%s: %s\n%sTry '%s --help'.\n", name_.c_str(), what.c_str(), synopsis.c_str(), name_.c_str());
  return kUsageError;
}

int Program::fail(const std::string& what, const std::string& why) const {
  report(what, why);
  return kFailure;
}

void Program::report(const std::string& what, const std::string& why) const {
  if (why.empty()) {
    std::fprintf(stderr, "%s: %s\n", name_.c_str(), what.c_str());
  } else {
    std::fprintf(stderr, "%s: %s: %s\n", name_.c_str(), what.c_str(), why.c_str());
  }
}

// --- paths -----------------------------------------------------------------------------------

std::string last_error() { return std::strerror(errno); }

std::string quoted_input(const std::string& path) { return path == "-" ? "standard input" : "'" + path + "'"; }
std::string quoted_output(const std::string& path) { return path == "-" ? "standard output" : "'" + path + "'"; }

namespace {

// Links and dot parts are resolved so that different spellings of a path can be compared.
// weakly_canonical accepts a path whose end does not exist yet, as an output's may not; if it
// fails, the path is tidied as text alone.
std::string comparison_key(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::weakly_canonical(fs::path(path), ec);
  if (ec) p = fs::absolute(fs::path(path), ec).lexically_normal();
  return p.string();
}

// The folder a file goes into ("." for a bare name).
fs::path folder_of(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

}  // namespace

// A path may be shared by inputs, but an output or folder must have it alone, whichever was
// claimed first. A refused claim is not recorded.
Refusal Paths::claim(const std::string& option, const std::string& path, Kind kind) {
  const std::string key = comparison_key(path);
  for (const Named& n : named_) {
    if (n.key != key) continue;
    const bool both_inputs = n.kind == Kind::input && kind == Kind::input;
    if (both_inputs) continue;  // reading one file twice harms nothing
    return "'" + path + "' is also the path of " + n.option;
  }
  named_.push_back({option, path, key, kind});
  return std::nullopt;
}

Refusal Paths::input(const std::string& option, const std::string& path) {
  if (path == "-") {
    // Unlike a file, standard input can be read through just once, so a second reader is refused.
    // The option's name doubles as the mark that the stream is taken, so it must not be empty.
    if (!stdin_option_.empty()) return "standard input is already read by " + stdin_option_;
    stdin_option_ = option;
    return std::nullopt;
  }
  return claim(option, path, Kind::input);
}

Refusal Paths::output(const std::string& option, const std::string& path) {
  if (path == "-") {
    // Kept apart from standard input, so "-" may be given once for each. It is not added to
    // `named_`, and check_outputs() therefore does not look for a file of that name.
    if (!stdout_option_.empty()) return "standard output is already written by " + stdout_option_;
    stdout_option_ = option;
    return std::nullopt;
  }
  return claim(option, path, Kind::output);
}

Refusal Paths::output_folder(const std::string& option, const std::string& dir, const std::vector<std::string>& files) {
  if (dir == "-") return std::string("a folder cannot be standard output");
  // The folder and each file to be written into it are claimed, so with "out" and "a.txt" another
  // option that names out/a.txt is refused.
  if (auto r = claim(option, dir, Kind::folder)) return r;
  for (const std::string& file : files) {
    if (auto r = claim(option, (fs::path(dir) / file).string(), Kind::in_folder)) return r;
  }
  return std::nullopt;
}

// Call this after all claims, since an output may go into a folder that is claimed later. It
// creates nothing and returns the first failure in the order of the claims. Inputs and the files
// of an output folder are passed over.
std::optional<Failure> Paths::check_outputs() const {
  for (const Named& n : named_) {
    std::error_code ec;
    if (n.kind == Kind::output) {
      const std::string what = "cannot write '" + n.path + "'";
      if (fs::is_directory(n.path, ec)) return Failure{what, "it is a folder"};
      const fs::path folder = folder_of(n.path);
      // A folder the program makes (an output folder) need not exist yet.
      const std::string folder_key = comparison_key(folder.string());
      const bool made = std::any_of(named_.begin(), named_.end(),
                                    [&folder_key](const Named& f) { return f.kind == Kind::folder && f.key == folder_key; });
      // The folder has an entry of its own in `named_`, and the branch below checks that it can be
      // made.
      if (made) continue;
      if (!fs::exists(folder, ec)) return Failure{what, "the folder '" + folder.string() + "' does not exist"};
      if (!fs::is_directory(folder, ec)) return Failure{what, "'" + folder.string() + "' is not a folder"};
      const bool exists = fs::exists(n.path, ec);
      // An existing file must itself be writable; for a new one it is the folder that must be.
      if (access(exists ? n.path.c_str() : folder.c_str(), W_OK) != 0) return Failure{what, last_error()};
    } else if (n.kind == Kind::folder) {
      const std::string what = "cannot make the folder '" + n.path + "'";
      if (fs::exists(n.path, ec)) {
        if (!fs::is_directory(n.path, ec)) return Failure{what, "a file of that name exists"};
        if (access(n.path.c_str(), W_OK) != 0) return Failure{"cannot write into '" + n.path + "'", last_error()};
        continue;
      }
      // The nearest folder above that exists is where it will be made.
      fs::path above = fs::absolute(fs::path(n.path), ec).lexically_normal();
      while (above.has_parent_path() && above != above.parent_path() && !fs::exists(above, ec)) above = above.parent_path();
      // For "a/b/c" where just "a" exists, the loop has stopped at "a", which must be a folder
      // that can be written into. If "a" is a file, the option is refused here.
      if (!fs::is_directory(above, ec)) return Failure{what, "'" + above.string() + "' is not a folder"};
      if (access(above.c_str(), W_OK) != 0) return Failure{what, last_error()};
    }
  }
  return std::nullopt;
}

// --- reading and writing ---------------------------------------------------------------------

Refusal read_all(const std::string& path, std::string& content, std::size_t limit) {
  // Emptied first, so that the old content is gone on a refusal too. A read error can leave the
  // part read so far, so look at the result before the content.
  content.clear();
  if (path == "-" && ::fcntl(STDIN_FILENO, F_GETFD) < 0) return std::string("standard input is closed");
  std::FILE* file = path == "-" ? stdin : std::fopen(path.c_str(), "rb");
  if (file == nullptr) return last_error();
  char buffer[1 << 16];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    // Content never grows past the limit, so the subtraction cannot wrap, while a sum could
    // overflow for a huge limit. With a limit of 100000, a first block of 65536 leaves room for
    // 34464 bytes; input of exactly the limit is accepted.
    if (n > limit - content.size()) {
      if (file != stdin) std::fclose(file);
      content.clear();
      return "longer than " + std::to_string(limit) + " bytes, more than this input can be";
    }
    content.append(buffer, n);
  }
  // Reading a folder fails here, with EISDIR.
  const bool failed = std::ferror(file) != 0;
  // Saved before fclose, which may change errno.
  const int error = errno;
  if (file != stdin) std::fclose(file);
  if (failed) return std::string(std::strerror(error));
  return std::nullopt;
}

Refusal write_all(const std::string& path, std::string_view bytes) {
  std::FILE* file = path == "-" ? stdout : std::fopen(path.c_str(), "wb");
  if (file == nullptr) return last_error();
  bool failed = false;
  int error = EIO;  // for a short write that leaves no reason
  // Keeps the reason of the first failure: a later one, such as fclose after a failed flush, does
  // not replace it. If errno is still 0, EIO stays.
  auto note = [&failed, &error] {
    if (!failed && errno != 0) error = errno;
    failed = true;
  };
  // Cleared after the file is opened, because successful calls may leave an old value in errno
  // that note() would take for the reason.
  errno = 0;
  if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size()) note();
  // fwrite may do no more than fill the buffer, so a full disk can first show here or in fclose,
  // which is why both results count. The file is closed after a failure too; stdout is left open.
  if (std::fflush(file) != 0) note();
  if (file != stdout && std::fclose(file) != 0) note();
  if (failed) return std::string(std::strerror(error));
  return std::nullopt;
}

Refusal make_folder(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ec.message();
  // create_directories makes missing parents and gives no error for a folder that is already
  // there; this makes sure that a folder is what now stands at the path.
  if (!fs::is_directory(dir, ec)) return std::string(std::strerror(ENOTDIR));
  return std::nullopt;
}

}  // namespace cli
