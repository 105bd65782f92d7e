// Runs a built program of this project as a child process, for end-to-end tests: standard
// input from a string, standard output and error collected, the exit status kept apart
// from an end by a signal.
#ifndef VELMORA_TEST_PROGRAM_H
#define VELMORA_TEST_PROGRAM_H

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace test_support {

struct ProgramResult {
  bool exited = false;  // ended by exit, not by a signal
  int status = -1;      // its exit status when it exited
  std::string out;
  std::string err;
};

namespace detail {

// An unlinked temporary file that the child inherits as one of its standard streams.
class TempStream {
 public:
  explicit TempStream(const std::string& content = "") : file_(std::tmpfile()) {
    if (file_ != nullptr && !content.empty()) {
      std::fwrite(content.data(), 1, content.size(), file_);
      std::fflush(file_);
      std::rewind(file_);
    }
  }
  ~TempStream() {
    if (file_ != nullptr) std::fclose(file_);
  }
  TempStream(const TempStream&) = delete;
  TempStream& operator=(const TempStream&) = delete;
  int fd() const { return file_ != nullptr ? fileno(file_) : -1; }
  std::string text() const {
    std::string s;
    if (file_ == nullptr) return s;
    std::rewind(file_);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) s.append(buffer, n);
    return s;
  }

 private:
  std::FILE* file_;
};

}  // namespace detail

inline ProgramResult run_program(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& input = "") {
  detail::TempStream in(input), out, err;
  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (in.fd() < 0 || out.fd() < 0 || err.fd() < 0) _exit(127);
    dup2(in.fd(), 0);
    dup2(out.fd(), 1);
    dup2(err.fd(), 2);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  ProgramResult result;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid) {
    result.exited = WIFEXITED(status);
    result.status = result.exited ? WEXITSTATUS(status) : -1;
  }
  result.out = out.text();
  result.err = err.text();
  return result;
}

}  // namespace test_support

#endif
