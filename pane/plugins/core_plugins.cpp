// The framework's core plugins, in registration order. They come before the client's plugins.
#include "pane/gtk/runtime.hpp"
#include "pane/plugins/app.hpp"
#include "pane/plugins/event.hpp"
#include "pane/plugins/image.hpp"
#include "pane/plugins/menu.hpp"
#include "pane/plugins/path.hpp"
#include "pane/plugins/resources.hpp"
#include "pane/plugins/tray.hpp"
#include "pane/plugins/webview.hpp"
#include "pane/plugins/window.hpp"

namespace pane::gtk {

// Builds new plugin instances on each call. The push order below is the registration order: app
// first, window last.
std::vector<std::unique_ptr<Plugin>> core_plugins() {
  std::vector<std::unique_ptr<Plugin>> plugins;
  // Adding a core plugin means adding its make_ function here, at the place its registration order
  // calls for.
  plugins.push_back(plugins::make_app_plugin());
  plugins.push_back(plugins::make_event_plugin());
  plugins.push_back(plugins::make_image_plugin());
  plugins.push_back(plugins::make_menu_plugin());
  plugins.push_back(plugins::make_path_plugin());
  plugins.push_back(plugins::make_resources_plugin());
  plugins.push_back(plugins::make_tray_plugin());
  plugins.push_back(plugins::make_webview_plugin());
  plugins.push_back(plugins::make_window_plugin());
  return plugins;
}

}  // namespace pane::gtk
