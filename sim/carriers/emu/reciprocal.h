// Division of 64-bit numbers by a divisor fixed for a while (the core clock): a multiplication
// by a precomputed reciprocal and a shift, with the same quotient and remainder as the division
// instruction for every numerator (the round-up method of division by invariant integers using
// multiplication). The clock turns the cycles counted before
// each register access into nanoseconds this way; a division would cost several times more.
#ifndef VELMORA_SIM_EMU_RECIPROCAL_H
#define VELMORA_SIM_EMU_RECIPROCAL_H

#include <cstdint>

namespace sim {

class Reciprocal {
 public:
  Reciprocal() : Reciprocal(1) {}
  explicit Reciprocal(std::uint64_t divisor) : divisor_(divisor) {
    using u128 = unsigned __int128;
    // l = ceil(log2 divisor); m = floor(2^64 (2^l - divisor) / divisor) + 1, which fits 64 bits.
    unsigned l = 0;
    while (l < 64 && (std::uint64_t{1} << l) < divisor) ++l;
    if (l == 0) return;  // divisor 1 (or 0, which no caller gives)
    const u128 span = (u128{1} << l) - divisor;
    magic_ = static_cast<std::uint64_t>((span << 64) / divisor) + 1;
    shift_ = l - 1;
  }

  std::uint64_t divisor() const { return divisor_; }

  std::uint64_t quotient(std::uint64_t n) const {
    if (divisor_ == 1) return n;
    const auto t = static_cast<std::uint64_t>((static_cast<unsigned __int128>(magic_) * n) >> 64);
    return (t + ((n - t) >> 1)) >> shift_;
  }
  // n = quotient * divisor + remainder, remainder < divisor.
  std::uint64_t divide(std::uint64_t n, std::uint64_t& remainder) const {
    const std::uint64_t q = quotient(n);
    remainder = n - q * divisor_;
    return q;
  }

 private:
  std::uint64_t divisor_;
  std::uint64_t magic_ = 0;
  unsigned shift_ = 0;
};

}  // namespace sim

#endif
