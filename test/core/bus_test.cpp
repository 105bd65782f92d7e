#include "sim/core/bus.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(BusFaults, AreAllCountedAndTheFirstOnesKept) {
  sim::Bus bus;
  const std::uint64_t wrong = sim::Bus::kFaultsKept + 500;
  for (std::uint64_t i = 0; i < wrong; ++i) bus.read(0x50000000u + 4 * static_cast<std::uint32_t>(i), 4);
  EXPECT_EQ(bus.fault_count(), wrong);
  ASSERT_EQ(bus.faults().size(), sim::Bus::kFaultsKept);
  EXPECT_EQ(bus.faults().front().address, 0x50000000u);
  EXPECT_EQ(bus.faults().back().address, 0x50000000u + 4 * (sim::Bus::kFaultsKept - 1));
  EXPECT_EQ(bus.faults().back().what, "no peripheral at this address");
}

}  // namespace
