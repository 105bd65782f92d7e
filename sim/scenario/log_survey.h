// The first pass over a CAN log file, on several threads at once: the file cut into chunks at
// line ends, each chunk read by a thread of its own, the chunks' findings joined in order.
//
// It vouches only for a plain log: candump lines of one interface, blank lines and comments,
// time stamps that never go backwards and no gap that a line-by-line pass (CandumpSchedule)
// would report or shorten. Such a log gives that pass nothing to report, and its counts and
// the time of its last frame follow from the chunks' frame counts, first and last stamps.
// For any other file (an ASC log, a line of any other kind, a second interface, a backward
// stamp or a long gap anywhere, also across a chunk border, a read that fails) it answers
// nothing, and the caller reads the file line by line as before: whatever is wrong with a
// log is then found and reported by the one reader that always did.
#ifndef VELMORA_SIM_LOG_SURVEY_H
#define VELMORA_SIM_LOG_SURVEY_H

#include <cstdint>
#include <optional>
#include <string>

#include "sim/scenario/scenario.h"

namespace sim {

struct SurveyOptions {
  // As the CandumpSchedule that would read the file: when its first frame goes on the bus
  // (none: at its own stamp), the interface chosen, the longest gap allowed.
  std::optional<Time> start;
  std::optional<std::string> chosen;
  std::optional<Time> max_gap;
  // Threads to read with (0: one per processor this process may run on, at most kMostThreads).
  unsigned threads = 0;
  // No chunk is smaller than this; a file below two chunks is left to the line-by-line pass.
  std::uint64_t least_chunk = std::uint64_t{1} << 20;
};

struct PlainSurvey {
  CanLogCounts counts;  // as CandumpSchedule::counts() after the whole file
  std::optional<Time> last_at;  // as CandumpSchedule::last_at()
};

inline constexpr unsigned kMostThreads = 8;

// The processors this process may run on (its affinity), at least 1.
unsigned usable_processors();

// Surveys the file `lines` reads (a regular file, from where its reading began; `lines`
// itself is left where it is). Nothing when the log is not plain or the file too small to
// share out.
std::optional<PlainSurvey> survey_plain_log(const LineReader& lines, const SurveyOptions& options);

}  // namespace sim

#endif
