// A debugger's hold on the emulator carrier's run (a GDB server's, for one): the carrier halts
// the core and hands over at every stop, and polls the debugger while the core runs.
//
// Halted, no virtual time passes and no interrupt becomes pending. Breakpoints are checks of
// the carrier at their address (the image is never patched), watchpoints checks of every
// instruction's data before it runs (the core stops before the access, as the debugger
// expects of this architecture). Both hold inside the carrier's fast paths: an idle loop or a
// polling loop with a breakpoint is not skipped, the loop interpreter stops before a
// breakpoint and does not run while a watchpoint is set. A step runs one instruction and does
// not take an interrupt that becomes pending (continuing takes it, as usual). A stop, a step
// and going on from a stop leave the board's time at every register access as it is without
// the debugger: the instructions of a block are counted on the clock when the block begins,
// as always, and the core's own time (core_time()) counts the instructions that have run.
#ifndef VELMORA_SIM_EMU_EMULATOR_DEBUG_H
#define VELMORA_SIM_EMU_EMULATOR_DEBUG_H

#include <cstdint>

namespace sim {

enum class WatchKind { write, read, access };

struct DebugStop {
  enum class Reason {
    reset,       // before the first instruction after reset
    breakpoint,
    watchpoint,  // before the instruction that touches the watched data
    step,        // one instruction ran
    interrupt,   // the debugger asked
    fault,       // the run's fault report (EmulatorCarrier::debug_fault()); the firmware is stopped
  };
  Reason reason = Reason::reset;
  WatchKind watch = WatchKind::write;
  std::uint32_t address = 0;  // watchpoint: the watched data the instruction touches
};

enum class DebugCommand {
  resume,  // run until the next stop
  step,    // one instruction
  detach,  // breakpoints and watchpoints go, the run goes on to its end as without a debugger
  kill,    // the run ends here (the board does not run on)
  reset,   // the run ends here; the program starts the board again from power-on
};

class EmulatorDebugger {
 public:
  virtual ~EmulatorDebugger() = default;
  // The core is halted: serve the debugger (through the carrier's debugger calls) until it
  // says how to go on.
  virtual DebugCommand stopped(const DebugStop& stop) = 0;
  // Asked about every thousand blocks while the core runs.
  enum class Poll { nothing, interrupt, gone };
  virtual Poll poll() = 0;
};

}  // namespace sim

#endif
