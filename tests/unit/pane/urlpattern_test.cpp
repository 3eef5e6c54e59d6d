#include "pane/core/urlpattern.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <map>
#include <nlohmann/json.hpp>

#include "wpt_json.hpp"

namespace {

using nlohmann::json;
using pane_test::load_wpt_json;

const char* const kComponents[] = {"protocol", "username", "password", "hostname",
                                   "port",     "pathname", "search",   "hash"};

pane::UrlPatternInit init_from_json(const json& j) {
  pane::UrlPatternInit init;
  std::optional<std::string>* fields[] = {&init.protocol, &init.username, &init.password, &init.hostname,
                                          &init.port,     &init.pathname, &init.search,   &init.hash};
  for (std::size_t i = 0; i < 8; ++i) {
    if (j.contains(kComponents[i])) *fields[i] = j[kComponents[i]].get<std::string>();
  }
  if (j.contains("baseURL")) init.base_url = j["baseURL"].get<std::string>();
  return init;
}

// The constructor overloads `new URLPattern(...args)` as the WPT runner calls them.
pane::UrlPattern construct(const json& args) {
  bool ignore_case = false;
  if (!args.empty() && args.back().is_object() && args.back().contains("ignoreCase")) {
    ignore_case = args.back()["ignoreCase"].get<bool>();
  }
  if (args.empty()) return pane::UrlPattern::from_init({}, ignore_case);
  if (args[0].is_string()) {
    std::optional<std::string> base;
    if (args.size() > 1 && args[1].is_string()) base = args[1].get<std::string>();
    return pane::UrlPattern::parse(args[0].get<std::string>(), base, ignore_case);
  }
  // A dictionary with a separate base URL is a TypeError.
  if (args.size() > 1 && args[1].is_string()) throw pane::UrlPatternError("base URL with a dictionary");
  return pane::UrlPattern::from_init(init_from_json(args[0]), ignore_case);
}

std::optional<pane::UrlPatternResult> exec(const pane::UrlPattern& pattern, const json& inputs) {
  std::optional<std::string> base;
  if (inputs.size() > 1) base = inputs[1].get<std::string>();
  if (inputs.empty()) return pattern.exec(pane::UrlPatternInit{}, base);
  if (inputs[0].is_string()) return pattern.exec(inputs[0].get<std::string>(), base);
  return pattern.exec(init_from_json(inputs[0]), base);
}

const std::string& component_of(const pane::UrlPattern& p, int i) {
  switch (i) {
    case 0: return p.protocol();
    case 1: return p.username();
    case 2: return p.password();
    case 3: return p.hostname();
    case 4: return p.port();
    case 5: return p.pathname();
    case 6: return p.search();
    default: return p.hash();
  }
}

const pane::UrlPatternComponentResult& component_of(const pane::UrlPatternResult& r, int i) {
  const pane::UrlPatternComponentResult* all[] = {&r.protocol, &r.username, &r.password, &r.hostname,
                                                  &r.port,     &r.pathname, &r.search,   &r.hash};
  return *all[i];
}

bool truthy_string(const json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() && !j[key].get<std::string>().empty();
}

// The component pattern string the WPT runner expects when expected_obj leaves it out.
std::string default_expected_component(const json& entry, int index) {
  const std::string component = kComponents[index];
  const json& args = entry["pattern"];
  if (entry.contains("exactly_empty_components")) {
    for (const auto& c : entry["exactly_empty_components"]) {
      if (c == component) return "";
    }
  }
  if (!args.empty() && truthy_string(args[0], component.c_str())) return args[0][component];
  static const std::map<std::string, std::vector<std::string>> earlier = {
      {"protocol", {}},
      {"hostname", {"protocol"}},
      {"port", {"protocol", "hostname"}},
      {"username", {}},
      {"password", {}},
      {"pathname", {"protocol", "hostname", "port"}},
      {"search", {"protocol", "hostname", "port", "pathname"}},
      {"hash", {"protocol", "hostname", "port", "pathname", "search"}}};
  if (!args.empty() && args[0].is_object()) {
    for (const auto& e : earlier.at(component)) {
      if (args[0].contains(e)) return "*";
    }
  }
  std::optional<pane::Url> base;
  if (!args.empty() && truthy_string(args[0], "baseURL")) {
    base = pane::Url::parse(args[0]["baseURL"].get<std::string>());
  } else if (args.size() > 1 && args[1].is_string()) {
    base = pane::Url::parse(args[1].get<std::string>());
  }
  if (base && component != "username" && component != "password") {
    const std::string values[] = {std::string(base->scheme()), base->username(), base->password(),
                                  base->hostname(),           base->port(),     base->pathname(),
                                  base->query_field().value_or(""), base->fragment_field().value_or("")};
    return values[index];
  }
  return "*";
}

// Runs one WPT entry; returns an empty string on success, else what went wrong.
std::string run_entry(const json& entry) {
  std::optional<pane::UrlPattern> pattern;
  try {
    pattern = construct(entry["pattern"]);
  } catch (const pane::UrlPatternError& e) {
    if (entry.contains("expected_obj") && entry["expected_obj"] == "error") return "";
    return std::string("constructor threw: ") + e.what();
  }
  if (entry.contains("expected_obj") && entry["expected_obj"] == "error") return "constructor did not throw";

  const json expected_obj = entry.value("expected_obj", json::object());
  for (int i = 0; i < 8; ++i) {
    const char* component = kComponents[i];
    const std::string expected = expected_obj.contains(component) ? expected_obj[component].get<std::string>()
                                                                  : default_expected_component(entry, i);
    if (component_of(*pattern, i) != expected) {
      return std::string(component) + " pattern " + json(component_of(*pattern, i)).dump() + " != " +
             json(expected).dump();
    }
  }
  if (!entry.contains("inputs")) return "";

  const json& expected_match = entry["expected_match"];
  std::optional<pane::UrlPatternResult> result;
  try {
    result = exec(*pattern, entry["inputs"]);
  } catch (const pane::UrlPatternError& e) {
    if (expected_match == "error") return "";
    return std::string("exec threw: ") + e.what();
  }
  if (expected_match == "error") return "exec did not throw";
  if (expected_match.is_null()) return result ? "matched, expected no match" : "";
  if (!result) return "no match";

  const json& expected_inputs = expected_match.contains("inputs") ? expected_match["inputs"] : entry["inputs"];
  if (expected_inputs.size() != result->inputs.size()) return "inputs size differs";
  for (std::size_t i = 0; i < result->inputs.size(); ++i) {
    if (const auto* s = std::get_if<std::string>(&result->inputs[i])) {
      if (expected_inputs[i] != *s) return "inputs differ";
    } else if (init_from_json(expected_inputs[i]) != std::get<pane::UrlPatternInit>(result->inputs[i])) {
      return "inputs differ";
    }
  }
  bool exactly_empty[8] = {};
  if (entry.contains("exactly_empty_components")) {
    for (int i = 0; i < 8; ++i) {
      for (const auto& c : entry["exactly_empty_components"]) exactly_empty[i] |= c == kComponents[i];
    }
  }
  for (int i = 0; i < 8; ++i) {
    const char* component = kComponents[i];
    std::string expected_input;
    std::map<std::string, std::optional<std::string>> expected_groups;
    if (expected_match.contains(component)) {
      expected_input = expected_match[component]["input"];
      for (const auto& [name, value] : expected_match[component]["groups"].items()) {
        expected_groups[name] = value.is_null() ? std::nullopt : std::optional<std::string>(value.get<std::string>());
      }
    } else if (!exactly_empty[i]) {
      expected_groups["0"] = "";
    }
    const auto& got = component_of(*result, i);
    const std::map<std::string, std::optional<std::string>> got_groups(got.groups.begin(), got.groups.end());
    if (got.input != expected_input || got_groups != expected_groups) {
      std::string groups;
      for (const auto& [name, value] : got_groups) groups += name + "=" + value.value_or("<undefined>") + " ";
      return std::string(component) + " result input=" + json(got.input).dump() + " groups: " + groups;
    }
  }
  return "";
}

}  // namespace

TEST(UrlPatternWpt, UrlPatternTestData) {
  const json entries = load_wpt_json("urlpattern/urlpatterntestdata.json");
  int passed = 0, failed = 0;
  for (const auto& entry : entries) {
    const std::string problem = run_entry(entry);
    if (problem.empty()) {
      ++passed;
    } else {
      ++failed;
      std::cout << "FAIL " << entry.dump() << "\n  " << problem << "\n";
    }
  }
  std::cout << "urlpatterntestdata: " << passed << " passed, " << failed << " failed\n";
  EXPECT_GE(passed, 353);
}

TEST(UrlPattern, RemotePagePatterns) {
  const struct {
    const char* pattern;
    const char* url;
    bool match;
  } cases[] = {
      {"https://kelvara.app/*", "https://kelvara.app/app?x=1#f", true},
      {"https://kelvara.app/*", "https://kelvara.app/", true},
      {"https://kelvara.app/*", "https://kelvara.app", true},
      {"https://kelvara.app/*", "https://kelvara.app/a/b/c?q#frag", true},
      {"https://kelvara.app/*", "https://user:pw@kelvara.app/x", true},
      {"https://kelvara.app/*", "http://kelvara.app/", false},
      {"https://kelvara.app/*", "https://evilkelvara.app/", false},
      {"https://kelvara.app/*", "https://kelvara.app.evil.example/", false},
      {"https://kelvara.app/*", "https://kelvara.app:8443/", false},
      {"https://kelvara.app/*", "not a url", false},
      {"https://*.kelvara.app/*", "https://sub.kelvara.app/x", true},
      {"https://*.kelvara.app/*", "https://a.b.kelvara.app/", true},
      {"https://*.kelvara.app/*", "https://kelvara.app/", false},
      {"https://*.kelvara.app/*", "https://evilkelvara.app/", false},
      {"https://*.kelvara.app/*", "http://sub.kelvara.app/", false},
      {"https://kelvara.app", "https://kelvara.app/any/path?q=1#h", true},
      {"https://kelvara.app/", "https://kelvara.app/any/path?q=1#h", true},
      {"https://kelvara.app/app", "https://kelvara.app/app?x=1#f", true},
      {"https://kelvara.app/app", "https://kelvara.app/other", false},
      {"https://kelvara.app/app?", "https://kelvara.app/app?x=1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pane::UrlPattern::parse_remote(c.pattern).test(c.url), c.match) << c.pattern << " ~ " << c.url;
  }
}

TEST(UrlPattern, RejectsBadPatterns) {
  for (const char* bad : {"/relative/*", "https://kelvara.app/(", "https://kel vara.app/*", "https://a/:x/:x"}) {
    EXPECT_THROW(pane::UrlPattern::parse_remote(bad), pane::UrlPatternError) << bad;
  }
}

TEST(UrlPattern, LongUrlsAreMatchedSafely) {
  const std::string long_path = "https://kelvara.app/" + std::string(1 << 20, 'a') + "?q=" + std::string(1 << 16, 'b');
  EXPECT_TRUE(pane::UrlPattern::parse_remote("https://kelvara.app/*").test(long_path));
  EXPECT_TRUE(pane::UrlPattern::parse("https://kelvara.app/:first*").test(long_path));
  // A custom regexp runs on std::regex, which is bounded: a too-long input does not match.
  EXPECT_FALSE(pane::UrlPattern::parse("https://kelvara.app/(a+)").test(long_path));
  EXPECT_TRUE(pane::UrlPattern::parse("https://kelvara.app/(a+)").test("https://kelvara.app/aaa"));
}

TEST(UrlPattern, PatternsThatCanonicalizeToNothingStillMatch) {
  // A tab is dropped by canonicalization, leaving a repeated empty group.
  for (const char* pattern : {"{\t}+", "{\t}*", "/a{\t}+b"}) {
    const auto p = pane::UrlPattern::parse(pattern, std::string("https://example.org/"));
    EXPECT_EQ(p.test("https://example.org/ab"), std::string_view(pattern) == "/a{\t}+b") << pattern;
  }
}
