// Candump logs read as streams: lines cut from a pipe as they arrive, in pieces; a file read
// through in blocks; bad lines skipped and counted by kind, each kind reported once.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "sim/scenario/candump.h"
#include "sim/scenario/scenario.h"

namespace {

using sim::CandumpReader;
using sim::CandumpSchedule;
using sim::FrameSource;
using sim::InputError;
using sim::InputFault;
using sim::LineReader;
using sim::ScheduledFrame;
using sim::Time;

// A pipe whose read end a LineReader takes; the test writes into the other end.
struct Pipe {
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() { close_writer(); }
  void write(const std::string& text) const { ASSERT_EQ(::write(write_end, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
  void close_writer() {
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
  int read_end = -1;
  int write_end = -1;
};

std::string poll_line(LineReader& reader, LineReader::Status expected) {
  std::string_view line;
  EXPECT_EQ(reader.poll(line), expected);
  return expected == LineReader::Status::line ? std::string(line) : std::string();
}

TEST(LineReader, APipeGivesEachLineOnceItIsWholeAndTheLastOneWithoutItsEnd) {
  Pipe pipe;
  LineReader reader(pipe.read_end, "<pipe>", true);
  EXPECT_TRUE(reader.is_stream());
  poll_line(reader, LineReader::Status::wait);
  pipe.write("(1.0) can0 16");
  poll_line(reader, LineReader::Status::wait);  // half a line is no line yet
  pipe.write("0#2A00\r\n\n(2.0) can0 7FF#\n(3.0");
  EXPECT_EQ(poll_line(reader, LineReader::Status::line), "(1.0) can0 160#2A00\r");
  EXPECT_EQ(poll_line(reader, LineReader::Status::line), "");
  EXPECT_EQ(poll_line(reader, LineReader::Status::line), "(2.0) can0 7FF#");
  EXPECT_EQ(reader.line_number(), 3u);
  poll_line(reader, LineReader::Status::wait);
  pipe.write(") can0 050#01");
  pipe.close_writer();
  EXPECT_EQ(poll_line(reader, LineReader::Status::line), "(3.0) can0 050#01");
  poll_line(reader, LineReader::Status::end);
  poll_line(reader, LineReader::Status::end);
}

TEST(LineReader, AFileIsCutInBlocksWithLinesAcrossTheirBordersAndOverlongLinesCut) {
  const std::filesystem::path path = std::filesystem::temp_directory_path() / ("candump_stream_" + std::to_string(getpid()));
  std::vector<std::string> lines;
  std::string text;
  for (int i = 0; i < 20000; ++i) {
    lines.push_back("(" + std::to_string(i) + ".000001) can0 " + std::string(static_cast<std::size_t>(i % 37), 'A'));
    text += lines.back() + "\n";
  }
  const std::string overlong(LineReader::kLongestLine + 100, 'x');
  text += overlong + "\nlast\n";
  {
    std::ofstream file(path, std::ios::binary);
    file << text;
  }
  std::string why;
  auto reader = LineReader::open(path.string(), why);
  ASSERT_TRUE(reader) << why;
  EXPECT_FALSE(reader->is_stream());
  for (int pass = 0; pass < 2; ++pass) {
    std::string_view line;
    for (const std::string& expected : lines) {
      ASSERT_EQ(reader->next(line), LineReader::Status::line);
      ASSERT_EQ(line, expected);
    }
    ASSERT_EQ(reader->next(line), LineReader::Status::line);
    EXPECT_EQ(line.size(), LineReader::kLongestLine);
    EXPECT_TRUE(line == std::string_view(overlong).substr(0, LineReader::kLongestLine)) << line.substr(0, 80);
    ASSERT_EQ(reader->next(line), LineReader::Status::line);
    EXPECT_EQ(line, "last");
    EXPECT_EQ(reader->line_number(), lines.size() + 2);
    EXPECT_EQ(reader->next(line), LineReader::Status::end);
    ASSERT_TRUE(reader->rewind());  // the second pass reads the same lines
  }
  std::filesystem::remove(path);
  EXPECT_FALSE(LineReader::open(path.string(), why));
  EXPECT_EQ(why, "No such file or directory");
}

TEST(CandumpSchedule, BadLinesAreSkippedCountedByKindAndReportedWithTheirNumberOfTheKind) {
  Pipe pipe;
  pipe.write(
      "(10.000000) can0 160#2A00\n"
      "(10.100000) can0 160#2Z00\n"         // malformed
      "(10.200000) can0 123##1\n"          // CAN FD
      "(10.300000) can0 20000080#0000\n"   // error frame
      "# a comment\n"
      "(9.500000) can0 050#01\n"           // earlier than the frame before
      "(10.400000) can0 7FF#\n"
      "(10.500000) can0 nonsense\n"        // malformed again: counted, not reported
      "(10.600000) can0 123##0\n"
      "(10.700000) can0 00000123#R3\n");
  pipe.close_writer();
  CandumpSchedule schedule(std::make_unique<CandumpReader>(std::make_unique<LineReader>(pipe.read_end, "<stdin>", true)),
                           Time{3'000'000'000}, false);
  std::vector<InputError> reported;
  schedule.on_fault([&](const InputError& e, std::uint64_t nth) {
    if (nth == 1) reported.push_back(e);
  });
  std::vector<ScheduledFrame> frames;
  ScheduledFrame f;
  while (schedule.next(f) == FrameSource::Status::frame) frames.push_back(f);

  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].at, 3'000'000'000u);
  EXPECT_EQ(frames[1].at, 3'400'000'000u);
  EXPECT_EQ(frames[1].line, 7u);
  EXPECT_EQ(frames[2].at, 3'700'000'000u);
  EXPECT_TRUE(frames[2].frame.extended && frames[2].frame.remote);
  ASSERT_EQ(reported.size(), 4u);
  EXPECT_EQ(reported[0].to_string(), "<stdin>:2:23: bad hex digit 'Z' in the data");
  EXPECT_EQ(reported[1].kind, InputFault::fd_frame);
  EXPECT_EQ(reported[1].line, 3u);
  EXPECT_EQ(reported[2].kind, InputFault::error_frame);
  EXPECT_EQ(reported[3].kind, InputFault::backwards);
  EXPECT_EQ(reported[3].line, 6u);
  EXPECT_EQ(schedule.skipped(InputFault::malformed), 2u);
  EXPECT_EQ(schedule.skipped(InputFault::fd_frame), 2u);
  EXPECT_EQ(schedule.skipped(InputFault::comment), 1u);
  EXPECT_EQ(schedule.skipped(), 7u);
  EXPECT_EQ(schedule.frames(), 3u);
}

TEST(CandumpSchedule, WithoutAStartTheStampsAreVirtualTimesAndAPolledStreamWaits) {
  Pipe pipe;
  CandumpSchedule schedule(std::make_unique<CandumpReader>(std::make_unique<LineReader>(pipe.read_end, "<stdin>", true)),
                           std::nullopt, true);
  ScheduledFrame f;
  EXPECT_EQ(schedule.next(f), FrameSource::Status::wait);
  pipe.write("(0000000004.250000) can0 160#2A00\n(0000000004.");
  ASSERT_EQ(schedule.next(f), FrameSource::Status::frame);
  EXPECT_EQ(f.at, 4'250'000'000u);
  EXPECT_EQ(schedule.next(f), FrameSource::Status::wait);
  pipe.write("5) can0 160#2A01\n");
  pipe.close_writer();
  ASSERT_EQ(schedule.next(f), FrameSource::Status::frame);
  EXPECT_EQ(f.at, 4'500'000'000u);
  EXPECT_EQ(schedule.next(f), FrameSource::Status::end);
}

// A schedule over `text` given through a pipe, as a stream is read.
struct Fed {
  explicit Fed(const std::string& text, std::optional<Time> start = Time{3'000'000'000}) {
    pipe.write(text);
    pipe.close_writer();
    schedule = std::make_unique<CandumpSchedule>(
        std::make_unique<CandumpReader>(std::make_unique<LineReader>(pipe.read_end, "bus.log", true)), start, false);
    schedule->on_fault([this](const InputError& e, std::uint64_t) { reported.push_back(e); });
  }
  std::vector<ScheduledFrame> drain() {
    std::vector<ScheduledFrame> frames;
    ScheduledFrame f;
    while (schedule->next(f) == FrameSource::Status::frame) frames.push_back(f);
    return frames;
  }
  Pipe pipe;
  std::unique_ptr<CandumpSchedule> schedule;
  std::vector<InputError> reported;
};

const char* const kTwoBuses =
    "(1.000000) can0 160#2A00\n"
    "(1.050000) can1 050#01\n"
    "(1.100000) can0 160#2A01\n"
    "(1.150000) can1 050#02\n";

TEST(CandumpSchedule, TakesOneInterfaceTheChosenOneOrTheFirstUntilASecondAppears) {
  {
    SCOPED_TRACE("chosen");
    Fed fed(kTwoBuses);
    fed.schedule->choose_interface("can1");
    const std::vector<ScheduledFrame> frames = fed.drain();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].line, 2u);
    EXPECT_EQ(frames[0].at, 3'000'000'000u);  // the chosen interface's first frame starts the run
    EXPECT_EQ(frames[1].at, 3'100'000'000u);
    EXPECT_EQ(fed.schedule->skipped(InputFault::other_interface), 2u);
    EXPECT_TRUE(fed.reported.empty());  // counted, not named
    EXPECT_FALSE(fed.schedule->failed());
  }
  {
    SCOPED_TRACE("none chosen");
    Fed fed(kTwoBuses);
    const std::vector<ScheduledFrame> frames = fed.drain();
    ASSERT_EQ(frames.size(), 1u);
    ASSERT_TRUE(fed.schedule->failed());
    EXPECT_EQ(fed.schedule->failure()->kind, InputFault::second_interface);
    EXPECT_EQ(fed.schedule->failure()->to_string(),
              "bus.log:2: a frame from a second interface, can1, after those from can0: the log is of several buses; "
              "choose one with --can-iface NAME");
  }
  {
    SCOPED_TRACE("survey");
    Fed fed(kTwoBuses);
    fed.schedule->survey_interfaces();
    EXPECT_EQ(fed.drain().size(), 4u);
    const auto& interfaces = fed.schedule->counts().interfaces;
    ASSERT_EQ(interfaces.size(), 2u);
    EXPECT_EQ(interfaces[0], (std::pair<std::string, std::uint64_t>{"can0", 2}));
    EXPECT_EQ(interfaces[1], (std::pair<std::string, std::uint64_t>{"can1", 2}));
  }
}

TEST(CandumpSchedule, StrictEndsTheReadingAtTheFirstMalformedLineOrBackwardStamp) {
  for (const char* text : {"(1.0) can0 160#00\n(1.1) can0 160#0G\n(1.2) can0 160#01\n",
                           "(1.0) can0 160#00\n(0.9) can0 160#01\n(1.2) can0 160#01\n"}) {
    SCOPED_TRACE(text);
    Fed tolerant(text);
    EXPECT_EQ(tolerant.drain().size(), 2u);
    EXPECT_EQ(tolerant.schedule->counts().problems(), 1u);
    EXPECT_FALSE(tolerant.schedule->failed());

    Fed strict(text);
    strict.schedule->set_strict(true);
    EXPECT_EQ(strict.drain().size(), 1u);
    ASSERT_TRUE(strict.schedule->failed());
    EXPECT_EQ(strict.schedule->failure()->line, 2u);
  }
}

TEST(CandumpSchedule, LongGapsAreReportedAndAMaxGapShortensEachKeepingTheSpacingAfter) {
  const std::string text =
      "(1700000000.000000) can0 160#00\n"
      "(1700000000.500000) can0 160#01\n"
      "(1731536000.500000) can0 160#02\n"   // a year later
      "(1731536000.600000) can0 160#03\n"
      "(1731536090.600000) can0 160#04\n";  // 90 s later
  {
    SCOPED_TRACE("as logged");
    Fed fed(text);
    const std::vector<ScheduledFrame> frames = fed.drain();
    ASSERT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[2].at, 3'000'000'000u + 31'536'000'500'000'000u);
    ASSERT_EQ(fed.reported.size(), 2u);
    EXPECT_EQ(fed.reported[0].kind, InputFault::long_gap);
    EXPECT_EQ(fed.reported[0].to_string(),
              "bus.log:3: a gap of 31536000.000000 s (365.0 days) in the log before this frame: the run spends it in "
              "virtual time (--max-gap SECONDS shortens it)");
    EXPECT_EQ(fed.reported[1].line, 5u);
    EXPECT_EQ(fed.schedule->counts().long_gaps, 2u);
    EXPECT_EQ(fed.schedule->counts().longest_gap_line, 3u);
  }
  {
    SCOPED_TRACE("--max-gap 2");
    Fed fed(text);
    fed.schedule->set_max_gap(Time{2'000'000'000});
    const std::vector<ScheduledFrame> frames = fed.drain();
    ASSERT_EQ(frames.size(), 5u);
    const Time expected[] = {3'000'000'000, 3'500'000'000, 5'500'000'000, 5'600'000'000, 7'600'000'000};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(frames[i].at, expected[i]) << i;
    EXPECT_EQ(fed.schedule->counts().shortened_gaps, 2u);
    EXPECT_EQ(fed.schedule->counts().long_gaps, 0u);
    ASSERT_EQ(fed.reported.size(), 2u);
    EXPECT_NE(fed.reported[0].message.find("shortened to 2.000000 s"), std::string::npos) << fed.reported[0].message;
  }
  {
    SCOPED_TRACE("stamps as virtual times: the time before the first frame is a gap too");
    Fed fed("(1700000000.000000) can0 160#00\n(1700000000.250000) can0 160#01\n", std::nullopt);
    fed.schedule->set_max_gap(Time{4'000'000'000});
    const std::vector<ScheduledFrame> frames = fed.drain();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].at, 4'000'000'000u);
    EXPECT_EQ(frames[1].at, 4'250'000'000u);
  }
}

TEST(CandumpSchedule, AnInputThatIsNoLogEndsAtItsFirstLine) {
  Fed fed(std::string(40000, '\0') + "\n(1.0) can0 160#00\n");  // within a pipe's buffer
  EXPECT_TRUE(fed.drain().empty());
  ASSERT_TRUE(fed.schedule->failed());
  EXPECT_EQ(fed.schedule->failure()->kind, InputFault::not_a_log);
  EXPECT_EQ(fed.schedule->failure()->line, 1u);
  EXPECT_EQ(fed.schedule->failure()->column, 1u);
  EXPECT_NE(fed.schedule->failure()->message.find("found byte 0x00"), std::string::npos);
}

}  // namespace
