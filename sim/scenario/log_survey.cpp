#include "sim/scenario/log_survey.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "sim/scenario/log_text.h"

namespace sim {

namespace {

// Read per call; a line being cut may add up to LineReader::kLongestLine before it.
constexpr std::size_t kReadBlock = std::size_t{1} << 18;

// A gap CandumpSchedule would report (and with a longest gap set, shorten).
bool reported_gap(Time gap, const SurveyOptions& o) { return CandumpSchedule::reports_gap(gap, o.max_gap); }

// The lines that begin in [begin, end) of the file: what they hold, as long as they are plain.
struct Chunk {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  bool plain = true;
  std::uint64_t frames = 0;
  std::uint64_t blank = 0;
  std::uint64_t comment = 0;
  std::uint64_t first = 0;  // stamps of the first and last frame
  std::uint64_t last = 0;
  std::string interface;
  // What the chunk's first line that says anything of the format says (nothing: no CAN log).
  std::optional<LogFormat> says = LogFormat::unknown;
};

class ChunkSurvey {
 public:
  ChunkSurvey(Chunk& chunk, const SurveyOptions& options) : c_(chunk), o_(options) {}

  // Whether the line is plain; counts it.
  bool take(std::string_view text) {
    // The first line of the file that says what the log is decides it; until the chunks are
    // joined it is not known which chunk holds it. Every line is read as candump meanwhile.
    if (c_.says && *c_.says == LogFormat::unknown) c_.says = detect_log_format(text);
    switch (parse_candump_line(text, 0, record_, error_)) {
      case LineKind::record: break;
      case LineKind::blank: ++c_.blank; return true;
      case LineKind::comment: ++c_.comment; return true;
      default: return false;
    }
    const std::uint64_t stamp = record_.time_ns;
    if (c_.frames == 0) {
      c_.interface = record_.interface;
      c_.first = stamp;
    } else if (!log_text::same_text(record_.interface, c_.interface) || stamp < c_.last ||
               reported_gap(stamp - c_.last, o_)) {
      return false;
    }
    c_.last = stamp;
    ++c_.frames;
    return true;
  }

 private:
  Chunk& c_;
  const SurveyOptions& o_;
  CandumpRecord record_;
  InputError error_;
};

// Reads the lines of `chunk` (reading on past its end for the line that crosses it) with
// pread, which leaves the descriptor's offset alone. Gives up when another chunk did.
void survey_chunk(int fd, std::uint64_t file_begin, Chunk& chunk, const SurveyOptions& options,
                  std::atomic<bool>& given_up) {
  ChunkSurvey survey(chunk, options);
  std::unique_ptr<char[]> buffer(new char[kReadBlock + LineReader::kLongestLine]);
  // A chunk that begins inside the file begins after the first line end from the byte before.
  bool skipping = chunk.begin > file_begin;
  std::uint64_t base = skipping ? chunk.begin - 1 : chunk.begin;  // the offset of buffer[0]
  std::size_t used = 0;
  std::size_t filled = 0;
  const auto fail = [&] {
    chunk.plain = false;
    given_up.store(true, std::memory_order_relaxed);
  };
  // Whether the chunk goes on after the line at `start`.
  const auto line = [&](std::uint64_t start, std::string_view text) {
    if (skipping) {
      skipping = false;
      return true;
    }
    if (start >= chunk.end) return false;
    // A line the line reader would cut is not plain.
    if (text.size() + 1 >= LineReader::kLongestLine || !survey.take(text)) {
      fail();
      return false;
    }
    return true;
  };
  for (;;) {
    while (used < filled) {
      const char* start = buffer.get() + used;
      const void* newline = std::memchr(start, '\n', filled - used);
      if (newline == nullptr) break;
      const auto length = static_cast<std::size_t>(static_cast<const char*>(newline) - start);
      const std::uint64_t at = base + used;
      used += length + 1;
      if (!line(at, std::string_view(start, length))) return;
    }
    if (given_up.load(std::memory_order_relaxed)) {
      chunk.plain = false;
      return;
    }
    if (used > 0) {
      std::memmove(buffer.get(), buffer.get() + used, filled - used);
      base += used;
      filled -= used;
      used = 0;
    }
    if (filled >= LineReader::kLongestLine) {
      fail();
      return;
    }
    ssize_t n = 0;
    do {
      n = ::pread(fd, buffer.get() + filled, kReadBlock, static_cast<off_t>(base + filled));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      fail();
      return;
    }
    if (n == 0) {
      // The end of the file: what is left is its last line, without a line end.
      if (filled > 0) line(base, std::string_view(buffer.get(), filled));
      return;
    }
    filled += static_cast<std::size_t>(n);
  }
}

}  // namespace

unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

std::optional<PlainSurvey> survey_plain_log(const LineReader& lines, const SurveyOptions& options) {
  if (lines.is_stream() || lines.start_offset() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(lines.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto begin = static_cast<std::uint64_t>(lines.start_offset());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size <= begin) return std::nullopt;
  const std::uint64_t length = size - begin;

  unsigned threads = options.threads != 0 ? options.threads : usable_processors();
  if (threads > kMostThreads) threads = kMostThreads;
  const std::uint64_t least = options.least_chunk == 0 ? 1 : options.least_chunk;
  const std::uint64_t chunks = std::min<std::uint64_t>(threads, length / least);
  if (chunks < 2) return std::nullopt;

  std::vector<Chunk> parts(chunks);
  for (std::uint64_t k = 0; k < chunks; ++k) {
    parts[k].begin = begin + length * k / chunks;
    parts[k].end = begin + length * (k + 1) / chunks;
  }
  std::atomic<bool> given_up{false};
  {
    std::vector<std::thread> workers;
    workers.reserve(chunks - 1);
    for (std::uint64_t k = 1; k < chunks; ++k) {
      workers.emplace_back([&, k] { survey_chunk(lines.fd(), begin, parts[k], options, given_up); });
    }
    survey_chunk(lines.fd(), begin, parts[0], options, given_up);
    for (std::thread& t : workers) t.join();
  }

  // The chunks in order, as the line-by-line pass would have met their lines.
  PlainSurvey survey;
  CanLogCounts& counts = survey.counts;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::string interface;
  std::optional<LogFormat> format = LogFormat::unknown;
  for (const Chunk& c : parts) {
    if (!c.plain) return std::nullopt;
    if (format == LogFormat::unknown) format = c.says;
    if (format != LogFormat::unknown && format != LogFormat::candump) return std::nullopt;
    counts.skipped[static_cast<std::size_t>(InputFault::blank)] += c.blank;
    counts.skipped[static_cast<std::size_t>(InputFault::comment)] += c.comment;
    if (c.frames == 0) continue;
    if (counts.frames == 0) {
      interface = c.interface;
      if (options.chosen && interface != *options.chosen) return std::nullopt;
      // Without a start, the first stamp is a time after reset: the gap from reset counts.
      if (!options.start && reported_gap(c.first, options)) return std::nullopt;
      first = c.first;
    } else if (c.interface != interface || c.first < last || reported_gap(c.first - last, options)) {
      return std::nullopt;
    }
    last = c.last;
    counts.frames += c.frames;
  }
  if (counts.frames > 0) {
    counts.interfaces.emplace_back(interface, counts.frames);
    survey.last_at = options.start ? *options.start + (last - first) : last;
  }
  return survey;
}

}  // namespace sim
