/*
 * Grants camera and microphone requests from the remote pages the access-control tables allow.
 * remote_patterns collects the distinct remote URL patterns. setup_media_permissions sends a
 * callback through the window's web-view hand-off, and that callback fetches the core web view and
 * registers MediaPermissionHandler. The handler asks media_request_granted about each request.
 * Each step's outcome goes to the debug log, and a failed step stops there.
 */
#include "lib/media_permissions.hpp"

#include <algorithm>
#include <string>

#include "lib/debug_log.hpp"
#include "pane/core/urlpattern.hpp"

namespace kelvara {
namespace {

std::string describe(const pane::Status& s) {
  char code[16];
  // The code is printed as eight hex digits, e.g. -1 becomes "0xFFFFFFFF".
  std::snprintf(code, sizeof code, "0x%08X", static_cast<uint32_t>(s.code));
  return std::string(code) + " " + s.message;
}

class MediaPermissionHandler final : public pane::PermissionRequestedHandler {
 public:
  explicit MediaPermissionHandler(UrlPatterns patterns) : patterns_(std::move(patterns)) {}
  pane::Status invoke(pane::CoreWebView*, pane::PermissionRequestedEventArgs* args) override {
    if (!args) return pane::Status::success();
    pane::PermissionKind kind{};
    // An error from reading the request is returned to the web view unchanged.
    if (auto s = args->get_permission_kind(&kind); !s.ok()) return s;
    std::string uri;
    if (auto s = args->get_uri(&uri); !s.ok()) return s;
    // The handler only ever grants; a request it does not match keeps the web view's own state.
    if (media_request_granted(kind, uri, patterns_)) {
      debug_log("setup_media_permissions: PermissionRequested fired \u2014 granting");
      if (auto s = args->put_state(pane::PermissionState::Allow); !s.ok()) return s;
    }
    return pane::Status::success();
  }

 private:
  UrlPatterns patterns_;
};

void add_handler(pane::PlatformWebview webview, UrlPatterns patterns) {
  std::shared_ptr<pane::CoreWebView> core;
  // A missing controller and a success with a null core both become failures, so one log line
  // covers every way this can fail.
  pane::Status s = webview.controller ? webview.controller->core_webview(&core)
                                      : pane::Status::failure(-1, "no controller");
  if (s.ok() && !core) s = pane::Status::failure(-1, "no core web view");
  if (!s.ok()) {
    debug_log("setup_media_permissions: CoreWebView2() FAILED: " + describe(s));
    return;
  }
  debug_log("setup_media_permissions: CoreWebView2() OK");
  int64_t token = 0;
  // The registration token is not stored, so nothing here removes the handler.
  s = core->add_permission_requested(std::make_shared<MediaPermissionHandler>(std::move(patterns)), &token);
  if (!s.ok()) {
    debug_log("setup_media_permissions: add_PermissionRequested FAILED: " + describe(s));
    return;
  }
  debug_log("setup_media_permissions: add_PermissionRequested OK");
}

}  // namespace

UrlPatterns remote_patterns(const pane::AccessControl& acl) {
  UrlPatterns patterns;
  std::vector<std::string_view> seen;
  for (const auto& [key, entries] : acl.resolved().allowed_commands)
    for (const auto& entry : entries) {
      const auto& context = entry.context;
      // Local contexts and entries without a compiled pattern are skipped.
      if (context.local || !context.pattern) continue;
      // Duplicates are found by URL text with a linear scan, so two commands allowed on the same
      // remote URL add one pattern; the first entry's pattern is kept.
      if (std::find(seen.begin(), seen.end(), context.url) != seen.end()) continue;
      seen.push_back(context.url);
      patterns.push_back(context.pattern);
    }
  return patterns;
}

bool media_request_granted(pane::PermissionKind kind, std::string_view uri,
                           const UrlPatterns& patterns) {
  if (kind != pane::PermissionKind::Camera && kind != pane::PermissionKind::Microphone)
    return false;
  for (const auto& pattern : patterns)
    if (pattern->test(uri)) return true;
  return false;
}

void setup_media_permissions(const pane::WebviewWindow& window) {
  setup_media_permissions(
      [&window](std::function<void(pane::PlatformWebview)> fn) {
        return window.with_webview(std::move(fn));
      },
      remote_patterns(window.app().context().acl));
}

void setup_media_permissions(const WebviewHandOff& with_webview, UrlPatterns patterns) {
  debug_log("setup_media_permissions: registering handler");
  // The callback owns the patterns after this returns, and each run passes add_handler a copy.
  auto handed = with_webview([patterns = std::move(patterns)](pane::PlatformWebview webview) {
    add_handler(std::move(webview), patterns);
  });
  // This reports only the dispatch; whether the handler was installed is logged by add_handler.
  if (handed) debug_log("setup_media_permissions: with_webview dispatched OK");
  else debug_log(std::string("setup_media_permissions: with_webview FAILED: ") + handed.error().what());
}

}  // namespace kelvara
