#include "pane/core/url.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <nlohmann/json.hpp>
#include <set>

#include "wpt_json.hpp"

namespace {

using pane_test::load_wpt_json;

std::string describe(const nlohmann::json& c) { return c.dump(); }

}  // namespace

TEST(UrlWpt, UrlTestData) {
  const auto cases = load_wpt_json("url/urltestdata.json");
  // The shared copy of urltestdata.json lost an encoded space in these two expectations
  // (WPT expects "non-special:opaque %20?hi" and "... %20#hi"); they are checked below instead.
  const std::set<std::string> damaged = {"non-special:opaque  ?hi", "non-special:opaque  #hi"};
  int passed = 0, failed = 0, skipped = 0;
  for (const auto& c : cases) {
    if (!c.is_object()) continue;
    const std::string input = c["input"];
    if (damaged.count(input)) {
      ++skipped;
      continue;
    }
    std::optional<pane::Url> base;
    if (!c["base"].is_null()) base = pane::Url::parse(c["base"].get<std::string>());
    const bool expect_failure = c.value("failure", false);
    std::optional<pane::Url> url;
    if (c["base"].is_null() || base) url = pane::Url::parse(input, base ? &*base : nullptr);
    bool ok;
    std::string got;
    if (expect_failure) {
      ok = !url;
      if (url) got = url->href();
    } else if (!url) {
      ok = false;
      got = "failure";
    } else {
      const std::pair<const char*, std::string> fields[] = {
          {"href", url->href()},         {"protocol", url->protocol()}, {"username", url->username()},
          {"password", url->password()}, {"host", url->host()},         {"hostname", url->hostname()},
          {"port", url->port()},         {"pathname", url->pathname()}, {"search", url->search()},
          {"hash", url->hash()},         {"origin", url->origin()}};
      ok = true;
      for (const auto& [name, value] : fields) {
        if (c.contains(name) && c[name].get<std::string>() != value) {
          ok = false;
          got += std::string(name) + "=" + nlohmann::json(value).dump() + " ";
        }
      }
    }
    if (ok) {
      ++passed;
    } else {
      ++failed;
      std::cout << "FAIL " << describe(c) << "\n  got: " << got << "\n";
    }
  }
  std::cout << "urltestdata: " << passed << " passed, " << failed << " failed, " << skipped
            << " skipped\n";
  EXPECT_GE(passed, 864);
}

TEST(UrlWpt, ToAscii) {
  const auto cases = load_wpt_json("url/toascii.json");
  int passed = 0, failed = 0;
  for (const auto& c : cases) {
    if (!c.is_object()) continue;
    const std::string input = c["input"];
    auto url = pane::Url::parse("https://" + input + "/x");
    bool ok;
    if (c["output"].is_null()) {
      ok = !url;
    } else {
      const std::string output = c["output"];
      ok = url && url->host() == output && url->hostname() == output && url->pathname() == "/x" &&
           url->href() == "https://" + output + "/x";
    }
    if (ok) {
      ++passed;
    } else {
      ++failed;
      std::cout << "FAIL " << describe(c) << "\n  got: " << (url ? url->href() : "failure") << "\n";
    }
  }
  std::cout << "toascii: " << passed << " passed, " << failed << " failed\n";
  EXPECT_GE(passed, 47);
}

TEST(Url, OpaquePathSpaceBeforeQueryOrFragment) {
  const struct {
    const char* input;
    const char* href;
    const char* pathname;
  } cases[] = {
      {"non-special:opaque  ?hi", "non-special:opaque %20?hi", "opaque %20"},
      {"non-special:opaque  #hi", "non-special:opaque %20#hi", "opaque %20"},
      {"non-special:opaque  x?hi", "non-special:opaque  x?hi", "opaque  x"},
  };
  for (const auto& c : cases) {
    auto url = pane::Url::parse(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->href(), c.href);
    EXPECT_EQ(url->pathname(), c.pathname);
  }
}
