// How fast the carrier's own Cortex-M3 core runs code of the kinds the firmware spends its
// instructions on, with the core going on from block to block by itself as it does in a run:
//   Division:  the inner loop of a software double division (two-word compare and subtract,
//              an IT block of three conditional instructions, a shift through the carry);
//   Copy:      a byte copy through RAM (loads and stores with a register offset, compare,
//              branch);
//   Calls:     a call of a function that pushes, adds and pops into PC (three blocks a pass).
//
//   build/host/test/bench_thumb_core_speed [--benchmark_repetitions=5]
//
// Counter: mips, guest instructions per microsecond of real time.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sim/carriers/emu/thumb_core.h"

namespace {

constexpr std::uint32_t kFlash = 0x08000000u, kFlashSize = 0x1000u;
constexpr std::uint32_t kRam = 0x20000000u, kRamSize = 0x4000u;
constexpr std::uint32_t kPasses = 10000;

struct NoIo final : sim::CoreBus {
  std::uint32_t io_read(std::uint32_t, unsigned) override { return 0; }
  void io_write(std::uint32_t, unsigned, std::uint32_t) override {}
  bool watched_instruction(std::uint32_t) override { return false; }
};

struct Piece {
  std::uint32_t at;
  std::vector<std::uint16_t> code;
};

// A block: its start, its size in bytes, its instructions, and the block that follows it
// (by index into the same list) with that block's start.
struct BlockSpec {
  std::uint32_t at, size, instructions;
  std::vector<std::pair<std::uint32_t, std::size_t>> next;
};

struct Program {
  std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(kFlashSize, 0);
  std::vector<std::uint8_t> ram = std::vector<std::uint8_t>(kRamSize, 0);
  sim::ThumbCore core{sim::CoreMemory{ram.data(), kRam, kRamSize, flash.data(), kFlash, kFlashSize, {0x40000000u, 0}, {0x1000u, 0}}};
  std::vector<int> blocks;
  std::uint64_t counted = 0, instructions = 0, cycles = 0;
  std::uint32_t start = 0, end = 0, lowest_sp = 0;

  Program(const std::vector<Piece>& pieces, const std::vector<BlockSpec>& specs) {
    for (const Piece& p : pieces) std::memcpy(&flash[p.at - kFlash], p.code.data(), 2 * p.code.size());
    core.set_counters(sim::CoreCounters{&counted, &instructions, &cycles, &start, &end, &lowest_sp});
    for (const BlockSpec& b : specs) blocks.push_back(core.decode(b.at, b.size, {}));
    for (std::size_t k = 0; k < specs.size(); ++k) {
      sim::CoreBlockMark mark;
      mark.instructions = specs[k].instructions;
      core.mark(blocks[k], mark);
      for (const auto& [pc, to] : specs[k].next) core.link(blocks[k], pc, blocks[to]);
    }
  }

  // Runs from the first block until the loop is done; the instructions of the blocks the core
  // went on into (the first block of each run is the carrier's to count).
  std::uint64_t run(sim::CoreState& s) {
    NoIo io;
    sim::CoreFault fault;
    sim::CoreAllowance allowance;
    allowance.cycles_below = ~std::uint64_t{0} >> 1;
    const std::uint64_t before = instructions;
    cycles = 0;
    int block = blocks[0];
    for (;;) {
      if (core.run(block, s, io, fault, allowance) != sim::CoreExit::next) return 0;
      if (s.r[15] == specs_end) break;
      block = core.next(core.last_block(), s.r[15]);
      if (block < 0) return 0;
    }
    return instructions - before;
  }
  std::uint32_t specs_end = 0;
};

void report(benchmark::State& state, std::uint64_t n) {
  state.counters["mips"] = benchmark::Counter(static_cast<double>(n) / 1e6, benchmark::Counter::kIsRate);
}

void Division(benchmark::State& state) {
  // 0x100: subs.w lr, r6, r2; sbcs.w lr, r5, r3; ittt cs; subcs r6, r6, r2; movcs r5, lr;
  // orrcs.w r0, r0, ip; lsrs r3, r3, #1; mov.w r2, r2, rrx; subs r7, #1; bne 0x100
  Program p({{kFlash + 0x100u, {0xEBB6, 0x0E02, 0xEB75, 0x0E03, 0xBF22, 0x1AB6, 0x4675, 0xEA40, 0x000C, 0x085B, 0xEA4F,
                                0x0232, 0x3F01, 0xD1F1, 0xE7FE}}},
            {{kFlash + 0x100u, 28, 11, {{kFlash + 0x100u, 0}}}});
  p.specs_end = kFlash + 0x11Cu;
  std::uint64_t n = 0;
  for (auto _ : state) {
    sim::CoreState s;
    s.r = {0, 0, 0x12345678u, 0x00ABCDEFu, 0, 0x0FEDCBA9u, 0x87654321u, kPasses, 0, 0, 0, 0, 0x00100000u, kRam + kRamSize, 0,
           kFlash + 0x100u};
    n += p.run(s);
    benchmark::DoNotOptimize(s.r[0]);
  }
  report(state, n);
}

void Copy(benchmark::State& state) {
  // 0x200: ldrb r4, [r1, r0]; strb r4, [r2, r0]; adds r0, #1; cmp r0, r3; bne 0x200
  Program p({{kFlash + 0x200u, {0x5C0C, 0x5414, 0x3001, 0x4298, 0xD1FA, 0xE7FE}}}, {{kFlash + 0x200u, 10, 5, {{kFlash + 0x200u, 0}}}});
  p.specs_end = kFlash + 0x20Au;
  std::uint64_t n = 0;
  for (auto _ : state) {
    sim::CoreState s;
    s.r = {0, kRam, kRam + 0x2000u, 0x1000u, 0, 0, 0, 0, 0, 0, 0, 0, 0, kRam + kRamSize, 0, kFlash + 0x200u};
    n += p.run(s);
    benchmark::DoNotOptimize(s.r[0]);
  }
  report(state, n);
}

void Calls(benchmark::State& state) {
  // 0x300: bl 0x30c; 0x304: subs r7, #1; bne 0x300; 0x308: b .; 0x30c: push {r4, lr}; adds r4, #1; pop {r4, pc}
  Program p({{kFlash + 0x300u, {0xF000, 0xF804, 0x3F01, 0xD1FB, 0xE7FE, 0xBF00, 0xB510, 0x3401, 0xBD10}}},
            {{kFlash + 0x300u, 4, 1, {{kFlash + 0x30Cu, 2}}},
             {kFlash + 0x304u, 4, 2, {{kFlash + 0x300u, 0}}},
             {kFlash + 0x30Cu, 6, 3, {{kFlash + 0x304u, 1}}}});
  p.specs_end = kFlash + 0x308u;
  std::uint64_t n = 0;
  for (auto _ : state) {
    sim::CoreState s;
    s.r = {0, 0, 0, 0, 0, 0, 0, kPasses, 0, 0, 0, 0, 0, kRam + kRamSize, 0, kFlash + 0x300u};
    n += p.run(s);
    benchmark::DoNotOptimize(s.r[4]);
  }
  report(state, n);
}

BENCHMARK(Division);
BENCHMARK(Copy);
BENCHMARK(Calls);

}  // namespace

BENCHMARK_MAIN();
