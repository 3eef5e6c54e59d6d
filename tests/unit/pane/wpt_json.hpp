#pragma once
// Reads the public WPT conformance data under KELVARA_TESTDATA_DIR.

#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

namespace pane_test {

// Lone UTF-16 surrogate escapes (which a USVString turns into U+FFFD) are replaced first,
// since the JSON reader rejects them.
inline nlohmann::json load_wpt_json(const std::string& relative) {
  std::ifstream in(std::string(KELVARA_TESTDATA_DIR) + "/" + relative, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  auto is_surrogate_escape = [&](std::size_t i, char lo, char hi) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return false;
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i + 2])));
    const char d = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i + 3])));
    return c == 'd' && d >= lo && d <= hi;
  };
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
      out += "\\\\";
      ++i;
    } else if (is_surrogate_escape(i, '8', 'b') && is_surrogate_escape(i + 6, 'c', 'f')) {
      out.append(s, i, 12);
      i += 11;
    } else if (is_surrogate_escape(i, '8', 'f')) {
      out += "\\uFFFD";
      i += 5;
    } else {
      out += s[i];
    }
  }
  return nlohmann::json::parse(out);
}

}  // namespace pane_test
