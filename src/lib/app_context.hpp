#pragma once

#include <memory>

#include "pane/context.hpp"

namespace kelvara {

// The embedded start page, as the build compiled it in.
std::unique_ptr<pane::Assets> embedded_assets();

// Assembles the application context from the build's literals, in one pass. A parse of a fixed
// text that fails throws pane::Error; the context thread turns it into a fatal stop.
pane::Context build_app_context(std::unique_ptr<pane::Assets> assets);

}  // namespace kelvara
