// velmora-sim's command line: what a run is asked to do, the option table that fills it, the
// checks of the whole command line and the scenario it describes.
//
// An option is one row of run_option_table(); a front end that needs its own options adds
// its field to RunOptions and its row to the table.
#ifndef VELMORA_SIM_RUN_OPTIONS_H
#define VELMORA_SIM_RUN_OPTIONS_H

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/scenario/frame_prefetch.h"
#include "sim/scenario/scenario.h"
#include "tools/cli.h"

namespace sim {

extern const char* const kRunUsage;

struct RunOptions {
  std::optional<std::string> can;
  std::optional<Time> can_start;
  std::optional<std::string> can_iface;  // the interface whose frames are taken
  bool strict = false;                   // the first malformed line of the log is fatal
  std::optional<Time> max_gap;           // the longest gap between frames of the log
  std::vector<KeyPress> presses;
  std::vector<std::string> key_files;
  std::vector<DisplayFault> faults;
  std::vector<Time> snapshots;
  std::optional<Time> until;
  std::optional<std::string> image;
  std::optional<std::string> metrics;
  std::optional<std::string> gdb;  // [ADDRESS:]PORT of the GDB server, with --image
  std::optional<std::string> trace;
  std::optional<std::string> i2c_log;
  std::optional<std::string> png;
  std::optional<std::string> png_dir;
  std::optional<std::string> out;
  std::optional<std::string> vcd;                     // the logic capture
  std::optional<std::pair<Time, Time>> vcd_window;    // its span, FROM before UNTIL
  bool quiet = false;
  // How the CAN log goes on the bus.
  bool can_start_log = false;         // --can-start log: the stamps are virtual times after reset
  std::optional<bool> arrival_time;   // --can-time arrival (true) or log (false)
  // Live (sim/frontends/live/)
  bool live = false;
  int scale = 2;
  std::optional<double> speed = 1.0;  // empty: --speed max
  bool serial_pty = false;
  std::optional<std::string> candump;
};

// The option table, each row filling its field of `o`.
std::vector<cli::Option> run_option_table(RunOptions& o);

// The checks that need the whole command line (options that cannot take effect, the paths
// together); a refusal is a wrong command line. Registers every path with `paths`.
cli::Refusal check_run_options(const RunOptions& o, cli::Paths& paths);

// A key script longer than this is refused (it holds a few lines).
constexpr std::size_t kLongestKeyScript = std::size_t{1} << 20;

// The CAN log of a run: its name in messages, the schedule that puts its frames on the bus,
// and for a file the counts of the first pass over it (the whole log, found before the run).
struct CanInput {
  std::string label;
  std::shared_ptr<CandumpSchedule> schedule;
  // For a file in a batch run: the frames of `schedule` read ahead on a thread of their own
  // (the run's CAN stream then); `schedule` may be looked at only after it stopped, which
  // counts() sees to.
  std::shared_ptr<FramePrefetch> prefetch;
  std::optional<CanLogCounts> scanned;

  // What the log held: the first pass's counts for a file, the stream's so far for a pipe.
  const CanLogCounts& counts() const;

 private:
  mutable CanLogCounts merged_;
};

// The scenario the options and the files they name describe; an error names file and line.
// Skipped lines of the CAN log and its long gaps are reported on standard error as they are
// found (for a file, before the run).
std::optional<std::string> build_scenario(const RunOptions& o, Scenario& scenario, CanInput& can);
std::optional<std::string> build_scenario(const RunOptions& o, Scenario& scenario);

}  // namespace sim

#endif
