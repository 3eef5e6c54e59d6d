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

// As WPT's toascii runner: through the parser, and through the host and hostname setters.
TEST(UrlWpt, ToAscii) {
  const auto cases = load_wpt_json("url/toascii.json");
  int passed = 0, failed = 0;
  for (const auto& c : cases) {
    if (!c.is_object()) continue;
    const std::string input = c["input"];
    const std::optional<std::string> output =
        c["output"].is_null() ? std::nullopt : std::optional<std::string>(c["output"].get<std::string>());
    auto parsed = pane::Url::parse("https://" + input + "/x");
    auto with_host = *pane::Url::parse("https://x/x");
    with_host.set_host(input);
    auto with_hostname = *pane::Url::parse("https://x/x");
    with_hostname.set_hostname(input);
    const std::string expected_host = output.value_or("x");
    const std::pair<const char*, bool> checks[] = {
        {"parse", output ? parsed && parsed->host() == *output && parsed->hostname() == *output &&
                               parsed->pathname() == "/x"
                         : !parsed},
        {"host setter", with_host.host() == expected_host && with_host.hostname() == expected_host},
        {"hostname setter", with_hostname.host() == expected_host && with_hostname.hostname() == expected_host},
    };
    for (const auto& [how, ok] : checks) {
      if (ok) {
        ++passed;
      } else {
        ++failed;
        std::cout << "FAIL (" << how << ") " << describe(c) << "\n";
      }
    }
  }
  std::cout << "toascii: " << passed << " passed, " << failed << " failed\n";
  EXPECT_GE(passed, 141);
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

TEST(Url, Setters) {
  using Setter = void (pane::Url::*)(std::string_view);
  const struct {
    const char* url;
    Setter setter;
    const char* value;
    const char* href;
  } cases[] = {
      {"https://example.com/", &pane::Url::set_protocol, "http", "http://example.com/"},
      {"https://example.com/", &pane::Url::set_protocol, "foo", "https://example.com/"},
      {"https://example.com:8080/", &pane::Url::set_port, "443", "https://example.com/"},
      {"http://example.com/", &pane::Url::set_port, "8080stuff", "http://example.com:8080/"},
      {"http://example.com/", &pane::Url::set_port, "99999", "http://example.com/"},
      {"http://example.com/", &pane::Url::set_host, "Example.ORG:81", "http://example.org:81/"},
      {"http://example.com/", &pane::Url::set_hostname, "example.org:81", "http://example.com/"},
      {"http://example.com/", &pane::Url::set_host, "", "http://example.com/"},
      {"http://example.com/x", &pane::Url::set_pathname, "a b/../c", "http://example.com/c"},
      {"http://example.com/?q", &pane::Url::set_search, "?a b", "http://example.com/?a%20b"},
      {"http://example.com/?q", &pane::Url::set_search, "", "http://example.com/"},
      {"http://example.com/#f", &pane::Url::set_hash, "#x y", "http://example.com/#x%20y"},
      {"http://example.com/", &pane::Url::set_username, "a@b", "http://a%40b@example.com/"},
      {"http://u@example.com/", &pane::Url::set_password, "p:w", "http://u:p%3Aw@example.com/"},
      {"mailto:a@b", &pane::Url::set_host, "x", "mailto:a@b"},
      {"file:///p", &pane::Url::set_username, "u", "file:///p"},
  };
  for (const auto& c : cases) {
    auto url = pane::Url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    ((*url).*(c.setter))(c.value);
    EXPECT_EQ(url->href(), c.href) << c.url << " <- " << c.value;
  }
}
