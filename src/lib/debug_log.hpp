#pragma once

#include <string_view>

namespace kelvara {

inline constexpr const char* kDebugLogName = "kelvara-oauth-debug.log";

// Appends `message` and a line feed to the debug log in the user's temporary folder.
// Never fails: every error loses the line silently.
void debug_log(std::string_view message);

}  // namespace kelvara
