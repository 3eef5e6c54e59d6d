#include "pane/semver.hpp"

#include <gtest/gtest.h>

TEST(SemVer, ParsesAndPrints) {
  const struct {
    const char* text;
    uint64_t major, minor, patch;
    const char* pre;
    const char* build;
  } cases[] = {
      {"1.1.1", 1, 1, 1, "", ""},
      {"0.0.0", 0, 0, 0, "", ""},
      {"10.20.30-rc.1+build.5", 10, 20, 30, "rc.1", "build.5"},
      {"1.0.0-alpha-beta", 1, 0, 0, "alpha-beta", ""},
      {"18446744073709551615.0.0", 18446744073709551615ull, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    auto v = pane::SemVer::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->major, c.major);
    EXPECT_EQ(v->minor, c.minor);
    EXPECT_EQ(v->patch, c.patch);
    EXPECT_EQ(v->pre, c.pre);
    EXPECT_EQ(v->build, c.build);
    EXPECT_EQ(v->to_string(), c.text);
  }
}

TEST(SemVer, RejectsMalformed) {
  for (const char* text : {"", "1", "1.1", "1.1.1.1", "01.1.1", "1.1.1-", "1.1.1+", "1.1.1-01",
                           "1..1", "v1.1.1", "1.1.1 ", "1.1.1-a..b", "18446744073709551616.0.0"}) {
    std::string error;
    EXPECT_FALSE(pane::SemVer::parse(text, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
}
