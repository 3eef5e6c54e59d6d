#pragma once
// The shell's own version.

#include <string_view>

namespace pane {

inline constexpr std::string_view kPaneVersion = "0.1.0";

}  // namespace pane
