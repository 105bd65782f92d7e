// What a run of the firmware image in the emulator measured: instructions, the stack's
// high-water mark, the heap's peak, instructions per handler run, how long the firmware held
// both interrupt channels off, and the start-up milestones. Written into velmora-sim's summary
// and, as JSON, into its --metrics file.
#ifndef VELMORA_SIM_EMU_EMULATOR_METRICS_H
#define VELMORA_SIM_EMU_EMULATOR_METRICS_H

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sim/core/clock.h"

namespace sim {

// Instructions of the runs of one kind of handler run.
struct InstructionStats {
  std::uint64_t runs = 0;
  std::uint64_t min = 0;
  std::uint64_t median = 0;  // the lower median for an even number of runs
  std::uint64_t max = 0;
  std::uint64_t total = 0;

  static InstructionStats of(std::vector<std::uint64_t> counts);
  // From how many runs took each number of instructions.
  static InstructionStats of(const std::map<std::uint64_t, std::uint64_t>& runs_by_count);
};

struct EmulatorMetrics {
  // --- execution ---------------------------------------------------------------------------
  // Instructions executed, counting the passes of busy-waits and of the idle loop that the
  // carrier skipped by moving the clock (one instruction per core cycle of the skipped time).
  std::uint64_t instructions = 0;
  std::uint64_t skipped_instructions = 0;  // of these, the skipped passes
  std::uint64_t interpreted_instructions = 0;  // of these, run by the carrier's loop interpreter
  std::uint64_t summarized_instructions = 0;   // of those, passes of counting loops applied at once
  std::uint64_t blocks = 0;                // translation blocks entered
  std::uint64_t busy_wait_skips = 0;       // busy-waits the clock jumped over
  std::uint64_t interrupts = 0;            // handler entries (tail-chained ones included)

  // --- stack (grows down from top towards bottom) -------------------------------------------
  std::uint32_t stack_bottom = 0;
  std::uint32_t stack_top = 0;
  std::uint32_t lowest_sp = 0;    // the lowest stack pointer seen (pushes decoded within blocks, exception frames)
  std::uint32_t painted_low = 0;  // the lowest word of the painted stack region no longer holding the paint
  std::string lowest_sp_function;  // where the lowest stack pointer was seen
  std::uint32_t stack_size() const { return stack_top - stack_bottom; }
  // Bytes below the top that the run used, by the lower of the two marks.
  std::uint32_t stack_used() const;
  std::uint32_t stack_free() const { return stack_size() - stack_used(); }

  // --- heap: the break that _sbrk moves ------------------------------------------------------
  std::uint32_t heap_start = 0;
  std::uint32_t heap_end = 0;
  std::uint32_t heap_peak = 0;  // the highest break seen, above heap_start, in bytes
  std::uint64_t sbrk_calls = 0;
  std::uint64_t sbrk_refusals = 0;  // calls that returned (void*)-1
  std::uint32_t heap_size() const { return heap_end - heap_start; }

  // --- handler runs ---------------------------------------------------------------------------
  // By kind: "frame 0x160" (CAN receive handler, by the frame's standard identifier),
  // "extended frame", "timer" (the key poll without a page drawing), "page drawing tacho",
  // "page drawing cells" (key poll runs that drew a page), "start-up drawing" (the drive
  // page drawn by start-up in thread mode), "interrupt N" for any other line.
  std::map<std::string, InstructionStats> handler_runs;

  // --- interrupt channels held off -----------------------------------------------------------
  // Intervals in which both channels (CAN receive 20 and TIM2 28) were disabled, after
  // start-up had first enabled them, as seen from the firmware's NVIC ISER/ICER writes.
  std::uint64_t held_off_count = 0;
  Time held_off_total = 0;
  Time held_off_longest = 0;
  Time held_off_longest_at = 0;  // when the longest began

  // --- frames -----------------------------------------------------------------------------------
  std::uint64_t frames_lost = 0;  // to receive FIFO 0 overruns

  // --- start-up milestones --------------------------------------------------------------------
  std::optional<Time> startup_drawing_at;     // DISPLAY_Configuration entered
  std::optional<Time> nvic_configuration_at;  // NVIC_Configuration entered
  std::optional<Time> channels_enabled_at;    // both channels enabled for the first time
  std::optional<Time> first_interrupt_at;
  int first_interrupt = -1;
  std::optional<Time> idle_at;  // the idle loop first reached

  // Why the firmware stopped before the end of the run, or empty.
  std::string stop;
};

// Lines for velmora-sim's summary, each starting with two spaces.
void write_metrics_summary(std::ostream& out, const EmulatorMetrics& m);
// The machine-readable form: one JSON object (keys documented in README.md).
void write_metrics_json(std::ostream& out, const EmulatorMetrics& m, Time virtual_time);

}  // namespace sim

#endif
