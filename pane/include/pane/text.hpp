#pragma once
// Text checks shared by the shell and its applications.

#include <string_view>

namespace pane {

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool is_valid_utf8(std::string_view s);

}  // namespace pane
