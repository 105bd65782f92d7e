// The carrier's own Cortex-M3 core: the Thumb and Thumb-2 instructions a compiler emits for
// integer code (data processing in every operand form, shifts, multiplies and divisions, bit
// fields, extensions, loads and stores of every width and addressing mode, load and store
// multiple, IT blocks, every branch), run a translation block at a time on the carrier's copy
// of the core's registers, going on from block to block as far as the carrier allows.
//
// The emulator is the reference: a block is the emulator's own translation block (its extent
// comes from the emulator), decoded once; the core runs it exactly as the emulator would run
// it, with the same accesses in the same order, and leaves the registers as the emulator
// would. Blocks with an instruction the core does not know (system instructions such as MSR,
// CPS, WFI, barriers, SVC, BKPT, exclusive accesses, saturation) are left to the emulator.
//
// Memory as the emulator maps it: flash (read, and fetched from) with its boot alias (read),
// RAM (read and write), and two regions of memory-mapped I/O whose accesses go to the carrier
// with their width (a doubleword or multiple access as one access per word, lowest address
// first). Any other access, and a store into flash, ends the block with a memory fault.
#ifndef VELMORA_SIM_EMU_THUMB_CORE_H
#define VELMORA_SIM_EMU_THUMB_CORE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

namespace sim {

namespace thumb_detail {
class Translator;
}

// The core's registers. xpsr() composes the xPSR as the core reports it.
struct CoreState {
  std::array<std::uint32_t, 16> r{};  // r[13]: the active stack pointer; r[15]: the next instruction
  // The flags N, Z, C and V as bits 3 to 0 (of a type apart from the registers', which the
  // compiler then knows their stores leave alone).
  std::uint16_t nzcv = 0;
  std::uint8_t it = 0;                  // ITSTATE
  std::uint32_t xpsr_other = 1u << 24;  // the bits of the xPSR no instruction here changes (T, Q, GE)
  std::uint32_t ipsr = 0;
  std::uint32_t primask = 0, basepri = 0, faultmask = 0, control = 0;
  std::uint32_t other_sp = 0;  // the banked stack pointer that is not active

  static constexpr std::uint32_t kNzcv = 0xF0000000u;
  static constexpr std::uint32_t kItBits = 0x0600FC00u;
  static constexpr std::uint32_t kIpsrBits = 0x1FFu;
  bool carry() const { return (nzcv & 2u) != 0; }
  std::uint32_t xpsr() const {
    return static_cast<std::uint32_t>(nzcv) << 28 | xpsr_other | (static_cast<std::uint32_t>(it & 3u) << 25) | (static_cast<std::uint32_t>(it & 0xFCu) << 8) |
           ipsr;
  }
  void set_xpsr(std::uint32_t x) {
    nzcv = static_cast<std::uint16_t>(x >> 28);
    it = static_cast<std::uint8_t>(((x >> 25) & 3u) | ((x >> 8) & 0xFCu));
    ipsr = x & kIpsrBits;
    xpsr_other = x & ~(kNzcv | kItBits | kIpsrBits);
  }
  void set_nzcv(std::uint32_t x) { nzcv = static_cast<std::uint16_t>(x >> 28); }
};

// Going on from one block into the next within one run, without returning to the carrier.
// The carrier counts every block as it begins (the block, its instructions, the cycles towards
// its next event, where the block lies) and looks more closely at some of them. The core goes
// on by itself only into a block it has decoded that the carrier marked as one it only counts
// (mark), and only as far as the run's allowance lasts; at the end of a block that reached I/O
// it asks the carrier for the allowance again (the access may have changed the carrier's
// state). It counts the blocks it goes into exactly as the carrier would have, and adds them
// to the carrier's counters before any of the carrier's code runs (an access through the bus,
// a watched instruction) and when the run ends.
// An entry counted towards a hand-over (see CoreBlockMark): the count and its limit.
struct CoreEntry {
  std::uint32_t* entries = nullptr;
  const std::uint32_t* limit = nullptr;
};
struct CoreCounters {
  std::uint64_t* blocks = nullptr;
  std::uint64_t* instructions = nullptr;
  std::uint64_t* cycles = nullptr;  // towards the carrier's next event
  std::uint32_t* block_start = nullptr;
  std::uint32_t* block_end = nullptr;
  const std::uint32_t* lowest_sp = nullptr;  // the lowest stack pointer the carrier has seen
  // The entries it counts, added at once and in order to the carrier's record of them, which
  // the carrier's own counting adds to as well: entry_count counts them, the first
  // entry_capacity are kept. None kept without a record.
  CoreEntry* entry_log = nullptr;
  std::size_t* entry_count = nullptr;
  std::size_t entry_capacity = 0;
};

// What the carrier allows one run.
struct CoreAllowance {
  std::uint64_t cycles_below = 0;  // go into a block only while the cycles with its own stay below this; 0: never
  std::uint64_t tag = 0;           // only into blocks marked with this tag
  bool count_entries = false;      // count the entries of blocks marked with an entry count
};

// What the carrier counts of a block, and what would make it look at the block itself.
struct CoreBlockMark {
  std::uint32_t instructions = 0;
  std::uint64_t tag = 0;
  // A block that may move the stack pointer down: not gone into when the stack pointer plus
  // this offset would be below the lowest seen.
  bool moves_sp = false;
  std::int32_t sp_low = 0;
  // With count_entries: gone into only while its entries, one more counted, stay below the limit.
  std::uint32_t* entries = nullptr;
  const std::uint32_t* entry_limit = nullptr;
};

// Where the core's I/O accesses go, and what it reports at instructions the carrier watches.
class CoreBus {
 public:
  virtual std::uint32_t io_read(std::uint32_t address, unsigned width) = 0;
  virtual void io_write(std::uint32_t address, unsigned width, std::uint32_t value) = 0;
  // Before an instruction at a watched address runs; true: it does not run, the block ends.
  virtual bool watched_instruction(std::uint32_t address) = 0;
  // At the end of a block that reached I/O, with the run's allowance: what the carrier allows
  // from here (its state may have changed with the access). By default nothing: the run ends.
  virtual CoreAllowance allowance_after_io() { return {}; }

 protected:
  ~CoreBus() = default;
};

struct CoreMemory {
  std::uint8_t* ram;
  std::uint32_t ram_base, ram_size;
  const std::uint8_t* flash;
  std::uint32_t flash_base, flash_size;  // the boot alias maps the same bytes at 0
  std::array<std::uint32_t, 2> io_base, io_size;
};

// How a block ended.
enum class CoreExit : std::uint8_t {
  next,              // ran to its end; r[15] is the next block's start
  exception_return,  // a branch to an EXC_RETURN value in handler mode; r[15] holds the value
  invalid_state,     // an interworking branch to an address without the Thumb bit; r[15] holds it
  memory_fault,      // CoreFault says which access; the instructions before it ran
  watched,           // a watched instruction stopped it before it ran; r[15] is its address
};

struct CoreFault {
  enum Kind : std::uint8_t { read_unmapped, write_unmapped, write_flash } kind = read_unmapped;
  std::uint32_t address = 0;
  unsigned size = 0;
  std::uint32_t value = 0;
};

class ThumbCore {
 public:
  explicit ThumbCore(const CoreMemory& memory);
  ~ThumbCore();
  ThumbCore(const ThumbCore&) = delete;
  ThumbCore& operator=(const ThumbCore&) = delete;

  // Decodes the translation block of `size` bytes at `address` (in flash), which starts outside
  // any IT block. Returns its number, or -1 when an instruction in it is one the core leaves to
  // the emulator. `watched` marks addresses whose instruction must be reported before it runs.
  int decode(std::uint32_t address, std::uint32_t size, const std::function<bool(std::uint32_t)>& watched);
  // Runs a decoded block on `s` (r[15] is its start), and with an allowance the blocks that
  // follow it as far as the allowance lets it (see CoreCounters). On memory_fault, `fault` says
  // which access; last_block() is the block the run ended in.
  CoreExit run(int block, CoreState& s, CoreBus& bus, CoreFault& fault, const CoreAllowance& allowance = {});
  int last_block() const { return last_; }
  std::uint32_t block_start(int block) const { return blocks_[static_cast<std::size_t>(block)].start; }
  // Where the core counts the blocks it goes on into.
  void set_counters(const CoreCounters& counters) { counters_ = counters; }
  // Marks a block as one the carrier only counts (see CoreBlockMark).
  void mark(int block, const CoreBlockMark& mark);
  // A block that followed `from` (the last two kept: a branch's target and the block after
  // it, say), if it started at pc (-1 otherwise), and telling one. A run that goes on into a
  // block that followed from none of these finds it by its address and tells it itself.
  int next(int from, std::uint32_t pc) const {
    const Block& b = blocks_[static_cast<std::size_t>(from)];
    return b.link[0].pc == pc ? b.link[0].block : b.link[1].pc == pc ? b.link[1].block : -1;
  }
  void link(int from, std::uint32_t pc, int to) {
    Block& b = blocks_[static_cast<std::size_t>(from)];
    b.link[1] = b.link[0];
    b.link[0] = Link{pc, to};
  }
  // Forgets every decoded block (flash changed).
  void clear();
  // How many stores to RAM the core has made.
  std::uint64_t ram_stores() const { return ram_stores_; }

  // Translation to host code (x86-64 hosts only; elsewhere the interpreter alone): once a block
  // has begun `hot` times, its runs of instructions the translator knows (data processing,
  // multiplies and divisions, bit fields, extensions, IT blocks, loads and stores of RAM and
  // flash, and the block's end when it is a branch the translator knows) run as host code,
  // which hands every other access back to the interpreter before it is made; the registers,
  // flags, accesses and counts are the interpreter's. 0: off. On
  // by default (kHot) unless the environment has VELMORA_TRANSLATE=0. The code lives in a
  // cache of `cache_bytes`, dropped whole when full and when the core forgets its blocks.
  static constexpr std::uint32_t kHot = 16;
  static constexpr std::size_t kCacheBytes = std::size_t{4} << 20;
  void set_translation(std::uint32_t hot, std::size_t cache_bytes = kCacheBytes);
  static bool translation_available();
  // Whether a translated run starts at the instruction at `address`.
  bool translated_at(std::uint32_t address) const;
  std::size_t translated_runs() const { return patched_.size(); }
  std::uint64_t translation_flushes() const { return flushes_; }
  // The cache's memory (null without translation), its size in `size`.
  const std::uint8_t* translation_cache(std::size_t& size) const;

  struct Insn;

 private:
  // A block that followed another, and what a run needs of it to go on into it at once: while
  // `marks` is the core's marks_ (no block was marked since) and the tag is the allowance's, it
  // is one that only needs counting, of `instructions`, its first instruction `first`, threaded.
  struct Link {
    std::uint32_t pc = 0;
    std::int32_t block = -1;
    std::uint32_t first = 0;
    std::uint32_t instructions = 0;
    std::uint64_t tag = 0;
    std::uint64_t marks = 0;  // 0: to be looked at in full
  };
  struct Block {
    std::uint32_t first = 0;  // into insns_
    std::uint32_t count = 0;
    std::uint32_t start = 0;
    std::uint32_t end = 0;    // address after the block
    bool threaded = false;    // its instructions hold their handlers' addresses (set on its first run)
    bool marked = false;
    std::uint32_t runs = 0;  // counted until it is hot (with translation on)
    CoreBlockMark mark;
    std::array<Link, 2> link{};  // the blocks that followed it last
  };
  CoreMemory memory_;
  std::vector<std::int32_t> block_at_;  // by halfword of flash: the block that starts there, or -1
  CoreCounters counters_;
  std::uint64_t marks_ = 1;  // counts the calls of mark()
  int last_ = -1;
  std::vector<Insn> insns_;
  std::vector<Block> blocks_;
  std::uint64_t ram_stores_ = 0;

  // A translated run returns the instructions it did, with kNativeStopped when it stopped
  // before its end.
  using NativeRun = std::uint32_t (*)(std::uint32_t* registers);
  static constexpr std::uint32_t kNativeStopped = 0x80000000u;
  static constexpr std::uint32_t kNativeChain = 0x40000000u;  // it ran to the block's end, PC set
  void translate_block(Block& b);
  void stopped_at(Block& b, std::uint32_t insn);
  void drop_translations();
  std::unique_ptr<thumb_detail::Translator> jit_;
  std::uint32_t hot_ = 0;
  std::uintptr_t native_base_ = 0;  // the translator's cache
  std::vector<std::uint32_t> patched_;  // the instructions whose handler starts a translated run
  std::uint64_t flushes_ = 0;
  void* const* labels_ = nullptr;       // ThumbCore::run's handlers, set on its first call
  void* native_label_ = nullptr;        // its handler that runs a translated run
  void* heat_label_ = nullptr;          // its handler that counts a block's runs until it is hot
  std::FILE* perf_map_ = nullptr;       // with VELMORA_PERF_MAP: where each run's code is named for perf
};

}  // namespace sim

#endif
