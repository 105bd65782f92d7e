#include "sim/core/bus.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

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

class Named final : public sim::Peripheral {
 public:
  explicit Named(const char* name) : name_(name) {}
  const char* name() const override { return name_; }
  std::uint32_t read(std::uint32_t, unsigned) override { return 0; }
  void write(std::uint32_t, unsigned, std::uint32_t) override {}
  std::uint32_t peek(std::uint32_t, unsigned) override { return 0; }

 private:
  const char* name_;
};

// A carrier that keeps its own table of pages takes a page's model from whole_page() only where
// every address of the page decodes to that model; everywhere else it must ask decode().
TEST(BusPages, WholePageNamesTheOneModelOfAPageAndNoneWhereDecodeMustSearch) {
  Named two_pages("two pages"), part("part of a page"), left("left half"), right("right half"), exact("one page");
  sim::Bus bus;
  bus.attach(0x40000000u, 0x800, two_pages);
  bus.attach(0x40001000u, 0x200, part);
  bus.attach(0x40002000u, 0x200, left);
  bus.attach(0x40002200u, 0x200, right);
  bus.attach(0x40003000u, 0x400, exact);
  struct Case {
    std::uint32_t address;
    const char* model;  // nullptr: no page model
    std::uint32_t base;
  };
  const Case cases[] = {
      {0x40000000u, "two pages", 0x40000000u}, {0x400007FCu, "two pages", 0x40000000u},
      {0x40001000u, nullptr, 0},               {0x40002300u, nullptr, 0},
      {0x40003000u, "one page", 0x40003000u},  {0x400033FFu, "one page", 0x40003000u},
      {0x40004000u, nullptr, 0},               {0x60000000u, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.address));
    std::uint32_t base = 0;
    sim::Peripheral* model = bus.whole_page(c.address, base);
    if (c.model == nullptr) {
      EXPECT_EQ(model, nullptr);
      continue;
    }
    ASSERT_NE(model, nullptr);
    EXPECT_STREQ(model->name(), c.model);
    EXPECT_EQ(base, c.base);
    // The same model and offset as decode() finds, at every word of the page.
    const std::uint32_t page = c.address & ~((1u << sim::Bus::kPageBits) - 1);
    for (std::uint32_t a = page; a < page + (1u << sim::Bus::kPageBits); a += 4) {
      std::uint32_t offset = 0;
      ASSERT_EQ(bus.decode(a, offset), model);
      EXPECT_EQ(offset, a - base);
    }
  }
  // The pages left out still decode, by the search.
  std::uint32_t offset = 0;
  EXPECT_EQ(bus.decode(0x40002204u, offset), &right);
  EXPECT_EQ(offset, 4u);
  EXPECT_EQ(bus.decode(0x40001204u, offset), nullptr);
}

}  // namespace
