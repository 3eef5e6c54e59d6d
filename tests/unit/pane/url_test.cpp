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

TEST(Url, HostileInputsFailCleanly) {
  const struct {
    const char* input;
    bool parses;
  } cases[] = {
      {"http://[", false},
      {"http://[::1", false},
      {"https://\xFF\xFE/", false},
      {"https://%ff/", false},
      {"http://1.2.3.4.5/", false},
      {"http://0x100000000/", false},
      {"http://999999999999999999999999/", false},
      {"https://xn--/", false},
      {"sc://\xF0\x9F\x98\x80/", true},
      {"file://C|", true},
      {"http://example.com/\xFF", true},
  };
  for (const auto& c : cases) {
    std::optional<pane::Url> url;
    EXPECT_NO_THROW(url = pane::Url::parse(c.input)) << c.input;
    EXPECT_EQ(url.has_value(), c.parses) << c.input;
  }
  EXPECT_NO_THROW(pane::Url::parse("https://\xEF\xBC\xA1--/"));
  auto url = pane::Url::parse("http://example.com/\xFF");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->pathname(), "/%EF%BF%BD");  // invalid UTF-8 is read as U+FFFD
}
