#pragma once

#include <functional>
#include <string_view>

#include "pane/webview.hpp"

namespace kelvara {

// Installs the main window's permission handler, which grants camera and microphone requests
// of the service's pages. Every step is written to the debug log; a failed step is abandoned.
void setup_media_permissions(const pane::WebviewWindow& window);

// The same over any web-view hand-off (the window's with_webview).
using WebviewHandOff = std::function<pane::Result<void>(std::function<void(pane::PlatformWebview)>)>;
void setup_media_permissions(const WebviewHandOff& with_webview);

// The grant rule: a camera or microphone request from a page that one of the capability's
// remote URL patterns matches (the service's origin and its subdomains, over https).
bool media_request_granted(pane::PermissionKind kind, std::string_view uri);

}  // namespace kelvara
