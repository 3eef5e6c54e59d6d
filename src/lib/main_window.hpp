#pragma once

#include "pane/app.hpp"

namespace kelvara {

// The setup hook: creates the main window on the start page and installs the media-permission
// handler. Returns the shell's error when the window cannot be built.
pane::Result<void> setup_main_window(pane::App& app);

}  // namespace kelvara
