// What the emulator carrier knows of the particular firmware it runs, beyond what any
// Cortex-M3 image tells by itself: the symbols that its measurements read (the stack, the
// heap, the heap's break, the start-up code), the thread-mode stretch of start-up that is
// measured like a handler run, the interrupt lines whose "all disabled" intervals count as held
// off, and what kind of work each handler run was. The program that runs an image passes its
// profile in (velmora_profile.h for this instrument's firmware); the default profile knows
// only the linker script's ordinary names, so the carrier runs any image for this chip and
// names every handler run "interrupt N".
#ifndef VELMORA_SIM_EMU_FIRMWARE_PROFILE_H
#define VELMORA_SIM_EMU_FIRMWARE_PROFILE_H

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class ElfImage;

// The firmware's RAM as a profile may read it: words and bytes, 0 outside RAM.
struct RamView {
  const std::uint8_t* ram = nullptr;
  std::uint32_t base = 0;
  std::uint32_t size = 0;

  bool holds(std::uint32_t address, std::uint32_t n) const {
    return address >= base && address - base <= size && n <= size - (address - base);
  }
  std::uint32_t word(std::uint32_t address) const {
    std::uint32_t v = 0;
    if (holds(address, 4)) std::memcpy(&v, ram + (address - base), 4);
    return v;
  }
  std::uint8_t byte(std::uint32_t address) const { return holds(address, 1) ? ram[address - base] : 0; }
};

struct FirmwareProfile {
  // --- the memory layout, by the linker script's symbols (an absent one is left out) --------
  std::string stack_bottom = "__stack_bottom";  // absent: the start of RAM
  std::string stack_top = "__stack_top";        // absent: the initial stack pointer
  std::string heap_start = "__heap_start";
  std::string heap_end = "__heap_end";
  // The word that holds the heap's break, by the end of its demangled name ("" for none); the
  // heap's peak is read from it whenever `sbrk` returns.
  std::string heap_break;
  std::string sbrk = "_sbrk";
  // The end of the RAM the image lays out is the highest of these; a polling loop's state is
  // compared up to there.
  std::vector<std::string> ram_end = {"__stack_top", "_edata", "_ebss", "__heap_end"};

  // --- the start-up code and the fault handlers -------------------------------------------
  // The function that calls main: its branch to itself, reached with main's return address in
  // LR, means main returned.
  std::string reset_function = "Reset_Handler";
  std::string main_function = "main";
  // Entering one of these stops the run with a report that names it.
  std::vector<std::string> fault_handlers = {"HardFault_Handler", "MemManage_Handler", "BusFault_Handler",
                                             "UsageFault_Handler", "Default_Handler"};

  // --- what the run measures ----------------------------------------------------------------
  // A stretch of thread-mode start-up measured as a run of its own (EmulatorMetrics'
  // startup_drawing_at and nvic_configuration_at are when `begin` and `end` were first entered).
  struct ThreadRun {
    std::string kind;
    std::string begin;
    std::string end;
  };
  std::optional<ThreadRun> startup_run;
  // Interrupt lines: once all were enabled for the first time, the intervals in which all are
  // disabled are counted as held off.
  std::vector<int> channels;

  // Names the kind of work of each handler run. Made once for the image (to find its symbols);
  // `at_entry` notes a value when the handler is entered, `kind` names the run when it returns.
  // Left empty, every run is "interrupt N".
  struct HandlerKinds {
    std::function<std::uint32_t(int irq, const RamView& ram)> at_entry;
    std::function<std::string(int irq, std::uint32_t noted, const RamView& ram)> kind;
  };
  std::function<HandlerKinds(const ElfImage& image)> handler_kinds;
};

}  // namespace sim

#endif
