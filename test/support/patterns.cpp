/*
 * Compiles the expression once in the constructor and runs every operation on that immutable
 * result, which copies of a Pattern share. Searches return their groups through groups_of as
 * copied strings, so results outlive the searched text.
 */
#include "test/support/patterns.h"

#include <regex>

namespace test_support {

struct Pattern::Compiled {
  std::regex regex;
};

namespace {

Groups groups_of(const std::smatch& m) {
  Groups groups;
  groups.reserve(m.size());
  for (const auto& group : m) groups.push_back(group.str());
  return groups;
}

}  // namespace

// A malformed expression throws std::regex_error here, not at the first search.
Pattern::Pattern(const std::string& expression, bool multiline)
    : compiled_(std::make_shared<const Compiled>(Compiled{
          std::regex(expression, multiline ? std::regex::ECMAScript | std::regex::multiline : std::regex::ECMAScript)})) {}

std::optional<Groups> Pattern::search(const std::string& text) const {
  std::smatch m;
  if (!std::regex_search(text, m, compiled_->regex)) return std::nullopt;
  return groups_of(m);
}

std::optional<Groups> Pattern::match(const std::string& text) const {
  std::smatch m;
  if (!std::regex_match(text, m, compiled_->regex)) return std::nullopt;
  return groups_of(m);
}

std::vector<Groups> Pattern::search_all(const std::string& text) const {
  std::vector<Groups> all;
  // A default-constructed iterator marks the end. The iterator refers to text and the compiled
  // regex, which both outlive the loop.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), compiled_->regex); it != std::sregex_iterator(); ++it) {
    all.push_back(groups_of(*it));
  }
  return all;
}

std::string Pattern::replace(const std::string& text, const std::string& with) const {
  return std::regex_replace(text, compiled_->regex, with);
}

}  // namespace test_support
