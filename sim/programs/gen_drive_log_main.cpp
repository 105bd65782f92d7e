// gen-drive-log: writes the sample drive, a candump log of a three-minute drive of the
// vehicle, as the instrument would see it on its CAN bus. The output is the same on every
// run (no randomness beyond a fixed pseudo-random sequence), so scenarios/drive.log can be
// made again at any time:
//
//   gen-drive-log > scenarios/drive.log
//
// The drive itself is made in sim/scenario/drive_generator.cpp.
#include <fstream>
#include <iostream>
#include <string>

#include "sim/scenario/candump.h"
#include "sim/scenario/drive_generator.h"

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
    "  -o, --output FILE  write to FILE instead of standard output\n"
    "  -h, --help         show this text\n";

}  // namespace

int main(int argc, char** argv) {
  std::string output;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if ((arg == "-o" || arg == "--output") && i + 1 < argc) {
      output = argv[++i];
      continue;
    }
    std::cerr << "gen-drive-log: unknown option '" << arg << "'\n" << kUsage;
    return 2;
  }

  std::ofstream file;
  if (!output.empty()) {
    file.open(output, std::ios::binary);
    if (!file) {
      std::cerr << "gen-drive-log: cannot write " << output << "\n";
      return 1;
    }
  }
  std::ostream& out = output.empty() ? std::cout : file;

  for (const sim::CandumpRecord& r : sim::generate_sample_drive()) {
    out << sim::format_candump_line(r.time_ns, r.interface, r.frame) << '\n';
  }
  out.flush();
  if (!out) {
    std::cerr << "gen-drive-log: write failed\n";
    return 1;
  }
  return 0;
}
