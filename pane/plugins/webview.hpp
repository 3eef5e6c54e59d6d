#pragma once
// The core web view plugin ("webview"): the calling web view's place, size and inspector.

#include <memory>

#include "pane/app.hpp"

namespace pane::plugins {

std::unique_ptr<Plugin> make_webview_plugin();

}  // namespace pane::plugins
