// The tests' pattern class: a search finds a match anywhere, a match needs the whole text,
// groups come back in order, every match is found or replaced, and multiline anchors lines.
#include "test/support/patterns.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

TEST(Pattern, SearchFindsTheFirstMatchAnywhereAndMatchNeedsTheWholeText) {
  const test_support::Pattern port("port ([0-9]+)");
  const std::string text = "waiting on port 3333, then port 4444\n";
  const auto found = port.search(text);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, (test_support::Groups{"port 3333", "3333"}));
  EXPECT_FALSE(port.match(text).has_value());
  EXPECT_EQ(port.match("port 12"), (test_support::Groups{"port 12", "12"}));
  EXPECT_FALSE(port.search("no number here").has_value());
  // A group that took no part in the match is empty, and keeps its place.
  EXPECT_EQ(test_support::Pattern("(a)|(b)").match("b"), (test_support::Groups{"b", "", "b"}));
}

TEST(Pattern, EveryMatchIsFoundAndReplacedInOrder) {
  const test_support::Pattern time("time ([0-9]+) ns");
  const std::string text = "time 10 ns\ntime 25 ns\nend";
  EXPECT_EQ(time.search_all(text),
            (std::vector<test_support::Groups>{{"time 10 ns", "10"}, {"time 25 ns", "25"}}));
  EXPECT_TRUE(time.search_all("end").empty());
  EXPECT_EQ(time.replace(text, "$1"), "10\n25\nend");
}

TEST(Pattern, MultilineAnchorsAtEveryLine) {
  const std::string text = "(1.5) a\n(2.25) b\n";
  EXPECT_EQ(test_support::Pattern(R"(^\([0-9.]+\) )", true).replace(text, ""), "a\nb\n");
  EXPECT_EQ(test_support::Pattern(R"(^\([0-9.]+\) )").replace(text, ""), "a\n(2.25) b\n");
}

}  // namespace
