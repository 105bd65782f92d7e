// The cost of the GDB server on a run: the sample drive (scenarios/drive.log with
// scenarios/drive.keys) in velmora-sim --image, once without --gdb and once with gdb-multiarch
// attached, 10 breakpoints set that the drive never reaches, and `continue` to the end.
// Whole processes, timed from the start of velmora-sim to its end (gdb's start-up and
// connection included).
//
//   build/host/test/bench_gdb_speed [--benchmark_repetitions=5]
//
// Counters of WithGdbTenBreakpoints: median_s and plain_median_s, the median times with and
// without the debugger, and of_plain, the speed with it as a fraction of the speed without
// (target: 0.8 or more).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "test/support/patterns.h"

namespace {

const std::string kSource = VELMORA_SOURCE_DIR;
const std::string kSim = std::string(VELMORA_BINARY_DIR) + "/sim/velmora-sim";
const std::string kImage = VELMORA_IMAGE_PATH;
const std::string kWork = std::string(VELMORA_BINARY_DIR) + "/bench-gdb";

// Places in the image that the sample drive never runs: the handlers of exceptions it never
// takes, and the drawing of a message the drive does not carry.
const char* const kBreakpoints =
    "break NMI_Handler\n"
    "break HardFault_Handler\n"
    "break MemManage_Handler\n"
    "break BusFault_Handler\n"
    "break UsageFault_Handler\n"
    "break SVC_Handler\n"
    "break DebugMon_Handler\n"
    "break PendSV_Handler\n"
    "break SysTick_Handler\n"
    "break display_refresh_value_currentcenter\n";

pid_t spawn(const std::vector<std::string>& args, const std::string& err) {
  std::vector<std::string> all = args;
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    std::FILE* e = std::fopen(err.c_str(), "w");
    if (e == nullptr) _exit(127);
    dup2(fileno(e), 1);
    dup2(fileno(e), 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::vector<std::string> sim_args() {
  return {kSim, "--image", kImage, "-q", "--can", kSource + "/scenarios/drive.log", "--keys",
          kSource + "/scenarios/drive.keys", "--out", kWork + "/out"};
}

double plain_run() {
  const auto start = std::chrono::steady_clock::now();
  const pid_t sim = spawn(sim_args(), kWork + "/plain.err");
  waitpid(sim, nullptr, 0);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double gdb_run(benchmark::State& state) {
  std::vector<std::string> args = sim_args();
  args.insert(args.begin() + 1, {"--gdb", "0"});
  const std::string err = kWork + "/sim.err";
  std::remove(err.c_str());  // no port of an earlier run
  const auto start = std::chrono::steady_clock::now();
  const pid_t sim = spawn(args, err);
  std::string port;
  const test_support::Pattern waiting("waiting for gdb on 127\\.0\\.0\\.1:([0-9]+)");
  while (port.empty()) {
    const std::string text = read_file(err);
    if (const auto groups = waiting.search(text)) port = (*groups)[1];
    if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  {
    std::ofstream script(kWork + "/script.gdb");
    script << kBreakpoints << "continue\n";
  }
  const pid_t gdb = spawn({"/usr/bin/gdb-multiarch", "-batch", "-nx", kImage, "-ex", "target extended-remote :" + port,
                           "-x", kWork + "/script.gdb"},
                          kWork + "/gdb.out");
  waitpid(gdb, nullptr, 0);
  waitpid(sim, nullptr, 0);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::string out = read_file(kWork + "/gdb.out");
  if (out.find("exited normally") == std::string::npos || out.find("Breakpoint 1,") != std::string::npos ||
      test_support::Pattern("Breakpoint [0-9]+, ").search(out)) {
    state.SkipWithError("the run did not go to its end without a breakpoint hit");
  }
  return wall;
}

double plain_median = 0;

void WithoutGdb(benchmark::State& state) {
  std::system(("mkdir -p " + kWork).c_str());
  std::vector<double> times;
  for (auto _ : state) {
    const double t = plain_run();
    state.SetIterationTime(t);
    times.push_back(t);
  }
  std::sort(times.begin(), times.end());
  plain_median = times[times.size() / 2];
}
BENCHMARK(WithoutGdb)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void WithGdbTenBreakpoints(benchmark::State& state) {
  std::system(("mkdir -p " + kWork).c_str());
  std::vector<double> times;
  for (auto _ : state) {
    const double t = gdb_run(state);
    state.SetIterationTime(t);
    times.push_back(t);
  }
  std::sort(times.begin(), times.end());
  state.counters["median_s"] = times[times.size() / 2];
  state.counters["plain_median_s"] = plain_median;
  if (plain_median > 0) state.counters["of_plain"] = plain_median / times[times.size() / 2];
}
BENCHMARK(WithGdbTenBreakpoints)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
