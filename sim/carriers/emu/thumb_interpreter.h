// A small Thumb interpreter for the carrier's hot loops that touch nothing but RAM: it runs the
// few instructions such loops are made of (moves, adds and subtracts of small constants,
// compares, zero-extension, loads and stores at constant offsets, branches) natively, exactly
// as the core would, and stops before the first instruction it does not know, before any
// access outside RAM and flash (a register access must reach the bus through the emulator), at
// a branch to itself, or when its instruction budget is spent.
//
// The emulator pays for every store to RAM in this Unicorn version (about 0.1 us: each one is
// checked for code that it might overwrite), so a counting delay loop of 2^24 passes takes
// seconds in it; here it takes a fraction of that, with the same result and the same count
// of instructions.
//
// A loop that keeps coming round the same path is summarised: one pass is run symbolically,
// each register and memory cell as its value at the start of the pass plus a constant. When
// every one of them ends the pass moved by a constant (or set to a constant, or to another
// one's value plus a constant, as a counter's copy in RAM is), the pass is a translation of the
// state. It stays the same translation for as many passes as every value the pass computes
// stays inside the range in which the instructions act the same on it: a compare's operands
// and result on one side of 0 and 2^31 (so its flags, and the branch, do not change), a
// zero-extension's operand and a narrow store's value inside one block of 2^8 or 2^16 bytes.
// So many passes are then applied at once, and the last ones are run one by one.
#ifndef VELMORA_SIM_EMU_THUMB_INTERPRETER_H
#define VELMORA_SIM_EMU_THUMB_INTERPRETER_H

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace sim {

struct ThumbState {
  std::array<std::uint32_t, 16> r{};  // r[15]: the address of the next instruction
  bool n = false, z = false, c = false, v = false;
};

struct ThumbMemory {
  std::uint8_t* ram;
  std::uint32_t ram_base;
  std::uint32_t ram_size;
  const std::uint8_t* flash;
  std::uint32_t flash_base;
  std::uint32_t flash_size;
  // Branch targets the interpreter must not run past (the carrier's watched entries).
  bool (*is_stop)(const void* context, std::uint32_t address) = nullptr;
  const void* context = nullptr;
  // By halfword of flash, non-zero at a debugger's breakpoint: the run stops before such an
  // instruction (but for the first, where the carrier has looked already). Null: none.
  const std::uint8_t* breakpoints = nullptr;
  // True when a debugger watches data in the range for the access (0 load, 1 store, 2 either):
  // the run stops before such a load or store, and a loop that touches it is not summarised.
  bool (*watches)(const void* context, std::uint32_t address, std::uint32_t size, int access) = nullptr;
};

// True if every instruction of the `size` bytes at `code` is one the interpreter knows.
bool thumb_interpretable(const std::uint8_t* code, std::uint32_t size);

class ThumbInterpreter {
 public:
  explicit ThumbInterpreter(const ThumbMemory& memory);
  ~ThumbInterpreter();
  ThumbInterpreter(const ThumbInterpreter&) = delete;
  ThumbInterpreter& operator=(const ThumbInterpreter&) = delete;

  // Runs from s.r[15] for at most `limit` instructions; returns how many ran. s.r[15] is then
  // the next instruction, which has not run. A branch to a stop address ends the run after it;
  // a breakpoint ends it before its instruction.
  std::uint64_t run(ThumbState& s, std::uint64_t limit);
  // Of the instructions run so far, those that loop summaries stood for.
  std::uint64_t summarized() const { return summarized_; }

  struct Decoded;
  struct SummaryScratch;

 private:
  const Decoded& decoded(std::uint32_t pc);
  // At `head`, the start of a pass of a loop: applies as many passes at once as can be shown to
  // act alike (at most `room` instructions); returns the instructions they stand for, or 0.
  std::uint64_t summarize(ThumbState& s, std::uint32_t head, std::uint64_t room);

  ThumbMemory memory_;
  std::vector<Decoded> cache_;  // by halfword of flash; flash never changes
  std::uint32_t loop_head_ = 0;  // the last backward branch target and how often it was met
  std::uint64_t loop_passes_ = 0;
  std::uint64_t next_summary_ = 0;
  std::uint64_t summarized_ = 0;
  // The summariser's working lists, kept from one try to the next: a try allocates nothing
  // once they have grown to the longest pass's needs.
  std::unique_ptr<SummaryScratch> scratch_;
};

}  // namespace sim

#endif
