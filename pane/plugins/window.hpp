#pragma once
// The core window plugin ("window"): controls and state of the calling window.

#include <memory>

#include "pane/app.hpp"

namespace pane::plugins {

std::unique_ptr<Plugin> make_window_plugin();

}  // namespace pane::plugins
