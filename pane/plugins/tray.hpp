#pragma once
// The core tray plugin ("tray"): tray icons as resources of the application's table.
//
// Icons are XEmbed status icons (GtkStatusIcon), which every X11 system tray host shows.
// Without a tray host on the display, or on a display that is not X11, `new` is refused with
// "no system tray is available: ...". Tray icons are touched on the main thread only.

#include <memory>
#include <optional>
#include <string>

#include <gtk/gtk.h>

#include "pane/app.hpp"
#include "pane/plugins/menu.hpp"
#include "pane/plugins/resource_table.hpp"

namespace pane::plugins {

struct TrayIcon final : Resource {
  ~TrayIcon() override;

  ResourceTable::Rid rid = 0;
  std::string id;
  GtkStatusIcon* icon = nullptr;
  std::shared_ptr<MenuItem> menu;
  bool menu_on_left_click = true;
  std::optional<std::string> temp_dir;  // kept: status icons take pixels, no files are written
  std::optional<int64_t> channel;       // the page's handler of clicks
  std::string window_label;             // the window whose page made the icon
  AppHandle app;
};

// Why no tray icon can be shown on the default display; nullopt when one can.
std::optional<std::string> tray_unavailable();

std::unique_ptr<Plugin> make_tray_plugin();

}  // namespace pane::plugins
