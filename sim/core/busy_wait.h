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

  explicit BusyWaitDetector(unsigned rounds) {
    const unsigned whole = rounds < 2 ? 2 : rounds;
    for (unsigned period = 1; period <= kLongestCycle; ++period) needed_[period] = (whole - 1) * period;
  }

  // A read of the firmware; true when it completes the rounds of a cycle of repeated reads.
  bool read(std::uint32_t address, unsigned width, std::uint32_t value) {
    clean_ = false;
    const std::uint64_t key = std::uint64_t{address} << 32 | value;
    const auto w = static_cast<std::uint8_t>(width);
    // The read p reads ago is at (head_ - p) % kLongestCycle (width 0, equal to no read, where
    // there was none).
    bool busy = false;
    const auto cycle = [&](unsigned period) {
      const unsigned at = (head_ - period) % kLongestCycle;
      unsigned& matches = matches_[period];
      // `period` matches in a row: the cycle came round once more.
      matches = keys_[at] == key && widths_[at] == w ? matches + 1 : 0;
      busy |= matches >= needed_[period];
    };
    static_assert(kLongestCycle == 4);
    cycle(1);
    cycle(2);
    cycle(3);
    cycle(4);
    keys_[head_ % kLongestCycle] = key;
    widths_[head_ % kLongestCycle] = w;
    ++head_;
    return busy;
  }

  // A register read meanwhile changes by itself at `change`: no jump beyond it.
  void limit(Time change) {
    if (change < horizon_) {
      horizon_ = change;
      clean_ = false;
    }
  }
  Time horizon() const { return horizon_; }

  // Something happened: the reads so far show no wait.
  void forget() {
    // Between events with no read (an idle firmware) there is nothing to forget.
    if (clean_) return;
    // Element by element: a fill of these few bytes compiles to a slow string store, and
    // forget() comes at every write, event and skip.
    static_assert(kLongestCycle == 4);
    keys_[0] = keys_[1] = keys_[2] = keys_[3] = 0;
    widths_[0] = widths_[1] = widths_[2] = widths_[3] = 0;
    matches_[0] = matches_[1] = matches_[2] = matches_[3] = matches_[4] = 0;
    horizon_ = kNever;
    clean_ = true;
  }

 private:
  std::array<unsigned, kLongestCycle + 1> needed_{};  // matches in a row that make the rounds of each period
  // The last reads (address and value, width) in a ring, the next one at head_.
  std::array<std::uint64_t, kLongestCycle> keys_{};
  std::array<std::uint8_t, kLongestCycle> widths_{};
  unsigned head_ = 0;
  std::array<unsigned, kLongestCycle + 1> matches_{};
  Time horizon_ = kNever;
  bool clean_ = true;  // as made or forgotten: no read since
};

}  // namespace sim

#endif
