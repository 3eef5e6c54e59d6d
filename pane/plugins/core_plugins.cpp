// The framework's core plugins, in registration order. They come before the client's plugins.
// Planned: app, event, image, menu, path, resources, tray, webview, window.
#include "pane/gtk/runtime.hpp"
#include "pane/plugins/webview.hpp"
#include "pane/plugins/window.hpp"

namespace pane::gtk {

std::vector<std::unique_ptr<Plugin>> core_plugins() {
  std::vector<std::unique_ptr<Plugin>> plugins;
  plugins.push_back(plugins::make_webview_plugin());
  plugins.push_back(plugins::make_window_plugin());
  return plugins;
}

}  // namespace pane::gtk
