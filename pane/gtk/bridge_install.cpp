// Wires the command bridge into every web view of the application.

#include "pane/gtk/bridge.hpp"
#include "pane/gtk/runtime.hpp"

namespace pane::gtk {

namespace {

DispatchTargets app_targets(const std::weak_ptr<detail::AppInner>& weak) {
  DispatchTargets t;
  t.gate = [weak](const std::string& command, const Caller& caller) {
    if (auto app = weak.lock()) return app->context.acl.check(command, caller);
    return AccessControl::Decision{};  // the application is gone: refuse
  };
  t.find_plugin = [weak](std::string_view name) -> Plugin* {
    auto app = weak.lock();
    return app ? app->find_plugin(name) : nullptr;
  };
  t.handler = [weak](Invoke& call) {
    auto app = weak.lock();
    return app && app->command_handler && app->command_handler(call);
  };
  return t;
}

}  // namespace

Result<void> install_bridge(const std::shared_ptr<detail::AppInner>& app) {
  std::weak_ptr<detail::AppInner> weak = app;
  add_webview_attach_hook(
      *app, [weak](WebKitWebView* webview, const std::shared_ptr<detail::WindowInner>& window) {
        auto endpoint = std::make_shared<BridgeEndpoint>();
        endpoint->window_label = window->label;
        endpoint->webview_label = window->label;  // one label for a window and its web view
        endpoint->app = weak;
        endpoint->targets = app_targets(weak);
        connect_bridge(webview, std::move(endpoint));
      });
  return {};
}

}  // namespace pane::gtk
