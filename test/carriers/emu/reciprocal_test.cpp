#include "sim/carriers/emu/reciprocal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

// The core clocks the chip can run at and the divisors where the method's edges lie: 1 and the
// powers of two (no multiplier), a power of two plus and minus one (the largest and smallest
// multipliers), the largest 32-bit and 64-bit values.
const std::vector<std::uint64_t> kDivisors = {1,           2,          3,          7,          8000000,    24000000,
                                              36000000,    48000000,   56000000,   64000000,   72000000,   1u << 20,
                                              (1u << 20) + 1, (1u << 20) - 1, 0xFFFFFFFFu, 0x8000000000000001ull,
                                              0xFFFFFFFFFFFFFFFFull};

// Numerators around multiples of the divisor and at the ends of the range, and random ones.
std::vector<std::uint64_t> numerators(std::uint64_t d, std::mt19937_64& random) {
  std::vector<std::uint64_t> n = {0, 1, d - 1, d, d + 1, 2 * d - 1, 2 * d, ~std::uint64_t{0}, ~std::uint64_t{0} - 1,
                                  ~std::uint64_t{0} - d, std::uint64_t{1} << 63, (std::uint64_t{1} << 63) - 1};
  const std::uint64_t top = ~std::uint64_t{0} / d;
  for (const std::uint64_t q : {top, top - 1, top / 2, std::uint64_t{999999999}}) {
    n.push_back(q * d);
    n.push_back(q * d - 1);
    n.push_back(q * d + (d - 1));
  }
  for (int i = 0; i < 2000; ++i) n.push_back(random());
  for (int i = 0; i < 2000; ++i) n.push_back(random() >> (random() % 64));
  return n;
}

TEST(Reciprocal, DividesExactlyAsTheDivisionDoes) {
  std::mt19937_64 random(20);
  for (const std::uint64_t d : kDivisors) {
    const sim::Reciprocal r(d);
    EXPECT_EQ(r.divisor(), d);
    for (const std::uint64_t n : numerators(d, random)) {
      std::uint64_t remainder = ~std::uint64_t{0};
      const std::uint64_t q = r.divide(n, remainder);
      ASSERT_EQ(q, n / d) << n << " / " << d;
      ASSERT_EQ(remainder, n % d) << n << " % " << d;
      ASSERT_EQ(r.quotient(n), n / d) << n << " / " << d;
    }
  }
}

}  // namespace
