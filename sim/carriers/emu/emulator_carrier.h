// The emulator carrier: runs a firmware image for the STM32F103 (velmora.elf itself) on a
// sim::Board, in the Unicorn CPU emulator as a Cortex-M3. It is the host carrier's sibling: the
// same board, the same scenario, the same recorders, but the code that runs is the image that
// goes to flash. What it knows of the particular firmware (the symbols its measurements read,
// the kinds of handler runs) comes from the FirmwareProfile the program passes in
// (firmware_profile.h); velmora-sim passes velmora_profile().
//
// Memory: flash 64 KB at 0x08000000 (read and execute) with its boot alias at 0 (read only),
// RAM 20 KB at 0x20000000 (read and write; no code runs from RAM), loaded from the ELF's
// PT_LOAD segments by their load addresses. The stack region (__stack_bottom..__stack_top) is
// painted for the high-water check. The peripheral region 0x40000000-0x40023FFF and the
// system control space 0xE000E000-0xE000EFFF are memory-mapped I/O that goes to board.bus()
// with the access's width. Anything else is unmapped.
//
// Reset: MSP from word 0 of the vector table at 0, PC from word 1.
//
// Time: the board's clock advances with the executed instructions, one core cycle per
// instruction (an approximation: the M3's loads, taken branches, multiplies and divisions take
// more, and flash wait states are not modelled), at the core clock that the RCC model reports
// (8 MHz until the PLL switch, 72 MHz after). Instructions are counted per translation block
// by decoding its Thumb halfwords once. Taking an interrupt costs 12 cycles, returning 10, as
// in the host carrier. Every register access sees the board at the time of the end of the
// block it is in. Two waits cost no emulation: the idle loop ("B .") moves the clock straight
// to the next event, and a polling loop that comes round in exactly the same state (the same
// register reads giving the same values, no write, every core register and the image's RAM
// unchanged) moves the clock to the next event, or to the next count of a running counter it
// reads. Both count the skipped passes as executed instructions. A hot loop that touches only
// RAM (a delay loop, a copy) runs in the carrier's own Thumb interpreter, exactly and with the
// same count of instructions, no further than the next event (thumb_interpreter.h): this
// emulator pays about 0.1 us for every store to RAM.
//
// Engines: the carrier's own core (thumb_core.h) runs every translation block whose
// instructions it knows, with the emulator's block extents, on the carrier's copy of the
// registers; Unicorn runs the others (system instructions) and every block while a debugger is
// attached. Either way the block hook, the accesses and the stops are the same, and so is
// every output and count.
//
// Interrupts are taken as the core takes them: at a block boundary, when Board::pending_irq()
// names one, PRIMASK and FAULTMASK are 0, BASEPRI does not mask it and no IT block is open.
// The carrier pushes the 8-word frame (4-byte alignment: STKALIGN is 0 after reset on this
// core, so xPSR bit 9 is stacked clear; with STKALIGN set it aligns to 8 bytes), sets LR to
// EXC_RETURN (0xFFFFFFF9 from thread mode, 0xFFFFFFF1 when nesting), IPSR to 16 + irq and PC to
// the vector at VTOR. The exception return the firmware makes comes back from the emulator;
// the carrier unstacks, calls Board::exit_irq and takes the next pending interrupt at once
// (tail-chaining). Only the main stack is supported.
//
// The run stops early, with a report that starts with the kind of stop (StopKind below) and
// names the address, the PC and the handler, when the firmware accesses unmapped memory or a
// peripheral address where the chip has none, writes to flash, overflows the stack, fetches
// from anywhere but flash, enters one of the profile's fault handlers, meets an instruction the
// core rejects (undefined, BKPT, SVC), returns from main, or loops on a branch to itself that
// nothing can leave; an initial stack pointer outside RAM stops it before the first
// instruction. The board's clock then runs on to the end of the run with the firmware stopped,
// as on the chip. A PC in a report for a data access is the first instruction of the block that
// made it.
#ifndef VELMORA_SIM_EMU_EMULATOR_CARRIER_H
#define VELMORA_SIM_EMU_EMULATOR_CARRIER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sim/board/board.h"
#include "sim/core/device.h"
#include "sim/carriers/emu/elf_image.h"
#include "sim/carriers/emu/emulator_debug.h"
#include "sim/carriers/emu/emulator_metrics.h"
#include "sim/carriers/emu/firmware_profile.h"
#include "sim/instrument/instrument.h"

namespace sim {

class EmulatorCarrier : public Carrier {
 public:
  static constexpr std::uint32_t kFlashBase = device::kFlashBase, kFlashSize = device::kFlashSize;
  static constexpr std::uint32_t kRamBase = device::kSramBase, kRamSize = device::kSramSize;
  static constexpr std::uint32_t kPeripheralBase = device::kPeripheralBase, kPeripheralSize = device::kPeripheralSize;
  static constexpr std::uint32_t kScsBase = device::kScsBase, kScsSize = device::kScsSize;
  static constexpr std::uint32_t kStackPaint = 0xC5A5A5C5u;
  static constexpr unsigned kIrqEntryCycles = 12;
  static constexpr unsigned kIrqReturnCycles = 10;

  struct Options {
    // Move the clock over state-identical polling loops instead of emulating every pass.
    bool skip_busy_waits = true;
    // Run hot loops that touch only RAM in the carrier's own interpreter (thumb_interpreter.h).
    bool interpret_loops = true;
    // Run translation blocks in the carrier's own core (thumb_core.h), the emulator only for
    // blocks with an instruction the core leaves to it: the same results, several times faster.
    bool own_core = true;
    // Count instructions per function for every kind of handler run (function_profile()).
    bool profile_functions = false;
    // Hook every instruction for on_instruction() (about five times slower).
    bool debugger = false;
  };

  // Loads the image for a run on `board`. Throws std::runtime_error when the image does not
  // fit this chip (segments outside flash and RAM, no vector table) or the emulator refuses.
  // The profile must outlive the carrier.
  EmulatorCarrier(Board& board, ElfImage image, const FirmwareProfile& profile, Options options);
  EmulatorCarrier(Board& board, ElfImage image, const FirmwareProfile& profile = default_profile())
      : EmulatorCarrier(board, std::move(image), profile, Options{}) {}
  ~EmulatorCarrier() override;
  EmulatorCarrier(const EmulatorCarrier&) = delete;
  EmulatorCarrier& operator=(const EmulatorCarrier&) = delete;

  // Reads the file and loads it; on a problem returns nullptr and says why in `error`.
  static std::unique_ptr<EmulatorCarrier> load(Board& board, const std::string& path, std::string& error,
                                               const FirmwareProfile& profile, Options options);
  static std::unique_ptr<EmulatorCarrier> load(Board& board, const std::string& path, std::string& error,
                                               const FirmwareProfile& profile = default_profile()) {
    return load(board, path, error, profile, Options{});
  }
  // The linker script's ordinary names only: any image for this chip.
  static const FirmwareProfile& default_profile();

  // --- Carrier ---------------------------------------------------------------------------------
  const char* name() const override { return "firmware image in the emulator"; }
  // Runs from reset until the clock has passed `until`. A carrier runs once.
  std::optional<std::string> run(Time until) override;
  // The heap's peak: the highest break of _sbrk above the heap's start.
  std::optional<std::size_t> heap_peak() const override;
  // The metrics (below), as the summary's lines and as JSON.
  bool has_measurements() const override { return true; }
  void write_measurements_summary(std::ostream& out) const override { write_metrics_summary(out, metrics_); }
  void write_measurements_json(std::ostream& out, Time virtual_time) const override {
    write_metrics_json(out, metrics_, virtual_time);
  }

  // --- what the run measured ---------------------------------------------------------------------
  // Complete once run() has returned.
  const EmulatorMetrics& metrics() const { return metrics_; }
  const ElfImage& image() const { return image_; }
  // Instructions per function (readable names), summed over the runs of one kind of handler run
  // (the kinds of EmulatorMetrics::handler_runs, or "thread" for thread mode outside the start-up
  // drawing), most first; empty unless Options::profile_functions.
  struct FunctionCount {
    std::string function;
    std::uint64_t executed = 0;  // emulated
    std::uint64_t skipped = 0;   // passes of waits the clock moved over
  };
  std::vector<FunctionCount> function_profile(const std::string& kind) const;
  // The emulator really is a Cortex-M3 (not the M33 that UC_MODE_MCLASS would give).
  bool cpu_is_cortex_m3() const;

  // --- how the run ended ---------------------------------------------------------------------
  // Why the firmware stopped before the end of the run; run() returns the report, which starts
  // with the kind's name ("stack overflow: ...").
  enum class StopKind {
    none,                   // it ran to the end
    main_returned,          // Reset_Handler's loop after main, reached from main
    endless_loop,           // a branch to itself that nothing can leave (interrupts masked or none enabled)
    polls_forever,          // a poll that comes round unchanged with nothing ever scheduled
    bad_stack_pointer,      // the initial stack pointer (vector table word 0) lies outside RAM
    bad_vector,             // a reset or interrupt vector without the Thumb bit or outside memory
    fault_handler,          // HardFault_Handler, MemManage_Handler, BusFault_Handler, UsageFault_Handler entered
    unhandled_interrupt,    // Default_Handler entered
    flash_write,            // a store into flash
    stack_overflow,         // a store below the stack, or an exception frame outside RAM
    unmapped_access,        // a load or store outside every mapped region
    unmapped_peripheral,    // a register access where the chip has no peripheral (a bus fault on the chip)
    fetch_outside_flash,    // code fetched from RAM, the boot alias or unmapped memory
    undefined_instruction,  // an instruction the core rejects
    breakpoint,             // BKPT
    supervisor_call,        // SVC (the firmware has no SVC handler)
    processor_exception,    // another exception the core raised (unaligned access, coprocessor, ...)
    bad_exception_return,   // an EXC_RETURN that does not match the stacked state
    unsupported,            // something this carrier does not model (the process stack)
    emulator_error,         // the emulator stopped on an error of its own
  };
  static const char* stop_name(StopKind kind);
  StopKind stop_kind() const;
  // The firmware stopped before the end of the run (any kind but none): the run failed.
  bool stopped_on_fault() const { return stop_kind() != StopKind::none; }
  // The board recorded wrong register accesses (wrong width, unclocked peripheral, read-only
  // write, ...): Board::bus().faults() lists them.
  bool register_faults_recorded() const { return !board_.bus().faults().empty(); }

  // Observers: every register access of the firmware at its time on the clock (address, width,
  // write, value), and every handler entry (true) and return (false).
  void on_access(std::function<void(std::uint32_t address, unsigned width, bool write, std::uint32_t value)> observer) {
    access_observers_.push_back(std::move(observer));
  }
  void on_interrupt(std::function<void(int irq, bool entering)> observer) {
    interrupt_observers_.push_back(std::move(observer));
  }

  // --- for a debugger ------------------------------------------------------------------------
  // Core registers by number: r0-r12, sp, lr, pc, xpsr, then msp, psp, primask, basepri,
  // faultmask, control.
  enum CoreRegister : int {
    kR0 = 0, kSp = 13, kLr = 14, kPc = 15, kXpsr = 16, kMsp, kPsp, kPrimask, kBasepri, kFaultmask, kControl,
    kCoreRegisterCount
  };
  std::uint32_t core_register(int n) const;
  // A PC written while the firmware runs (from an observer) takes effect at once: the observed
  // block or instruction does not run, the firmware goes on at the new PC.
  void set_core_register(int n, std::uint32_t value);
  // Flash (and its boot alias) and RAM; false, and nothing done, for any other address.
  // Flash written (a software breakpoint) is decoded again before it runs.
  bool read_memory(std::uint32_t address, std::uint8_t* out, std::size_t n) const;
  bool write_memory(std::uint32_t address, const std::uint8_t* data, std::size_t n);
  // Called before each translation block runs (after any interrupt it gives way to is taken),
  // with the block's first instruction and the clock up to date. The observer may read and write
  // registers and memory, wait (a debugger serving its client) and call request_stop().
  void on_block(std::function<void(std::uint32_t pc)> observer);
  // Called before every instruction; needs Options::debugger.
  void on_instruction(std::function<void(std::uint32_t pc)> observer);
  // Ends the run before the next block or instruction, without running the board on.
  void request_stop();

  // --- a debugger's hold on the run (emulator_debug.h) ---------------------------------------
  // Before run(): the core halts before its first instruction and at every stop, and the
  // debugger is polled while it runs. The calls below are for the debugger while it is halted.
  void attach_debugger(EmulatorDebugger& debugger);
  // Breakpoints in flash (or its boot alias); false anywhere else.
  bool insert_breakpoint(std::uint32_t address);
  bool remove_breakpoint(std::uint32_t address);
  bool insert_watchpoint(std::uint32_t address, std::uint32_t size, WatchKind kind);
  bool remove_watchpoint(std::uint32_t address, std::uint32_t size, WatchKind kind);
  // Every mapped address: flash, its alias and RAM as memory, the peripherals and the system
  // control space through the bus's side-effect-free peek (a read clears no flag, releases
  // nothing). False, and nothing read, when a byte of the range is unmapped.
  bool debug_read(std::uint32_t address, std::uint8_t* out, std::size_t n) const;
  // Memory as write_memory() (flash included: a new image); a register of width 1, 2 or 4 at
  // its own alignment is written through the bus as the core would write it.
  bool debug_write(std::uint32_t address, const std::uint8_t* data, std::size_t n);
  // The core's own time: the instructions that have run and the virtual time they took (the
  // clock counts a block's instructions when it begins; halted inside one, the rest has not run).
  struct CoreTime {
    Time time = 0;
    std::uint64_t instructions = 0;
  };
  CoreTime core_time() const;
  // The report of the fault the run stopped on, or "".
  std::string debug_fault() const;
  // The debugger ended the run to start the board again from power-on.
  bool reset_requested() const;
  // The flash as it is now (after a debugger's `load`, the new image).
  std::vector<std::uint8_t> flash_contents() const;

  struct Engine;  // the emulator and the carrier's hooks (engine.h)

 private:
  Board& board_;
  ElfImage image_;
  const FirmwareProfile& profile_;
  Options options_;
  std::unique_ptr<Engine> engine_;
  EmulatorMetrics metrics_;
  bool ran_ = false;
  std::vector<std::function<void(std::uint32_t, unsigned, bool, std::uint32_t)>> access_observers_;
  std::vector<std::function<void(int, bool)>> interrupt_observers_;
};

}  // namespace sim

#endif
