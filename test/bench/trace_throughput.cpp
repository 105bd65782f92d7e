// Decoding throughput of the trace reader on a large synthetic trace, clean and with damage,
// record by record and in runs of records (velmora-trace's reading thread), and of reading
// plus each output format together: on one thread, and as velmora-trace does it, formatted
// on worker threads (velmora-trace as a whole: at least 300 MB/s in every format, measured
// by scripts/bench).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string_view>
#include <thread>
#include <string>
#include <vector>

#include "sim/core/message_table.h"
#include "tools/frame_writers.h"
#include "tools/parallel_writer.h"
#include "tools/trace_reader.h"

namespace {

constexpr std::size_t kTraceBytes = 64u << 20;  // 64 MiB
constexpr std::size_t kChunk = 64u << 10;       // what one read() of a file returns

// Records of the instrument's messages with random lengths and data, as a long drive gives.
const std::vector<std::uint8_t>& clean_trace() {
  static const std::vector<std::uint8_t> trace = [] {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(kTraceBytes + tools::kTraceRecordMax);
    std::mt19937 rng(2024);
    while (bytes.size() < kTraceBytes) {
      tools::TraceFrame f;
      f.id = sim::kMessages[rng() % sim::kMessages.size()].id;
      f.length = static_cast<std::uint8_t>(rng() % 9);
      for (std::size_t i = 0; i < f.length; ++i) f.data[i] = static_cast<std::uint8_t>(rng());
      tools::append_trace_record(bytes, f);
    }
    return bytes;
  }();
  return trace;
}

// The same trace with one byte in a thousand changed.
const std::vector<std::uint8_t>& damaged_trace() {
  static const std::vector<std::uint8_t> trace = [] {
    std::vector<std::uint8_t> bytes = clean_trace();
    std::mt19937 rng(7);
    for (std::size_t i = 0; i < bytes.size() / 1000; ++i) bytes[rng() % bytes.size()] ^= 0x5A;
    return bytes;
  }();
  return trace;
}

template <class Sink>
tools::TraceStats read_all(const std::vector<std::uint8_t>& trace, Sink&& sink) {
  tools::TraceReader reader;
  for (std::size_t pos = 0; pos < trace.size(); pos += kChunk) {
    const std::size_t n = trace.size() - pos < kChunk ? trace.size() - pos : kChunk;
    reader.feed(trace.data() + pos, n, sink);
  }
  reader.finish(sink);
  return reader.stats();
}

void report(benchmark::State& state, std::size_t bytes, const tools::TraceStats& stats) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
  state.counters["records"] = static_cast<double>(stats.records);
  state.counters["skipped"] = static_cast<double>(stats.skipped_bytes);
}

void read_trace(benchmark::State& state, const std::vector<std::uint8_t>& trace) {
  tools::TraceStats stats;
  for (auto _ : state) {
    std::uint64_t checksum = 0;
    stats = read_all(trace, [&](const tools::TraceRecord& r) { checksum += r.frame.id + r.frame.data[0]; });
    benchmark::DoNotOptimize(checksum);
  }
  report(state, trace.size(), stats);
}

void BM_ReadCleanTrace(benchmark::State& state) { read_trace(state, clean_trace()); }

// The reading thread's share: runs of records in step handed on as their bytes.
void BM_ReadCleanTraceInRuns(benchmark::State& state) {
  const std::vector<std::uint8_t>& trace = clean_trace();
  tools::TraceStats stats;
  for (auto _ : state) {
    tools::TraceReader reader;
    std::uint64_t checksum = 0;
    auto sink = [&](const tools::TraceRecord& r) { checksum += r.frame.id; };
    auto runs = [&](const tools::TraceRun& run) { checksum += run.size + run.bytes[0]; };
    for (std::size_t pos = 0; pos < trace.size(); pos += kChunk) {
      reader.feed(trace.data() + pos, std::min(kChunk, trace.size() - pos), sink, runs);
    }
    reader.finish(sink, runs);
    stats = reader.stats();
    benchmark::DoNotOptimize(checksum);
  }
  report(state, trace.size(), stats);
}
void BM_ReadTraceWithOneByteInAThousandDamaged(benchmark::State& state) { read_trace(state, damaged_trace()); }

// Reading plus one output format, the text going out in 1 MiB blocks as velmora-trace writes
// it (target: at least 300 MB/s of trace in every format).
template <class Writer>
void read_and_write(benchmark::State& state) {
  const std::vector<std::uint8_t>& trace = clean_trace();
  tools::TextBuffer out;
  tools::TraceStats stats;
  std::size_t written = 0;
  for (auto _ : state) {
    Writer writer;
    stats = read_all(trace, [&](const tools::TraceRecord& r) {
      writer.frame(r, r.offset * 3125u / 36u, out);
      if (out.size() > (1u << 20)) {
        written += out.size();
        benchmark::DoNotOptimize(out.view().data());
        out.clear();
      }
    });
    writer.end(out);
    written += out.size();
    out.clear();
  }
  report(state, trace.size(), stats);
  state.counters["text_bytes_per_trace_byte"] =
      static_cast<double>(written) / static_cast<double>(state.iterations() * trace.size());
}

void BM_ReadAndWriteCandump(benchmark::State& state) { read_and_write<tools::CandumpWriter>(state); }
void BM_ReadAndWriteAsc(benchmark::State& state) { read_and_write<tools::AscWriter>(state); }
void BM_ReadAndWriteTable(benchmark::State& state) { read_and_write<tools::TableWriter>(state); }

BENCHMARK(BM_ReadCleanTrace)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadCleanTraceInRuns)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadTraceWithOneByteInAThousandDamaged)->Unit(benchmark::kMillisecond);
// Reading plus formatting on worker threads, as velmora-trace formats a file (one worker per
// core, up to eight), the text thrown away; wall time.
template <class Writer>
void read_and_write_on_threads(benchmark::State& state) {
  const std::vector<std::uint8_t>& trace = clean_trace();
  const unsigned cores = std::thread::hardware_concurrency();
  const unsigned workers = std::clamp(cores, 1u, 8u);
  tools::TraceStats stats;
  for (auto _ : state) {
    const Writer prototype;
    tools::ParallelWriter parallel(prototype, workers, std::uint64_t{0}, [](std::string_view text) {
      benchmark::DoNotOptimize(text.data());
      return true;
    });
    tools::TraceReader reader;
    auto sink = [&](const tools::TraceRecord& r) { parallel.add(r); };
    auto runs = [&](const tools::TraceRun& run) { parallel.add(run); };
    for (std::size_t pos = 0; pos < trace.size(); pos += kChunk) {
      reader.feed(trace.data() + pos, std::min(kChunk, trace.size() - pos), sink, runs);
    }
    reader.finish(sink, runs);
    parallel.drain();
    stats = reader.stats();
  }
  report(state, trace.size(), stats);
  state.counters["workers"] = workers;
}

void BM_ReadAndWriteCandumpOnThreads(benchmark::State& state) { read_and_write_on_threads<tools::CandumpWriter>(state); }
void BM_ReadAndWriteAscOnThreads(benchmark::State& state) { read_and_write_on_threads<tools::AscWriter>(state); }
void BM_ReadAndWriteTableOnThreads(benchmark::State& state) { read_and_write_on_threads<tools::TableWriter>(state); }

BENCHMARK(BM_ReadAndWriteCandump)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndWriteAsc)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndWriteTable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndWriteCandumpOnThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadAndWriteAscOnThreads)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadAndWriteTableOnThreads)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
