// The typed record a child run sends back: every kind of field comes back as it was written,
// and bytes that do not hold exactly one record are refused instead of read as garbage.
#include "test/support/child_record.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// Sends a sample record through a child process and back, then damages its encoded bytes to see
// the decoder refuse them. Point has no fields(), so it travels as raw memory, while Named and
// Outcome each list their members once for both writing and reading. The damage test encodes and
// decodes without starting a child.
struct Point {
  std::uint64_t time;
  std::int32_t value;
};

struct Named {
  std::string name;
  std::vector<std::uint8_t> bytes;

  template <typename Self, typename Visit>
  static void fields(Self& self, Visit&& visit) {
    visit(self.name, self.bytes);
  }
};

struct Outcome {
  std::vector<Point> points;
  std::vector<Named> named;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  std::optional<std::string> stop;
  // Left unset by sample(), so an optional without a value is covered too.
  std::optional<std::string> absent;
  std::array<std::uint16_t, 4> slots{};
  bool flag = false;
  std::int64_t irq = 0;

  template <typename Self, typename Visit>
  static void fields(Self& self, Visit&& visit) {
    visit(self.points, self.named, self.pairs, self.stop, self.absent, self.slots, self.flag, self.irq);
  }
};

Outcome sample() {
  Outcome o;
  o.points = {{1, -5}, {2'000'000'000'000ull, 7}};
  // The middle entry has zero lengths, and the last holds a zero byte that must not end the data.
  o.named = {{"drive", {0x1B, 0x52, 0x4C}}, {"", {}}, {"final", {0x00}}};
  o.pairs = {{3, 1}, {4, 0}};
  o.stop = "a fault in Default_Handler";
  o.slots = {1, 2, 0xFFFF, 0};
  o.flag = true;
  o.irq = -1;
  return o;
}

void expect_equal(const Outcome& a, const Outcome& b) {
  // Sizes are asserted first because the loop indexes both lists.
  ASSERT_EQ(a.points.size(), b.points.size());
  for (std::size_t i = 0; i < a.points.size(); ++i) {
    EXPECT_EQ(a.points[i].time, b.points[i].time);
    EXPECT_EQ(a.points[i].value, b.points[i].value);
  }
  ASSERT_EQ(a.named.size(), b.named.size());
  for (std::size_t i = 0; i < a.named.size(); ++i) {
    EXPECT_EQ(a.named[i].name, b.named[i].name);
    EXPECT_EQ(a.named[i].bytes, b.named[i].bytes);
  }
  EXPECT_EQ(a.pairs, b.pairs);
  EXPECT_EQ(a.stop, b.stop);
  EXPECT_EQ(a.absent, b.absent);
  EXPECT_EQ(a.slots, b.slots);
  EXPECT_EQ(a.flag, b.flag);
  EXPECT_EQ(a.irq, b.irq);
}

TEST(ChildRecord, EveryKindOfFieldComesBackFromTheChild) {
  std::string failure;
  const std::optional<Outcome> back = support::run_for_record<Outcome>([] { return sample(); }, &failure);
  ASSERT_TRUE(back.has_value()) << failure;
  expect_equal(*back, sample());
}

TEST(ChildRecord, BytesThatAreNotOneRecordAreRefused) {
  const std::string bytes = support::encode_record(sample());
  // The last field, irq, needs eight bytes and finds seven.
  EXPECT_THROW(support::decode_record<Outcome>(bytes.substr(0, bytes.size() - 1)), std::runtime_error);
  // All fields read well, but one byte is left over.
  EXPECT_THROW(support::decode_record<Outcome>(bytes + '\0'), std::runtime_error);
  // A length that runs past the end is not followed.
  std::string long_length = bytes;
  // The record begins with the number of points, so on a little-endian host 2 becomes 127. That
  // still passes the first length check, with 195 bytes left, and the read fails at the thirteenth
  // 16-byte point.
  long_length[0] = '\x7F';
  EXPECT_THROW(support::decode_record<Outcome>(long_length), std::runtime_error);
}

TEST(ChildRecord, AChildThatDiesGivesNoRecord) {
  std::string failure;
  // The return type is spelled out because a body that only throws would be deduced as void.
  const auto back = support::run_for_record<Outcome>([]() -> Outcome { throw std::runtime_error("no display"); }, &failure);
  EXPECT_FALSE(back.has_value());
  EXPECT_FALSE(failure.empty());
}

}  // namespace
