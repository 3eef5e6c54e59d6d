/*
 * Parses and prints semantic version strings of the form major.minor.patch, optionally followed by
 * "-pre" and "+build". SemVer::parse strips the build part at the first '+', then the pre-release
 * part at the first '-' of what remains, checks each dot-separated label, and reads the three
 * numeric cores. to_string rebuilds the text from the fields, adding a separator only for a
 * non-empty label.
 */
#include "pane/semver.hpp"

#include <charconv>

namespace pane {
namespace {

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool is_numeric(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

// Dot-separated identifiers; numeric pre-release identifiers carry no leading zero.
bool valid_identifiers(std::string_view s, bool pre) {
  // An empty label list fails, so "1.2.3-" and "1.2.3+" are rejected, and so are empty labels such
  // as "rc..1".
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (id.empty()) return false;
    for (char c : id)
      if (!is_ident_char(c)) return false;
    if (pre && is_numeric(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Leading zeros are refused ("01" fails, "0" passes), and from_chars reports values beyond
// uint64_t as an error instead of wrapping.
bool parse_number(std::string_view s, uint64_t& out) {
  if (!is_numeric(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

std::optional<SemVer> SemVer::parse(std::string_view text, std::string* error) {
  auto fail = [&](const char* why) -> std::optional<SemVer> {
    if (error) *error = std::string(why) + " in version \"" + std::string(text) + "\"";
    return std::nullopt;
  };
  SemVer v;
  std::string_view rest = text;
  // The build part is cut first, so a '-' inside build metadata is not taken as a pre-release
  // separator. For "1.2.3-rc.1+b.5" build is "b.5", pre is "rc.1" and rest is "1.2.3".
  if (size_t plus = rest.find('+'); plus != rest.npos) {
    v.build = std::string(rest.substr(plus + 1));
    if (!valid_identifiers(v.build, false)) return fail("invalid build metadata");
    rest = rest.substr(0, plus);
  }
  if (size_t dash = rest.find('-'); dash != rest.npos) {
    v.pre = std::string(rest.substr(dash + 1));
    if (!valid_identifiers(v.pre, true)) return fail("invalid pre-release label");
    rest = rest.substr(0, dash);
  }
  uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    size_t dot = rest.find('.');
    if ((i < 2) == (dot == rest.npos)) return fail("expected major.minor.patch");
    if (!parse_number(rest.substr(0, dot), *parts[i])) return fail("invalid number");
    rest = dot == rest.npos ? std::string_view() : rest.substr(dot + 1);
  }
  return v;
}

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

}  // namespace pane
