#pragma once
// The core window plugin ("window"): controls and state of the calling window.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "pane/app.hpp"

namespace pane::plugins {

std::unique_ptr<Plugin> make_window_plugin();

// "dark" when the application prefers the dark variant or the GTK theme is a dark one
// ("Adwaita-dark", "Adwaita:dark" as in GTK_THEME), else "light".
std::string theme_for(std::string_view gtk_theme, bool prefer_dark);

// monitor_from_point's {x, y}: finite numbers.
Result<std::pair<double, double>> point_argument(const nlohmann::json& args);

}  // namespace pane::plugins
