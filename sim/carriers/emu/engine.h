// The emulator carrier's engine: Unicorn, the memory behind it and the carrier's state during a
// run. Only the carrier's own sources include this header. Its members are defined by section:
//   engine.cpp             Unicorn set-up (the model, the memory maps, the image), the hooks'
//                          C callbacks, register and memory helpers
//   engine_time.cpp        the virtual clock against executed cycles, the idle loop, busy-waits
//   engine_block.cpp       the block hook: time, interrupts, waits, the stack, the hand-over of
//                          hot loops to the interpreter, the debugger's stopping point
//   engine_core.cpp        the carrier's own core running blocks, the emulator for the rest, and
//                          the core's registers wherever they are
//   engine_registers.cpp   register accesses through the bus
//   engine_exceptions.cpp  faults, exception entry and return, handler runs
//   emulator_carrier.cpp   the run and the carrier's face
#ifndef VELMORA_SIM_EMU_ENGINE_H
#define VELMORA_SIM_EMU_ENGINE_H

#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/carriers/emu/emulator_carrier.h"
#include "sim/carriers/emu/thumb_core.h"
#include "sim/carriers/emu/emulator_debug.h"
#include "sim/carriers/emu/reciprocal.h"
#include "sim/carriers/emu/thumb_interpreter.h"
#include "sim/core/busy_wait.h"

namespace sim {

// "0x" and eight hex digits.
std::string hex32(std::uint32_t v);

struct EmulatorCarrier::Engine final : CoreBus {
  using Options = EmulatorCarrier::Options;

  Engine(EmulatorCarrier& owner, Board& board, const ElfImage& image, const FirmwareProfile& profile,
         const Options& options);
  ~Engine();  // NOLINT: CoreBus's destructor is protected, not virtual; nothing deletes through it
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // uc_emu_start runs until this address; no code is ever there.
  static constexpr std::uint64_t kUntil = 0xFFFFFFFEu;
  static constexpr std::uint32_t kXpsrItBits = 0x0600FC00u;  // ICI/IT [26:25] and [15:10]

  // Per translation block, decoded once. kMovesSp: the block may move the stack pointer down.
  enum : std::uint8_t {
    kKnown = 1, kMovesSp = 2, kSpUnknown = 4, kBranchToSelf = 8, kWatch = 16, kFaultHandler = 32, kMainReturned = 64,
    kInterpretable = 128
  };
  // A block entered this often is handed to the interpreter (if it knows all its instructions);
  // a try that ran too little to pay for itself waits twice as long for the next.
  static constexpr std::uint32_t kHotBlock = 64;
  static constexpr std::uint64_t kWorthInterpreting = 64;
  struct BlockInfo {
    std::uint32_t size = 0;
    std::uint32_t instructions = 0;
    std::int32_t sp_low = 0;
    std::int32_t function = -1;
    std::uint8_t flags = 0;
    std::uint32_t hits = 0;
    std::uint32_t next_try = kHotBlock;
  };

  struct MmioRegion {
    Engine* engine;
    std::uint32_t base;
  };

  struct Active {
    int irq;
    std::uint64_t start;   // metrics.instructions at entry
    std::uint64_t nested;  // instructions of handlers nested in this one
    std::uint32_t noted;   // what the profile noted at entry
    std::vector<std::uint64_t> profile;
  };

  // --- set-up (engine.cpp) ---
  void check(uc_err err, const char* what);
  void map_memory();
  void load(const ElfImage& image);
  void find_symbols(const ElfImage& image);
  void install_hooks();
  std::uint32_t symbol(const std::string& name, std::uint32_t fallback) const;

  // --- the run (emulator_carrier.cpp) ---
  std::optional<std::string> run(Time until);
  void finish();

  // --- time and waits (engine_time.cpp) ---
  // Moves the clock to t (events due by then run, the run's end ends it); inline the common case
  // where only the time moves.
  void advance_to(Time t) {
    Clock& clock = board.clock();
    if (t <= end && clock.nothing_due_by(t)) {
      clock.move_to(t);
      return;
    }
    advance_with_events(t);
  }
  void advance_with_events(Time t);
  // Brings the clock up to the cycles counted. Inline, the common case of a register access:
  // the fraction carried is of the same core clock, the cycles fit 64 bits and stay below the
  // budget, and nothing is due by then (no event, no watcher's look, not the end), so that only
  // the time moves; flush_pending() does the rest, alike.
  static constexpr std::uint64_t kNsPerSecond = 1000000000ull;
  static constexpr std::uint64_t kWideCycles = 10000000000ull;  // below this, cycles x 10^9 fit 64 bits
  void flush() {
    if (pending_cycles == 0 || ended) {
      pending_cycles = 0;
      return;
    }
    if (hz == remainder_hz && pending_cycles < budget && pending_cycles < kWideCycles) {
      Clock& clock = board.clock();
      std::uint64_t carried = 0;
      const Time t = clock.now() + per_hz.divide(pending_cycles * kNsPerSecond + remainder, carried);
      if (t <= end && clock.nothing_due_by(t)) {
        remainder = carried;
        budget -= pending_cycles;
        pending_cycles = 0;
        clock.move_to(t);
        compute_budget();
        return;
      }
    }
    flush_pending();
  }
  void flush_pending();
  // The budget, worked out again only when the clock's queue changed or it was made stale.
  void compute_budget() {
    if (budget_stale || board.clock().changes() != clock_changes) recompute_budget();
  }
  void recompute_budget();
  // After a register write. The budget counts down to its target as the cycles are counted
  // (flush() takes them off it), so it needs working out again only where the write changed
  // the clock's queue (compute_budget() sees that) or the core clock; or where it is the
  // fixed stand-in for no target at all.
  void written() {
    if (board.core_clock_hz() != hz || budget_untargeted) budget_stale = true;
    compute_budget();
  }
  std::uint64_t cycles_until(Time t) const;
  void events_ran();
  void skip_to(Time t, const BlockInfo& b);
  void idle(std::uint32_t address, const BlockInfo& b);
  const char* loop_cannot_be_left();
  void busy_wait(std::uint32_t address, const BlockInfo& b);
  void forget_reads();

  // --- the block hook (engine_block.cpp) ---
  // `known`: the block's record as the own core found it when it decoded the block.
  void on_block(std::uint32_t address, std::uint32_t size, BlockInfo* known = nullptr);
  // Ends the run before the block at `address` runs (from its hook). The emulator leaves its PC
  // as it was when it last wrote it back, which for blocks chained straight to each other is an
  // earlier block's address: the run loop puts `address` there once the emulator returns.
  void stop_before(std::uint32_t address) {
    stopped_before = address;
    halt();
  }
  BlockInfo& info(std::uint32_t address, std::uint32_t size) {
    const std::uint32_t offset = address - EmulatorCarrier::kFlashBase;
    if (offset < EmulatorCarrier::kFlashSize) {
      const std::int32_t slot = block_slot[offset / 2];
      if (slot >= 0) {
        BlockInfo& b = block_infos[static_cast<std::size_t>(slot)];
        if (b.size == size && (b.flags & kKnown) != 0) return b;
      }
    }
    return decode_block(address, size);
  }
  BlockInfo& decode_block(std::uint32_t address, std::uint32_t size);
  bool interpret(std::uint32_t address, BlockInfo& b);
  void apply_interpreted(std::uint32_t& pc);
  static bool is_watched(const void* engine, std::uint32_t address);
  static bool watches_data(const void* engine, std::uint32_t address, std::uint32_t size, int access);
  void watch(std::uint32_t address);
  void stack_sample(const BlockInfo& b);
  void sbrk_returned();
  void code_changed(std::uint32_t address, std::uint32_t size);

  // --- the own core (engine_core.cpp) ---
  // Runs blocks in the own core from pc; false when the block at pc is the emulator's (pc is
  // then where it starts). True when a block's hook or the core stopped the run (the flags say why).
  bool run_own(std::uint32_t& pc);
  // The own core's block at pc (its number), or -1 when the emulator must run it.
  int own_block(std::uint32_t pc);
  // While a debugger holds the run: whether the own core may run the block at pc of `size`
  // bytes without changing what the debugger sees (engine_debug.cpp).
  bool debugger_allows_own(std::uint32_t pc, std::uint32_t size);
  // The emulator's translation block at pc decoded for the own core (its number, or -1).
  int own_translate(std::uint32_t pc);
  int own_decode(std::uint32_t pc, std::uint32_t size);
  // Ends the emulator's run or the own core's, whichever runs.
  void halt();
  void sync_to_unicorn();
  void sync_from_unicorn();
  void read_regs(const int* ids, std::uint32_t* values, std::size_t n) const;
  // A register access (engine_registers.cpp), from the own core and from the emulator's I/O
  // callbacks alike (Engine is final: the callbacks' calls are direct).
  std::uint32_t io_read(std::uint32_t address, unsigned width) override;
  void io_write(std::uint32_t address, unsigned width, std::uint32_t value) override;
  bool watched_instruction(std::uint32_t address) override;
  // What the own core may run by itself from the next block on (engine_core.cpp): nothing
  // while a debugger is attached, the run is to stop or a block needs more than counting.
  CoreAllowance own_allowance() const;
  // After a block that reached I/O: own_allowance(), once the hook's look for a busy-wait at the
  // next block is done where it can only keep the state (engine_core.cpp).
  CoreAllowance allowance_after_io() override;
  // --- a debugger's stops (engine_debug.cpp) ---
  bool debugger_at_block(std::uint32_t address, std::uint32_t size);
  bool debugger_passes(std::uint32_t address);
  void on_breakpoint_code(std::uint32_t address);
  void on_watch_code(std::uint32_t address);
  void on_step_code(std::uint32_t address);
  void step_hook(bool on, std::uint32_t pc);
  // Hands the halted core to the debugger; false when the run is to end.
  bool debug_halt(DebugStop stop, std::uint32_t& pc);
  void sync_debug_points();
  std::uint32_t instructions_between(std::uint32_t from, std::uint32_t to) const;
  std::uint32_t unexecuted() const;
  void debug_bus_write(std::uint32_t address, unsigned width, std::uint32_t value);

  // --- register accesses (engine_registers.cpp) ---
  // The board's models by 1 KB page of the peripheral and system control space, taken from the
  // bus at the start (the board attaches its models when it is made): one look-up here finds a
  // page's model. A page without one model for all of it asks the bus.
  struct IoPage {
    Peripheral* model = nullptr;
    std::uint32_t base = 0;
  };
  static constexpr std::uint32_t kPeripheralPages = kPeripheralSize >> Bus::kPageBits;
  static constexpr std::uint32_t kScsPages = kScsSize >> Bus::kPageBits;
  static_assert(kPeripheralSize % (1u << Bus::kPageBits) == 0 && kScsSize % (1u << Bus::kPageBits) == 0);
  std::array<IoPage, kPeripheralPages + kScsPages> io_pages{};
  void map_io_pages();
  Peripheral* decode(std::uint32_t address, std::uint32_t& offset) {
    std::uint32_t page = 0;
    if (address - kPeripheralBase < kPeripheralSize) {
      page = (address - kPeripheralBase) >> Bus::kPageBits;
    } else if (address - kScsBase < kScsSize) {
      page = kPeripheralPages + ((address - kScsBase) >> Bus::kPageBits);
    } else {
      return board.bus().decode(address, offset);
    }
    const IoPage& p = io_pages[page];
    if (p.model == nullptr) return board.bus().decode(address, offset);
    offset = address - p.base;
    return p.model;
  }
  void channels_written();
  void no_peripheral(std::uint32_t address, unsigned width, bool write);

  // --- faults and exceptions (engine_exceptions.cpp) ---
  void on_intr(std::uint32_t intno);
  void on_fault_handler(std::uint32_t address);
  bool on_invalid(uc_mem_type type, std::uint64_t address, int size, std::int64_t value);
  bool can_take(int irq);
  bool take_pending(std::uint32_t& pc);
  bool enter(int irq, std::uint32_t& pc);
  bool exception_return(std::uint32_t exc_return, std::uint32_t& pc);
  void end_handler_run(Active& a);
  std::string handler_kind(const Active& a) const;

  // --- helpers (engine.cpp) ---
  std::uint32_t reg(int id) const;
  void set_reg(int id, std::uint32_t value);
  void rebuild_hflags();
  static bool ram_holds(std::uint32_t address, std::uint32_t size) {
    return address >= EmulatorCarrier::kRamBase && address - EmulatorCarrier::kRamBase <= EmulatorCarrier::kRamSize &&
           size <= EmulatorCarrier::kRamSize - (address - EmulatorCarrier::kRamBase);
  }
  RamView ram_view() const { return RamView{ram, EmulatorCarrier::kRamBase, EmulatorCarrier::kRamSize}; }
  std::uint32_t ram_word(std::uint32_t address) const { return ram_view().word(address); }
  bool read_word(std::uint32_t address, std::uint32_t& value) const;
  std::string where(std::uint32_t pc) const;
  // Ends the emulator's run with a report that starts with the kind's name; record_stop() only
  // records it, for callbacks that must not stop the emulator (memory accesses) and the run loop.
  void stop(StopKind kind, const std::string& report);
  void record_stop(StopKind kind, const std::string& report);
  void add_instructions(std::uint64_t n, const BlockInfo& b, bool skipped) {
    m.instructions += n;
    if (options.profile_functions) profile_instructions(n, b, skipped);
  }
  void profile_instructions(std::uint64_t n, const BlockInfo& b, bool skipped);
  std::vector<std::uint64_t>& profile();

  EmulatorCarrier& owner;
  Board& board;
  const Nvic& nvic;  // the board's, asked at every block
  const ElfImage& image;
  const FirmwareProfile& firmware;
  FirmwareProfile::HandlerKinds kinds;
  Options options;
  EmulatorMetrics& m;
  uc_engine* uc = nullptr;
  std::array<MmioRegion, 2> regions{};
  std::array<uc_hook, 16> hooks{};
  std::size_t hook_count = 0;

  std::uint8_t* flash = nullptr;  // page-aligned host memory behind the maps
  std::uint8_t* ram = nullptr;
  std::vector<std::uint8_t> ram_snapshot;
  std::uint32_t ram_used = EmulatorCarrier::kRamSize;  // bytes from the start of RAM that the image lays out

  // Symbols of the image (0 when absent).
  std::uint32_t reset_sp = 0, reset_pc = 0;
  std::uint32_t stack_bottom = 0, stack_top = 0, heap_start = 0, heap_end = 0, heap_break = 0;
  std::uint32_t sbrk_begin = 0, sbrk_end = 0;
  std::uint32_t run_begin = 0, run_end = 0;  // the profile's start-up run
  int reset_function = -1;
  std::map<std::uint32_t, std::string> fault_handlers;

  // The blocks met, in the order first met (a deque: a record stays where it is), and where
  // each one's record is by (address - flash base) / 2 (-1: none yet).
  std::deque<BlockInfo> block_infos;
  std::vector<std::int32_t> block_slot;
  std::uint64_t block_redecodes = 0;  // records decoded again (for another size, or flash changed)
  BlockInfo outside_flash;        // a block outside flash (none runs there)

  // Time.
  Time end = kNever;
  bool ended = false;
  std::uint64_t pending_cycles = 0;
  std::uint64_t remainder = 0;  // fraction of a nanosecond carried, in units of 1/hz ns
  std::uint32_t remainder_hz = 0;
  std::uint64_t budget = 0;  // cycles that may pass before the next event or the end is due
  // Kept until the clock's queue changes or a register write may have changed them.
  std::uint32_t hz = 0;  // the core clock
  Reciprocal per_hz;     // divides by hz
  std::uint64_t clock_changes = 0;
  bool budget_stale = true;
  bool budget_untargeted = false;  // nothing scheduled and no end: the budget is a stand-in
  std::uint64_t nvic_changes = ~std::uint64_t{0};  // Nvic::changes() when it was last asked

  // The core's registers: in `core` except while the emulator runs (in_unicorn).
  CoreState core;
  bool in_unicorn = false;
  bool control_written = false;  // CONTROL or a banked stack pointer set while the emulator did not run
  bool own_enabled = false;
  bool own_halt = false;
  bool switch_to_own = false;  // the emulator stopped before a block the own core knows
  bool unicorn_first = false;  // the emulator's next block is the first of its run
  std::unique_ptr<ThumbCore> thumb;
  static constexpr std::int32_t kUndecoded = -2;
  std::vector<std::int32_t> own_index;  // by halfword of flash: the own core's block, -1 the emulator's
  // By the own core's block number: its size and the carrier's record of it.
  struct OwnBlock {
    BlockInfo* info;
    std::uint32_t size;
    // Of *info, as it was decoded for this block (while block_redecodes has not moved since).
    std::uint32_t instructions;
    std::uint8_t flags;
    std::uint64_t redecodes;
  };
  // The flags of a block that the block hook may only count: it then needs nothing of it but
  // its count, the stack's low (no new one) and its entry count (no hand-over to the interpreter).
  static constexpr std::uint8_t kCountable = kKnown | kMovesSp | kInterpretable;
  // Whether nothing waits to be looked at at the next block (the NVIC, a polling loop, a
  // debugger's observers, _sbrk's return, the stack, the profile): only its flags then decide.
  bool blocks_only_counted() const;
  bool count_plain_block(std::uint32_t address, const OwnBlock& own);
  std::vector<OwnBlock> own_blocks;

  // Requests from the hooks, handled once uc_emu_start has returned.
  bool stop_for_irq = false;
  bool stop_interpreted = false;
  std::unique_ptr<ThumbInterpreter> interpreter;
  std::array<std::uint32_t, 8> watched{};  // entries the interpreter must not run past
  std::size_t watched_count = 0;
  ThumbState interpreted;  // the state the interpreter left, to be written back
  std::uint64_t interpreted_count = 0;
  BlockInfo interpreted_block;
  bool exc_return = false;
  std::uint32_t exc_return_value = 0;
  bool stop_pending = false;  // the end came inside a register access
  std::optional<std::uint32_t> stopped_before;  // the block hook stopped the emulator before this block
  std::optional<std::string> fault;
  StopKind stop_kind = StopKind::none;
  bool check_irq = true;

  // The debugger's hold on the run: observers at every block and instruction, a PC it wrote,
  // flash it changed.
  std::vector<std::function<void(std::uint32_t)>> block_observers;
  std::vector<std::function<void(std::uint32_t)>> instruction_observers;
  std::optional<std::uint32_t> redirect;
  bool stop_requested = false;
  bool code_dirty = false;
  std::uint32_t dirty_low = ~0u, dirty_high = 0;

  // A debugger's hold (emulator_debug.h). Blocks are counted on the clock when they begin;
  // a stop inside one (a breakpoint, a watchpoint, a step) leaves the rest of it counted, and
  // the translation that goes on from there (a "continuation") is not counted again.
  static constexpr unsigned kPollBlocks = 1024;
  struct Watchpoint {
    std::uint32_t address;
    std::uint32_t size;
    WatchKind kind;
    bool operator==(const Watchpoint& o) const { return address == o.address && size == o.size && kind == o.kind; }
  };
  EmulatorDebugger* debugger = nullptr;
  std::vector<std::uint8_t> breakpoint_at;          // by halfword of flash, 1 where one is set
  std::map<std::uint32_t, uc_hook> breakpoint_hooks;  // installed, by address
  std::vector<std::uint32_t> breakpoint_list;         // their addresses, in order
  // Own-core blocks found free of the debugger's points, by halfword of flash: the number of
  // the debugger's resume at which they were (points change only while the core is halted).
  std::vector<std::uint32_t> own_free_at;
  std::uint32_t points_generation = 1;
  std::vector<Watchpoint> watchpoints;
  bool watch_hook_on = false;
  uc_hook watch_hook = 0;
  bool points_changed = false;
  std::optional<DebugStop> debug_stop;  // asked for by a hook, handled once the emulator returns
  bool stop_in_block = false;           // ... inside the block counted last
  bool stepping = false;
  unsigned step_blocks = 0, step_instructions = 0;
  std::uint32_t step_from = 0;
  uc_hook step_hook_id = 0;
  std::uint32_t step_range_end = 0;
  unsigned step_hits = 0;
  bool resume_inside = false;  // going on inside the block counted last
  std::uint32_t resume_pc = 0;
  std::optional<std::uint32_t> pass_break, pass_watch;  // the stop's own point, passed once on going on
  std::uint32_t tb_start = 0;                           // the translation block running now
  std::uint32_t counted_start = 0, counted_end = 0;     // the block counted last
  unsigned poll_countdown = kPollBlocks;
  bool in_block_now = false;  // halted inside the block counted last
  bool detached = false;
  bool reset_asked = false;

  // Busy-waits. wait_candidate: a register was read since the last block began (the next block
  // is looked at); wait_fired: the detector saw the reads come round.
  BusyWaitDetector reads{BusyWaitDetector::kRoundsWithStateCheck};
  bool wait_candidate = false;
  bool wait_fired = false;
  std::uint64_t epoch = 0;  // counts writes, events and exceptions: anything that changes the board's state
  // Counts what may have written RAM besides the own core's stores (which it counts itself):
  // the emulator's stores (its hook), the interpreter's runs, exception frames, a debugger's
  // writes. While it and the own core's count stay the same, RAM holds what it held (nothing
  // on the board writes it).
  std::uint64_t ram_writes = 0;
  std::uint64_t ram_generation() const { return ram_writes + (thumb ? thumb->ram_stores() : 0); }
  // RAM equals ram_snapshot while ram_generation() is this.
  std::uint64_t snapshot_generation = ~std::uint64_t{0};
  static constexpr unsigned kSnapshotPatience = 16;
  static constexpr std::size_t kStateRegCount = 20;
  // The registers a polling loop's passes are compared by (kStateRegs in engine_time.cpp), read
  // at once from the own core's copy when it holds them.
  void state_regs(std::array<std::uint32_t, kStateRegCount>& regs) const {
    if (in_unicorn) {
      unicorn_state_regs(regs);
      return;
    }
    // All 16, four at a time (16-byte moves: one copy of 60 bytes becomes a slow string move),
    // and then the xPSR over the PC.
    static_assert(kStateRegCount >= 16);
    for (std::size_t i = 0; i < 16; i += 4) std::memcpy(&regs[i], &core.r[i], 4 * sizeof regs[0]);
    regs[15] = core.xpsr();
    regs[16] = core.primask;
    regs[17] = core.basepri;
    regs[18] = core.faultmask;
    regs[19] = core.control;
  }
  void unicorn_state_regs(std::array<std::uint32_t, kStateRegCount>& regs) const;
  // Two such sets alike, compared in line (no call of memcmp for 80 bytes).
  static bool same_regs(const std::array<std::uint32_t, kStateRegCount>& a, const std::array<std::uint32_t, kStateRegCount>& b) {
    std::uint32_t differ = 0;
    for (std::size_t i = 0; i < kStateRegCount; ++i) differ |= a[i] ^ b[i];
    return differ == 0;
  }
  struct Snapshot {
    bool valid = false;
    unsigned misses = 0;  // candidates met elsewhere since
    std::uint32_t address = 0;
    std::uint64_t epoch = 0;
    std::uint64_t ram_generation = 0;
    std::array<std::uint32_t, kStateRegCount> regs{};
    bool stopped = false;  // a debugger's breakpoint, watchpoint or step stopped the core since
  } snapshot;
  // The state at the latest blocks that followed a register read, since the reads were last
  // forgotten: the pass before the one that shows a loop's reads repeating, so that the loop is
  // known to make no progress one pass sooner (engine_time.cpp).
  struct ReadPoint {
    std::uint32_t address = 0;
    std::uint64_t instructions = 0;  // m.instructions when the block began
    std::uint64_t epoch = 0, clock_changes = 0, ram_generation = 0;
    std::size_t loop_hits = 0;  // loop_hit_count then
    std::array<std::uint32_t, kStateRegCount> regs{};
  };
  static constexpr std::size_t kReadPoints = 8;
  std::array<ReadPoint, kReadPoints> read_points{};
  std::size_t read_point_count = 0;
  // The entries counted meanwhile of blocks the interpreter may take over (their hits and
  // next tries), in order, by the block hook, count_plain_block and the own core alike: a
  // skipped pass counts them as it would have.
  static constexpr std::size_t kLoopHits = 16;
  std::array<CoreEntry, kLoopHits> loop_hit_blocks{};
  std::size_t loop_hit_count = 0;
  void loop_hit(BlockInfo& b) {
    if (loop_hit_count < kLoopHits) loop_hit_blocks[loop_hit_count] = CoreEntry{&b.hits, &b.next_try};
    ++loop_hit_count;
  }
  // The state at the block at `address`, after a read, in the next record.
  void keep_read_point(std::uint32_t address) {
    ReadPoint& point = read_points[read_point_count % kReadPoints];
    state_regs(point.regs);
    close_read_point(point, address, ram_generation());
  }
  // Completes the next record, `point`, whose registers are in it already.
  void close_read_point(ReadPoint& point, std::uint32_t address, std::uint64_t generation) {
    ++read_point_count;
    point.address = address;
    point.instructions = m.instructions;
    point.epoch = epoch;
    point.clock_changes = board.clock().changes();
    point.ram_generation = generation;
    point.loop_hits = loop_hit_count;
  }
  const ReadPoint* last_point_at(std::uint32_t address) const;
  bool skip_pass_sooner(std::uint32_t address, const BlockInfo& b, const std::array<std::uint32_t, kStateRegCount>& regs,
                        std::uint64_t generation);
  Time time_after(std::uint64_t cycles) const;

  // Exceptions and what they measured.
  std::vector<Active> active;
  // Per kind of handler run, how many runs took each number of instructions: the runs of a long
  // drive repeat a few counts, so this stays small however many runs there are.
  std::map<std::string, std::map<std::uint64_t, std::uint64_t>> runs;
  std::map<std::string, std::vector<std::uint64_t>> profiles;
  std::vector<std::uint64_t> thread_profile;
  std::optional<std::uint64_t> startup_run_start;
  std::vector<std::uint64_t> startup_profile;
  bool channels_live = false;
  bool held_off = false;
  Time held_off_since = 0;
  bool sbrk_open = false;
  bool sample_sp_next = false;
  int lowest_sp_function = -1;
};

}  // namespace sim

#endif
