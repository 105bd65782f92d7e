// velmora-trace: turns the instrument's serial trace (one raw record per received CAN frame)
// into a candump log, a Vector ASC log or a table of decoded quantities on stdout.
#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tools/cli.h"
#include "tools/frame_writers.h"
#include "tools/parallel_writer.h"
#include "tools/trace_reader.h"

namespace {

constexpr char kProgram[] = "velmora-trace";

constexpr char kHelp[] =
    "usage: velmora-trace [-f candump|asc|table] [-i IFACE] [-o FILE] [--stamp wire|arrival]\n"
    "                     [--start SEC[.FRAC]] [FILE|-]\n"
    "       velmora-trace [-f candump|asc|table] [-i IFACE] [-o FILE] [--stamp wire|arrival]\n"
    "                     --device DEV [--follow]\n"
    "\n"
    "Reads the instrument's serial trace (one record per received CAN frame: identifier\n"
    "high byte, identifier low byte, length, data, 0D 0A) and writes the frames.\n"
    "\n"
    "Options:\n"
    "  -f, --format FORMAT   output format (default candump):\n"
    "                          candump  one line per frame: (SSSSSSSSSS.UUUUUU) IFACE ID#DATA\n"
    "                          asc      Vector ASC log, times counted from the first frame\n"
    "                          table    time, identifier, length, data and decoded quantities\n"
    "  -i, --interface IFACE interface name in candump lines (default can0)\n"
    "  -o, --output FILE     write the frames to FILE (default '-', standard output)\n"
    "      --stamp HOW       how records are stamped:\n"
    "                          wire     the start time plus the wire time of the bytes before\n"
    "                                   the record at 115200 baud (10 bits per byte, 86.8 us);\n"
    "                                   the default for files\n"
    "                          arrival  the host's time when the record's first byte arrived\n"
    "                                   (its read time less the wire time of what came after\n"
    "                                   it); the default for a device, a pipe or a FIFO\n"
    "      --start SEC[.FRAC] with wire stamps: time of the stream's first byte, in seconds\n"
    "                        (default 0)\n"
    "      --device DEV      read a serial device, a pseudo-terminal or a FIFO instead of a file;\n"
    "                        a terminal is set to raw 115200 baud 8N1; the stream may begin\n"
    "                        inside a record\n"
    "      --follow          with --device: keep reading when the device hangs up, reopening\n"
    "                        it, until SIGINT or SIGTERM\n"
    "  -h, --help            show this help and exit\n"
    "      --version         show the program's version\n"
    "\n"
    "FILE is a trace file; '-' or no FILE reads standard input. Input that is not a file is\n"
    "decoded as it arrives, each record written out at once.\n"
    "SIGINT and SIGTERM end reading at once whatever the input; what was read is still written.\n"
    "\n"
    "At the end a summary of records, skipped bytes and damaged records goes to stderr.\n"
    "Exit status: 0 every byte formed a record; 1 an input or output error, or a trace that\n"
    "held damage (skipped bytes or damaged records); 2 a wrong command line.\n";

constexpr unsigned kMostWorkers = 8;

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

struct Options {
  std::string format = "candump";
  std::string iface = "can0";
  std::string device;
  bool follow = false;
  std::string stamp;  // "wire" or "arrival"; empty: chosen by the input
  std::uint64_t start_us = 0;
  bool start_given = false;
  std::string file;
  std::string output = "-";
};

// "SEC" or "SEC.FRAC" with up to six fraction digits.
bool parse_start(const char* text, std::uint64_t* us) {
  std::uint64_t seconds = 0;
  const char* p = text;
  if (*p < '0' || *p > '9') return false;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (seconds > 1'000'000'000'000u) return false;
    seconds = seconds * 10 + static_cast<std::uint64_t>(*p - '0');
  }
  std::uint64_t fraction = 0;
  int digits = 0;
  if (*p == '.') {
    for (++p; *p >= '0' && *p <= '9'; ++p) {
      if (++digits > 6) return false;
      fraction = fraction * 10 + static_cast<std::uint64_t>(*p - '0');
    }
    if (digits == 0) return false;
  }
  if (*p != '\0') return false;
  for (; digits < 6; ++digits) fraction *= 10;
  *us = seconds * 1000000u + fraction;
  return true;
}

std::uint64_t now_us() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
}

// Opens a serial device as the instrument drives its trace: raw, 115200 baud, 8N1, no flow
// control, when it is a terminal. Bytes already waiting are kept.
int open_device(const std::string& path, std::string* error) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *error = std::strerror(errno);
    return -1;
  }
  if (!isatty(fd)) return fd;  // a FIFO or a file: nothing to set
  termios tio{};
  if (tcgetattr(fd, &tio) != 0) {
    *error = std::strerror(errno);
    close(fd);
    return -1;
  }
  cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE | CRTSCTS);
  tio.c_cflag |= CS8 | CLOCAL | CREAD;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  if (cfsetispeed(&tio, B115200) != 0 || cfsetospeed(&tio, B115200) != 0 || tcsetattr(fd, TCSANOW, &tio) != 0) {
    *error = std::strerror(errno);
    close(fd);
    return -1;
  }
  return fd;
}

// Waits for the given time or until SIGINT/SIGTERM; false once a stop was asked for.
bool pause_unless_stopped(long ms, const sigset_t* open_mask) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  ppoll(nullptr, 0, &ts, open_mask);
  return g_stop == 0;
}

// A stop asked for by SIGINT or SIGTERM while they were blocked (they are let through only
// while waiting for input; input that is always ready never waits).
bool stop_pending() {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  return sigismember(&pending, SIGINT) == 1 || sigismember(&pending, SIGTERM) == 1;
}

// The cores this process may run on (taskset limits them), at least one.
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

class Output {
 public:
  explicit Output(std::FILE* file) : file_(file) {}
  tools::TextBuffer text{kBlock + (64u << 10)};
  bool failed = false;
  int error = 0;

  // Output goes out in blocks of about this size (or at once, for live input).
  static constexpr std::size_t kBlock = 1u << 20;

  void flush() {
    if (text.empty()) return;
    put(text.view());
    text.clear();
  }

  // Writes what is buffered, then v.
  bool write(std::string_view v) {
    flush();
    return put(v);
  }

 private:
  bool put(std::string_view v) {
    if (failed) return false;
    if (std::fwrite(v.data(), 1, v.size(), file_) != v.size() || std::fflush(file_) != 0) {
      failed = true;
      error = errno;
    }
    return !failed;
  }

  std::FILE* file_;
};

}  // namespace

int main(int argc, char** argv) {
  const cli::Program program(kProgram, kHelp);
  Options opt;
  std::vector<std::string> files;
  const std::vector<cli::Option> options = {
      cli::text('f', "format", "FORMAT", opt.format),
      cli::text('i', "interface", "IFACE", opt.iface),
      cli::text('o', "output", "FILE", opt.output),
      cli::value(0, "start", "SEC[.FRAC]",
                 [&opt](const std::string& v) -> cli::Refusal {
                   if (!parse_start(v.c_str(), &opt.start_us)) return "bad start time '" + v + "'";
                   opt.start_given = true;
                   return std::nullopt;
                 }),
      cli::text(0, "stamp", "wire|arrival", opt.stamp),
      cli::text(0, "device", "DEV", opt.device),
      cli::flag(0, "follow", opt.follow),
  };
  if (auto status = program.parse(argc, argv, options, files)) return *status;
  if (files.size() > 1) return program.usage_error("more than one input given");
  if (files.size() == 1) opt.file = files.front();
  if (opt.format != "candump" && opt.format != "asc" && opt.format != "table")
    return program.usage_error("unknown format '" + opt.format + "' (candump, asc or table)");
  if (opt.iface.find_first_of(" \t\n") != std::string::npos)
    return program.usage_error("bad interface name '" + opt.iface + "'");
  const bool device = !opt.device.empty();
  if (device && !opt.file.empty()) return program.usage_error("give either --device or a file, not both");
  if (opt.follow && !device) return program.usage_error("--follow needs --device");
  if (!opt.stamp.empty() && opt.stamp != "wire" && opt.stamp != "arrival")
    return program.usage_error("unknown stamp '" + opt.stamp + "' (wire or arrival)");
  if (opt.start_given && (opt.stamp == "arrival" || (device && opt.stamp.empty())))
    return program.usage_error("--start applies to wire stamps; arrival stamps are the host's time");
  cli::Paths paths;
  if (auto r = paths.input(device ? "--device" : "the input", device ? opt.device : opt.file.empty() ? "-" : opt.file)) {
    return program.usage_error(*r);
  }
  if (auto r = paths.output("--output", opt.output)) return program.usage_error(*r);
  if (auto failure = paths.check_outputs()) return program.fail(failure->what, failure->why);

  // SIGINT and SIGTERM are let through only while waiting for input, so a stop is never missed.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigset_t stop_signals;
  sigset_t open_mask;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop_signals, &open_mask);
  sigdelset(&open_mask, SIGINT);
  sigdelset(&open_mask, SIGTERM);

  const std::string input_name = device ? opt.device : (opt.file.empty() || opt.file == "-") ? "-" : opt.file;
  int fd = 0;
  std::string error;
  if (device) {
    fd = open_device(opt.device, &error);
    if (fd < 0) {
      return program.fail("cannot open the device '" + opt.device + "'", error);
    }
  } else if (input_name != "-") {
    fd = open(input_name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      return program.fail("cannot read " + cli::quoted_input(input_name), cli::last_error());
    }
  }
  struct stat st {};
  const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  // A file is stamped by wire time; what arrives live (a device, a pipe) by its arrival,
  // unless a start time asks for wire time.
  const bool arrival = opt.stamp.empty() ? !regular && !opt.start_given : opt.stamp == "arrival";

  std::unique_ptr<tools::FrameWriter> writer;
  if (opt.format == "candump") {
    writer = std::make_unique<tools::CandumpWriter>(opt.iface);
  } else if (opt.format == "asc") {
    writer = std::make_unique<tools::AscWriter>(arrival ? now_us() : opt.start_us);
  } else {
    writer = std::make_unique<tools::TableWriter>();
  }

  tools::TraceReader reader(device ? tools::TraceReader::Start::Unsynchronised : tools::TraceReader::Start::AtRecord);
  std::FILE* out_file = opt.output == "-" ? stdout : std::fopen(opt.output.c_str(), "wb");
  if (out_file == nullptr) return program.fail("cannot write " + cli::quoted_output(opt.output), cli::last_error());
  Output out(out_file);
  // A file is formatted on worker threads once its first record (and the header) is written;
  // the reader stays on this thread. Live input is formatted here, record by record. The
  // reader takes a small share of a core (formatting takes the most), so there is a worker
  // for every core the process may use, up to kMostWorkers.
  std::unique_ptr<tools::ParallelWriter> parallel;
  const bool threaded = regular;
  const unsigned cores = usable_cores();
  const unsigned workers = cores < kMostWorkers ? cores : kMostWorkers;
  std::uint64_t read_time_us = 0;
  std::uint64_t last_stamp_us = 0;
  const auto stamp = [&](const tools::TraceRecord& record) {
    if (!arrival) return tools::trace_wire_time_us(opt.start_us, record.offset);
    // On arrival, the record's first byte came its wire time before the last byte read so far.
    const std::uint64_t since = tools::trace_wire_time_us(0, reader.stats().bytes - record.offset);
    std::uint64_t t = read_time_us > since ? read_time_us - since : 0;
    if (t < last_stamp_us) t = last_stamp_us;  // never before the record ahead of it
    last_stamp_us = t;
    return t;
  };
  const std::optional<std::uint64_t> wire_start_us =
      arrival ? std::nullopt : std::optional<std::uint64_t>(opt.start_us);
  auto sink = [&](const tools::TraceRecord& record) {
    if (parallel) {
      // With wire stamps the workers stamp the records from their offsets.
      if (wire_start_us) {
        parallel->add(record);
      } else {
        parallel->add(record, stamp(record));
      }
      return;
    }
    writer->frame(record, stamp(record), out.text);
    if (threaded) {
      parallel = std::make_unique<tools::ParallelWriter>(*writer, workers, wire_start_us,
                                                         [&out](std::string_view text) { return out.write(text); });
    }
  };
  // Runs of records that checked go to the workers as the bytes they are.
  auto runs = [&](const tools::TraceRun& run) {
    if (parallel && wire_start_us) {
      parallel->add(run);
    } else {
      tools::for_each_record(run, sink);
    }
  };

  bool io_error = false;
  // A file is read in large chunks (fewer calls); live input returns what has arrived.
  std::vector<std::uint8_t> buf(256 * 1024);
  // A record waiting only for the start of the next one is handed on once the input has been
  // quiet this long.
  const timespec quiet{0, 20'000'000};
  while (g_stop == 0) {
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ppoll(&pfd, 1, reader.waiting() ? &quiet : nullptr, &open_mask);
    if (ready == 0) {
      reader.idle(sink);
      out.flush();
      continue;
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      program.report("cannot read " + cli::quoted_input(input_name), cli::last_error());
      io_error = true;
      break;
    }
    const ssize_t n = read(fd, buf.data(), buf.size());
    if (n > 0) {
      if (arrival) read_time_us = now_us();
      reader.feed(buf.data(), static_cast<std::size_t>(n), sink, runs);
      if (!regular || out.text.size() > Output::kBlock) out.flush();
      if (out.failed || (parallel && parallel->failed()) || stop_pending()) break;
      continue;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    const bool hang_up = n == 0 || (device && errno == EIO);
    if (!hang_up) {
      program.report("cannot read " + cli::quoted_input(input_name), cli::last_error());
      io_error = true;
      break;
    }
    if (!(device && opt.follow)) break;
    // The device went away (a pseudo-terminal closed, an adapter unplugged): wait for it.
    std::fprintf(stderr, "%s: %s hung up; waiting for it\n", kProgram, opt.device.c_str());
    close(fd);
    fd = -1;
    while (fd < 0 && pause_unless_stopped(500, &open_mask)) fd = open_device(opt.device, &error);
    if (fd < 0) break;
  }
  if (fd > 0) close(fd);

  reader.finish(sink, runs);
  if (parallel) parallel->drain();
  writer->end(out.text);
  out.flush();
  if (out_file != stdout && std::fclose(out_file) != 0 && !out.failed) {
    out.failed = true;
    out.error = errno;
  }
  if (out.failed) {
    program.report("cannot write " + cli::quoted_output(opt.output), std::strerror(out.error != 0 ? out.error : EIO));
    io_error = true;
  }

  const tools::TraceStats& s = reader.stats();
  std::fprintf(stderr, "%s: %" PRIu64 " records, %" PRIu64 " bytes skipped, %" PRIu64 " damaged records\n", kProgram,
               s.records, s.skipped_bytes, s.damaged_records);
  if (io_error) return cli::kFailure;
  return s.damaged_records != 0 || s.skipped_bytes != 0 ? cli::kFailure : cli::kSuccess;
}
