// The busy-wait detector both carriers use: a loop that polls registers shows itself by its
// reads, the same addresses with the same values coming round in a cycle of one to four reads
// with nothing else happening on the board in between (no write, no event, no interrupt: the
// carrier calls forget() at each). Such a loop cannot see anything change before the next event
// on the clock, or before the next change of a register that follows the time without events
// (a running timer's counter: limit() notes it), so the carrier may move the clock there.
//
// How often the cycle must come round (`rounds`) is the carrier's choice, by what else it knows:
//   - the emulator carrier compares the core's registers and the firmware's RAM one pass apart
//     before it moves the clock, which proves the loop makes no progress; the reads only say
//     where to look, so two rounds (one whole repeat) are enough;
//   - the host carrier sees nothing but the reads (the loop runs as native code), so the reads
//     are the whole evidence: three rounds, so that code which reads one register twice in a
//     row for two purposes (a flag, then the same flag to decide again) is not taken for a wait.
#ifndef VELMORA_SIM_BUSY_WAIT_H
#define VELMORA_SIM_BUSY_WAIT_H

#include <array>
#include <cstdint>

#include "sim/core/clock.h"

namespace sim {

class BusyWaitDetector {
 public:
  static constexpr unsigned kLongestCycle = 4;
  static constexpr unsigned kRoundsWithStateCheck = 2;  // emulator carrier
  static constexpr unsigned kRoundsFromReadsAlone = 3;  // host carrier

  explicit BusyWaitDetector(unsigned rounds) : rounds_(rounds < 2 ? 2 : rounds) {}

  // A read of the firmware; true when it completes the rounds of a cycle of repeated reads.
  bool read(std::uint32_t address, unsigned width, std::uint32_t value) {
    const Read r{address, value, width};
    bool busy = false;
    for (unsigned period = 1; period <= kLongestCycle; ++period) {
      if (count_ >= period && reads_[(count_ - period) % reads_.size()] == r) {
        // `period` matches in a row: the cycle came round once more.
        if (++matches_[period] >= (rounds_ - 1) * period) busy = true;
      } else {
        matches_[period] = 0;
      }
    }
    reads_[count_ % reads_.size()] = r;
    ++count_;
    return busy;
  }

  // A register read meanwhile changes by itself at `change`: no jump beyond it.
  void limit(Time change) {
    if (change < horizon_) horizon_ = change;
  }
  Time horizon() const { return horizon_; }

  // Something happened: the reads so far show no wait.
  void forget() {
    count_ = 0;
    matches_.fill(0);
    horizon_ = kNever;
  }

 private:
  struct Read {
    std::uint32_t address;
    std::uint32_t value;
    unsigned width;
    bool operator==(const Read& o) const { return address == o.address && value == o.value && width == o.width; }
  };

  unsigned rounds_;
  std::array<Read, 2 * kLongestCycle> reads_{};
  std::uint64_t count_ = 0;
  std::array<unsigned, kLongestCycle + 1> matches_{};
  Time horizon_ = kNever;
};

}  // namespace sim

#endif
