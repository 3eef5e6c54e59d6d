#pragma once
// The desktop initialization script every page of the main window runs first.

#include <string>
#include <string_view>

namespace kelvara {

inline constexpr std::string_view DESKTOP_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/124.0.0.0 Safari/537.36";

// Reported to pages as the platform, whatever the host system.
inline constexpr std::string_view kDesktopPlatform = "windows";

extern const std::string_view GLASS_STYLE_SCRIPT;

// DESKTOP_INIT_TEMPLATE filled with the version, the platform, the application address and
// the platform again (verbatim), followed by GLASS_STYLE_SCRIPT.
std::string desktop_init_script(std::string_view version, std::string_view app_url);

}  // namespace kelvara
