/*
 * Checks that pane::Glob matches against the whole label and is case-sensitive, with *, ? and
 * bracket ranges working, and that an empty pattern throws std::invalid_argument.
 */
#include "pane/core/glob.hpp"

#include <gtest/gtest.h>

TEST(Glob, MatchesWholeLabel) {
  const struct {
    const char* pattern;
    const char* label;
    bool match;
  } cases[] = {
      {"main", "main", true},   {"main", "Main", false},  {"main", "main2", false},
      {"main", " main", false}, {"m*", "main", true},     {"*", "", true},
      {"ma?n", "main", true},   {"[a-m]ain", "main", true}, {"main", "", false},
  };
  // An empty label matches only the pattern "*".
  for (const auto& c : cases) {
    EXPECT_EQ(pane::Glob(c.pattern).matches(c.label), c.match) << c.pattern << " ~ " << c.label;
  }
}

TEST(Glob, RejectsEmptyPattern) { EXPECT_THROW(pane::Glob(""), std::invalid_argument); }
