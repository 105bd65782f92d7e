// The first pass over a log file on several threads, held to the line-by-line pass
// (CandumpSchedule) on generated logs: where it answers, its counts and last frame time are
// those of the line-by-line pass, which reported nothing; every fault, planted on every line
// (so on both sides of every chunk border, for several numbers of chunks), makes it decline.
#include "sim/scenario/log_survey.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "test/support/work_files.h"

namespace {

using sim::CandumpReader;
using sim::CandumpSchedule;
using sim::CanLogCounts;
using sim::InputError;
using sim::LineReader;
using sim::PlainSurvey;
using sim::SurveyOptions;
using sim::Time;

// The static local asks for the work area once per process, so all tests here share one directory
// and keep apart by file name: planted.log, options.log and other.log.
const std::filesystem::path& work_dir() {
  static const std::filesystem::path dir = test_support::work_area("log_survey_test").fresh("logs");
  return dir;
}

// Gives a new reader on each call, so the survey and the line-by-line pass each read the file from
// its beginning and neither sees how far the other got. Inside this namespace the name hides the
// POSIX call, which is why the last test writes ::open.
std::unique_ptr<LineReader> open(const std::filesystem::path& path) {
  std::string why;
  auto lines = LineReader::open(path.string(), why);
  EXPECT_TRUE(lines) << why;
  return lines;
}

// What the line-by-line pass leaves behind for comparison. The texts in `reported` must stay empty
// for a log the survey answers.
struct Reference {
  CanLogCounts counts;
  std::optional<Time> last_at;
  std::vector<std::string> reported;
};

// The line-by-line first pass, as a run makes it.
Reference line_by_line(const std::filesystem::path& path, const SurveyOptions& o) {
  CandumpSchedule schedule(std::make_unique<CandumpReader>(open(path)), o.start, false);
  // Either the run names its interface or the schedule finds out which ones occur; the survey gets
  // the same choice through the same options.
  if (o.chosen) {
    schedule.choose_interface(*o.chosen);
  } else {
    schedule.survey_interfaces();
  }
  schedule.set_max_gap(o.max_gap);
  Reference r;
  // Set before the first next(), so a fault on the very first line is collected too.
  schedule.on_fault([&r](const InputError& e, std::uint64_t) { r.reported.push_back(e.to_string()); });
  sim::ScheduledFrame frame;
  // The frames themselves are dropped. The loop runs to the end because the counts and the last
  // time are totals over the whole log.
  while (schedule.next(frame) == sim::FrameSource::Status::frame) {
  }
  r.counts = schedule.counts();
  r.last_at = schedule.last_at();
  return r;
}

void expect_same(const PlainSurvey& s, const Reference& r) {
  // The message is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(r.reported.empty()) << r.reported.front();
  EXPECT_FALSE(r.counts.failure.has_value());
  EXPECT_EQ(s.counts.frames, r.counts.frames);
  // Skipped lines are compared kind by kind, so a comment counted as some other kind fails even
  // when the totals agree. A plain log has such counts as well, since make_log puts a comment in
  // it.
  for (std::size_t k = 0; k < sim::kInputFaultKinds; ++k) EXPECT_EQ(s.counts.skipped[k], r.counts.skipped[k]) << "kind " << k;
  EXPECT_EQ(s.counts.interfaces, r.counts.interfaces);
  EXPECT_EQ(s.counts.long_gaps, r.counts.long_gaps);
  EXPECT_EQ(s.counts.shortened_gaps, r.counts.shortened_gaps);
  EXPECT_EQ(s.counts.longest_gap, r.counts.longest_gap);
  EXPECT_EQ(s.last_at, r.last_at);
}

// A log of `lines` frames of varied length (standard and extended, 0 to 8 bytes), 7 ms apart
// from `first_ms`, with a comment and a blank line among them; `plant` may change line i.
std::string make_log(int lines, int first_ms, const std::function<std::string(int, const std::string&)>& plant) {
  std::string log = "# logged on the test bench\n";
  for (int i = 0; i < lines; ++i) {
    const int ms = first_ms + 7 * i;
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, "(%d.%06d)", ms / 1000, (ms % 1000) * 1000);
    std::string line = std::string(stamp) + " can0 ";
    char id[16];
    std::snprintf(id, sizeof id, i % 3 == 0 ? "18FF%04X#" : "%03X#", i % 3 == 0 ? i : 0x100 + i);
    line += id;
    for (int b = 0; b < i % 9; ++b) line += "A5";
    // `plant` gets the line without its line end, so it can add a "\r" to make CR LF, or a "\n"
    // and more text to put in whole lines.
    log += plant(i, line) + "\n";
    if (i == lines / 2) log += "\n";
  }
  return log;
}

std::string as_is(int, const std::string& line) { return line; }

// One change to the log. `plant` is called for every line i and decides by itself what to do with
// `at`, since some changes reach further than that one line.
struct Planted {
  const char* what;
  bool plain;  // the log stays plain: the survey must answer
  std::function<std::string(int i, int at, const std::string& line)> plant;
};

// Each change is planted at each of the 24 lines, and each such log is surveyed with four numbers
// of chunks. Plain logs must give the reference's figures, the others no answer at all.
TEST(LogSurvey, AgreesWithTheLineByLinePassOrDeclinesWithAFaultOnAnyLine) {
  const std::filesystem::path path = work_dir() / "planted.log";
  constexpr int kLines = 24;
  // The stamp of line i as make_log writes it, for faults in time.
  const auto stamp = [](int ms) {
    char text[40];
    std::snprintf(text, sizeof text, "(%d.%06d)", ms / 1000, (ms % 1000) * 1000);
    return std::string(text);
  };
  // Keeps all that follows the closing parenthesis, its space included, so a new stamp can be put
  // straight in front.
  const auto rest = [](const std::string& line) { return line.substr(line.find(')') + 1); };
  const std::vector<Planted> planted = {
      {"a comment after the line", true, [](int i, int at, const std::string& l) { return i == at ? l + "\n// noted" : l; }},
      {"a blank line after it", true, [](int i, int at, const std::string& l) { return i == at ? l + "\n" : l; }},
      {"a CR LF line end", true, [](int i, int at, const std::string& l) { return i == at ? l + "\r" : l; }},
      {"the stamp of the line before", true,
       [&](int i, int at, const std::string& l) { return i == at && i > 0 ? stamp(1000 + 7 * (i - 1)) + rest(l) : l; }},
      {"a malformed identifier", false,
       [](int i, int at, const std::string& l) { return i == at ? l.substr(0, l.find('#') - 1) + "#00" : l; }},
      {"a stamp going backwards", false,
       [&](int i, int at, const std::string& l) { return i == std::max(at, 1) ? stamp(1000 + 7 * i - 20) + rest(l) : l; }},
      {"a frame of a second interface", false,
       [](int i, int at, const std::string& l) { return i == at ? l.substr(0, l.find("can0")) + "can1" + l.substr(l.find("can0") + 4) : l; }},
      {"a CAN FD frame", false, [](int i, int at, const std::string& l) { return i == at ? l + "\n(1.0) can0 123##1AA" : l; }},
      {"an error frame", false, [](int i, int at, const std::string& l) { return i == at ? l + "\n(1.0) can0 20000080#0000000000000000" : l; }},
      {"a gap of 61 s before it", false,
       [&](int i, int at, const std::string& l) { return i >= std::max(at, 1) ? stamp(1000 + 7 * i + 61000) + rest(l) : l; }},
      {"a line the reader cuts", false,
       [](int i, int at, const std::string& l) { return i == at ? "# " + std::string(LineReader::kLongestLine, 'x') + "\n" + l : l; }},
  };
  SurveyOptions o;
  o.start = Time{3'000'000'000};
  // Lets even this small log be shared out; a high minimum makes the survey decline, as the last
  // test shows.
  o.least_chunk = 1;
  for (const Planted& p : planted) {
    for (int at = 0; at < kLines; ++at) {
      const std::string log = make_log(kLines, 1000, [&](int i, const std::string& line) { return p.plant(i, at, line); });
      test_support::write_file(path, log);
      // Made once per log, as the number of threads plays no part in it.
      const Reference reference = line_by_line(path, o);
      for (unsigned threads : {2u, 3u, 4u, 7u}) {
        SCOPED_TRACE(std::string(p.what) + " at line " + std::to_string(at) + ", " + std::to_string(threads) + " chunks");
        o.threads = threads;
        // The reader lives only until the end of this statement, so the result has to stand on its
        // own.
        const std::optional<PlainSurvey> survey = sim::survey_plain_log(*open(path), o);
        if (!p.plain) {
          EXPECT_FALSE(survey.has_value());
          continue;
        }
        ASSERT_TRUE(survey.has_value());
        expect_same(*survey, reference);
      }
    }
  }
}

TEST(LogSurvey, TakesTheRunsStartChosenInterfaceAndLongestGapAsTheLineByLinePassDoes) {
  const std::filesystem::path path = work_dir() / "options.log";
  struct Case {
    const char* what;
    int first_ms;
    std::optional<Time> start;
    std::optional<std::string> chosen;
    std::optional<Time> max_gap;
    bool answers;
  };
  // Without a start, the stamps count from reset, so a first stamp at 70 s is itself a long gap;
  // with a start it is not. Times are in nanoseconds and the frames lie 7 ms apart: a longest gap
  // of 7'000'000 is just met and changes nothing, while 6'999'999 is exceeded by every gap.
  const Case cases[] = {
      {"stamps as times after reset", 1000, std::nullopt, std::nullopt, std::nullopt, true},
      {"a first stamp 70 s after reset is a long gap", 70'000, std::nullopt, std::nullopt, std::nullopt, false},
      {"a first stamp 70 s after reset with a start", 70'000, Time{3'000'000'000}, std::nullopt, std::nullopt, true},
      {"the chosen interface", 1000, Time{3'000'000'000}, std::string("can0"), std::nullopt, true},
      {"another chosen interface", 1000, Time{3'000'000'000}, std::string("can1"), std::nullopt, false},
      {"a longest gap above every gap", 1000, Time{3'000'000'000}, std::nullopt, Time{7'000'000}, true},
      {"a longest gap below the gaps", 1000, Time{3'000'000'000}, std::nullopt, Time{6'999'999}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::write_file(path, make_log(40, c.first_ms, as_is));
    SurveyOptions o;
    o.start = c.start;
    o.chosen = c.chosen;
    o.max_gap = c.max_gap;
    o.threads = 3;
    o.least_chunk = 1;
    const std::optional<PlainSurvey> survey = sim::survey_plain_log(*open(path), o);
    ASSERT_EQ(survey.has_value(), c.answers);
    // Some cases rightly have no survey, so there is nothing to compare in them.
    if (survey) expect_same(*survey, line_by_line(path, o));
  }
}

TEST(LogSurvey, LeavesLogsItCannotVouchForToTheLineByLinePass) {
  const std::filesystem::path path = work_dir() / "other.log";
  const std::string plain = make_log(30, 1000, as_is);
  struct Case {
    const char* what;
    std::string text;
    std::uint64_t least_chunk;
  };
  // The last case is the plain log itself, declined only because the least chunk is as large as
  // the whole file, which leaves no room for a second one.
  const Case cases[] = {
      {"an ASC log", "date Tue Nov 14 10:13:20.000 PM 2023\nbase hex  timestamps absolute\n" + std::string(200, '\n'), 1},
      {"no CAN log", "hello\n" + plain, 1},
      {"a file too small to share out", plain, plain.size()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test_support::write_file(path, c.text);
    SurveyOptions o;
    o.threads = 4;
    o.least_chunk = c.least_chunk;
    EXPECT_FALSE(sim::survey_plain_log(*open(path), o).has_value());
  }
  // Where the reading began is where the survey begins: standard input given the file read
  // past its first line.
  test_support::write_file(path, "garbage\n" + plain);
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // "garbage" and its line end are eight bytes, so the descriptor now stands at the start of the
  // plain log.
  ASSERT_EQ(::lseek(fd, 8, SEEK_SET), 8);
  LineReader past(fd, "<stdin>", true);
  SurveyOptions o;
  o.threads = 4;
  o.least_chunk = 1;
  const std::optional<PlainSurvey> survey = sim::survey_plain_log(past, o);
  ASSERT_TRUE(survey.has_value());
  EXPECT_EQ(survey->counts.frames, 30u);
  // The log's own first line is its only comment. Counting it shows that the survey began exactly
  // at the descriptor's position, neither at the garbage before it nor a line too late.
  EXPECT_EQ(survey->counts.skipped_of(sim::InputFault::comment), 1u);
}

}  // namespace
