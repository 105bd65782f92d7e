// Regular expressions for the tests: std::regex (ECMAScript grammar) behind a small class, so
// that its templates are compiled once, in patterns.cpp, and not again in every test program
// that looks for a pattern in a program's output.
//
//   const test_support::Pattern port("listening on port ([0-9]+)");
//   if (const auto groups = port.search(text)) use((*groups)[1]);
#ifndef VELMORA_TEST_PATTERNS_H
#define VELMORA_TEST_PATTERNS_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// The text of a match and of its groups: [0] the whole match, [1] the first group, ...
// (a group that took part in no match is empty).
using Groups = std::vector<std::string>;

class Pattern {
 public:
  // multiline: ^ and $ match at every line's start and end, not only at the text's.
  explicit Pattern(const std::string& expression, bool multiline = false);

  // The first match anywhere in the text.
  std::optional<Groups> search(const std::string& text) const;
  // The text as a whole, when the pattern matches all of it.
  std::optional<Groups> match(const std::string& text) const;
  // Every match that does not overlap the one before, in order.
  std::vector<Groups> search_all(const std::string& text) const;
  // The text with every match replaced (with: $1 for a group, as std::regex_replace).
  std::string replace(const std::string& text, const std::string& with) const;

 private:
  struct Compiled;
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace test_support

#endif
