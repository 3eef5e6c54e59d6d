#pragma once
// The core app plugin ("app"): what the application context says about the application.

#include <memory>
#include <optional>
#include <string>

#include "pane/app.hpp"

namespace pane {

// How the running program was packaged: "appimage" when it runs from an AppImage ($APPIMAGE
// names an existing file); nullopt otherwise, which includes runs from the build tree.
std::optional<std::string> bundle_type();

namespace plugins {
std::unique_ptr<Plugin> make_app_plugin();
}

}  // namespace pane
