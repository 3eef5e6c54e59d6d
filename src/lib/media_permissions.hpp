#pragma once

#include <functional>
#include <memory>
#include <vector>
#include <string_view>

#include "pane/acl.hpp"
#include "pane/webview.hpp"

namespace kelvara {

// Installs the main window's permission handler, which grants camera and microphone requests
// of the service's pages. Every step is written to the debug log; a failed step is abandoned.
void setup_media_permissions(const pane::WebviewWindow& window);

using UrlPatterns = std::vector<std::shared_ptr<const pane::UrlPattern>>;

// The capability's remote URL patterns (the service's origin and its subdomains, over https), as
// the access-control tables hold them.
UrlPatterns remote_patterns(const pane::AccessControl& acl);

// The same over any web-view hand-off (the window's with_webview) and any patterns.
using WebviewHandOff = std::function<pane::Result<void>(std::function<void(pane::PlatformWebview)>)>;
void setup_media_permissions(const WebviewHandOff& with_webview, UrlPatterns patterns);

// The grant rule: a camera or microphone request from a page that one of `patterns` matches.
bool media_request_granted(pane::PermissionKind kind, std::string_view uri,
                           const UrlPatterns& patterns);

}  // namespace kelvara
