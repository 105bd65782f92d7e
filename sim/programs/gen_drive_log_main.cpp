// gen-drive-log: writes the sample drive, a candump log of a three-minute drive of the
// vehicle, as the instrument would see it on its CAN bus. The output is the same on every
// run (no randomness beyond a fixed pseudo-random sequence), so scenarios/drive.log can be
// made again at any time:
//
//   gen-drive-log -o scenarios/drive.log
//
// The drive itself is made in sim/scenario/drive_generator.cpp.
#include <sstream>
#include <string>
#include <vector>

#include "sim/scenario/candump.h"
#include "sim/scenario/drive_generator.h"
#include "tools/cli.h"

namespace {

const char* const kUsage =
    "usage: gen-drive-log [-o FILE]\n"
    "\n"
    "Writes the sample drive as a candump log (\"(1700000000.000000) can0 160#2A00\"), to\n"
    "standard output or to FILE. The output is the same on every run; it is the file\n"
    "scenarios/drive.log:\n"
    "\n"
    "  gen-drive-log > scenarios/drive.log\n"
    "\n"
    "The drive lasts 180 s: standing with the relay closing at 1.5 s, up to 50 km/h, cruising,\n"
    "up to 90 km/h, cruising, braking to 60 km/h and to a stop with regeneration, standing;\n"
    "the relay opens at 172 s.\n"
    "\n"
    "Identifiers and rates:\n"
    "  0x160 motor speed, km/h                               every 100 ms\n"
    "  0x050 pack current, 0.01 A, negative while braking     every 200 ms\n"
    "  0x150 accelerator, percent                             every 500 ms\n"
    "  0x030-0x032, 0x040-0x042 cell voltages 1-24, mV        every 1 s\n"
    "  0x080-0x082, 0x090-0x092, 0x100 temperatures, 0.1 C    every 1 s\n"
    "  0x110, 0x120 bypass flags of cells 1-6 and 13-18       every 1 s\n"
    "  0x000 relay state, 0x130 fan speeds, 0x010 errors, 0x020 warnings  every 1 s\n"
    "Frames are spread over each 100 ms so that no two meet on the bus.\n"
    "\n"
    "Options:\n"
    "  -o, --output FILE  write to FILE instead of standard output (\"-\", the default)\n"
    "  -h, --help         show this text\n"
    "      --version      show the program's version\n"
    "\n"
    "Exit status: 0 success; 1 an unwritable output; 2 a wrong command line.\n";

}  // namespace

int main(int argc, char** argv) {
  const cli::Program program("gen-drive-log", kUsage);
  std::string output = "-";
  std::vector<std::string> operands;
  if (auto status = program.parse(argc, argv, {cli::text('o', "output", "FILE", output)}, operands)) return *status;
  if (!operands.empty()) return program.usage_error("unexpected argument '" + operands.front() + "'");
  cli::Paths paths;
  if (auto r = paths.output("--output", output)) return program.usage_error(*r);
  if (auto failure = paths.check_outputs()) return program.fail(failure->what, failure->why);

  std::ostringstream out;
  for (const sim::CandumpRecord& r : sim::generate_sample_drive()) {
    out << sim::format_candump_line(r.time_ns, r.interface, r.frame) << '\n';
  }
  if (auto why = cli::write_all(output, out.str())) return program.fail("cannot write " + cli::quoted_output(output), *why);
  return cli::kSuccess;
}
