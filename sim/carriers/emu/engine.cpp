#include "sim/carriers/emu/engine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "sim/chip/nvic.h"

namespace sim {

std::string hex32(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

// --- C callbacks --------------------------------------------------------------------------------

using Engine = EmulatorCarrier::Engine;

namespace {

using MmioRegion = EmulatorCarrier::Engine::MmioRegion;

void hook_block(uc_engine*, std::uint64_t address, std::uint32_t size, void* user) {
  static_cast<Engine*>(user)->on_block(static_cast<std::uint32_t>(address), size);
}

void hook_intr(uc_engine*, std::uint32_t intno, void* user) { static_cast<Engine*>(user)->on_intr(intno); }

void hook_instruction(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
  auto* engine = static_cast<Engine*>(user);
  for (auto& observer : engine->instruction_observers) observer(static_cast<std::uint32_t>(address));
  if (engine->redirect || engine->code_dirty || engine->stop_requested) uc_emu_stop(engine->uc);
}

void hook_fault_handler(uc_engine*, std::uint64_t address, std::uint32_t, void* user) {
  static_cast<Engine*>(user)->on_fault_handler(static_cast<std::uint32_t>(address));
}

// A store of the emulator's into RAM (the own core counts its own).
void hook_ram_write(uc_engine*, uc_mem_type, std::uint64_t, int, std::int64_t, void* user) {
  ++static_cast<Engine*>(user)->ram_writes;
}

bool hook_invalid(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t value, void* user) {
  return static_cast<Engine*>(user)->on_invalid(type, address, size, value);
}

std::uint64_t mmio_read(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
  auto* region = static_cast<MmioRegion*>(user);
  return region->engine->io_read(region->base + static_cast<std::uint32_t>(offset), size);
}

void mmio_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
  auto* region = static_cast<MmioRegion*>(user);
  region->engine->io_write(region->base + static_cast<std::uint32_t>(offset), size, static_cast<std::uint32_t>(value));
}

std::uint8_t* page_memory(std::size_t size, std::uint8_t fill) {
  void* p = std::aligned_alloc(0x1000, size);
  if (p == nullptr) throw std::runtime_error("emulator: out of memory");
  std::memset(p, fill, size);
  return static_cast<std::uint8_t*>(p);
}

}  // namespace

// --- set-up ------------------------------------------------------------------------------------

Engine::Engine(EmulatorCarrier& owner_, Board& board_, const ElfImage& image_, const FirmwareProfile& profile_,
               const Options& options_)
    : owner(owner_),
      board(board_),
      nvic(board_.nvic()),
      image(image_),
      firmware(profile_),
      options(options_),
      m(owner_.metrics_) {
  // Thumb only: UC_MODE_MCLASS would make it a Cortex-M33 whatever model is asked for. The model
  // must be set before anything else touches the engine.
  check(uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc), "uc_open");
  try {
    check(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3), "setting the Cortex-M3 model");
    int model = -1;
    check(uc_ctl_get_cpu_model(uc, &model), "reading the CPU model");
    if (model != UC_CPU_ARM_CORTEX_M3) throw std::runtime_error("emulator: the CPU model is not the Cortex-M3");

    block_slot.assign(kFlashSize / 2, -1);
    own_index.assign(kFlashSize / 2, kUndecoded);
    // A debugger's hook on every instruction needs the emulator for every block.
    own_enabled = options.own_core && !options.debugger;
    ram_snapshot.resize(kRamSize);
    map_memory();
    map_io_pages();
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
  // Every store to RAM goes through this Unicorn's check for translated code it might overwrite
  // (about 0.1 us, with an allocation): it counts every RAM page as clean, and no mapping of
  // plain memory avoids that. Mapping RAM as I/O would make stores cheaper (about 40 ns) but
  // loads about fifteen times dearer, so RAM stays plain memory and the blocks run in the
  // carrier's own core instead (hot loops in its loop interpreter). Fetching from RAM stops the run, so the check never finds
  // code there.
  check(uc_mem_map_ptr(uc, kRamBase, kRamSize, UC_PROT_READ | UC_PROT_WRITE, ram), "mapping RAM");
  static_assert(kPeripheralSize % 0x1000 == 0 && kScsSize % 0x1000 == 0, "I/O maps are whole pages");
}

void Engine::load(const ElfImage& elf) {
  std::string error;
  if (!elf.fits({{"flash", kFlashBase, kFlashSize}, {"RAM", kRamBase, kRamSize}}, error)) {
    throw std::runtime_error(error);
  }
  for (const ElfSegment& s : elf.segments()) {
    if (s.bytes.empty()) continue;
    const std::uint32_t at = s.load_address;
    const auto size = static_cast<std::uint32_t>(s.bytes.size());
    if (at >= kFlashBase && at - kFlashBase <= kFlashSize && size <= kFlashSize - (at - kFlashBase)) {
      std::memcpy(flash + (at - kFlashBase), s.bytes.data(), size);
    } else if (ram_holds(at, size)) {
      std::memcpy(ram + (at - kRamBase), s.bytes.data(), size);
      ++ram_writes;
    } else {
      throw std::runtime_error("the image has a segment at " + hex32(at) + " (" + std::to_string(size) +
                               " bytes) outside the chip's flash and RAM");
    }
  }
  std::memcpy(&reset_sp, flash, 4);
  std::memcpy(&reset_pc, flash + 4, 4);
  if (reset_sp == 0xFFFFFFFFu || reset_pc == 0xFFFFFFFFu) {
    throw std::runtime_error("the image has no vector table at the start of flash");
  }
}

std::uint32_t Engine::symbol(const std::string& name, std::uint32_t fallback) const {
  const ElfSymbol* s = name.empty() ? nullptr : image.find(name);
  return s != nullptr ? s->address() : fallback;
}

void Engine::find_symbols(const ElfImage& elf) {
  stack_bottom = symbol(firmware.stack_bottom, kRamBase);
  stack_top = symbol(firmware.stack_top, reset_sp);
  heap_start = symbol(firmware.heap_start, 0);
  heap_end = symbol(firmware.heap_end, 0);
  if (!firmware.heap_break.empty()) {
    if (const ElfSymbol* s = elf.find_ending(firmware.heap_break)) heap_break = s->address();
  }
  if (const ElfSymbol* s = firmware.sbrk.empty() ? nullptr : elf.find(firmware.sbrk)) {
    sbrk_begin = s->address();
    sbrk_end = sbrk_begin + std::max<std::uint32_t>(s->size, 2);
  }
  if (firmware.startup_run) {
    run_begin = symbol(firmware.startup_run->begin, 0);
    run_end = symbol(firmware.startup_run->end, 0);
  }
  if (const ElfSymbol* s = firmware.reset_function.empty() ? nullptr : elf.find(firmware.reset_function)) {
    reset_function = elf.function_index(s->address());
  }
  for (const std::string& name : firmware.fault_handlers) {
    if (const ElfSymbol* s = elf.find(name)) fault_handlers[s->address()] = name;
  }
  for (const std::uint32_t a : {run_begin, run_end, sbrk_begin}) {
    if (a != 0) watched[watched_count++] = a;
  }
  for (const auto& entry : fault_handlers) {
    if (watched_count < watched.size()) watched[watched_count++] = entry.first;
  }
  if (firmware.handler_kinds) kinds = firmware.handler_kinds(elf);

  // The image's RAM: stack, data, bss and heap, as the linker script lays them out. Nothing of
  // the firmware lives above it, so a polling loop's state is compared up to there.
  std::uint32_t top = 0;
  for (const std::string& name : firmware.ram_end) {
    const std::uint32_t a = symbol(name, 0);
    if (a > kRamBase && a - kRamBase <= kRamSize) top = std::max(top, a - kRamBase);
  }
  if (top > 0) ram_used = top;

  // Paint the stack for the high-water check.
  if (ram_holds(stack_bottom, stack_top - stack_bottom) && stack_top > stack_bottom) {
    for (std::uint32_t a = stack_bottom; a + 4 <= stack_top; a += 4) {
      std::memcpy(ram + (a - kRamBase), &kStackPaint, 4);
      ++ram_writes;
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
  add(UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&hook_ram_write), kRamBase, kRamBase + kRamSize - 1);
  for (const auto& [address, name] : fault_handlers) {
    add(UC_HOOK_CODE, reinterpret_cast<void*>(&hook_fault_handler), address, address);
  }
  // A hook on every instruction costs about five times the emulator's speed: only for a debugger.
  if (options.debugger) add(UC_HOOK_CODE, reinterpret_cast<void*>(&hook_instruction), 1, 0);

  // The I/O regions: both callbacks on each, so that every access reaches the bus.
  regions = {MmioRegion{this, kPeripheralBase}, MmioRegion{this, kScsBase}};
  check(uc_mmio_map(uc, kPeripheralBase, kPeripheralSize, &mmio_read, &regions[0], &mmio_write, &regions[0]),
        "mapping the peripheral region");
  check(uc_mmio_map(uc, kScsBase, kScsSize, &mmio_read, &regions[1], &mmio_write, &regions[1]),
        "mapping the system control space");
}

// --- helpers -------------------------------------------------------------------------------------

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
  std::string text = "PC " + hex32(pc);
  if (const ElfSymbol* f = image.function_at(pc)) text += " in " + f->readable;
  if (!active.empty()) text += ", in the handler of interrupt " + std::to_string(active.back().irq);
  text += ", at " + format_seconds(board.clock().now()) + " s";
  return text;
}

void Engine::record_stop(StopKind kind, const std::string& report) {
  if (fault) return;
  fault = std::string(EmulatorCarrier::stop_name(kind)) + ": " + report;
  stop_kind = kind;
}

void Engine::stop(StopKind kind, const std::string& report) {
  record_stop(kind, report);
  halt();
}

std::vector<std::uint64_t>& Engine::profile() {
  if (!active.empty()) return active.back().profile;
  return startup_run_start ? startup_profile : thread_profile;
}

// Profiles hold two counters per function (executed, skipped), the last pair for code outside
// every function.
void Engine::profile_instructions(std::uint64_t n, const BlockInfo& b, bool skipped) {
  std::vector<std::uint64_t>& p = profile();
  const std::size_t slot = b.function < 0 ? p.size() / 2 - 1 : static_cast<std::size_t>(b.function);
  p[2 * slot + (skipped ? 1 : 0)] += n;
}


}  // namespace sim
