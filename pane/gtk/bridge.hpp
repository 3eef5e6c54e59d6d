#pragma once
// The command bridge's UI side: receives the web-process extension's calls on a web view, gates
// and dispatches them, and replies to the page.

#include <memory>
#include <string>

#include <webkit2/webkit2.h>

#include "pane/app.hpp"
#include "pane/core/dispatch.hpp"

namespace pane::gtk {

// What one web view's calls are judged and routed by.
struct BridgeEndpoint {
  std::string window_label;
  std::string webview_label;
  std::weak_ptr<detail::AppInner> app;  // handed to each call; may be empty (tests)
  DispatchTargets targets;
};

// Handles "user-message-received" on `webview` for as long as it lives. Each call is judged with
// the frame URL the web process reported, dispatched on the main thread, and its answer sent
// back as the message's reply on the main thread.
void connect_bridge(WebKitWebView* webview, std::shared_ptr<const BridgeEndpoint> endpoint);

}  // namespace pane::gtk
