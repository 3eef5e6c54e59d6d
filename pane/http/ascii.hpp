// ASCII text helpers shared by the HTTP sources.

#pragma once

#include <cstddef>
#include <string_view>

namespace pane::http {

// Whether `a` and `b` are equal ignoring ASCII case, as header names and tokens compare.
inline bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

}  // namespace pane::http
