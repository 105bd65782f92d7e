// How fast a candump log is read as a stream, and what it costs in memory: a generated log of
// 10 million lines (the sample drive's kinds of frames, 1 ms apart) read through the line
// reader and the frame schedule, as a run pulls it. Memory is the process's peak resident
// size after the read; it stays that of the reader's block whatever the length of the log.
//
//   build/host/test/bench_candump_read [--benchmark_min_time=1]
//
// Counters: lines_per_s, MiB_per_s, peak_rss_MiB (of the whole process).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "sim/scenario/candump.h"
#include "sim/scenario/scenario.h"

namespace {

constexpr std::uint64_t kLines = 10'000'000;

const std::string& log_path() {
  static const std::string path = [] {
    const std::string p = (std::filesystem::temp_directory_path() / ("bench_candump_" + std::to_string(getpid()) + ".log")).string();
    std::FILE* f = std::fopen(p.c_str(), "wb");
    const char* frames[] = {"160#2A00", "050#CB000000", "000#0000", "020#000000000000", "030#E80D740E000F8C0A"};
    for (std::uint64_t i = 0; i < kLines; ++i) {
      const std::uint64_t us = 1700000000000000ull + i * 1000;
      std::fprintf(f, "(%010llu.%06llu) can0 %s\n", static_cast<unsigned long long>(us / 1000000),
                   static_cast<unsigned long long>(us % 1000000), frames[i % 5]);
    }
    std::fclose(f);
    return p;
  }();
  return path;
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_CandumpStream(benchmark::State& state) {
  const std::string& path = log_path();
  const double bytes = static_cast<double>(std::filesystem::file_size(path));
  std::uint64_t frames = 0;
  for (auto _ : state) {
    std::string why;
    sim::CandumpSchedule schedule(std::make_unique<sim::CandumpReader>(sim::LineReader::open(path, why)),
                                  sim::Scenario::kDefaultCanStart, false);
    sim::ScheduledFrame frame;
    frames = 0;
    while (schedule.next(frame) == sim::FrameSource::Status::frame) ++frames;
    benchmark::DoNotOptimize(frame);
  }
  if (frames != kLines) state.SkipWithError("not every line gave its frame");
  state.counters["lines_per_s"] = benchmark::Counter(static_cast<double>(kLines), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["MiB_per_s"] = benchmark::Counter(bytes / (1024.0 * 1024.0), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_CandumpStream)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::filesystem::remove(log_path());
  return 0;
}
