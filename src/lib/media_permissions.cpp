#include "lib/media_permissions.hpp"

#include <array>
#include <string>

#include "lib/debug_log.hpp"
#include "lib/service.hpp"
#include "pane/core/urlpattern.hpp"

namespace kelvara {
namespace {

// The capability's two remote URL patterns.
const std::array<pane::UrlPattern, 2>& service_patterns() {
  static const std::array<pane::UrlPattern, 2> patterns = [] {
    const std::string_view origin = kServiceOrigin;
    const std::string_view domain = origin.substr(origin.find("://") + 3);
    return std::array<pane::UrlPattern, 2>{
        pane::UrlPattern::parse_remote(std::string(origin) + "/*"),
        pane::UrlPattern::parse_remote("https://*." + std::string(domain) + "/*")};
  }();
  return patterns;
}

std::string describe(const pane::Status& s) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<uint32_t>(s.code));
  return std::string(code) + " " + s.message;
}

class MediaPermissionHandler final : public pane::PermissionRequestedHandler {
 public:
  pane::Status invoke(pane::CoreWebView*, pane::PermissionRequestedEventArgs* args) override {
    if (!args) return pane::Status::success();
    pane::PermissionKind kind{};
    if (auto s = args->get_permission_kind(&kind); !s.ok()) return s;
    std::string uri;
    if (auto s = args->get_uri(&uri); !s.ok()) return s;
    if (media_request_granted(kind, uri)) {
      debug_log("setup_media_permissions: PermissionRequested fired \u2014 granting");
      if (auto s = args->put_state(pane::PermissionState::Allow); !s.ok()) return s;
    }
    return pane::Status::success();
  }
};

void add_handler(pane::PlatformWebview webview) {
  std::shared_ptr<pane::CoreWebView> core;
  pane::Status s = webview.controller ? webview.controller->core_webview(&core)
                                      : pane::Status::failure(-1, "no controller");
  if (s.ok() && !core) s = pane::Status::failure(-1, "no core web view");
  if (!s.ok()) {
    debug_log("setup_media_permissions: CoreWebView2() FAILED: " + describe(s));
    return;
  }
  debug_log("setup_media_permissions: CoreWebView2() OK");
  int64_t token = 0;
  s = core->add_permission_requested(std::make_shared<MediaPermissionHandler>(), &token);
  if (!s.ok()) {
    debug_log("setup_media_permissions: add_PermissionRequested FAILED: " + describe(s));
    return;
  }
  debug_log("setup_media_permissions: add_PermissionRequested OK");
}

}  // namespace

bool media_request_granted(pane::PermissionKind kind, std::string_view uri) {
  if (kind != pane::PermissionKind::Camera && kind != pane::PermissionKind::Microphone)
    return false;
  for (const auto& pattern : service_patterns())
    if (pattern.test(uri)) return true;
  return false;
}

void setup_media_permissions(const pane::WebviewWindow& window) {
  setup_media_permissions([&window](std::function<void(pane::PlatformWebview)> fn) {
    return window.with_webview(std::move(fn));
  });
}

void setup_media_permissions(const WebviewHandOff& with_webview) {
  debug_log("setup_media_permissions: registering handler");
  auto handed = with_webview(add_handler);
  if (handed) debug_log("setup_media_permissions: with_webview dispatched OK");
  else debug_log(std::string("setup_media_permissions: with_webview FAILED: ") + handed.error().what());
}

}  // namespace kelvara
