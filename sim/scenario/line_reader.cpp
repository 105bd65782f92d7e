// CAN logs as their lines come: a line reader that cuts lines from a file in blocks or from a
// pipe or FIFO as they arrive, and the candump/ASC record reader on top of it.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "sim/scenario/candump.h"
#include "sim/scenario/log_text.h"

namespace sim {

using namespace log_text;  // NOLINT(google-build-using-namespace): the readers' shared helpers

std::unique_ptr<LineReader> LineReader::open(const std::string& path, std::string& error, bool wait_for_writer) {
  if (path == "-") {
    if (::fcntl(STDIN_FILENO, F_GETFD) < 0) {
      error = "standard input is closed";
      return nullptr;
    }
    return std::make_unique<LineReader>(STDIN_FILENO, "<stdin>", false);
  }
  struct stat st {};
  const bool fifo = ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (fifo && !wait_for_writer ? O_NONBLOCK : 0));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    error = std::strerror(errno);
    return nullptr;
  }
  struct stat opened {};
  if (::fstat(fd, &opened) == 0 && S_ISDIR(opened.st_mode)) {
    ::close(fd);
    error = std::strerror(EISDIR);
    return nullptr;
  }
  if (fifo && !wait_for_writer) {
    // Opened without waiting for a writer; reads wait (or are polled) from here on.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  auto reader = std::make_unique<LineReader>(fd, path, true);
  reader->path_ = path;
  return reader;
}

LineReader::LineReader(int fd, std::string label, bool owned)
    : fd_(fd), label_(std::move(label)), owned_(owned), buffer_(new char[kBlock + kLongestLine]) {
  struct stat st {};
  if (::fstat(fd_, &st) == 0) {
    stream_ = !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode);
    fifo_ = S_ISFIFO(st.st_mode);
  }
  if (!stream_) start_offset_ = static_cast<long long>(::lseek(fd_, 0, SEEK_CUR));
}

bool LineReader::rewind() {
  if (stream_ || start_offset_ < 0) return false;
  if (::lseek(fd_, static_cast<off_t>(start_offset_), SEEK_SET) < 0) return false;
  begin_ = end_ = 0;
  line_number_ = 0;
  bytes_read_ = 0;
  ended_ = skipping_ = false;
  return true;
}

LineReader::~LineReader() {
  if (owned_ && fd_ >= 0) ::close(fd_);
}

LineReader::Status LineReader::next(std::string_view& line) { return take(line, true); }
LineReader::Status LineReader::poll(std::string_view& line) { return take(line, false); }

// Cuts the next line out of the buffer; at the end of input the rest is the last line.
bool LineReader::cut(std::string_view& line, bool at_end) {
  const char* start = buffer_.get() + begin_;
  const std::size_t size = end_ - begin_;
  const void* newline = size == 0 ? nullptr : std::memchr(start, '\n', size);
  if (newline != nullptr) {
    const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(newline) - start);
    begin_ += length + 1;
    if (skipping_) {
      // The end of a line that was cut: already returned.
      skipping_ = false;
      return cut(line, at_end);
    }
    line = std::string_view(start, length < kLongestLine ? length : kLongestLine);
    ++line_number_;
    return true;
  }
  if (size >= kLongestLine && !skipping_) {
    // A line too long to hold: returned cut, the rest of it dropped.
    line = std::string_view(start, kLongestLine);
    begin_ = end_;
    skipping_ = true;
    ++line_number_;
    return true;
  }
  if (skipping_) begin_ = end_;
  if (at_end && end_ > begin_) {
    line = std::string_view(start, size);
    begin_ = end_;
    ++line_number_;
    return true;
  }
  return false;
}

long LineReader::fill(bool wait) {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0 && end_ + kBlock > kBlock + kLongestLine) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (stream_) {
    pollfd p{fd_, POLLIN, 0};
    int ready = 0;
    do {
      ready = ::poll(&p, 1, 0);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
      if (!wait) return -2;
      if (on_wait_) on_wait_();
    }
  }
  const std::size_t room = kBlock + kLongestLine - end_;
  ssize_t n = 0;
  do {
    n = ::read(fd_, buffer_.get() + end_, room < kBlock ? room : kBlock);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return -2;
    failure_ = std::strerror(errno);
    return -1;
  }
  end_ += static_cast<std::size_t>(n);
  bytes_read_ += static_cast<std::uint64_t>(n);
  return n;
}

LineReader::Status LineReader::take(std::string_view& line, bool wait) {
  for (;;) {
    if (cut(line, ended_)) return Status::line;
    if (ended_) {
      if (!reopenable_ || wait) return Status::end;
      // A FIFO whose writer closed: a new writer may come, unless the FIFO has gone.
      struct stat st {};
      if (path_.empty() || ::stat(path_.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
        failure_ = "the FIFO " + path_ + " has gone";
        return Status::failed;
      }
      ended_ = false;
    }
    const long n = fill(wait);
    if (n == -2) return Status::wait;
    if (n == -1) return Status::failed;
    if (n == 0) {
      ended_ = true;
      if (reopenable_ && !wait && end_ == begin_) {
        // Nothing cut is pending: report the pause, look again at the next poll.
        struct stat st {};
        if (path_.empty() || ::stat(path_.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) {
          failure_ = "the FIFO " + path_ + " has gone";
          return Status::failed;
        }
        ended_ = false;
        return Status::wait;
      }
    }
  }
}

CandumpReader::Status CandumpReader::read(CandumpRecord& record, InputError& error, bool wait) {
  std::string_view text;
  for (;;) {
    const LineReader::Status status = wait ? lines_->next(text) : lines_->poll(text);
    switch (status) {
      case LineReader::Status::end: return Status::end;
      case LineReader::Status::wait: return Status::wait;
      case LineReader::Status::failed:
        error = InputError{lines_->label(), 0, 0, "cannot read the input: " + lines_->failure(), InputFault::unreadable};
        return Status::failed;
      case LineReader::Status::line: break;
    }
    const std::size_t line_number = lines_->line_number();
    if (format_ == LogFormat::unknown) {
      // The first line that says what the log is decides it, once.
      const std::optional<LogFormat> found = detect_log_format(text);
      if (!found) {
        error = not_a_log_error(text, line_number);
        error.file = lines_->label();
        return Status::failed;
      }
      format_ = *found;
    }
    const LineKind kind = format_ == LogFormat::asc ? asc_.parse(text, line_number, record, error)
                                                    : parse_candump_line(text, line_number, record, error);
    switch (kind) {
      case LineKind::record: return Status::record;
      case LineKind::blank:
      case LineKind::comment:
        error.kind = kind == LineKind::blank ? InputFault::blank : InputFault::comment;
        error.line = line_number;
        error.column = 0;
        return Status::skipped;
      case LineKind::skipped: error.file = lines_->label(); return Status::skipped;
      case LineKind::malformed: error.file = lines_->label(); return Status::malformed;
      case LineKind::header: continue;
    }
  }
}

}  // namespace sim
