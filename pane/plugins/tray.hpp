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
#include "pane/plugins/resources.hpp"

namespace pane::plugins {

// Clicks reach the pages through the event bus, to the window that made the icon:
// "pane:tray-event" with {rid, id, type: Click | DoubleClick, button: Left | Middle | Right,
// buttonState: Down | Up, position: {x, y}, rect: {position, size}} (screen pixels).
inline constexpr const char* kTrayEvent = "pane:tray-event";

struct TrayIcon final : Resource {
  ~TrayIcon() override;
  std::string_view kind() const override { return "tray icon"; }

  ResourceId rid = 0;
  std::string id;
  GtkStatusIcon* icon = nullptr;
  std::shared_ptr<MenuItem> menu;
  bool menu_on_left_click = true;
  std::optional<std::string> temp_dir;  // kept: status icons take pixels, no files are written
  std::string window_label;             // the window whose page made the icon
  AppHandle app;
};

// Why no tray icon can be shown on the default display; nullopt when one can.
std::optional<std::string> tray_unavailable();

std::unique_ptr<Plugin> make_tray_plugin();

}  // namespace pane::plugins
