#pragma once
// URL patterns as the WHATWG URL Pattern Standard defines them: the constructor-string and
// dictionary forms, test() and exec(). Components without regexp groups are matched directly on
// their parsed parts; regexp groups run on std::regex (ECMAScript).

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pane/core/url.hpp"

namespace pane {

class UrlPatternError : public std::runtime_error {
 public:
  using runtime_error::runtime_error;
};

// The URLPatternInit dictionary: each component's pattern (or, for test/exec, its value).
struct UrlPatternInit {
  std::optional<std::string> protocol;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> hostname;
  std::optional<std::string> port;
  std::optional<std::string> pathname;
  std::optional<std::string> search;
  std::optional<std::string> hash;
  std::optional<std::string> base_url;
  bool operator==(const UrlPatternInit&) const = default;
};

struct UrlPatternComponentResult {
  std::string input;
  // In pattern order; nullopt is an unmatched optional group (undefined in JavaScript).
  std::vector<std::pair<std::string, std::optional<std::string>>> groups;
};

struct UrlPatternResult {
  std::vector<std::variant<std::string, UrlPatternInit>> inputs;
  UrlPatternComponentResult protocol, username, password, hostname, port, pathname, search, hash;
};

class UrlPattern {
 public:
  // Constructor-string form, as `new URLPattern(input, baseURL)`; throws UrlPatternError.
  static UrlPattern parse(std::string_view input, std::optional<std::string_view> base_url = std::nullopt,
                          bool ignore_case = false);
  // Dictionary form, as `new URLPattern(init)`; throws UrlPatternError.
  static UrlPattern from_init(const UrlPatternInit& init, bool ignore_case = false);
  // The form the access-control tables use for remote page patterns: before compiling, a search
  // or hash component that the text leaves out or leaves empty becomes "*", and a pathname that
  // is left out, empty or exactly "/" becomes "*". Throws UrlPatternError.
  static UrlPattern parse_remote(std::string_view input);

  // A URL string that fails to parse matches nothing. Limits: a component with regexp groups
  // does not match an input longer than 4096 bytes (std::regex recurses per character), and
  // pathological patterns give up (no match) after a work budget linear in the input.
  bool test(std::string_view url, std::optional<std::string_view> base_url = std::nullopt) const;
  bool test(const Url& url) const;
  // Throws UrlPatternError if `base_url` is given alongside a dictionary, as exec() does.
  bool test(const UrlPatternInit& input, std::optional<std::string_view> base_url = std::nullopt) const;
  std::optional<UrlPatternResult> exec(std::string_view url,
                                       std::optional<std::string_view> base_url = std::nullopt) const;
  std::optional<UrlPatternResult> exec(const Url& url) const;
  std::optional<UrlPatternResult> exec(const UrlPatternInit& input,
                                       std::optional<std::string_view> base_url = std::nullopt) const;

  // Each component's normalized pattern string.
  const std::string& protocol() const { return protocol_.pattern_string; }
  const std::string& username() const { return username_.pattern_string; }
  const std::string& password() const { return password_.pattern_string; }
  const std::string& hostname() const { return hostname_.pattern_string; }
  const std::string& port() const { return port_.pattern_string; }
  const std::string& pathname() const { return pathname_.pattern_string; }
  const std::string& search() const { return search_.pattern_string; }
  const std::string& hash() const { return hash_.pattern_string; }
  bool has_regexp_groups() const;

  // One compiled component (an implementation detail, used by the compiler in urlpattern.cpp).
  struct Component {
    struct Compiled;  // the parsed parts, and the regular expression when there are regexp groups
    std::string pattern_string;
    std::shared_ptr<const Compiled> compiled;
    std::vector<std::string> group_names;
    bool has_regexp_groups = false;
  };

 private:
  static UrlPattern create(const UrlPatternInit& init, bool ignore_case);
  std::optional<UrlPatternResult> match(std::string protocol, std::string username, std::string password,
                                        std::string hostname, std::string port, std::string pathname,
                                        std::string search, std::string hash,
                                        std::vector<std::variant<std::string, UrlPatternInit>> inputs) const;

  Component protocol_, username_, password_, hostname_, port_, pathname_, search_, hash_;
};

}  // namespace pane
