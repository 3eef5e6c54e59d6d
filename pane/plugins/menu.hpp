#pragma once
// The core menu plugin ("menu"): menus and their items as resources of the application's
// table, shown as popups and as window menu bars.
//
// The model below is the truth; GTK widgets are rendered from it (a popup each time it opens,
// a menu bar again after every change). Items and menus are touched on the main thread only.
//
// A window menu is a GtkMenuBar above the web view, inside the window: on an undecorated
// window it is the top strip of the window's content. On Linux the application menu is a
// window menu for every window, open and future (it replaces their window menus). The NSApp
// menus are macOS-only and refused.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "pane/app.hpp"
#include "pane/plugins/resources.hpp"
#include "pane/result.hpp"

namespace pane::plugins {

enum class ItemKind { Menu, Normal, Check, Icon, Submenu, Predefined };

// Items with a fixed native meaning. The separator is one of them.
enum class Predefined {
  Separator, Undo, Redo, Cut, Copy, Paste, SelectAll,
  Minimize, Maximize, Fullscreen, Hide, CloseWindow, Quit, About,
};

struct Icon {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes, not premultiplied
};

// An image from page arguments: the id of an image resource (the image plugin's), an array of
// encoded bytes (PNG, JPEG, ICO, ... as GdkPixbuf reads them) or {rgba: [bytes], width, height}.
Result<Icon> parse_icon(const nlohmann::json& value, const ResourceTable* images = nullptr);
GdkPixbuf* icon_pixbuf(const Icon& icon, int size = 0);  // new reference; size 0: as is

// "CmdOrCtrl+Shift+Q", "Alt+F4", "F11": modifiers (Ctrl, Control, CmdOrCtrl, CommandOrControl,
// Shift, Alt, Option, Super, Meta, Cmd, Command; Cmd and Command mean Super here) and one key.
struct Accelerator {
  guint key = 0;  // GDK key value
  GdkModifierType mods{};
};
Result<Accelerator> parse_accelerator(std::string_view text);

// Activations reach the pages through the event bus, to the window that made the item:
// "pane:menu-event" with {rid, id} (and `checked` for Check items).
inline constexpr const char* kMenuEvent = "pane:menu-event";

struct MenuItem final : Resource {
  std::string_view kind() const override {
    return type == ItemKind::Menu ? "menu" : type == ItemKind::Submenu ? "submenu" : "menu item";
  }

  ItemKind type = ItemKind::Normal;
  ResourceId rid = 0;
  std::string id;
  std::string text;  // '&' marks the mnemonic, "&&" is a literal '&'
  bool enabled = true;
  bool checked = false;
  std::optional<std::string> accelerator;
  std::optional<Icon> icon;
  Predefined predefined = Predefined::Separator;
  nlohmann::json about;                          // About: {name, version, comments, ...}
  std::vector<std::shared_ptr<MenuItem>> items;  // Menu and Submenu
  std::string window_label;                      // the window whose page made the item
};

const char* kind_name(ItemKind kind);

// The commands that need no display, on a table. `window_label` is the calling window.
class MenuStore {
 public:
  explicit MenuStore(ResourceTable& table) : table_(table) {}

  // nullopt when `command` is not a model command.
  std::optional<Result<nlohmann::json>> run(const std::string& command, const nlohmann::json& args,
                                            const std::string& window_label);
  // The menu or item named by args[key].
  Result<std::shared_ptr<MenuItem>> lookup(const nlohmann::json& args, const char* key = "rid") const;
  // {rid, id, kind}
  static nlohmann::json describe(const MenuItem& item);
  // True once a command changed a menu since the last call.
  bool take_changed();

 private:
  Result<std::shared_ptr<MenuItem>> create(const nlohmann::json& desc, const std::string& window_label);
  Result<std::shared_ptr<MenuItem>> create_default(const std::string& window_label);
  Result<std::vector<std::shared_ptr<MenuItem>>> resolve_items(const nlohmann::json& value,
                                                               const MenuItem& parent,
                                                               const std::string& window_label);
  std::shared_ptr<MenuItem> add(std::shared_ptr<MenuItem> item);

  ResourceTable& table_;
  uint64_t next_id_ = 1;
  bool changed_ = false;
};

// A GtkMenu of `menu`'s items (a floating reference) whose predefined items act on `window`.
GtkWidget* render_popup_menu(const AppHandle& app, const std::shared_ptr<MenuItem>& menu,
                             const std::string& window_label);

std::unique_ptr<Plugin> make_menu_plugin();

}  // namespace pane::plugins
