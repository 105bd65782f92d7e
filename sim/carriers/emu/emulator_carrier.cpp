#include "sim/carriers/emu/emulator_carrier.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include "sim/carriers/emu/thumb_block.h"
#include "sim/carriers/emu/thumb_interpreter.h"
#include "sim/chip/nvic.h"

namespace sim {

namespace {

using u128 = unsigned __int128;
constexpr std::uint64_t kNsPerSecond = 1000000000ull;
// Below these, cycles x 10^9 and nanoseconds x the core clock fit 64 bits.
constexpr std::uint64_t kWideCycles = 10000000000ull;
constexpr std::uint64_t kWideNanoseconds = 100000000000ull;  // 100 s (x 72 MHz < 2^63)

// uc_emu_start runs until this address; no code is ever there.
constexpr std::uint64_t kUntil = 0xFFFFFFFEu;

constexpr int kCanRx0Irq = 20;
constexpr int kTim2Irq = 28;

constexpr std::uint32_t kExcReturnThread = 0xFFFFFFF9u;
constexpr std::uint32_t kExcReturnHandler = 0xFFFFFFF1u;
constexpr std::uint32_t kXpsrThumb = 1u << 24;
constexpr std::uint32_t kXpsrAlignPad = 1u << 9;
constexpr std::uint32_t kXpsrItBits = 0x0600FC00u;  // ICI/IT [26:25] and [15:10]
constexpr std::uint32_t kCcrStkalign = 1u << 9;

// Offsets in the firmware's CanRxMsg record.
constexpr std::uint32_t kRxStdId = 0, kRxIde = 8;

std::string hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

const char* exception_name(std::uint32_t intno) {
  switch (intno) {
    case 1: return "an undefined instruction";
    case 2: return "an SVC instruction";
    case 3: return "a prefetch abort";
    case 4: return "a data abort";
    case 7: return "a BKPT instruction";
    case 17: return "a coprocessor instruction";
    case 18: return "a branch to ARM state (invalid state)";
    case 22: return "an unaligned access";
    default: return "a processor exception";
  }
}

// The registers compared between two passes of a polling loop.
constexpr std::array<int, 20> kStateRegs = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,   UC_ARM_REG_R3,      UC_ARM_REG_R4,       UC_ARM_REG_R5,   UC_ARM_REG_R6,
    UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,   UC_ARM_REG_R10,     UC_ARM_REG_R11,      UC_ARM_REG_R12,  UC_ARM_REG_SP,
    UC_ARM_REG_LR,  UC_ARM_REG_XPSR, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL};

}  // namespace

// --- the engine ------------------------------------------------------------------------------

struct EmulatorCarrier::Engine {
  Engine(EmulatorCarrier& owner, Board& board, const ElfImage& image, const Options& options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Per translation block, decoded once.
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

  struct Read {
    std::uint32_t address;
    std::uint32_t value;
    unsigned width;
    bool operator==(const Read& o) const { return address == o.address && value == o.value && width == o.width; }
  };

  struct MmioRegion {
    Engine* engine;
    std::uint32_t base;
  };

  struct Active {
    int irq;
    std::uint64_t start;   // metrics.instructions at entry
    std::uint64_t nested;  // instructions of handlers nested in this one
    std::uint8_t menu_before;
    std::vector<std::uint64_t> profile;
  };

  // --- set-up ---
  void check(uc_err err, const char* what);
  void map_memory();
  void load(const ElfImage& image);
  void find_symbols(const ElfImage& image);
  void install_hooks();
  std::uint32_t symbol(const char* name, std::uint32_t fallback) const;

  // --- the run ---
  std::optional<std::string> run(Time until);
  void finish();

  // --- time ---
  void advance_to(Time t);
  void flush();
  void compute_budget();
  std::uint64_t cycles_until(Time t) const;
  void events_ran();
  void skip_to(Time t, const BlockInfo& b);

  // --- hooks ---
  void on_block(std::uint32_t address, std::uint32_t size);
  void on_intr(std::uint32_t intno);
  void on_fault_handler(std::uint32_t address);
  bool on_invalid(uc_mem_type type, std::uint64_t address, int size, std::int64_t value);
  std::uint32_t bus_read(std::uint32_t address, unsigned width);
  void bus_write(std::uint32_t address, unsigned width, std::uint32_t value);

  BlockInfo& info(std::uint32_t address, std::uint32_t size) {
    const std::uint32_t offset = address - kFlashBase;
    if (offset < kFlashSize) {
      BlockInfo& b = blocks[offset / 2];
      if (b.size == size && (b.flags & kKnown) != 0) return b;
    }
    return decode_block(address, size);
  }
  BlockInfo& decode_block(std::uint32_t address, std::uint32_t size);
  bool interpret(std::uint32_t address, BlockInfo& b);
  void apply_interpreted(std::uint32_t& pc);
  static bool is_watched(const void* engine, std::uint32_t address);
  void watch(std::uint32_t address);
  void stack_sample(const BlockInfo& b);
  void sbrk_returned();
  void idle(const BlockInfo& b);
  void busy_wait(std::uint32_t address, const BlockInfo& b);
  bool repeats(const Read& r);
  void forget_reads();
  void channels_written();

  // --- exceptions ---
  bool can_take(int irq);
  bool take_pending(std::uint32_t& pc);
  bool enter(int irq, std::uint32_t& pc);
  bool exception_return(std::uint32_t exc_return, std::uint32_t& pc);
  void end_handler_run(Active& a);
  std::string handler_kind(const Active& a) const;

  // --- helpers ---
  std::uint32_t reg(int id) const;
  void set_reg(int id, std::uint32_t value);
  void rebuild_hflags();
  bool ram_holds(std::uint32_t address, std::uint32_t size) const {
    return address >= kRamBase && address - kRamBase <= kRamSize && size <= kRamSize - (address - kRamBase);
  }
  std::uint32_t ram_word(std::uint32_t address) const;
  std::uint8_t ram_byte(std::uint32_t address) const;
  bool read_word(std::uint32_t address, std::uint32_t& value) const;
  std::string where(std::uint32_t pc) const;
  void stop(std::string report);
  void add_instructions(std::uint64_t n, const BlockInfo& b, bool skipped);
  std::vector<std::uint64_t>& profile();

  EmulatorCarrier& owner;
  Board& board;
  const ElfImage& image;
  Options options;
  EmulatorMetrics& m;
  uc_engine* uc = nullptr;
  std::array<MmioRegion, 2> regions{};
  std::array<uc_hook, 12> hooks{};
  std::size_t hook_count = 0;

  std::uint8_t* flash = nullptr;  // page-aligned host memory behind the maps
  std::uint8_t* ram = nullptr;
  std::vector<std::uint8_t> ram_snapshot;
  std::uint32_t ram_used = kRamSize;  // bytes from the start of RAM that the image lays out

  // Symbols of the image (0 when absent).
  std::uint32_t reset_sp = 0, reset_pc = 0;
  std::uint32_t stack_bottom = 0, stack_top = 0, heap_start = 0, heap_end = 0, heap_break = 0;
  std::uint32_t sbrk_begin = 0, sbrk_end = 0;
  std::uint32_t response_message = 0, menu_item = 0;
  std::uint32_t display_configuration = 0, nvic_configuration = 0;
  int reset_function = -1;
  std::map<std::uint32_t, std::string> fault_handlers;

  std::vector<BlockInfo> blocks;  // by (address - flash base) / 2
  BlockInfo outside_flash;        // a block outside flash (none runs there)

  // Time.
  Time end = kNever;
  bool ended = false;
  std::uint64_t pending_cycles = 0;
  std::uint64_t remainder = 0;  // fraction of a nanosecond carried, in units of 1/hz ns
  std::uint32_t remainder_hz = 0;
  std::uint64_t budget = 0;  // cycles that may pass before the next event or the end is due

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
  std::optional<std::string> fault;
  bool check_irq = true;

  // Busy-waits.
  std::array<Read, 8> reads{};
  std::uint64_t read_count = 0;
  std::array<unsigned, 5> matches{};
  Time horizon = kNever;
  bool wait_candidate = false;
  std::uint64_t epoch = 0;  // counts writes, events and exceptions: anything that changes the board's state
  static constexpr unsigned kSnapshotPatience = 16;
  struct Snapshot {
    bool valid = false;
    unsigned misses = 0;  // candidates met elsewhere since
    std::uint32_t address = 0;
    std::uint64_t epoch = 0;
    std::array<std::uint32_t, kStateRegs.size()> regs{};
  } snapshot;

  // Exceptions and what they measured.
  std::vector<Active> active;
  std::map<std::string, std::vector<std::uint64_t>> runs;
  std::map<std::string, std::vector<std::uint64_t>> profiles;
  std::vector<std::uint64_t> thread_profile;
  std::optional<std::uint64_t> startup_drawing_start;
  std::vector<std::uint64_t> startup_profile;
  bool channels_live = false;
  bool held_off = false;
  Time held_off_since = 0;
  bool sbrk_open = false;
  bool sample_sp_next = false;
  int lowest_sp_function = -1;
};

// --- C callbacks --------------------------------------------------------------------------------

namespace {

using Engine = EmulatorCarrier::Engine;
using MmioRegion = EmulatorCarrier::Engine::MmioRegion;

void hook_block(uc_engine*, std::uint64_t address, std::uint32_t size, void* user) {
  static_cast<Engine*>(user)->on_block(static_cast<std::uint32_t>(address), size);
}

void hook_intr(uc_engine*, std::uint32_t intno, void* user) { static_cast<Engine*>(user)->on_intr(intno); }

void hook_fault_handler(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
  static_cast<Engine*>(user)->on_fault_handler(static_cast<std::uint32_t>(address));
}

bool hook_invalid(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t value, void* user) {
  return static_cast<Engine*>(user)->on_invalid(type, address, size, value);
}

std::uint64_t mmio_read(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
  auto* region = static_cast<MmioRegion*>(user);
  return region->engine->bus_read(region->base + static_cast<std::uint32_t>(offset), size);
}

void mmio_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
  auto* region = static_cast<MmioRegion*>(user);
  region->engine->bus_write(region->base + static_cast<std::uint32_t>(offset), size, static_cast<std::uint32_t>(value));
}

std::uint8_t* page_memory(std::size_t size, std::uint8_t fill) {
  void* p = std::aligned_alloc(0x1000, size);
  if (p == nullptr) throw std::runtime_error("emulator: out of memory");
  std::memset(p, fill, size);
  return static_cast<std::uint8_t*>(p);
}

}  // namespace

// --- set-up ------------------------------------------------------------------------------------

Engine::Engine(EmulatorCarrier& owner_, Board& board_, const ElfImage& image_, const Options& options_)
    : owner(owner_), board(board_), image(image_), options(options_), m(owner_.metrics_) {
  // Thumb only: UC_MODE_MCLASS would make it a Cortex-M33 whatever model is asked for. The model
  // must be set before anything else touches the engine.
  check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), "uc_open");
  try {
    check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3), "setting the Cortex-M3 model");
    int model = -1;
    check(uc_ctl_get_cpu_model(uc, &model), "reading the CPU model");
    if (model != UC_CPU_ARM_CORTEX_M3) throw std::runtime_error("emulator: the CPU model is not the Cortex-M3");

    blocks.resize(kFlashSize / 2);
    ram_snapshot.resize(kRamSize);
    map_memory();
    load(image);
    find_symbols(image);
    install_hooks();
  } catch (...) {
    uc_close(uc);
    std::free(flash);
    std::free(ram);
    throw;
  }
}

Engine::~Engine() {
  if (uc != nullptr) uc_close(uc);
  std::free(flash);
  std::free(ram);
}

void Engine::check(uc_err err, const char* what) {
  if (err != UC_ERR_OK) throw std::runtime_error(std::string("emulator: ") + what + ": " + uc_strerror(err));
}

void Engine::map_memory() {
  flash = page_memory(kFlashSize, 0xFF);  // erased flash reads 0xFF
  ram = page_memory(kRamSize, 0x00);
  check(uc_mem_map_ptr(uc, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash), "mapping flash");
  check(uc_mem_map_ptr(uc, 0, kFlashSize, UC_PROT_READ, flash), "mapping the boot alias");
  check(uc_mem_map_ptr(uc, kRamBase, kRamSize, UC_PROT_READ | UC_PROT_WRITE, ram), "mapping RAM");
  static_assert(kPeripheralSize % 0x1000 == 0 && kScsSize % 0x1000 == 0, "I/O maps are whole pages");
}

void Engine::load(const ElfImage& elf) {
  for (const ElfSegment& s : elf.segments()) {
    if (s.bytes.empty()) continue;
    const std::uint32_t at = s.load_address;
    const auto size = static_cast<std::uint32_t>(s.bytes.size());
    if (at >= kFlashBase && at - kFlashBase <= kFlashSize && size <= kFlashSize - (at - kFlashBase)) {
      std::memcpy(flash + (at - kFlashBase), s.bytes.data(), size);
    } else if (ram_holds(at, size)) {
      std::memcpy(ram + (at - kRamBase), s.bytes.data(), size);
    } else {
      throw std::runtime_error("the image has a segment at " + hex(at) + " (" + std::to_string(size) +
                               " bytes) outside the chip's flash and RAM");
    }
  }
  std::memcpy(&reset_sp, flash, 4);
  std::memcpy(&reset_pc, flash + 4, 4);
  if (reset_sp == 0xFFFFFFFFu || reset_pc == 0xFFFFFFFFu) {
    throw std::runtime_error("the image has no vector table at the start of flash");
  }
}

std::uint32_t Engine::symbol(const char* name, std::uint32_t fallback) const {
  const ElfSymbol* s = image.find(name);
  return s != nullptr ? s->address() : fallback;
}

void Engine::find_symbols(const ElfImage& elf) {
  stack_bottom = symbol("__stack_bottom", kRamBase);
  stack_top = symbol("__stack_top", reset_sp);
  heap_start = symbol("__heap_start", 0);
  heap_end = symbol("__heap_end", 0);
  if (const ElfSymbol* s = elf.find_ending("::heap_break")) heap_break = s->address();
  if (const ElfSymbol* s = elf.find("_sbrk")) {
    sbrk_begin = s->address();
    sbrk_end = sbrk_begin + std::max<std::uint32_t>(s->size, 2);
  }
  response_message = symbol("ResponseMessage", 0);
  menu_item = symbol("menu_item", 0);
  display_configuration = symbol("DISPLAY_Configuration", 0);
  nvic_configuration = symbol("NVIC_Configuration", 0);
  if (const ElfSymbol* s = elf.find("Reset_Handler")) reset_function = elf.function_index(s->address());
  for (const char* name :
       {"HardFault_Handler", "MemManage_Handler", "BusFault_Handler", "UsageFault_Handler", "Default_Handler"}) {
    if (const ElfSymbol* s = elf.find(name)) fault_handlers[s->address()] = name;
  }
  for (const std::uint32_t a : {display_configuration, nvic_configuration, sbrk_begin}) {
    if (a != 0) watched[watched_count++] = a;
  }
  for (const auto& entry : fault_handlers) {
    if (watched_count < watched.size()) watched[watched_count++] = entry.first;
  }

  // The image's RAM: stack, data, bss and heap, as the linker script lays them out. Nothing of
  // the firmware lives above it, so a polling loop's state is compared up to there.
  std::uint32_t top = 0;
  for (const char* name : {"__stack_top", "_edata", "_ebss", "__heap_end"}) {
    const std::uint32_t a = symbol(name, 0);
    if (a > kRamBase && a - kRamBase <= kRamSize) top = std::max(top, a - kRamBase);
  }
  if (top > 0) ram_used = top;

  // Paint the stack for the high-water check.
  if (ram_holds(stack_bottom, stack_top - stack_bottom) && stack_top > stack_bottom) {
    for (std::uint32_t a = stack_bottom; a + 4 <= stack_top; a += 4) {
      std::memcpy(ram + (a - kRamBase), &kStackPaint, 4);
    }
  }
  m.stack_bottom = stack_bottom;
  m.stack_top = stack_top;
  m.lowest_sp = stack_top;
  m.painted_low = stack_top;
  m.heap_start = heap_start;
  m.heap_end = heap_end;
  thread_profile.assign(2 * (image.functions().size() + 1), 0);
}

void Engine::install_hooks() {
  auto add = [this](int type, void* callback, std::uint64_t begin, std::uint64_t end_address) {
    if (hook_count >= hooks.size()) throw std::runtime_error("emulator: too many hooks");
    check(uc_hook_add(uc, &hooks[hook_count++], type, callback, this, begin, end_address), "adding a hook");
  };
  add(UC_HOOK_BLOCK, reinterpret_cast<void*>(&hook_block), 1, 0);
  add(UC_HOOK_INTR, reinterpret_cast<void*>(&hook_intr), 1, 0);
  add(UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&hook_invalid), 1, 0);
  for (const auto& [address, name] : fault_handlers) {
    add(UC_HOOK_CODE, reinterpret_cast<void*>(&hook_fault_handler), address, address);
  }

  // The I/O regions: both callbacks on each, so that every access reaches the bus.
  regions = {MmioRegion{this, kPeripheralBase}, MmioRegion{this, kScsBase}};
  check(uc_mmio_map(uc, kPeripheralBase, kPeripheralSize, &mmio_read, &regions[0], &mmio_write, &regions[0]),
        "mapping the peripheral region");
  check(uc_mmio_map(uc, kScsBase, kScsSize, &mmio_read, &regions[1], &mmio_write, &regions[1]),
        "mapping the system control space");
}

// --- helpers -------------------------------------------------------------------------------------

std::uint32_t Engine::reg(int id) const {
  std::uint32_t value = 0;
  uc_reg_read(uc, id, &value);
  return value;
}

void Engine::set_reg(int id, std::uint32_t value) { uc_reg_write(uc, id, &value); }

// Writing IPSR or xPSR does not rebuild the translator's idea of the mode on this emulator's M3;
// writing APSR_NZCV does (and changes nothing else).
void Engine::rebuild_hflags() { set_reg(UC_ARM_REG_APSR_NZCV, reg(UC_ARM_REG_APSR_NZCV)); }

std::uint32_t Engine::ram_word(std::uint32_t address) const {
  std::uint32_t v = 0;
  if (ram_holds(address, 4)) std::memcpy(&v, ram + (address - kRamBase), 4);
  return v;
}

std::uint8_t Engine::ram_byte(std::uint32_t address) const {
  return ram_holds(address, 1) ? ram[address - kRamBase] : 0;
}

bool Engine::read_word(std::uint32_t address, std::uint32_t& value) const {
  if (address >= kFlashBase && address - kFlashBase <= kFlashSize - 4) {
    std::memcpy(&value, flash + (address - kFlashBase), 4);
    return true;
  }
  if (address <= kFlashSize - 4) {  // the boot alias
    std::memcpy(&value, flash + address, 4);
    return true;
  }
  if (ram_holds(address, 4)) {
    value = ram_word(address);
    return true;
  }
  return false;
}

std::string Engine::where(std::uint32_t pc) const {
  std::string text = "PC " + hex(pc);
  if (const ElfSymbol* f = image.function_at(pc)) text += " in " + f->readable;
  if (!active.empty()) text += ", in the handler of interrupt " + std::to_string(active.back().irq);
  text += ", at " + format_seconds(board.clock().now()) + " s";
  return text;
}

void Engine::stop(std::string report) {
  if (!fault) fault = std::move(report);
  uc_emu_stop(uc);
}

std::vector<std::uint64_t>& Engine::profile() {
  if (!active.empty()) return active.back().profile;
  return startup_drawing_start ? startup_profile : thread_profile;
}

// Profiles hold two counters per function (executed, skipped), the last pair for code outside
// every function.
void Engine::add_instructions(std::uint64_t n, const BlockInfo& b, bool skipped) {
  m.instructions += n;
  if (options.profile_functions) {
    std::vector<std::uint64_t>& p = profile();
    const std::size_t slot = b.function < 0 ? p.size() / 2 - 1 : static_cast<std::size_t>(b.function);
    p[2 * slot + (skipped ? 1 : 0)] += n;
  }
}

// --- time ----------------------------------------------------------------------------------------

void Engine::events_ran() {
  check_irq = true;
  forget_reads();
  ++epoch;
}

void Engine::advance_to(Time t) {
  Clock& clock = board.clock();
  if (t > end) {
    if (clock.next_event_time() <= end) events_ran();
    clock.advance_to(end);
    ended = true;
    return;
  }
  if (clock.next_event_time() <= t) events_ran();
  clock.advance_to(t);
  if (clock.halted()) ended = true;  // a watcher of the clock ended the run
}

void Engine::flush() {
  if (pending_cycles == 0 || ended) {
    pending_cycles = 0;
    return;
  }
  const std::uint32_t hz = board.core_clock_hz();
  if (hz != remainder_hz) {
    remainder = 0;
    remainder_hz = hz;
  }
  Time ns = 0;
  if (pending_cycles < kWideCycles) {  // fits 64 bits: the common case, cheaper
    const std::uint64_t scaled = pending_cycles * kNsPerSecond + remainder;
    remainder = scaled % hz;
    ns = scaled / hz;
  } else {
    const u128 scaled = static_cast<u128>(pending_cycles) * kNsPerSecond + remainder;
    remainder = static_cast<std::uint64_t>(scaled % hz);
    ns = static_cast<Time>(scaled / hz);
  }
  pending_cycles = 0;
  advance_to(board.clock().now() + ns);
  compute_budget();
}

std::uint64_t Engine::cycles_until(Time t) const {
  const Time now = board.clock().now();
  if (t <= now) return 0;
  const std::uint32_t hz = board.core_clock_hz();
  const std::uint64_t carried = hz == remainder_hz ? remainder : 0;
  if (t - now < kWideNanoseconds) {  // fits 64 bits
    const std::uint64_t need = (t - now) * hz;
    return need <= carried ? 0 : (need - carried + kNsPerSecond - 1) / kNsPerSecond;
  }
  const u128 need = static_cast<u128>(t - now) * hz;
  if (need <= carried) return 0;
  return static_cast<std::uint64_t>((need - carried + kNsPerSecond - 1) / kNsPerSecond);
}

// The cycles that may be counted before the clock must be brought up to date: until the next
// event or the end of the run.
void Engine::compute_budget() {
  Time target = board.clock().next_event_time();
  if (end != kNever && end + 1 < target) target = end + 1;
  if (target == kNever) {
    budget = std::uint64_t{1} << 40;
    return;
  }
  budget = std::max<std::uint64_t>(cycles_until(target), 1);
}

// Moves the clock over passes of a loop that cannot change anything before `t`, counting them
// as executed instructions of the loop.
void Engine::skip_to(Time t, const BlockInfo& b) {
  flush();
  if (ended) return;
  const Time now = board.clock().now();
  if (t <= now) return;
  const Time to = end != kNever && t > end + 1 ? end + 1 : t;
  const std::uint64_t cycles = static_cast<std::uint64_t>(static_cast<u128>(to - now) * board.core_clock_hz() / kNsPerSecond);
  add_instructions(cycles, b, true);
  m.skipped_instructions += cycles;
  remainder = 0;
  advance_to(to);
  compute_budget();
}

// --- the block hook: time, interrupts, waits, stack -------------------------------------------------

Engine::BlockInfo& Engine::decode_block(std::uint32_t address, std::uint32_t size) {
  const bool in_flash = address >= kFlashBase && address - kFlashBase < kFlashSize && size <= kFlashSize - (address - kFlashBase);
  BlockInfo& b = in_flash ? blocks[(address - kFlashBase) / 2] : outside_flash;
  if ((b.flags & kKnown) != 0 && b.size == size) return b;

  const std::uint8_t* code = in_flash ? flash + (address - kFlashBase) : nullptr;
  ThumbBlock decoded;
  if (code != nullptr) {
    decoded = decode_thumb_block(code, size);
  } else {
    decoded.instructions = std::max<std::uint32_t>(size / 4, 1);  // cannot happen: no code runs outside flash
  }
  b = BlockInfo{};
  b.size = size;
  b.instructions = decoded.instructions;
  b.sp_low = decoded.sp_low;
  b.function = image.function_index(address);
  b.flags = kKnown;
  if (decoded.moves_sp) b.flags |= kMovesSp;
  if (decoded.sp_unknown) b.flags |= kSpUnknown;
  if (decoded.branch_to_self) b.flags |= kBranchToSelf;
  if (address == display_configuration || address == nvic_configuration || address == sbrk_begin) b.flags |= kWatch;
  if (fault_handlers.count(address) != 0) b.flags |= kFaultHandler;
  if (decoded.branch_to_self && b.function >= 0 && b.function == reset_function) b.flags |= kMainReturned;
  if (code != nullptr && !decoded.branch_to_self && (b.flags & (kWatch | kFaultHandler)) == 0 &&
      thumb_interpretable(code, size)) {
    b.flags |= kInterpretable;
  }
  return b;
}

void Engine::on_block(std::uint32_t address, std::uint32_t size) {
  if (stop_pending || ended || fault) {
    uc_emu_stop(uc);
    return;
  }
  BlockInfo& b = info(address, size);
  ++m.blocks;

  if (sbrk_open && (address < sbrk_begin || address >= sbrk_end)) sbrk_returned();
  if ((b.flags & kWatch) != 0) watch(address);
  if ((b.flags & kMainReturned) != 0) {
    stop("the firmware's main returned (" + where(address) + ")");
    return;
  }

  if (check_irq) {
    check_irq = false;
    const int irq = board.pending_irq();
    if (irq >= 0) {
      if (can_take(irq)) {
        // The block does not run: the interrupt is taken before it.
        stop_for_irq = true;
        uc_emu_stop(uc);
        return;
      }
      check_irq = true;  // masked for now: look again at the next block
    }
  }

  if ((b.flags & (kBranchToSelf | kFaultHandler)) == kBranchToSelf) {
    idle(b);
  } else if (wait_candidate) {
    wait_candidate = false;
    busy_wait(address, b);
  }
  if (ended || fault) {
    uc_emu_stop(uc);
    return;
  }

  if ((b.flags & kMovesSp) != 0 || sample_sp_next) stack_sample(b);

  if ((b.flags & kInterpretable) != 0 && options.interpret_loops && ++b.hits >= b.next_try && interpret(address, b)) {
    return;  // the emulator stops; the block ran in the interpreter
  }

  add_instructions(b.instructions, b, false);
  pending_cycles += b.instructions;
  if (pending_cycles >= budget) flush();
  if (ended) uc_emu_stop(uc);
}

void Engine::stack_sample(const BlockInfo& b) {
  const std::uint32_t sp = reg(UC_ARM_REG_SP);
  const std::uint32_t low = sp + static_cast<std::uint32_t>(b.sp_low);
  if (low < m.lowest_sp) {
    m.lowest_sp = low;
    lowest_sp_function = b.function;
  }
  sample_sp_next = (b.flags & kSpUnknown) != 0;
}

void Engine::watch(std::uint32_t address) {
  const Time now = board.clock().now();
  if (address == sbrk_begin) {
    sbrk_open = true;
    ++m.sbrk_calls;
  }
  if (address == display_configuration && !m.startup_drawing_at) {
    m.startup_drawing_at = now;
    startup_drawing_start = m.instructions;
    startup_profile.assign(thread_profile.size(), 0);
  }
  if (address == nvic_configuration && !m.nvic_configuration_at) {
    m.nvic_configuration_at = now;
    if (startup_drawing_start) {
      runs["start-up drawing"].push_back(m.instructions - *startup_drawing_start);
      if (options.profile_functions) profiles["start-up drawing"] = startup_profile;
      startup_drawing_start.reset();
    }
  }
}

void Engine::sbrk_returned() {
  sbrk_open = false;
  if (reg(UC_ARM_REG_R0) == 0xFFFFFFFFu) ++m.sbrk_refusals;
  if (heap_break == 0 || heap_start == 0) return;
  const std::uint32_t brk = ram_word(heap_break);
  if (brk >= heap_start && brk - heap_start > m.heap_peak) m.heap_peak = brk - heap_start;
}

// The idle loop "B .": nothing changes until the next event.
void Engine::idle(const BlockInfo& b) {
  if (!m.idle_at && channels_live) m.idle_at = board.clock().now();
  flush();
  if (ended) return;
  Time next = board.clock().next_event_time();
  if (next == kNever && end == kNever) {
    ended = true;  // nothing will ever happen again: the run is over
    return;
  }
  if (next == kNever) next = end + 1;
  skip_to(next, b);
}

// --- loops that touch only RAM -------------------------------------------------------------------

bool Engine::is_watched(const void* engine, std::uint32_t address) {
  const auto* e = static_cast<const Engine*>(engine);
  for (std::size_t i = 0; i < e->watched_count; ++i) {
    if (e->watched[i] == address) return true;
  }
  return false;
}

// Runs the block and what follows it in the interpreter, as far as it knows the instructions
// and no further than the next event on the clock. Once it has run anything (its stores are in
// RAM), the emulator stops and takes the state over from it.
bool Engine::interpret(std::uint32_t address, BlockInfo& b) {
  const std::uint64_t room = budget > pending_cycles ? budget - pending_cycles : 0;
  if (room < kWorthInterpreting) return false;  // an event is due soon
  constexpr std::array<int, 15> ids = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                                       UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                                       UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_XPSR};
  std::array<std::uint32_t, ids.size()> values{};
  std::array<void*, ids.size()> pointers{};
  for (std::size_t i = 0; i < ids.size(); ++i) pointers[i] = &values[i];
  uc_reg_read_batch(uc, const_cast<int*>(ids.data()), pointers.data(), static_cast<int>(ids.size()));
  const std::uint32_t xpsr = values[14];
  if ((xpsr & kXpsrItBits) != 0) return false;

  ThumbState s;
  for (std::size_t i = 0; i < 14; ++i) s.r[i] = values[i];
  s.r[15] = address;
  s.n = (xpsr >> 31) & 1u;
  s.z = (xpsr >> 30) & 1u;
  s.c = (xpsr >> 29) & 1u;
  s.v = (xpsr >> 28) & 1u;
  if (!interpreter) {
    interpreter = std::make_unique<ThumbInterpreter>(
        ThumbMemory{ram, kRamBase, kRamSize, flash, kFlashBase, kFlashSize, &Engine::is_watched, this});
  }
  const std::uint64_t n = interpreter->run(s, room);
  if (n < kWorthInterpreting) b.next_try = b.hits < (1u << 30) ? b.hits * 2 : b.hits;
  if (n == 0) return false;
  interpreted = s;
  interpreted_count = n;
  interpreted_block = b;
  stop_interpreted = true;
  uc_emu_stop(uc);
  return true;
}

void Engine::apply_interpreted(std::uint32_t& pc) {
  const ThumbState& s = interpreted;
  for (int i = 0; i <= 12; ++i) set_reg(UC_ARM_REG_R0 + i, s.r[static_cast<std::size_t>(i)]);
  set_reg(UC_ARM_REG_APSR_NZCV, (s.n ? 1u << 31 : 0u) | (s.z ? 1u << 30 : 0u) | (s.c ? 1u << 29 : 0u) |
                                    (s.v ? 1u << 28 : 0u));
  pc = s.r[15];
  add_instructions(interpreted_count, interpreted_block, false);
  m.interpreted_instructions += interpreted_count;
  ++epoch;  // RAM may have changed
  forget_reads();
  pending_cycles += interpreted_count;
  flush();
}

// --- busy-waits ---------------------------------------------------------------------------------------

void Engine::forget_reads() {
  read_count = 0;
  matches.fill(0);
  horizon = kNever;
  wait_candidate = false;
}

bool Engine::repeats(const Read& r) {
  bool busy = false;
  for (unsigned period = 1; period <= 4; ++period) {
    if (read_count >= period && reads[(read_count - period) % reads.size()] == r) {
      ++matches[period];
      if (matches[period] >= period) busy = true;  // the cycle of reads came round twice
    } else {
      matches[period] = 0;
    }
  }
  reads[read_count % reads.size()] = r;
  ++read_count;
  return busy;
}

// A polling loop whose register reads repeat: if the core's registers and the firmware's RAM
// are the same as one pass before, with no write, event or exception in between, every further
// pass is the same until something on the clock happens, so the clock moves there at once.
void Engine::busy_wait(std::uint32_t address, const BlockInfo& b) {
  Snapshot& s = snapshot;
  // A pass of the loop reads several registers, each of which makes this a candidate: compare
  // at one place of the loop only, where the first candidate of this state was met (unless that
  // place is not met again).
  if (s.valid && s.epoch == epoch && s.address != address && ++s.misses <= kSnapshotPatience) return;
  std::array<std::uint32_t, kStateRegs.size()> regs{};
  std::array<void*, kStateRegs.size()> pointers{};
  for (std::size_t i = 0; i < regs.size(); ++i) pointers[i] = &regs[i];
  uc_reg_read_batch(uc, const_cast<int*>(kStateRegs.data()), pointers.data(), static_cast<int>(regs.size()));

  if (s.valid && s.address == address && s.epoch == epoch && s.regs == regs &&
      std::memcmp(ram_snapshot.data(), ram, ram_used) == 0) {
    Time next = board.clock().next_event_time();
    if (horizon < next) next = horizon;
    s.valid = false;
    forget_reads();
    if (next == kNever && end == kNever) {
      stop("the firmware polls for ever with nothing scheduled (" + where(address) + ")");
      return;
    }
    ++m.busy_wait_skips;
    skip_to(next == kNever ? end + 1 : next, b);
    return;
  }
  s.valid = true;
  s.misses = 0;
  s.address = address;
  s.epoch = epoch;
  s.regs = regs;
  std::memcpy(ram_snapshot.data(), ram, ram_used);
}

// --- register accesses -------------------------------------------------------------------------

std::uint32_t Engine::bus_read(std::uint32_t address, unsigned width) {
  flush();
  const std::uint32_t value = board.bus().read(address, width);
  compute_budget();
  check_irq = true;
  for (auto& observer : owner.access_observers_) observer(address, width, false, value);
  if (options.skip_busy_waits) {
    if (board.changes_without_event(address)) {
      const Time change = board.next_value_change(address);
      if (change < horizon) horizon = change;
    }
    if (repeats({address, value, width})) wait_candidate = true;
  }
  if (ended) stop_pending = true;
  return value;
}

void Engine::bus_write(std::uint32_t address, unsigned width, std::uint32_t value) {
  flush();
  board.bus().write(address, width, value);
  compute_budget();
  check_irq = true;
  forget_reads();
  ++epoch;
  for (auto& observer : owner.access_observers_) observer(address, width, true, value);
  if (address >= kScsBase + Nvic::ISER && address < kScsBase + Nvic::ISPR) channels_written();
  if (ended) stop_pending = true;
}

// Tracks the intervals in which both interrupt channels are disabled, once start-up has first
// enabled them.
void Engine::channels_written() {
  const Time now = board.clock().now();
  const bool can_on = board.irq_enabled(kCanRx0Irq);
  const bool tim_on = board.irq_enabled(kTim2Irq);
  if (!channels_live) {
    if (can_on && tim_on) {
      channels_live = true;
      m.channels_enabled_at = now;
    }
    return;
  }
  const bool both_off = !can_on && !tim_on;
  if (both_off && !held_off) {
    held_off = true;
    held_off_since = now;
  } else if (!both_off && held_off) {
    held_off = false;
    const Time d = now - held_off_since;
    ++m.held_off_count;
    m.held_off_total += d;
    if (d > m.held_off_longest) {
      m.held_off_longest = d;
      m.held_off_longest_at = held_off_since;
    }
  }
}

// --- faults -----------------------------------------------------------------------------------------

void Engine::on_fault_handler(std::uint32_t address) {
  const auto it = fault_handlers.find(address);
  const std::string name = it != fault_handlers.end() ? it->second : hex(address);
  std::string report = "the firmware entered " + name + " (" + hex(address) + ")";
  if (!active.empty()) {
    report += " for interrupt " + std::to_string(active.back().irq);
    if (name == "Default_Handler") report += ", which has no handler of its own";
  }
  report += ", at " + format_seconds(board.clock().now()) + " s";
  stop(report);
}

bool Engine::on_invalid(uc_mem_type type, std::uint64_t address64, int size, std::int64_t value) {
  const auto address = static_cast<std::uint32_t>(address64);
  const std::uint32_t pc = reg(UC_ARM_REG_PC);
  std::string what;
  switch (type) {
    case UC_MEM_READ_UNMAPPED:
      what = "read of " + std::to_string(size) + " bytes at " + hex(address) + ", outside mapped memory";
      break;
    case UC_MEM_WRITE_UNMAPPED:
      what = "write of " + std::to_string(size) + " bytes (" + hex(static_cast<std::uint32_t>(value)) + ") at " +
             hex(address) + ", outside mapped memory";
      break;
    case UC_MEM_FETCH_UNMAPPED: what = "instruction fetch at " + hex(address) + ", outside mapped memory"; break;
    case UC_MEM_WRITE_PROT:
      what = "write of " + std::to_string(size) + " bytes at " + hex(address) + ", into flash";
      break;
    case UC_MEM_FETCH_PROT:
      what = "instruction fetch at " + hex(address) + (address < kFlashSize ? ", in the boot alias" : ", in RAM") +
             ": code runs only from flash";
      break;
    default: what = "access at " + hex(address) + ", not allowed there"; break;
  }
  if (address < stack_bottom && stack_bottom - address <= 0x1000 && type == UC_MEM_WRITE_UNMAPPED) {
    what += " (below the stack: it overflowed)";
  }
  // Only recorded: refusing the access ends the emulator's run (no stop from a memory callback).
  if (!fault) fault = what + "; the block starts at " + where(pc);
  return false;
}

void Engine::on_intr(std::uint32_t intno) {
  const std::uint32_t pc = reg(UC_ARM_REG_PC);
  // An exception return (EXC_RETURN loaded into PC in handler mode). The unstacking happens
  // once the emulator has stopped; nothing here may write PC.
  if (intno == 8 || (intno == 3 && pc >= 0xFFFFFF00u)) {
    exc_return = true;
    exc_return_value = pc | 1u;
    uc_emu_stop(uc);
    return;
  }
  stop(std::string("the core met ") + exception_name(intno) + " (exception " + std::to_string(intno) + ") at " +
       where(pc));
}

// --- exceptions -------------------------------------------------------------------------------------

bool Engine::can_take(int irq) {
  if ((reg(UC_ARM_REG_PRIMASK) & 1u) != 0 || (reg(UC_ARM_REG_FAULTMASK) & 1u) != 0) return false;
  if ((reg(UC_ARM_REG_XPSR) & kXpsrItBits) != 0) return false;  // inside an IT block
  const std::uint32_t basepri = reg(UC_ARM_REG_BASEPRI) & 0xFFu;
  if (basepri != 0) {
    const Nvic& nvic = board.nvic();
    if (nvic.group_priority(nvic.priority(irq)) >= nvic.group_priority(static_cast<std::uint8_t>(basepri))) return false;
  }
  return true;
}

bool Engine::take_pending(std::uint32_t& pc) {
  const int irq = board.pending_irq();
  if (irq < 0) return true;
  if (!can_take(irq)) {
    check_irq = true;
    return true;
  }
  return enter(irq, pc);
}

bool Engine::enter(int irq, std::uint32_t& pc) {
  if ((reg(UC_ARM_REG_CONTROL) & 2u) != 0) {
    stop("the firmware runs on the process stack, which this carrier does not support (" + where(pc) + ")");
    return false;
  }
  const std::uint32_t xpsr = reg(UC_ARM_REG_XPSR);
  const bool from_thread = (xpsr & 0x1FFu) == 0;
  std::uint32_t sp = reg(UC_ARM_REG_SP);
  const bool stkalign = (board.nvic().read(Nvic::CCR, 4) & kCcrStkalign) != 0;
  const bool pad = stkalign && (sp & 4u) != 0;
  if (pad) sp -= 4;
  sp -= 32;
  const std::array<std::uint32_t, 8> frame = {
      reg(UC_ARM_REG_R0), reg(UC_ARM_REG_R1), reg(UC_ARM_REG_R2), reg(UC_ARM_REG_R3), reg(UC_ARM_REG_R12),
      reg(UC_ARM_REG_LR), pc & ~1u, (xpsr & ~kXpsrAlignPad) | (pad ? kXpsrAlignPad : 0u)};
  if (!ram_holds(sp, 32)) {
    stop("the exception frame of interrupt " + std::to_string(irq) + " at " + hex(sp) +
         " lies outside RAM: the stack overflowed (" + where(pc) + ")");
    return false;
  }
  std::memcpy(ram + (sp - kRamBase), frame.data(), sizeof frame);

  std::uint32_t vector = 0;
  const std::uint32_t slot = board.nvic().vtor() + 4u * static_cast<std::uint32_t>(16 + irq);
  if (!read_word(slot, vector)) {
    stop("the vector of interrupt " + std::to_string(irq) + " at " + hex(slot) + " is outside memory");
    return false;
  }
  if ((vector & 1u) == 0) {
    stop("the vector of interrupt " + std::to_string(irq) + " at " + hex(slot) + " holds " + hex(vector) +
         " without the Thumb bit");
    return false;
  }

  set_reg(UC_ARM_REG_SP, sp);
  set_reg(UC_ARM_REG_LR, from_thread ? kExcReturnThread : kExcReturnHandler);
  set_reg(UC_ARM_REG_IPSR, static_cast<std::uint32_t>(16 + irq));
  rebuild_hflags();
  if (sp < m.lowest_sp) m.lowest_sp = sp;

  pending_cycles += kIrqEntryCycles;
  flush();
  board.enter_irq(irq);
  ++m.interrupts;
  if (!m.first_interrupt_at) {
    m.first_interrupt_at = board.clock().now();
    m.first_interrupt = irq;
  }
  Active a{irq, m.instructions, 0, menu_item != 0 ? ram_byte(menu_item) : std::uint8_t{0}, {}};
  if (options.profile_functions) a.profile.assign(thread_profile.size(), 0);
  active.push_back(std::move(a));
  events_ran();
  for (auto& observer : owner.interrupt_observers_) observer(irq, true);
  pc = vector & ~1u;
  return true;
}

bool Engine::exception_return(std::uint32_t value, std::uint32_t& pc) {
  if (active.empty()) {
    stop("exception return " + hex(value) + " with no handler active");
    return false;
  }
  if (value != kExcReturnThread && value != kExcReturnHandler) {
    stop("exception return " + hex(value) + " (only the main stack is supported), from the handler of interrupt " +
         std::to_string(active.back().irq));
    return false;
  }
  const std::uint32_t sp = reg(UC_ARM_REG_SP);
  if (!ram_holds(sp, 32)) {
    stop("exception return with the stack pointer at " + hex(sp) + ", outside RAM");
    return false;
  }
  std::array<std::uint32_t, 8> frame{};
  std::memcpy(frame.data(), ram + (sp - kRamBase), sizeof frame);
  const std::uint32_t xpsr = frame[7];
  const bool to_thread = (xpsr & 0x1FFu) == 0;
  if (to_thread != (value == kExcReturnThread) || (xpsr & kXpsrThumb) == 0) {
    stop("exception return " + hex(value) + " finds a stacked xPSR of " + hex(xpsr) + ", which does not match it");
    return false;
  }
  set_reg(UC_ARM_REG_R0, frame[0]);
  set_reg(UC_ARM_REG_R1, frame[1]);
  set_reg(UC_ARM_REG_R2, frame[2]);
  set_reg(UC_ARM_REG_R3, frame[3]);
  set_reg(UC_ARM_REG_R12, frame[4]);
  set_reg(UC_ARM_REG_LR, frame[5]);
  set_reg(UC_ARM_REG_SP, sp + 32 + ((xpsr & kXpsrAlignPad) != 0 ? 4u : 0u));
  set_reg(UC_ARM_REG_XPSR, xpsr & ~kXpsrAlignPad);
  rebuild_hflags();
  pc = frame[6] & ~1u;

  pending_cycles += kIrqReturnCycles;
  flush();
  Active a = std::move(active.back());
  active.pop_back();
  board.exit_irq(a.irq);
  end_handler_run(a);
  events_ran();
  for (auto& observer : owner.interrupt_observers_) observer(a.irq, false);
  return true;
}

std::string Engine::handler_kind(const Active& a) const {
  if (a.irq == kCanRx0Irq && response_message != 0) {
    if (ram_byte(response_message + kRxIde) != 0) return "extended frame";
    char text[24];
    std::snprintf(text, sizeof text, "frame 0x%03x", ram_word(response_message + kRxStdId));
    return text;
  }
  if (a.irq == kTim2Irq && menu_item != 0) {
    const std::uint8_t after = ram_byte(menu_item);
    if (after == a.menu_before) return "timer";
    return after == 0 ? "page drawing tacho" : "page drawing cells";
  }
  return "interrupt " + std::to_string(a.irq);
}

void Engine::end_handler_run(Active& a) {
  const std::uint64_t inclusive = m.instructions - a.start;
  const std::string kind = handler_kind(a);
  runs[kind].push_back(inclusive - a.nested);
  if (!active.empty()) active.back().nested += inclusive;
  if (options.profile_functions) {
    std::vector<std::uint64_t>& total = profiles[kind];
    if (total.empty()) total.assign(a.profile.size(), 0);
    for (std::size_t i = 0; i < a.profile.size(); ++i) total[i] += a.profile[i];
  }
}

// --- the run ----------------------------------------------------------------------------------------

std::optional<std::string> Engine::run(Time until) {
  end = until;
  if ((reset_pc & 1u) == 0) {
    fault = "the reset vector " + hex(reset_pc) + " has no Thumb bit";
  } else {
    set_reg(UC_ARM_REG_SP, reset_sp);
  }
  compute_budget();
  std::uint32_t pc = reset_pc & ~1u;
  while (!fault && !ended) {
    stop_for_irq = false;
    stop_interpreted = false;
    exc_return = false;
    stop_pending = false;
    const uc_err err = uc_emu_start(uc, pc | 1u, kUntil, 0, 0);
    pc = reg(UC_ARM_REG_PC);
    if (fault) break;
    if (err == UC_ERR_INSN_INVALID) {
      fault = "the core met an undefined instruction at " + where(pc);
      break;
    }
    if (err != UC_ERR_OK) {
      fault = std::string("the emulator stopped: ") + uc_strerror(err) + " (" + where(pc) + ")";
      break;
    }
    if (exc_return) {
      if (!exception_return(exc_return_value, pc)) break;
      if (!take_pending(pc)) break;  // tail-chaining
      continue;
    }
    if (stop_interpreted) {
      apply_interpreted(pc);
      if (ended) break;
      if (!take_pending(pc)) break;
      continue;
    }
    if (ended) break;
    if (stop_for_irq) {
      if (!take_pending(pc)) break;
      continue;
    }
    if (stop_pending) continue;
    // WFI and WFE end the emulator's run with PC after them: wait for the next event.
    std::uint32_t before = 0;
    if (read_word((pc - 2) & ~3u, before)) {
      const auto h = static_cast<std::uint16_t>(((pc - 2) & 2u) != 0 ? before >> 16 : before);
      if (h == 0xBF30u || h == 0xBF20u) {
        BlockInfo none;
        const Time next = board.clock().next_event_time();
        if (next == kNever && end == kNever) break;
        skip_to(next == kNever ? end + 1 : next, none);
        check_irq = true;
        if (!take_pending(pc)) break;
        continue;
      }
    }
    fault = "the emulator stopped without a reason at " + where(pc);
  }
  finish();
  return fault;
}

void Engine::finish() {
  flush();
  // After a fault stop the firmware loops in a handler for ever; the board runs on to the end.
  if (end != kNever && board.clock().now() < end) {
    board.clock().advance_to(end);
  }
  if (held_off) {
    const Time d = board.clock().now() - held_off_since;
    ++m.held_off_count;
    m.held_off_total += d;
    if (d > m.held_off_longest) {
      m.held_off_longest = d;
      m.held_off_longest_at = held_off_since;
    }
    held_off = false;
  }
  // The painted check: the lowest word of the stack region that no longer holds the paint.
  for (std::uint32_t a = stack_bottom; a + 4 <= stack_top; a += 4) {
    if (ram_word(a) != kStackPaint) {
      m.painted_low = a;
      break;
    }
  }
  if (sbrk_open) sbrk_returned();
  m.handler_runs.clear();
  for (auto& [kind, counts] : runs) m.handler_runs[kind] = InstructionStats::of(counts);
  m.frames_lost = board.can_counters().lost_overrun;
  if (interpreter) m.summarized_instructions = interpreter->summarized();
  if (lowest_sp_function >= 0) {
    m.lowest_sp_function = image.functions()[static_cast<std::size_t>(lowest_sp_function)]->readable;
  }
  m.stop = fault.value_or("");
}

// --- the carrier --------------------------------------------------------------------------------------

EmulatorCarrier::EmulatorCarrier(Board& board, ElfImage image, Options options)
    : board_(board), image_(std::move(image)), options_(options) {
  engine_ = std::make_unique<Engine>(*this, board_, image_, options_);
}

EmulatorCarrier::~EmulatorCarrier() = default;

std::unique_ptr<EmulatorCarrier> EmulatorCarrier::load(Board& board, const std::string& path, std::string& error,
                                                       Options options) {
  std::optional<ElfImage> image = ElfImage::read(path, error);
  if (!image) return nullptr;
  try {
    return std::make_unique<EmulatorCarrier>(board, std::move(*image), options);
  } catch (const std::runtime_error& e) {
    error = path + ": " + e.what();
    return nullptr;
  }
}

std::optional<std::string> EmulatorCarrier::run(Time until) {
  if (ran_) return std::string("this carrier has run already: a run from reset needs a new one");
  ran_ = true;
  return engine_->run(until);
}

std::optional<std::size_t> EmulatorCarrier::heap_peak() const {
  if (engine_->heap_break == 0) return std::nullopt;
  return metrics_.heap_peak;
}

bool EmulatorCarrier::cpu_is_cortex_m3() const {
  int model = -1;
  return uc_ctl_get_cpu_model(engine_->uc, &model) == UC_ERR_OK && model == UC_CPU_ARM_CORTEX_M3;
}

std::vector<EmulatorCarrier::FunctionCount> EmulatorCarrier::function_profile(const std::string& kind) const {
  std::vector<FunctionCount> out;
  const std::vector<std::uint64_t>* counts = nullptr;
  if (kind == "thread") {
    counts = &engine_->thread_profile;
  } else {
    const auto it = engine_->profiles.find(kind);
    if (it != engine_->profiles.end()) counts = &it->second;
  }
  if (counts == nullptr) return out;
  const auto& functions = image_.functions();
  for (std::size_t i = 0; 2 * i + 1 < counts->size(); ++i) {
    const std::uint64_t executed = (*counts)[2 * i], skipped = (*counts)[2 * i + 1];
    if (executed == 0 && skipped == 0) continue;
    out.push_back({i < functions.size() ? functions[i]->readable : std::string("(outside every function)"), executed,
                   skipped});
  }
  std::sort(out.begin(), out.end(), [](const FunctionCount& a, const FunctionCount& b) {
    return a.executed + a.skipped > b.executed + b.skipped;
  });
  return out;
}

}  // namespace sim
