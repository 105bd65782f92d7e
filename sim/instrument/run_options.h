// velmora-sim's command line: what a run is asked to do, the option table that fills it, the
// checks of the whole command line and the scenario it describes.
//
// An option is one row of run_option_table(); a front end that needs its own options adds
// its field to RunOptions and its row to the table.
#ifndef VELMORA_SIM_RUN_OPTIONS_H
#define VELMORA_SIM_RUN_OPTIONS_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/scenario/scenario.h"
#include "tools/cli.h"

namespace sim {

extern const char* const kRunUsage;

struct RunOptions {
  std::optional<std::string> can;
  std::optional<Time> can_start;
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
};

// The option table, each row filling its field of `o`.
std::vector<cli::Option> run_option_table(RunOptions& o);

// The checks that need the whole command line (options that cannot take effect, the paths
// together); a refusal is a wrong command line. Registers every path with `paths`.
cli::Refusal check_run_options(const RunOptions& o, cli::Paths& paths);

// The scenario the options and the files they name describe; an error names file and line.
std::optional<std::string> build_scenario(const RunOptions& o, Scenario& scenario);

}  // namespace sim

#endif
