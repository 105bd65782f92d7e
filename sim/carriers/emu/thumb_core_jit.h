// The own core's translator: runs of a decoded block's instructions turned into x86-64 code
// that does exactly what the handlers of ThumbCore::run do, on the same registers and memory.
// Only the core's own sources include this header.
//
// A translated run is a function of the guest registers (CoreState's r[], its flags right
// behind them) returning how many of the run's instructions it did. It stops before an
// instruction whose access is not a plain one (an access outside RAM and flash, a store outside
// RAM, a multiple or doubleword access not wholly in RAM), with every register, the flags and
// the count of RAM stores as the interpreter would have them there, and the interpreter goes on
// from that instruction: I/O, faults, exception returns and interworking branches stay the
// interpreter's. A run that takes its block's end sets PC and ITSTATE as the branch would and
// hands the step into the next block to the interpreter's chaining.
//
// The code lives in one cache: mapped read-write, written, then switched to read-execute
// (never both at once), dropped whole when full or when the core forgets its blocks.
#ifndef VELMORA_SIM_EMU_THUMB_CORE_JIT_H
#define VELMORA_SIM_EMU_THUMB_CORE_JIT_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/carriers/emu/thumb_core_insn.h"

namespace sim::thumb_detail {

using NativeRun = std::uint32_t (*)(std::uint32_t* registers);

class Translator {
 public:
  // Whether this build translates at all (x86-64 hosts only).
  static constexpr bool kAvailable =
#if defined(__x86_64__)
      true;
#else
      false;
#endif

  Translator(const CoreMemory& memory, std::uint64_t* ram_stores, std::size_t capacity);
  ~Translator();
  Translator(const Translator&) = delete;
  Translator& operator=(const Translator&) = delete;

  // Whether the translator knows the instruction (and the interpreter runs it with its own
  // handler, not the checking one).
  bool knows(const Insn& i) const;
  // Whether it is one of the block's ends a run may take (a branch to a known address, the end
  // after the last instruction): the run then sets PC and ITSTATE and returns kChain.
  static bool ends_block(const Insn& i);
  static constexpr std::uint32_t kChain = 0x40000000u;
  // The code for insns[0..n), all known, not starting or ending inside an IT block; null when
  // the cache has no room left for it.
  NativeRun translate(const Insn* insns, std::size_t n);
  // Forgets all code.
  void drop();
  const std::uint8_t* cache() const { return cache_; }
  std::size_t capacity() const { return capacity_; }
  std::size_t used() const { return used_; }
  std::size_t last_size() const { return last_size_; }  // of the last run translated
  // What the last mprotect of the cache returned (0 when every switch succeeded).
  int protect_failures() const { return protect_failures_; }

 private:
  CoreMemory memory_;
  std::uint64_t* ram_stores_;
  std::uint8_t* cache_ = nullptr;
  std::size_t capacity_ = 0, used_ = 0, last_size_ = 0;
  int protect_failures_ = 0;
  bool broken_ = false;  // a switch back to read-execute failed: nothing is translated again
  std::vector<std::uint8_t> code_;  // the run being translated, before it is copied in
};

}  // namespace sim::thumb_detail

#endif
