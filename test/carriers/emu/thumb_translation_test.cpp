// The own core's translated runs against its interpreter: every block of the firmware image
// (each function swept from its start, cut after each instruction that may branch), run from
// edge and random states by a core that translates each block on its first run and by one that
// only interprets, must end the same way with the same registers, flags, IT state, RAM, I/O
// accesses in order and count of RAM stores. Then what stays interpreted, the cache dropped when
// full or when the core forgets its blocks, and the cache never writable and executable at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "sim/carriers/emu/elf_image.h"
#include "sim/carriers/emu/thumb_block.h"
#include "sim/carriers/emu/thumb_core.h"

namespace {

constexpr std::uint32_t kFlash = 0x08000000u, kFlashSize = 0x10000u;
constexpr std::uint32_t kRam = 0x20000000u, kRamSize = 0x5000u;
constexpr std::uint32_t kIo = 0x40000000u, kIoSize = 0x24000u;
constexpr std::uint32_t kScs = 0xE000E000u, kScsSize = 0x1000u;

struct Access {
  std::uint32_t address;
  unsigned width;
  std::uint32_t value;
  bool write;
  bool operator==(const Access& o) const {
    return address == o.address && width == o.width && value == o.value && write == o.write;
  }
};

struct Bus final : sim::CoreBus {
  std::vector<Access> accesses;
  std::uint32_t io_read(std::uint32_t address, unsigned width) override {
    std::uint32_t v = 0x9E3779B9u * (address | 1u) + static_cast<std::uint32_t>(accesses.size());
    if (width < 4) v &= (1u << (8 * width)) - 1u;
    accesses.push_back({address, width, v, false});
    return v;
  }
  void io_write(std::uint32_t address, unsigned width, std::uint32_t value) override {
    accesses.push_back({address, width, value, true});
  }
  bool watched_instruction(std::uint32_t) override { return false; }
};

// A core on its own flash and RAM (RAM kept in place: the core holds its address).
struct Side {
  std::vector<std::uint8_t> flash, ram;
  std::unique_ptr<sim::ThumbCore> core;
  Side(const std::vector<std::uint8_t>& image, std::uint32_t hot, std::size_t cache) : flash(image), ram(kRamSize) {
    core = std::make_unique<sim::ThumbCore>(
        sim::CoreMemory{ram.data(), kRam, kRamSize, flash.data(), kFlash, kFlashSize, {kIo, kScs}, {kIoSize, kScsSize}});
    core->set_translation(hot, cache);
  }
};

struct Outcome {
  sim::CoreExit exit{};
  sim::CoreFault fault{};
  std::array<std::uint32_t, 16> r{};
  std::uint32_t xpsr = 0;
  std::vector<std::uint8_t> ram;
  std::vector<Access> io;
  std::uint64_t stores = 0;
};

struct Start {
  std::array<std::uint32_t, 16> r{};
  std::uint32_t nzcv = 0;
};

Outcome run(Side& side, int block, const Start& start, const std::vector<std::uint8_t>& ram) {
  std::copy(ram.begin(), ram.end(), side.ram.begin());
  sim::CoreState s;
  s.r = start.r;
  s.set_nzcv(start.nzcv << 28);
  Bus bus;
  Outcome out;
  const std::uint64_t stores = side.core->ram_stores();
  out.exit = side.core->run(block, s, bus, out.fault);
  out.r = s.r;
  out.xpsr = s.xpsr();
  out.ram = side.ram;
  out.io = bus.accesses;
  out.stores = side.core->ram_stores() - stores;
  if (out.exit != sim::CoreExit::memory_fault) out.fault = {};
  return out;
}

std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

// The differences of two outcomes, empty when they are alike.
std::string differences(const Outcome& want, const Outcome& got) {
  std::ostringstream out;
  if (want.exit != got.exit) out << " exit " << int(want.exit) << "/" << int(got.exit);
  if (want.fault.kind != got.fault.kind || want.fault.address != got.fault.address || want.fault.size != got.fault.size ||
      want.fault.value != got.fault.value) {
    out << " fault at " << hex(want.fault.address) << "/" << hex(got.fault.address);
  }
  for (std::size_t i = 0; i < 16; ++i) {
    if (want.r[i] != got.r[i]) out << " r" << i << " " << hex(want.r[i]) << "/" << hex(got.r[i]);
  }
  if (want.xpsr != got.xpsr) out << " xpsr " << hex(want.xpsr) << "/" << hex(got.xpsr);
  if (want.ram != got.ram) out << " RAM";
  if (!(want.io == got.io)) out << " I/O accesses (" << want.io.size() << "/" << got.io.size() << ")";
  if (want.stores != got.stores) out << " RAM stores " << want.stores << "/" << got.stores;
  return out.str();
}

std::string describe(const Start& s) {
  std::ostringstream out;
  for (std::size_t i = 0; i < 15; ++i) out << " r" << i << "=" << hex(s.r[i]);
  out << " nzcv=" << s.nzcv;
  return out.str();
}

// Whether the instruction may end a block (a branch, or a write of PC).
bool may_branch(std::uint16_t h1, std::uint16_t h2) {
  if (!sim::thumb_is_32bit(h1)) {
    return (h1 & 0xF000u) == 0xD000u || (h1 & 0xF800u) == 0xE000u || (h1 & 0xFF00u) == 0x4700u ||
           (h1 & 0xFF00u) == 0xBD00u || (h1 & 0xF500u) == 0xB100u || (h1 & 0xFF07u) == 0x4607u ||
           (h1 & 0xFF87u) == 0x4487u || (h1 & 0xFF00u) == 0xBF00u;
  }
  return ((h1 & 0xF800u) == 0xF000u && (h2 & 0x8000u) != 0) || ((h1 & 0xFE50u) == 0xE810u && (h2 & 0x8000u) != 0) ||
         (h1 & 0xFFF0u) == 0xE8D0u || ((h1 & 0xFF70u) == 0xF850u && (h2 & 0xF000u) == 0xF000u);
}

struct Firmware {
  std::vector<std::uint8_t> flash;
  std::vector<std::uint8_t> ram;  // .data and .bss as the start-up code leaves them
  std::vector<std::pair<std::uint32_t, std::uint32_t>> blocks;  // start, size
};

const Firmware& firmware() {
  static const Firmware fw = [] {
    Firmware f;
    f.flash.assign(kFlashSize, 0xFF);
    f.ram.assign(kRamSize, 0);
    std::string error;
    const auto image = sim::ElfImage::read(VELMORA_IMAGE_PATH, error);
    if (!image) return f;
    for (const sim::ElfSegment& s : image->segments()) {
      if (s.load_address - kFlash < kFlashSize && s.bytes.size() <= kFlashSize - (s.load_address - kFlash)) {
        std::copy(s.bytes.begin(), s.bytes.end(), f.flash.begin() + (s.load_address - kFlash));
      }
      if (s.virtual_address - kRam < kRamSize && s.bytes.size() <= kRamSize - (s.virtual_address - kRam)) {
        std::copy(s.bytes.begin(), s.bytes.end(), f.ram.begin() + (s.virtual_address - kRam));
      }
    }
    const auto half = [&](std::uint32_t a) {
      return static_cast<std::uint16_t>(f.flash[a - kFlash] | f.flash[a - kFlash + 1] << 8);
    };
    for (const sim::ElfSymbol& sym : image->symbols()) {
      if (sym.type != sim::ElfSymbol::Type::function || sym.size == 0) continue;
      const std::uint32_t end = sym.address() + sym.size;
      if (sym.address() - kFlash >= kFlashSize || end - kFlash > kFlashSize) continue;
      for (std::uint32_t a = sym.address(); a + 2 <= end;) {
        std::uint32_t size = 0;
        for (int n = 0; n < 64 && a + size + 2 <= end; ++n) {
          const std::uint16_t h1 = half(a + size);
          const bool wide = sim::thumb_is_32bit(h1);
          if (wide && a + size + 4 > end) break;
          const std::uint16_t h2 = wide ? half(a + size + 2) : 0;
          size += wide ? 4 : 2;
          if (may_branch(h1, h2)) break;
        }
        if (size == 0) break;
        f.blocks.emplace_back(a, size);
        a += size;
      }
    }
    return f;
  }();
  return fw;
}

// Register values that reach the edges: carries, overflows, shifts by 0, 32 and more, RAM at
// its ends, flash, both I/O regions, unmapped memory.
std::uint32_t pick(std::mt19937& rng) {
  static constexpr std::array<std::uint32_t, 16> kEdges = {0u,          1u,          2u,          31u,
                                                           32u,         33u,         255u,        256u,
                                                           0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0xFFFF8000u,
                                                           0x00008000u, kRam + kRamSize - 4, kRam + kRamSize - 2, 0x30000000u};
  switch (rng() % 8) {
    case 0:
    case 1: return kEdges[rng() % kEdges.size()];
    case 2:
    case 3: return kRam + ((rng() % (kRamSize - 0x100)) & ~3u);
    case 4: return kRam + rng() % kRamSize;
    case 5: return kFlash + rng() % kFlashSize;
    case 6: return rng() % 2 == 0 ? kIo + ((rng() % 0x1000) & ~3u) : kScs + ((rng() % 0x100) & ~3u);
    default: return static_cast<std::uint32_t>(rng());
  }
}

// Every block of the image from a set of states, the same for both cores, with the translator's
// cache of `cache` bytes.
void expect_every_block_alike(std::size_t cache, std::uint64_t* flushes, std::size_t* translated) {
  const Firmware& fw = firmware();
  ASSERT_GT(fw.blocks.size(), 1000u) << "the image's functions were not read";
  Side interpreted(fw.flash, 0, cache), translating(fw.flash, 1, cache);
  std::mt19937 rng(20240611u);
  int failures = 0;
  std::size_t with_run = 0;
  for (const auto& [start, size] : fw.blocks) {
    const int a = interpreted.core->decode(start, size, {});
    const int b = translating.core->decode(start, size, {});
    ASSERT_EQ(a < 0, b < 0);
    if (a < 0) continue;
    for (int k = 0; k < 8; ++k) {
      Start s;
      for (std::size_t i = 0; i < 15; ++i) s.r[i] = pick(rng);
      s.r[13] = kRam + 0x2000u + 8 * (rng() % 0x200);
      s.r[15] = start;
      s.nzcv = rng() % 16;
      const Outcome want = run(interpreted, a, s, fw.ram);
      const Outcome got = run(translating, b, s, fw.ram);
      const std::string diff = differences(want, got);
      if (!diff.empty() && ++failures <= 5) {
        ADD_FAILURE() << "block " << hex(start) << " (" << size << " bytes): interpreted/translated" << diff << "; from"
                      << describe(s);
      }
    }
    if (translating.core->translated_at(start)) ++with_run;
  }
  EXPECT_EQ(failures, 0);
  *flushes = translating.core->translation_flushes();
  *translated = with_run;
  // Most blocks begin with a run the translator knows: the comparison is not of two interpreters.
  EXPECT_GT(with_run, fw.blocks.size() / 4);
}

TEST(OwnCoreTranslation, RunsEveryBlockOfTheImageAsTheInterpreterDoes) {
  if (!sim::ThumbCore::translation_available()) GTEST_SKIP() << "no translator on this host";
  std::uint64_t flushes = 0;
  std::size_t translated = 0;
  expect_every_block_alike(sim::ThumbCore::kCacheBytes, &flushes, &translated);
  EXPECT_EQ(flushes, 0u);
}

// A cache of two pages fills many times over: dropped whole each time, and every block then
// translated anew (or interpreted) alike.
TEST(OwnCoreTranslation, DropsAFullCacheWholeAndStaysAlike) {
  if (!sim::ThumbCore::translation_available()) GTEST_SKIP() << "no translator on this host";
  std::uint64_t flushes = 0;
  std::size_t translated = 0;
  expect_every_block_alike(8192, &flushes, &translated);
  EXPECT_GT(flushes, 10u);
}

// A small block set of its own: code at kCode in a flash of nops.
struct Fixture {
  static constexpr std::uint32_t kCode = kFlash + 0x100u;
  std::vector<std::uint8_t> flash = std::vector<std::uint8_t>(kFlashSize, 0);
  explicit Fixture(const std::vector<std::uint16_t>& code) {
    for (std::size_t i = 0; i < code.size(); ++i) std::memcpy(&flash[kCode - kFlash + 2 * i], &code[i], 2);
  }
};

TEST(OwnCoreTranslation, LeavesWhatItDoesNotKnowToTheInterpreter) {
  if (!sim::ThumbCore::translation_available()) GTEST_SKIP() << "no translator on this host";
  struct Case {
    const char* name;
    std::vector<std::uint16_t> code;
    bool translated;  // a run starts at the first instruction
  };
  const std::vector<Case> cases = {
      // RBIT and REVSH: the interpreter's alone.
      {"rbit revsh rbit", {0xFA95, 0xF4A5, 0xBAEC, 0xFA95, 0xF4A5}, false},
      // A known run, then an unknown instruction: the run is translated, the rest interpreted.
      {"adds adds adds then revsh", {0x1DEC, 0x1DE4, 0x1DE4, 0xBAEC}, true},
      // Too short a run between two unknown ones stays interpreted.
      {"revsh adds revsh", {0xBAEC, 0x1DEC, 0xBAEC}, false},
  };
  for (const Case& c : cases) {
    Fixture fx(c.code);
    Side translating(fx.flash, 1, sim::ThumbCore::kCacheBytes), interpreted(fx.flash, 0, sim::ThumbCore::kCacheBytes);
    const auto size = static_cast<std::uint32_t>(2 * c.code.size());
    const int a = translating.core->decode(Fixture::kCode, size, {});
    const int b = interpreted.core->decode(Fixture::kCode, size, {});
    ASSERT_GE(a, 0) << c.name;
    Start s;
    s.r = {1, 2, 3, 4, 5, 33, 7, 8, 9, 10, 11, 12, kRam + 0x1000u, 14, 0x7FFFFFFFu, Fixture::kCode};
    const Outcome want = run(interpreted, b, s, std::vector<std::uint8_t>(kRamSize, 0));
    const Outcome got = run(translating, a, s, std::vector<std::uint8_t>(kRamSize, 0));
    EXPECT_EQ(differences(want, got), "") << c.name;
    EXPECT_EQ(translating.core->translated_at(Fixture::kCode), c.translated) << c.name;
    EXPECT_EQ(translating.core->translated_runs() != 0, c.translated) << c.name;
  }
}

// Shifts by a register at the amounts where Shift_C changes its rule (0, 1 to 31, 32, beyond,
// an amount whose low byte is small), of values whose end bits differ or agree, from both
// carries: the flag-setting forms (LSLS, LSRS, ASRS, RORS r4, r5) in a run with two NOPs.
TEST(OwnCoreTranslation, ShiftsByARegisterAsTheInterpreterDoes) {
  if (!sim::ThumbCore::translation_available()) GTEST_SKIP() << "no translator on this host";
  const std::array<std::uint16_t, 4> shifts = {0x40AC, 0x40EC, 0x412C, 0x41EC};
  const std::array<std::uint32_t, 9> amounts = {0, 1, 7, 31, 32, 33, 64, 255, 0x101};
  const std::array<std::uint32_t, 4> values = {0x80000000u, 0x00000001u, 0x7FFFFFFEu, 0xC0000003u};
  for (const std::uint16_t shift : shifts) {
    Fixture fx({shift, 0xBF00, 0xBF00});
    Side translating(fx.flash, 1, sim::ThumbCore::kCacheBytes), interpreted(fx.flash, 0, sim::ThumbCore::kCacheBytes);
    const int a = translating.core->decode(Fixture::kCode, 6, {});
    const int b = interpreted.core->decode(Fixture::kCode, 6, {});
    for (const std::uint32_t amount : amounts) {
      for (const std::uint32_t value : values) {
        for (const std::uint32_t nzcv : {0x0u, 0x2u, 0xFu}) {
          Start s;
          s.r[4] = value;
          s.r[5] = amount;
          s.r[13] = kRam + 0x1000u;
          s.r[15] = Fixture::kCode;
          s.nzcv = nzcv;
          const Outcome want = run(interpreted, b, s, std::vector<std::uint8_t>(kRamSize, 0));
          const Outcome got = run(translating, a, s, std::vector<std::uint8_t>(kRamSize, 0));
          EXPECT_EQ(differences(want, got), "") << "shift " << hex(shift) << " by " << amount << " of " << hex(value)
                                                << ", flags " << nzcv;
        }
      }
    }
    EXPECT_TRUE(translating.core->translated_at(Fixture::kCode)) << hex(shift);
  }
}

// A run that reaches I/O stops before the access, which the interpreter makes; the block is then
// translated again around that instruction, and runs alike the next time too.
TEST(OwnCoreTranslation, StopsBeforeAnAccessToIoAndTranslatesAroundIt) {
  if (!sim::ThumbCore::translation_available()) GTEST_SKIP() << "no translator on this host";
  // adds r4, r5, #7; adds r4, #1 (twice); ldr r0, [r3]; adds r4, #1 (three times)
  Fixture fx({0x1DEC, 0x3401, 0x3401, 0x6818, 0x3401, 0x3401, 0x3401});
  Side translating(fx.flash, 1, sim::ThumbCore::kCacheBytes), interpreted(fx.flash, 0, sim::ThumbCore::kCacheBytes);
  const int a = translating.core->decode(Fixture::kCode, 14, {});
  const int b = interpreted.core->decode(Fixture::kCode, 14, {});
  for (const std::uint32_t address : {kRam + 0x40u, kIo + 0x24u, kRam + 0x80u, kIo + 0x28u, 0x30000000u}) {
    Start s;
    s.r = {0, 1, 2, address, 4, 0xFFFFFFFAu, 6, 7, 8, 9, 10, 11, 12, kRam + 0x1000u, 14, Fixture::kCode};
    const Outcome want = run(interpreted, b, s, std::vector<std::uint8_t>(kRamSize, 0x5A));
    const Outcome got = run(translating, a, s, std::vector<std::uint8_t>(kRamSize, 0x5A));
    EXPECT_EQ(differences(want, got), "") << "address " << hex(address);
  }
  EXPECT_TRUE(translating.core->translated_at(Fixture::kCode));
  EXPECT_TRUE(translating.core->translated_at(Fixture::kCode + 8)) << "the run after the load";
  EXPECT_FALSE(translating.core->translated_at(Fixture::kCode + 6)) << "the load is the interpreter's";
}

// The permissions of the mapping that holds `p`, as /proc/self/maps gives them.
std::string permissions_at(const void* p) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  while (std::getline(maps, line)) {
    unsigned long long from = 0, to = 0;
    char perms[8] = {};
    if (std::sscanf(line.c_str(), "%llx-%llx %7s", &from, &to, perms) == 3 && at >= from && at < to) return perms;
  }
  return "";
}

TEST(OwnCoreTranslation, KeepsItsCodeExecutableButNeverWritableAndDropsItWithTheBlocks) {
  if (!sim::ThumbCore::translation_available()) GTEST_SKIP() << "no translator on this host";
  Fixture fx({0x1DEC, 0x1DE4, 0x1DE4, 0x1DE4});
  Side side(fx.flash, 1, sim::ThumbCore::kCacheBytes);
  std::size_t size = 0;
  const std::uint8_t* cache = side.core->translation_cache(size);
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(permissions_at(cache).substr(0, 3), "r-x") << "before any code";
  int block = side.core->decode(Fixture::kCode, 8, {});
  Start s;
  s.r[15] = Fixture::kCode;
  s.r[5] = 10;
  const Outcome first = run(side, block, s, std::vector<std::uint8_t>(kRamSize, 0));
  ASSERT_TRUE(side.core->translated_at(Fixture::kCode));
  EXPECT_EQ(first.r[4], 38u);
  EXPECT_EQ(permissions_at(cache).substr(0, 3), "r-x") << "with code written";
  EXPECT_EQ(permissions_at(cache + size - 1).substr(0, 3), "r-x") << "the cache's end";
  // Forgetting the blocks (flash changed) drops their code; decoded anew they run alike.
  side.core->clear();
  EXPECT_EQ(side.core->translated_runs(), 0u);
  EXPECT_FALSE(side.core->translated_at(Fixture::kCode));
  fx.flash[Fixture::kCode - kFlash + 2] = 0x3C;  // the second instruction now adds r4, #60 (0x343C)
  fx.flash[Fixture::kCode - kFlash + 3] = 0x34;
  std::copy(fx.flash.begin(), fx.flash.end(), side.flash.begin());
  block = side.core->decode(Fixture::kCode, 8, {});
  const Outcome again = run(side, block, s, std::vector<std::uint8_t>(kRamSize, 0));
  EXPECT_TRUE(side.core->translated_at(Fixture::kCode));
  EXPECT_EQ(again.r[4], 10u + 7u + 60u + 7u + 7u) << "the code of the new instructions";
}

}  // namespace
