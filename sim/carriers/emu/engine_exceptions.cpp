/*
 * Performs interrupt entry and return for the emulated core in software, and turns faults into
 * reports that end the run. take_pending gets a pending interrupt from the board and, if the
 * core's masks let it in, enter stacks the registers and points pc at the handler. The handler's
 * return reaches on_intr as an emulator exception, which is noted there and carried out later by
 * exception_return. The stack of active handlers pairs the two halves and supplies the instruction
 * counts for the statistics.
 */
#include "sim/carriers/emu/engine.h"

#include <cstring>

#include "sim/chip/nvic.h"

namespace sim {

using Engine = EmulatorCarrier::Engine;

namespace {

// Both codes mean a return on the main stack: ...F9 to thread mode, ...F1 to an interrupted
// handler. enter puts one in LR, and exception_return refuses other values.
constexpr std::uint32_t kExcReturnThread = 0xFFFFFFF9u;
constexpr std::uint32_t kExcReturnHandler = 0xFFFFFFF1u;
constexpr std::uint32_t kXpsrThumb = 1u << 24;
// In a stacked xPSR this bit records that entry skipped a word to align the stack. The same bit
// number in CCR, below, turns that alignment on.
constexpr std::uint32_t kXpsrAlignPad = 1u << 9;
constexpr std::uint32_t kCcrStkalign = 1u << 9;

// These are the emulator's own exception numbers, not the chip's vector numbers.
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

}  // namespace

// --- faults -----------------------------------------------------------------------------------------

void Engine::on_fault_handler(std::uint32_t address) {
  const auto it = fault_handlers.find(address);
  const std::string name = it != fault_handlers.end() ? it->second : hex32(address);
  std::string report = "the firmware entered " + name + " (" + hex32(address) + ")";
  // The last active entry is the innermost handler, so its interrupt is the one being served.
  if (!active.empty()) {
    report += " for interrupt " + std::to_string(active.back().irq);
    if (name == "Default_Handler") report += ", which has no handler of its own";
  }
  report += ", at " + format_seconds(board.clock().now()) + " s";
  stop(name == "Default_Handler" ? StopKind::unhandled_interrupt : StopKind::fault_handler, report);
}

bool Engine::on_invalid(uc_mem_type type, std::uint64_t address64, int size, std::int64_t value) {
  const auto address = static_cast<std::uint32_t>(address64);
  const std::uint32_t pc = reg(UC_ARM_REG_PC);
  std::string what;
  StopKind kind = StopKind::unmapped_access;
  switch (type) {
    case UC_MEM_READ_UNMAPPED:
      what = "read of " + std::to_string(size) + " bytes at " + hex32(address) + ", outside mapped memory";
      break;
    case UC_MEM_WRITE_UNMAPPED:
      what = "write of " + std::to_string(size) + " bytes (" + hex32(static_cast<std::uint32_t>(value)) + ") at " +
             hex32(address) + ", outside mapped memory";
      break;
    case UC_MEM_FETCH_UNMAPPED:
      kind = StopKind::fetch_outside_flash;
      what = "instruction fetch at " + hex32(address) + ", outside mapped memory";
      break;
    case UC_MEM_WRITE_PROT:
      kind = StopKind::flash_write;
      what = "write of " + std::to_string(size) + " bytes at " + hex32(address) + ", into flash";
      break;
    case UC_MEM_FETCH_PROT:
      kind = StopKind::fetch_outside_flash;
      what = "instruction fetch at " + hex32(address) + (address < kFlashSize ? ", in the boot alias" : ", in RAM") +
             ": code runs only from flash";
      break;
    default: what = "access at " + hex32(address) + ", not allowed there"; break;
  }
  // Replaces the kind chosen above for a write up to 4096 bytes below the stack: 8 bytes below
  // counts as an overflow, 0x1008 bytes below stays an unmapped access. The first test keeps the
  // unsigned subtraction from wrapping.
  if (address < stack_bottom && stack_bottom - address <= 0x1000 && type == UC_MEM_WRITE_UNMAPPED) {
    what += " (below the stack: it overflowed)";
    kind = StopKind::stack_overflow;
  }
  // Only recorded: refusing the access ends the emulator's run (no stop from a memory callback).
  record_stop(kind, what + "; the block starts at " + where(pc));
  return false;
}

void Engine::on_intr(std::uint32_t intno) {
  const std::uint32_t pc = reg(UC_ARM_REG_PC);
  // An exception return (EXC_RETURN loaded into PC in handler mode). The unstacking happens
  // once the emulator has stopped; nothing here may write PC.
  if (intno == 8 || (intno == 3 && pc >= 0xFFFFFF00u)) {
    exc_return = true;
    // PC may have lost bit 0, so it is set again: 0xFFFFFFF8 becomes 0xFFFFFFF9, the form
    // exception_return compares.
    exc_return_value = pc | 1u;
    uc_emu_stop(uc);
    return;
  }
  const StopKind kind = intno == 1   ? StopKind::undefined_instruction
                        : intno == 2 ? StopKind::supervisor_call
                        : intno == 7 ? StopKind::breakpoint
                                     : StopKind::processor_exception;
  stop(kind, std::string("the core met ") + exception_name(intno) + " (exception " + std::to_string(intno) + ") at " +
       where(pc));
}

// --- exceptions -------------------------------------------------------------------------------------

bool Engine::can_take(int irq) {
  if ((reg(UC_ARM_REG_PRIMASK) & 1u) != 0 || (reg(UC_ARM_REG_FAULTMASK) & 1u) != 0) return false;
  if ((reg(UC_ARM_REG_XPSR) & kXpsrItBits) != 0) return false;  // inside an IT block
  const std::uint32_t basepri = reg(UC_ARM_REG_BASEPRI) & 0xFFu;
  if (basepri != 0) {
    // A lower number is more urgent. With BASEPRI in group 5, interrupts of groups 5 and 6 wait
    // and one of group 4 gets in. A BASEPRI of zero masks nothing, hence the test above.
    if (nvic.group_priority(nvic.priority(irq)) >= nvic.group_priority(static_cast<std::uint8_t>(basepri))) return false;
  }
  return true;
}

// True means the run goes on, whether or not an interrupt was taken; false means enter has stopped
// it. pc changes only when a handler is entered.
bool Engine::take_pending(std::uint32_t& pc) {
  const int irq = board.pending_irq();
  if (irq < 0) return true;
  if (!can_take(irq)) {
    // The interrupt is still pending, so the flag asks for another look once the mask may have
    // been lifted.
    check_irq = true;
    return true;
  }
  return enter(irq, pc);
}

// On entry pc is the address to resume at, on success the handler's address. The checks that can
// fail come before the core's registers are changed, so a stop leaves them as the interrupted code
// had them.
bool Engine::enter(int irq, std::uint32_t& pc) {
  if ((reg(UC_ARM_REG_CONTROL) & 2u) != 0) {
    stop(StopKind::unsupported, "the firmware runs on the process stack, which this carrier does not support (" + where(pc) + ")");
    return false;
  }
  const std::uint32_t xpsr = reg(UC_ARM_REG_XPSR);
  const bool from_thread = (xpsr & 0x1FFu) == 0;
  std::uint32_t sp = reg(UC_ARM_REG_SP);
  const bool stkalign = (board.nvic().read(Nvic::CCR, 4) & kCcrStkalign) != 0;
  const bool pad = stkalign && (sp & 4u) != 0;
  // With SP at 0x20000FFC the pad gives 0x20000FF8 and the frame starts at 0x20000FD8; the return
  // adds 32 and 4 to get back to 0x20000FFC.
  if (pad) sp -= 4;
  sp -= 32;
  // exception_return reads these words back by index, so the order must match there.
  const std::array<std::uint32_t, 8> frame = {
      reg(UC_ARM_REG_R0), reg(UC_ARM_REG_R1), reg(UC_ARM_REG_R2), reg(UC_ARM_REG_R3), reg(UC_ARM_REG_R12),
      reg(UC_ARM_REG_LR), pc & ~1u, (xpsr & ~kXpsrAlignPad) | (pad ? kXpsrAlignPad : 0u)};
  if (!ram_holds(sp, 32)) {
    stop(StopKind::stack_overflow, "the exception frame of interrupt " + std::to_string(irq) + " at " + hex32(sp) +
         " lies outside RAM: the stack overflowed (" + where(pc) + ")");
    return false;
  }
  std::memcpy(ram + (sp - kRamBase), frame.data(), sizeof frame);
  ++ram_writes;

  std::uint32_t vector = 0;
  // The table starts with 16 system entries: interrupt 5 is entry 21, at offset 0x54.
  const std::uint32_t slot = board.nvic().vtor() + 4u * static_cast<std::uint32_t>(16 + irq);
  if (!read_word(slot, vector)) {
    stop(StopKind::bad_vector, "the vector of interrupt " + std::to_string(irq) + " at " + hex32(slot) + " is outside memory");
    return false;
  }
  if ((vector & 1u) == 0) {
    stop(StopKind::bad_vector, "the vector of interrupt " + std::to_string(irq) + " at " + hex32(slot) + " holds " + hex32(vector) +
         " without the Thumb bit");
    return false;
  }

  set_reg(UC_ARM_REG_SP, sp);
  set_reg(UC_ARM_REG_LR, from_thread ? kExcReturnThread : kExcReturnHandler);
  set_reg(UC_ARM_REG_IPSR, static_cast<std::uint32_t>(16 + irq));
  rebuild_hflags();
  if (sp < m.lowest_sp) m.lowest_sp = sp;

  // The entry cycles are counted before the board learns of the interrupt, so the handler's start
  // and first_interrupt_at include the entry latency.
  pending_cycles += kIrqEntryCycles;
  flush();
  board.enter_irq(irq);
  ++m.interrupts;
  if (!m.first_interrupt_at) {
    m.first_interrupt_at = board.clock().now();
    m.first_interrupt = irq;
  }
  Active a{irq, m.instructions, 0, kinds.at_entry ? kinds.at_entry(irq, ram_view()) : 0u, {}};
  // Sized like the thread profile, so that end_handler_run can add runs of one kind element by
  // element.
  if (options.profile_functions) a.profile.assign(thread_profile.size(), 0);
  active.push_back(std::move(a));
  // Makes the engine look for interrupts again and drops the polling-loop history, which must not
  // span an exception.
  events_ran();
  for (auto& observer : owner.interrupt_observers_) observer(irq, true);
  pc = vector & ~1u;
  return true;
}

bool Engine::exception_return(std::uint32_t value, std::uint32_t& pc) {
  if (active.empty()) {
    stop(StopKind::bad_exception_return, "exception return " + hex32(value) + " with no handler active");
    return false;
  }
  if (value != kExcReturnThread && value != kExcReturnHandler) {
    stop(StopKind::unsupported, "exception return " + hex32(value) + " (only the main stack is supported), from the handler of interrupt " +
         std::to_string(active.back().irq));
    return false;
  }
  const std::uint32_t sp = reg(UC_ARM_REG_SP);
  if (!ram_holds(sp, 32)) {
    stop(StopKind::stack_overflow, "exception return with the stack pointer at " + hex32(sp) + ", outside RAM");
    return false;
  }
  std::array<std::uint32_t, 8> frame{};
  std::memcpy(frame.data(), ram + (sp - kRamBase), sizeof frame);
  const std::uint32_t xpsr = frame[7];
  const bool to_thread = (xpsr & 0x1FFu) == 0;
  // The code and the stacked exception number must agree: 0xFFFFFFF9 fits an xPSR of 0x01000000,
  // but not 0x01000015, which belongs to interrupt 5's handler. A mismatch points to a damaged
  // frame or a wrong SP.
  if (to_thread != (value == kExcReturnThread) || (xpsr & kXpsrThumb) == 0) {
    stop(StopKind::bad_exception_return, "exception return " + hex32(value) + " finds a stacked xPSR of " + hex32(xpsr) + ", which does not match it");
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
  // Popped before end_handler_run, which then finds the interrupted handler, if there is one, at
  // the back of the stack.
  Active a = std::move(active.back());
  active.pop_back();
  board.exit_irq(a.irq);
  end_handler_run(a);
  events_ran();
  for (auto& observer : owner.interrupt_observers_) observer(a.irq, false);
  return true;
}

std::string Engine::handler_kind(const Active& a) const {
  // Called as the handler returns, so the namer sees RAM as the handler left it, along with the
  // value noted at entry.
  if (kinds.kind) return kinds.kind(a.irq, a.noted, ram_view());
  return "interrupt " + std::to_string(a.irq);
}

// Files the run under its own instructions, without those of handlers that interrupted it: 500 in
// total with 120 nested counts as a run of 380. The interrupted handler is charged the full 500,
// which already includes deeper nesting.
void Engine::end_handler_run(Active& a) {
  const std::uint64_t inclusive = m.instructions - a.start;
  const std::string kind = handler_kind(a);
  ++runs[kind][inclusive - a.nested];
  if (!active.empty()) active.back().nested += inclusive;
  if (options.profile_functions) {
    std::vector<std::uint64_t>& total = profiles[kind];
    if (total.empty()) total.assign(a.profile.size(), 0);
    for (std::size_t i = 0; i < a.profile.size(); ++i) total[i] += a.profile[i];
  }
}

}  // namespace sim
