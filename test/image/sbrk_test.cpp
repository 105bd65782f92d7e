// The image's _sbrk, compiled for the host: it hands out memory only inside the heap region
// that the linker script reserves (here a 2 KB array with its end placed by the link), and
// answers (void*)-1 with ENOMEM for anything beyond it, so malloc returns a null pointer.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {
// The region the linker script would reserve; __heap_end is defined by the link as
// __heap_start + 2048.
alignas(8) char __heap_start[2048];
extern char __heap_end[];
void* _sbrk(std::ptrdiff_t increment);
}

namespace {

void* const kFailed = reinterpret_cast<void*>(-1);

struct Step {
  std::ptrdiff_t increment;
  std::ptrdiff_t previous_break;  // offset from the heap start, or -1: the request fails
};

// One heap for the whole process: the steps run in order on it.
TEST(ImageHeap, BreakMovesOnlyInsideTheTwoKilobyteHeap) {
  ASSERT_EQ(__heap_end - __heap_start, 2048);
  const std::vector<Step> steps = {
      {0, 0},        // the first request starts at the heap's first byte
      {100, 0},      // grow
      {900, 100},
      {1047, 1000},  // one byte short of the end
      {2, -1},       // one byte past the end: refused, the break stays
      {1, 2047},     // exactly to the end
      {1, -1},       // nothing is left
      {-2048, 2048},  // give everything back
      {-1, -1},       // not below the start
      {2048, 0},      // the whole heap at once
      {-48, 2048},
      {49, -1},       // past the end again after shrinking
      {48, 2000},
  };
  std::ptrdiff_t expected_break = 0;
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const Step& s = steps[k];
    errno = 0;
    void* const result = _sbrk(s.increment);
    if (s.previous_break < 0) {
      EXPECT_EQ(result, kFailed) << "step " << k;
      EXPECT_EQ(errno, ENOMEM) << "step " << k;
    } else {
      EXPECT_EQ(result, __heap_start + s.previous_break) << "step " << k;
      expected_break = s.previous_break + s.increment;
    }
  }
  EXPECT_EQ(_sbrk(0), __heap_start + expected_break);
  EXPECT_EQ(expected_break, 2048);
}

}  // namespace
