/*
 * Drives a firmware run from the reset vector to its end and gives the program and a debugger
 * their access to it. The run loop executes in legs: the carrier's own core or Unicorn runs until
 * something sets a flag in the shared Engine, and the loop then acts on that flag and starts the
 * next leg at the current PC. Debugger calls mostly leave requests in the same Engine (a redirect,
 * a dirty flash range, a stop) that the top of the loop picks up before more code runs. Once the
 * loop ends, the measurements are closed, and only then are the metrics complete.
 */
#include "sim/carriers/emu/emulator_carrier.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "sim/carriers/emu/engine.h"
#include "sim/carriers/emu/thumb_block.h"

namespace sim {

using Engine = EmulatorCarrier::Engine;

// --- the run ----------------------------------------------------------------------------------------

std::optional<std::string> Engine::run(Time until) {
  end = until;
  sync_from_unicorn();
  // The stack is full-descending: the initial stack pointer may be the end of RAM itself.
  if (reset_sp <= kRamBase || reset_sp - kRamBase > kRamSize) {
    // With 20 KB of RAM at 0x20000000, an initial value of 0x20005000 passes, because the first
    // push lands just below it. The value 0x20000000 is refused, because the first push would
    // leave RAM.
    record_stop(StopKind::bad_stack_pointer, "the initial stack pointer " + hex32(reset_sp) +
                                                 " (word 0 of the vector table) lies outside RAM (" + hex32(kRamBase) +
                                                 " to " + hex32(kRamBase + kRamSize) + ")");
  } else if ((reset_pc & 1u) == 0) {
    // Bit 0 of a vector selects Thumb state, the only state a Cortex-M has, so an even reset
    // vector cannot start the core.
    record_stop(StopKind::bad_vector, "the reset vector " + hex32(reset_pc) + " has no Thumb bit");
  } else {
    set_reg(UC_ARM_REG_SP, reset_sp);
  }
  compute_budget();
  // The loop keeps the PC without the Thumb bit; the bit is put back only for the call that starts
  // Unicorn.
  std::uint32_t pc = reset_pc & ~1u;
  bool going = true;
  // A debugger finds the core halted before the first instruction.
  if (debugger != nullptr && !fault) {
    set_reg(UC_ARM_REG_PC, pc);
    going = debug_halt(DebugStop{DebugStop::Reason::reset}, pc);
  }
  bool stepped = false;
  while (going && !fault && !ended) {
    if (debugger != nullptr) {
      if (debug_stop) {
        // Copied and cleared before the halt, so that a stop raised while the debugger has control
        // is not wiped afterwards.
        const DebugStop s = *debug_stop;
        debug_stop.reset();
        stepped = false;
        if (!debug_halt(s, pc)) break;
      } else if (stepped) {
        // The step's instruction ran: still inside its block if it did not branch.
        stepped = false;
        // The remainder keeps the index at most kFlashSize - 2, so reading the second byte of the
        // halfword stays inside the flash array for whatever address the step began at.
        const std::uint32_t at = (step_from - kFlashBase) % (kFlashSize - 1);
        const std::uint32_t length = thumb_is_32bit(static_cast<std::uint16_t>(flash[at] | flash[at + 1] << 8)) ? 4 : 2;
        // True only if the step fell through to the next instruction of the block already counted.
        // From 0x08000200, a 16-bit instruction must leave the PC at 0x08000202 and a 32-bit one
        // at 0x08000204, and that address must lie before counted_end.
        stop_in_block = pc == step_from + length && pc < counted_end && step_from >= counted_start;
        if (!debug_halt(DebugStop{DebugStop::Reason::step}, pc)) break;
      }
    }
    // What a debugger asked for while the firmware was stopped.
    if (code_dirty) {
      code_changed(dirty_low, dirty_high - dirty_low);
      code_dirty = false;
      // The empty range: the highest low end and the lowest high end, so that the min and max in
      // write_memory() take the first new write as it is.
      dirty_low = ~0u;
      dirty_high = 0;
    }
    if (redirect) {
      pc = *redirect & ~1u;
      redirect.reset();
    }
    if (stop_requested) break;
    // These flags tell why a leg ended. They must be cleared before each leg, or a reason left
    // from the last one would be handled again.
    stop_for_irq = false;
    stop_interpreted = false;
    exc_return = false;
    stop_pending = false;
    switch_to_own = false;
    // The own core runs what it knows; the emulator the block it does not, and on until it meets
    // one the own core knows. With a debugger, steps, watchpoints and blocks with a breakpoint
    // inside are the emulator's (own_block()).
    const bool own = own_enabled && run_own(pc);
    if (!own) {
      stepped = stepping;
      if (stepping) step_hook(true, pc);
      // Kept because pc is overwritten after the leg, while the closing step_hook() needs the
      // address the step began at.
      const std::uint32_t started = pc;
      sync_to_unicorn();
      in_unicorn = true;
      unicorn_first = true;
      stopped_before.reset();
      // Bit 0 set makes Unicorn decode Thumb. The two zeros mean no time limit and no instruction
      // limit, so the leg lasts until a hook halts it, an error occurs or the core waits.
      const uc_err err = uc_emu_start(uc, pc | 1u, kUntil, 0, 0);
      in_unicorn = false;
      sync_from_unicorn();
      if (stepping) step_hook(false, started);
      // When this address is set it replaces the PC Unicorn reports, and it has to be written
      // before the PC is read back below.
      if (stopped_before) set_reg(UC_ARM_REG_PC, *stopped_before);
      pc = reg(UC_ARM_REG_PC);
      // Tested before the emulator's error code, so a stop already recorded during the leg keeps
      // its own report instead of a general one.
      if (fault) break;
      if (err == UC_ERR_INSN_INVALID) {
        record_stop(StopKind::undefined_instruction, "the core met an undefined instruction at " + where(pc));
        break;
      }
      if (err != UC_ERR_OK) {
        record_stop(StopKind::emulator_error, std::string(uc_strerror(err)) + " (" + where(pc) + ")");
        break;
      }
      if (switch_to_own) continue;
    }
    if (fault) break;
    if (exc_return) {
      if (!exception_return(exc_return_value, pc)) break;
      if (stepping) {
        check_irq = true;  // a step ends at the return; the next interrupt waits for the core to go on
        continue;
      }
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
    // These legs ended for a known reason and simply go round again. The checks below take a
    // return with no flag set to be a WFI or WFE, or else an error.
    if (stop_pending || redirect || code_dirty || stop_requested || debug_stop || own) continue;
    if (stepping) continue;  // one instruction ran (a WFI stepped over does not wait)
    // WFI and WFE end the emulator's run with PC after them: wait for the next event.
    std::uint32_t before = 0;
    if (read_word((pc - 2) & ~3u, before)) {
      // Memory is read by aligned words, so the halfword before the PC must be picked out. With
      // the PC at 0x08000104 the instruction is at 0x08000102, bit 1 of that address is set, and
      // the upper half of the word at 0x08000100 is taken.
      const auto h = static_cast<std::uint16_t>(((pc - 2) & 2u) != 0 ? before >> 16 : before);
      if (h == 0xBF30u || h == 0xBF20u) {
        const BlockInfo none;
        const Time next = board.clock().next_event_time();
        if (next == kNever && end == kNever) break;
        // With no event scheduled, the clock goes one past the end, since a run lasts until the
        // clock has passed that time. If there is no end either, nothing could ever wake the core,
        // and the loop has already been left above.
        skip_to(next == kNever ? end + 1 : next, none);
        check_irq = true;
        if (!take_pending(pc)) break;
        continue;
      }
    }
    record_stop(StopKind::emulator_error, "the emulator stopped without a reason at " + where(pc));
  }
  // The debugger sees the fault where it happened; the firmware stays stopped there.
  if (fault && debugger != nullptr && !stop_requested) {
    in_block_now = false;
    debug_halt(DebugStop{DebugStop::Reason::fault}, pc);
  }
  finish();
  return fault;
}

// Closes what is still open when the loop ends, whether normally, on a fault or on a request. The
// order matters: the clock is brought to its final time first, because an interval still held off
// is measured up to that time.
void Engine::finish() {
  flush();
  // After a fault stop the firmware loops in a handler for ever; the board runs on to the end.
  if (!stop_requested && end != kNever && board.clock().now() < end) {
    board.clock().advance_to(end);
  }
  if (held_off) {
    const Time d = board.clock().now() - held_off_since;
    ++m.held_off_count;
    m.held_off_total += d;
    // Strictly greater, so among equally long intervals the earliest stays the one reported.
    if (d > m.held_off_longest) {
      m.held_off_longest = d;
      m.held_off_longest_at = held_off_since;
    }
    held_off = false;
  }
  // The painted check: the lowest word of the stack region that no longer holds the paint.
  for (std::uint32_t a = stack_bottom; a + 4 <= stack_top; a += 4) {
    // The scan goes upwards, so the first word without the paint is the deepest one written. If
    // every word still holds the paint, painted_low keeps the value it had.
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

EmulatorCarrier::EmulatorCarrier(Board& board, ElfImage image, const FirmwareProfile& profile, Options options)
    : board_(board), image_(std::move(image)), profile_(profile), options_(options) {
  // Built in the body and not in the initializer list, because Engine receives *this and the
  // members declared after engine_, metrics_ among them, exist only by now.
  engine_ = std::make_unique<Engine>(*this, board_, image_, profile_, options_);
}

// Defined here because the header only declares Engine, and destroying the unique_ptr needs the
// complete type.
EmulatorCarrier::~EmulatorCarrier() = default;

const FirmwareProfile& EmulatorCarrier::default_profile() {
  // A static, so the reference stays valid for the rest of the program and meets the rule that a
  // profile outlives its carrier.
  static const FirmwareProfile profile;
  return profile;
}

std::unique_ptr<EmulatorCarrier> EmulatorCarrier::load(Board& board, const std::string& path, std::string& error,
                                                       const FirmwareProfile& profile, Options options) {
  std::optional<ElfImage> image = ElfImage::read(path, error);
  if (!image) return nullptr;
  try {
    // The constructor reports an unsuitable image by throwing; this function turns that into the
    // same nullptr and error text as an unreadable file.
    return std::make_unique<EmulatorCarrier>(board, std::move(*image), profile, options);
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
  // No break known gives no value, which callers can tell apart from a peak of 0 bytes.
  if (engine_->heap_break == 0) return std::nullopt;
  return metrics_.heap_peak;
}

const char* EmulatorCarrier::stop_name(StopKind kind) {
  switch (kind) {
    case StopKind::none: return "no stop";
    case StopKind::main_returned: return "main returned";
    case StopKind::endless_loop: return "endless loop";
    case StopKind::polls_forever: return "endless poll";
    case StopKind::bad_stack_pointer: return "bad stack pointer";
    case StopKind::bad_vector: return "bad vector";
    case StopKind::fault_handler: return "fault handler";
    case StopKind::unhandled_interrupt: return "unhandled interrupt";
    case StopKind::flash_write: return "flash write";
    case StopKind::stack_overflow: return "stack overflow";
    case StopKind::unmapped_access: return "unmapped access";
    case StopKind::unmapped_peripheral: return "unmapped peripheral";
    case StopKind::fetch_outside_flash: return "fetch outside flash";
    case StopKind::undefined_instruction: return "undefined instruction";
    case StopKind::breakpoint: return "breakpoint";
    case StopKind::supervisor_call: return "supervisor call";
    case StopKind::processor_exception: return "processor exception";
    case StopKind::bad_exception_return: return "bad exception return";
    case StopKind::unsupported: return "unsupported";
    case StopKind::emulator_error: return "emulator error";
  }
  // Every enumerator has its case above, so only a value outside the enumeration gets here.
  return "stop";
}

EmulatorCarrier::StopKind EmulatorCarrier::stop_kind() const { return engine_->stop_kind; }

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
  // The counts lie in pairs, executed then skipped, one pair per function index; a pair beyond the
  // last function collects what ran outside them all. With 5, 0, 2, 9, function 0 has 5 and 0 and
  // function 1 has 2 and 9, and function 1 is listed first with a sum of 11.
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

// --- for a debugger ---------------------------------------------------------------------------------

namespace {

// Indexed by CoreRegister, so the order must follow that enumeration exactly, from r0 at 0 to
// control at 22.
constexpr std::array<int, EmulatorCarrier::kCoreRegisterCount> kCoreRegisterIds = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,   UC_ARM_REG_R3,      UC_ARM_REG_R4,      UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8,   UC_ARM_REG_R9,      UC_ARM_REG_R10,     UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP,  UC_ARM_REG_LR,   UC_ARM_REG_PC,      UC_ARM_REG_XPSR,    UC_ARM_REG_MSP,
    UC_ARM_REG_PSP, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL};

}  // namespace

std::uint32_t EmulatorCarrier::core_register(int n) const {
  if (n < 0 || n >= kCoreRegisterCount) return 0;
  // A PC that was written but not yet taken up by the run loop is reported as the current one, so
  // a debugger reads back what it set.
  if (n == kPc && engine_->redirect) return *engine_->redirect & ~1u;
  return engine_->reg(kCoreRegisterIds[static_cast<std::size_t>(n)]);
}

void EmulatorCarrier::set_core_register(int n, std::uint32_t value) {
  if (n < 0 || n >= kCoreRegisterCount) return;
  if (n == kPc) {
    // Never written from inside the emulator: the run loop restarts there.
    engine_->redirect = value & ~1u;
    return;
  }
  engine_->set_reg(kCoreRegisterIds[static_cast<std::size_t>(n)], value);
  if (n == kXpsr) engine_->rebuild_hflags();
}

bool EmulatorCarrier::read_memory(std::uint32_t address, std::uint8_t* out, std::size_t n) const {
  if (n == 0) return true;
  const auto size = static_cast<std::uint32_t>(n);
  if (n > kFlashSize) return false;
  // Subtracting on both sides avoids overflow near the top of the address space, and the size
  // check above keeps the right side from wrapping. In 64 KB of flash, 4 bytes at offset 0xFFFC
  // fit and at 0xFFFD do not.
  if (address >= kFlashBase && address - kFlashBase <= kFlashSize - size) {
    std::memcpy(out, engine_->flash + (address - kFlashBase), n);
  } else if (address <= kFlashSize - size) {
    std::memcpy(out, engine_->flash + address, n);
  } else if (Engine::ram_holds(address, size)) {
    std::memcpy(out, engine_->ram + (address - kRamBase), n);
  } else {
    return false;
  }
  return true;
}

bool EmulatorCarrier::write_memory(std::uint32_t address, const std::uint8_t* data, std::size_t n) {
  if (n == 0) return true;
  const auto size = static_cast<std::uint32_t>(n);
  if (n > kFlashSize) return false;
  Engine& e = *engine_;
  std::uint32_t offset = 0;
  if (address >= kFlashBase && address - kFlashBase <= kFlashSize - size) {
    offset = address - kFlashBase;
  } else if (address <= kFlashSize - size) {
    offset = address;
  } else if (Engine::ram_holds(address, size)) {
    std::memcpy(e.ram + (address - kRamBase), data, n);
    ++e.ram_writes;
    return true;
  } else {
    return false;
  }
  std::memcpy(e.flash + offset, data, n);
  // Decoded again before the firmware goes on (never from inside the emulator).
  e.code_dirty = true;
  // One range covers all writes since the last decoding, in main flash addresses even for writes
  // through the alias. Two bytes at 0x08000100 and two at 0x08000200 give 0x08000100 to
  // 0x08000202, and everything between is decoded again too.
  e.dirty_low = std::min(e.dirty_low, kFlashBase + offset);
  e.dirty_high = std::max(e.dirty_high, kFlashBase + offset + size);
  return true;
}

void EmulatorCarrier::on_block(std::function<void(std::uint32_t pc)> observer) {
  engine_->block_observers.push_back(std::move(observer));
}

void EmulatorCarrier::on_instruction(std::function<void(std::uint32_t pc)> observer) {
  engine_->instruction_observers.push_back(std::move(observer));
}

void EmulatorCarrier::request_stop() {
  // The flag ends the run loop and also makes finish() leave the clock where it is; halt() ends
  // the leg in progress.
  engine_->stop_requested = true;
  engine_->halt();
}

// --- a debugger's hold on the run -------------------------------------------------------------------

namespace {

constexpr std::uint32_t kBootAliasEnd = EmulatorCarrier::kFlashSize;

// Flash addresses by their boot alias too.
std::optional<std::uint32_t> code_address(std::uint32_t address) {
  // Both names of a flash location fold into one, so 0x100 and 0x08000100 share a breakpoint slot.
  // Odd addresses are refused, since instructions start on halfwords.
  if (address < kBootAliasEnd) address += EmulatorCarrier::kFlashBase;
  if (address < EmulatorCarrier::kFlashBase || address - EmulatorCarrier::kFlashBase >= EmulatorCarrier::kFlashSize ||
      (address & 1u) != 0) {
    return std::nullopt;
  }
  return address;
}

bool in_io(std::uint32_t address, std::uint32_t size) {
  auto inside = [&](std::uint32_t base, std::uint32_t length) {
    // The whole access must fit, not just its first byte: 4 bytes at 0xE000EFFE have only 2 left
    // in the system control space and are refused.
    return address >= base && address - base <= length && size <= length - (address - base);
  };
  return inside(EmulatorCarrier::kPeripheralBase, EmulatorCarrier::kPeripheralSize) ||
         inside(EmulatorCarrier::kScsBase, EmulatorCarrier::kScsSize);
}

}  // namespace

void EmulatorCarrier::attach_debugger(EmulatorDebugger& debugger) {
  engine_->debugger = &debugger;
  // One entry per halfword of flash, all clear. Until this has run the table is empty, which is
  // how the breakpoint calls know to refuse.
  engine_->breakpoint_at.assign(kFlashSize / 2, 0);
  engine_->own_free_at.assign(kFlashSize / 2, 0);
}

bool EmulatorCarrier::insert_breakpoint(std::uint32_t address) {
  const auto a = code_address(address);
  if (!a || engine_->breakpoint_at.empty()) return false;
  // A mark and not a count: setting a breakpoint twice needs only one removal.
  engine_->breakpoint_at[(*a - kFlashBase) / 2] = 1;
  return true;
}

bool EmulatorCarrier::remove_breakpoint(std::uint32_t address) {
  const auto a = code_address(address);
  if (!a || engine_->breakpoint_at.empty()) return false;
  engine_->breakpoint_at[(*a - kFlashBase) / 2] = 0;
  return true;
}

bool EmulatorCarrier::insert_watchpoint(std::uint32_t address, std::uint32_t size, WatchKind kind) {
  if (size == 0 || engine_->debugger == nullptr) return false;
  // Unlike breakpoints, equal watchpoints are kept as separate entries, and each removal takes
  // away one of them.
  engine_->watchpoints.push_back({address, size, kind});
  return true;
}

bool EmulatorCarrier::remove_watchpoint(std::uint32_t address, std::uint32_t size, WatchKind kind) {
  auto& w = engine_->watchpoints;
  const auto it = std::find(w.begin(), w.end(), Engine::Watchpoint{address, size, kind});
  if (it == w.end()) return false;
  w.erase(it);
  return true;
}

bool EmulatorCarrier::debug_read(std::uint32_t address, std::uint8_t* out, std::size_t n) const {
  if (n == 0) return true;
  if (n > kFlashSize) return false;
  const auto size = static_cast<std::uint32_t>(n);
  if (!in_io(address, size)) return read_memory(address, out, n);
  // Registers, word by word, each read without its side effects.
  Bus& bus = board_.bus();
  for (std::uint32_t at = address; at - address < size;) {
    const std::uint32_t word = at & ~3u;
    const std::uint32_t value = bus.peek(word, 4);
    // Takes from each peeked word only the bytes asked for, lowest byte first. Three bytes from
    // 0x40010803 take byte 3 of the word at 0x40010800, then bytes 0 and 1 of the next word.
    for (; at - address < size && (at & ~3u) == word; ++at) out[at - address] = static_cast<std::uint8_t>(value >> (8 * (at - word)));
  }
  return true;
}

bool EmulatorCarrier::debug_write(std::uint32_t address, const std::uint8_t* data, std::size_t n) {
  if (n == 0) return true;
  // The length is capped before it is narrowed to 32 bits, so a huge n cannot wrap round to a
  // small one and pass as a register access.
  if (!in_io(address, static_cast<std::uint32_t>(std::min<std::size_t>(n, kFlashSize)))) return write_memory(address, data, n);
  if ((n != 1 && n != 2 && n != 4) || address % n != 0) return false;
  std::uint32_t value = 0;
  // Little-endian, as the core stores it: the bytes 78 56 34 12 become 0x12345678.
  for (std::size_t i = 0; i < n; ++i) value |= static_cast<std::uint32_t>(data[i]) << (8 * i);
  engine_->debug_bus_write(address, static_cast<unsigned>(n), value);
  return true;
}

// The clock and the counters take in a whole block when it begins, so the part not yet run is
// subtracted from both. The carried remainder is a fraction at one clock rate and is dropped if
// the rate has changed since.
EmulatorCarrier::CoreTime EmulatorCarrier::core_time() const {
  const Engine& e = *engine_;
  const std::uint32_t rest = e.unexecuted();
  CoreTime t;
  t.instructions = metrics_.instructions - rest;
  const std::uint32_t hz = board_.core_clock_hz();
  const std::uint64_t carried = hz == e.remainder_hz ? e.remainder : 0;
  const __int128 scaled = (static_cast<__int128>(e.pending_cycles) - rest) * 1000000000 + carried;
  __int128 ns = scaled / hz;
  // Division truncates towards zero, so a negative result needs one less. At 72 MHz, one
  // instruction not yet run and nothing pending give -13.9 ns, which truncates to -13 and is
  // corrected to -14.
  if (scaled < 0 && ns * hz != scaled) --ns;  // rounded down
  t.time = static_cast<Time>(static_cast<__int128>(board_.clock().now()) + ns);
  return t;
}

std::string EmulatorCarrier::debug_fault() const { return engine_->fault.value_or(""); }

bool EmulatorCarrier::reset_requested() const { return engine_->reset_asked; }

std::vector<std::uint8_t> EmulatorCarrier::flash_contents() const {
  return std::vector<std::uint8_t>(engine_->flash, engine_->flash + kFlashSize);
}

}  // namespace sim
