// The menu and tray plugins' commands that need no display: the menu model on a resource
// table, accelerators, icons, and the tray's argument checks.

#include <gtest/gtest.h>

#include "pane/core/app_inner.hpp"
#include "pane/plugins/image.hpp"
#include "pane/plugins/menu.hpp"
#include "pane/plugins/tray.hpp"

namespace pane {
namespace {

using nlohmann::json;

// Builds one app and starts both plugins on it, so menu and tray share one resource table and its
// id sequence. menu_ and tray_ are made by their member initializers before the constructor body
// initializes them.
class Plugins {
 public:
  Plugins() : app_(std::make_shared<detail::AppInner>()) {
    menu_->initialize(app_);
    tray_->initialize(app_);
  }

  // {"ok": bool, "value": answer}; null when the plugin has no such command.
  json call(const std::string& plugin, const std::string& command, json args) {
    // out stays null unless the plugin replies during on_command, because the reply callback is
    // its only writer.
    json out;
    Invoke call(command, std::move(args), app_, Caller{"main", "main", "app://localhost/"},
                [&out](bool ok, json v) { out = {{"ok", ok}, {"value", std::move(v)}}; });
    // Any plugin name other than "menu" selects the tray.
    Plugin& p = plugin == "menu" ? *menu_ : *tray_;
    if (!p.on_command(command, call)) return nullptr;
    return out;
  }

  ResourceTable& table() { return resource_table(app_); }

 private:
  AppHandle app_;
  std::unique_ptr<Plugin> menu_ = plugins::make_menu_plugin();
  std::unique_ptr<Plugin> tray_ = plugins::make_tray_plugin();
};

// One command, its arguments and the whole reply expected, compared as a single JSON value.
struct Step {
  const char* command;
  json args;
  json answer;  // {"ok": ..., "value": ...}
};

json ok(json v) { return {{"ok", true}, {"value", std::move(v)}}; }
json err(std::string v) { return {{"ok", false}, {"value", std::move(v)}}; }
// The reply shape for a menu or menu item: its resource id, its string id and its kind.
json item(int rid, const char* id, const char* kind) { return {{"rid", rid}, {"id", id}, {"kind", kind}}; }

// Steps run in order against the menu plugin only and continue after a mismatch, so each step sees
// the state the earlier ones left.
void run_steps(Plugins& p, const std::vector<Step>& steps) {
  for (const auto& s : steps)
    EXPECT_EQ(p.call("menu", s.command, s.args), s.answer) << s.command << " " << s.args.dump();
}

TEST(MenuModel, BuildEditAndQueryAMenu) {
  Plugins p;
  // Resource ids are handed out in creation order from 1, and items without an id get pane-menu-N
  // from a separate counter. After append [2, 3], prepend [5] and insert [6] at position 2, the
  // order is 5, 2, 6, 3. get finds deep (rid 4) inside submenu 5, so lookup by id descends into
  // submenus. Removing an item already removed is an error, yet remove_at past the end answers
  // null.
  run_steps(p, {
      {"new", {{"kind", "Menu"}, {"options", {{"id", "root"}}}}, ok(item(1, "root", "Menu"))},
      {"new", {{"kind", "MenuItem"}, {"options", {{"id", "open"}, {"text", "&Open"}, {"accelerator", "CmdOrCtrl+O"}}}},
       ok(item(2, "open", "MenuItem"))},
      {"new", {{"kind", "Check"}, {"options", {{"id", "wrap"}, {"text", "Wrap"}, {"checked", true}}}},
       ok(item(3, "wrap", "Check"))},
      // An inline item is made first and gets its own id.
      {"new", {{"kind", "Submenu"}, {"options", {{"id", "more"}, {"text", "More"},
                {"items", {{{"kind", "MenuItem"}, {"id", "deep"}, {"text", "Deep"}}}}}}},
       ok(item(5, "more", "Submenu"))},
      {"new", {{"kind", "Predefined"}, {"options", {{"item", "Separator"}}}}, ok(item(6, "pane-menu-1", "Predefined"))},
      {"append", {{"rid", 1}, {"items", {2, 3}}}, ok(nullptr)},
      {"prepend", {{"rid", 1}, {"items", {{"rid", 5}}}}, ok(nullptr)},
      {"insert", {{"rid", 1}, {"items", {6}}, {"position", 2}}, ok(nullptr)},
      {"items", {{"rid", 1}},
       ok({item(5, "more", "Submenu"), item(2, "open", "MenuItem"), item(6, "pane-menu-1", "Predefined"),
           item(3, "wrap", "Check")})},
      {"get", {{"rid", 1}, {"id", "deep"}}, ok(item(4, "deep", "MenuItem"))},
      {"get", {{"rid", 1}, {"id", "nope"}}, ok(nullptr)},
      {"text", {{"rid", 2}}, ok("&Open")},
      {"set_text", {{"rid", 2}, {"text", "Open\u2026"}}, ok(nullptr)},
      {"text", {{"rid", 2}}, ok("Open\u2026")},
      {"is_enabled", {{"rid", 2}}, ok(true)},
      {"set_enabled", {{"rid", 2}, {"enabled", false}}, ok(nullptr)},
      {"is_enabled", {{"rid", 2}}, ok(false)},
      {"set_accelerator", {{"rid", 2}, {"accelerator", nullptr}}, ok(nullptr)},
      {"is_checked", {{"rid", 3}}, ok(true)},
      {"set_checked", {{"rid", 3}, {"checked", false}}, ok(nullptr)},
      {"is_checked", {{"rid", 3}}, ok(false)},
      {"text", {{"rid", 6}}, err("invalid args: a Predefined Separator item has no text")},
      {"remove", {{"rid", 1}, {"item", 6}}, ok(nullptr)},
      {"remove", {{"rid", 1}, {"item", 6}}, err("item 6 is not in menu 1")},
      {"remove_at", {{"rid", 1}, {"position", 0}}, ok(item(5, "more", "Submenu"))},
      {"remove_at", {{"rid", 1}, {"position", 9}}, ok(nullptr)},
      {"items", {{"rid", 1}}, ok({item(2, "open", "MenuItem"), item(3, "wrap", "Check")})},
      // Predefined items carry their own text.
      {"new", {{"kind", "Predefined"}, {"options", {{"id", "q"}, {"item", "Quit"}}}}, ok(item(7, "q", "Predefined"))},
      {"text", {{"rid", 7}}, ok("&Quit")},
  });
  // Removing items from a menu does not close them: all seven resources made above stay in the
  // table.
  EXPECT_EQ(p.table().size(), 7u);
}

TEST(MenuModel, BadCallsAreRefusedAndChangeNothing) {
  Plugins p;
  // Failed new calls use up neither a resource id nor a generated id, so the next good item gets
  // rid 4 and pane-menu-4. Appending items 3 and 2 to submenu 2 is refused as a whole; the final
  // items call shows that even item 3 was not added. Inserting at position 1 into an empty menu is
  // past the end. A MenuItem has no checked state or icon, and a Submenu has no accelerator.
  run_steps(p, {
      {"new", {{"kind", "Menu"}}, ok(item(1, "pane-menu-1", "Menu"))},
      {"new", {{"kind", "Submenu"}, {"options", {{"text", "Sub"}}}}, ok(item(2, "pane-menu-2", "Submenu"))},
      {"new", {{"kind", "MenuItem"}, {"options", {{"text", "Plain"}}}}, ok(item(3, "pane-menu-3", "MenuItem"))},
      {"new", {{"kind", "Window"}},
       err("invalid args: unknown kind 'Window': use Menu, MenuItem, Check, Icon, Submenu or Predefined")},
      {"new", {{"options", {{"text", "x"}}}},
       err("invalid args: `kind` must be one of Menu, MenuItem, Check, Icon, Submenu, Predefined")},
      {"new", {{"kind", "Predefined"}, {"options", {{"item", "Services"}}}}, err("the predefined item Services is macOS-only")},
      {"new", {{"kind", "Predefined"}, {"options", {{"item", "Teleport"}}}}, err("invalid args: unknown predefined item 'Teleport'")},
      {"new", {{"kind", "MenuItem"}, {"options", {{"text", 5}}}}, err("invalid args: `text` must be a string")},
      {"new", {{"kind", "MenuItem"}, {"options", {{"accelerator", "Ctrl+Nope"}}}},
       err("invalid accelerator 'Ctrl+Nope': unknown key 'Nope'")},
      {"new", {{"kind", "MenuItem"}, {"options", {{"checked", true}}}}, err("invalid args: only Check items have `checked`")},
      {"new", {{"kind", "Menu"}, {"options", {{"items", {99}}}}}, err("no menu or menu item with id 99")},
      {"new", {{"kind", "MenuItem"}}, ok(item(4, "pane-menu-4", "MenuItem"))},  // ids were not used up
      {"text", {{"rid", 99}}, err("no menu or menu item with id 99")},
      {"text", {{"rid", "1"}}, err("invalid args: `rid` must be a menu or menu item id (a non-negative integer)")},
      {"text", json::array({1}), err("invalid args: arguments must be an object")},
      {"text", {{"rid", 1}}, err("invalid args: a Menu item has no text")},
      {"append", {{"rid", 2}, {"items", {1}}}, err("invalid args: a Menu cannot be an item: use a Submenu")},
      {"append", {{"rid", 2}, {"items", {3, 2}}}, err("invalid args: a submenu cannot contain itself")},
      {"append", {{"rid", 3}, {"items", {2}}}, err("invalid args: item 3 is a MenuItem, not a Menu or Submenu")},
      {"insert", {{"rid", 1}, {"items", {3}}, {"position", 1}}, err("invalid args: position 1 is past the end (0 items)")},
      {"insert", {{"rid", 1}, {"items", {3}}, {"position", -1}}, err("invalid args: `position` must be an integer >= 0")},
      {"is_checked", {{"rid", 3}}, err("invalid args: a MenuItem item has no checked state")},
      {"set_enabled", {{"rid", 3}, {"enabled", "yes"}}, err("invalid args: `enabled` must be a boolean")},
      {"set_icon", {{"rid", 3}, {"icon", nullptr}}, err("invalid args: a MenuItem item has no icon")},
      {"set_accelerator", {{"rid", 2}, {"accelerator", "F2"}}, err("invalid args: a Submenu item has no accelerator")},
      {"set_as_help_menu_for_nsapp", {{"rid", 2}}, err("set_as_help_menu_for_nsapp is macOS-only")},
      {"set_as_windows_menu_for_nsapp", {{"rid", 2}}, err("set_as_windows_menu_for_nsapp is macOS-only")},
      {"popup", {{"rid", 3}}, err("invalid args: item 3 is a MenuItem, not a Menu or Submenu")},
      {"popup", {{"rid", 1}}, err("no open window 'main'")},
      {"set_as_window_menu", {{"rid", 1}, {"window", "other"}}, err("no open window 'other'")},
      // The failed appends left the submenu empty.
      {"items", {{"rid", 2}}, ok(json::array())},
  });
  // A command the menu plugin does not know makes on_command return false, which call reports as
  // null rather than as an error reply.
  EXPECT_EQ(p.call("menu", "frobnicate", json::object()), nullptr);
}

TEST(MenuModel, DefaultMenuHasTheStandardSubmenus) {
  Plugins p;
  // create_default answers with an item like new does. Its five submenus and their entries are
  // read back with the ordinary items and text commands, and the Edit submenu, second at the top
  // level, holds eight entries with Copy at index 4.
  json made = p.call("menu", "create_default", json::object());
  ASSERT_EQ(made["ok"], true);
  json top = p.call("menu", "items", {{"rid", made["value"]["rid"]}})["value"];
  std::vector<std::string> texts;
  for (const auto& sub : top) texts.push_back(p.call("menu", "text", {{"rid", sub["rid"]}})["value"]);
  EXPECT_EQ(texts, (std::vector<std::string>{"&File", "&Edit", "&View", "&Window", "&Help"}));
  json edit = p.call("menu", "items", {{"rid", top[1]["rid"]}})["value"];
  EXPECT_EQ(edit.size(), 8u);
  EXPECT_EQ(p.call("menu", "text", {{"rid", edit[4]["rid"]}})["value"], "&Copy");
}

// Lowercase alt is accepted. CmdOrCtrl and Ctrl both map to the control mask, and Alt and Option
// map to MOD1. The letter Q yields the lowercase keyval GDK_KEY_q, and a non-ASCII key goes
// through gdk_unicode_to_keyval.
TEST(MenuAccelerator, ParsesModifiersAndKeys) {
  struct Case {
    const char* text;
    guint key;
    GdkModifierType mods;
  };
  const Case cases[] = {
      {"CmdOrCtrl+Shift+Q", GDK_KEY_q, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)},
      {"alt+F4", GDK_KEY_F4, GDK_MOD1_MASK},
      {"F11", GDK_KEY_F11, GdkModifierType(0)},
      {"Ctrl++", GDK_KEY_plus, GDK_CONTROL_MASK},
      {"Super+Space", GDK_KEY_space, GDK_SUPER_MASK},
      {"Option+PageDown", GDK_KEY_Page_Down, GDK_MOD1_MASK},
      {"Ctrl+\u00e9", gdk_unicode_to_keyval(0xe9), GDK_CONTROL_MASK},
  };
  for (const auto& c : cases) {
    auto a = plugins::parse_accelerator(c.text);
    ASSERT_TRUE(a.ok()) << c.text << ": " << a.error().what();
    EXPECT_EQ(a.value().key, c.key) << c.text;
    EXPECT_EQ(a.value().mods, c.mods) << c.text;
  }
  // Error messages are compared in full. 'Ctrl++' ends in the plus key, but in 'Ctrl++X' the piece
  // between the two + signs is read as an empty modifier.
  const std::pair<const char*, const char*> bad[] = {
      {"", "invalid accelerator '': it is empty"},
      {"Ctrl+", "invalid accelerator 'Ctrl+': no key after the modifiers"},
      {"Hyper+X", "invalid accelerator 'Hyper+X': unknown modifier 'Hyper'"},
      {"Ctrl++X", "invalid accelerator 'Ctrl++X': an empty modifier"},
      {"F25", "invalid accelerator 'F25': unknown key 'F25'"},
  };
  for (const auto& [text, why] : bad) {
    auto a = plugins::parse_accelerator(text);
    ASSERT_FALSE(a.ok()) << text;
    EXPECT_STREQ(a.error().what(), why);
  }
}

// parse_icon accepts encoded image bytes as a JSON array, raw {rgba, width, height}, or an image
// resource id looked up in a given table. The tests below expect the same packed RGBA from the PNG
// bytes and the image resource.
TEST(MenuIcon, ReadsImageBytesAndRawPixels) {
  // A 2x1 PNG: one opaque red pixel, one half-transparent blue one.
  const guchar pixels[] = {255, 0, 0, 255, 0, 0, 255, 128};
  // The row stride is 8 bytes, 2 pixels x 4; the pixbuf borrows pixels, which outlives it here.
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(pixels, GDK_COLORSPACE_RGB, TRUE, 8, 2, 1, 8, nullptr, nullptr);
  gchar* png = nullptr;
  gsize size = 0;
  ASSERT_TRUE(gdk_pixbuf_save_to_buffer(pb, &png, &size, "png", nullptr, nullptr));
  g_object_unref(pb);
  json bytes = json::array();
  // gchar may be signed, so each byte passes through uint8_t to land in the 0..255 range that
  // parse_icon accepts.
  for (gsize i = 0; i < size; ++i) bytes.push_back(static_cast<uint8_t>(png[i]));
  g_free(png);

  auto icon = plugins::parse_icon(bytes);
  ASSERT_TRUE(icon.ok()) << icon.error().what();
  EXPECT_EQ(icon.value().width, 2);
  EXPECT_EQ(icon.value().height, 1);
  EXPECT_EQ(icon.value().rgba, std::vector<uint8_t>(pixels, pixels + 8));

  auto raw = plugins::parse_icon({{"rgba", {1, 2, 3, 4}}, {"width", 1}, {"height", 1}});
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(raw.value().rgba, (std::vector<uint8_t>{1, 2, 3, 4}));

  // An image resource (the image plugin's) by its id.
  ResourceTable table;
  // A standalone table: the image gets id 1 and the menu item id 2, the id the wrong-kind message
  // names.
  ResourceId image = table.add(std::make_shared<ImageResource>(std::vector<uint8_t>(pixels, pixels + 8), 2, 1));
  ResourceId menu = table.add(std::make_shared<plugins::MenuItem>());
  auto held = plugins::parse_icon(image, &table);
  ASSERT_TRUE(held.ok()) << held.error().what();
  EXPECT_EQ(held.value().rgba, icon.value().rgba);
  auto not_image = plugins::parse_icon(menu, &table);
  ASSERT_FALSE(not_image.ok());
  EXPECT_STREQ(not_image.error().what(), "resource 2 is a menu item, not a image");

  // Only message prefixes are fixed, since rfind at 0 tests whether the message starts with the
  // text, so decoder detail after 'not a readable image: ' may vary. With no table given, an
  // integer id cannot be resolved and is refused.
  const std::pair<json, const char*> bad[] = {
      {json::array({1, 2, 3}), "invalid args: the icon is not a readable image: "},
      {7, "invalid args: an icon id must be an image resource's id"},  // no table given
      {json::array({1, 300}), "invalid args: icon bytes must be 0 to 255"},
      {{{"rgba", {1, 2, 3}}, {"width", 1}, {"height", 1}}, "invalid args: an icon of 1x1 needs 4 rgba bytes, got 3"},
      {{{"rgba", json::array()}, {"width", 0}, {"height", 1}}, "invalid args: icon sizes must be 1 to 1024 pixels"},
      {"icon.png", "invalid args: an icon is an image id, an array of image file bytes or {rgba, width, height}"},
  };
  for (const auto& [value, why] : bad) {
    auto r = plugins::parse_icon(value);
    ASSERT_FALSE(r.ok()) << value.dump();
    EXPECT_EQ(std::string(r.error().what()).rfind(why, 0), 0u) << r.error().what();
  }
}

TEST(TrayArguments, RefusedBeforeAnyIconIsMade) {
  Plugins p;
  // These tray argument errors come back before any icon is made. get_by_id answers null for an
  // unknown id, while remove_by_id reports it as an error.
  const Step steps[] = {
      {"set_icon_as_template", {{"rid", 1}, {"asTemplate", true}}, err("set_icon_as_template is macOS-only")},
      {"set_icon_with_as_template", {{"rid", 1}}, err("set_icon_with_as_template is macOS-only")},
      {"new", {{"options", {{"iconAsTemplate", true}}}}, err("iconAsTemplate is macOS-only")},
      {"new", {{"options", {{"tooltip", 3}}}}, err("invalid args: `tooltip` must be a string or null")},
      {"new", {{"options", {{"menu", 42}}}}, err("no menu with id 42")},
      {"new", {{"options", {{"icon", "tray.png"}}}},
       err("invalid args: an icon is an image id, an array of image file bytes or {rgba, width, height}")},
      {"new", json::array(), err("invalid args: arguments must be an object")},
      {"get_by_id", {{"id", "none"}}, ok(nullptr)},
      {"get_by_id", {{"id", 1}}, err("invalid args: `id` must be a string")},
      {"remove_by_id", {{"id", "none"}}, err("no tray icon with id 'none'")},
      {"set_tooltip", {{"rid", "a"}}, err("invalid args: `rid` must be a tray icon id (a non-negative integer)")},
  };
  for (const auto& s : steps) EXPECT_EQ(p.call("tray", s.command, s.args), s.answer) << s.command;
  // A menu is not a tray icon.
  ASSERT_EQ(p.call("menu", "new", {{"kind", "Menu"}})["ok"], true);
  // After a menu is made, rid 1 names a resource that is not a tray icon, and set_visible must
  // refuse it.
  json r = p.call("tray", "set_visible", {{"rid", 1}, {"visible", true}});
  EXPECT_EQ(r["ok"], false);
  // Only the start of the message is fixed; rfind at 0 checks for that prefix, so detail may
  // follow.
  EXPECT_EQ(r["value"].get<std::string>().rfind("no tray icon with id 1", 0), 0u) << r;
  EXPECT_EQ(p.call("tray", "frobnicate", json::object()), nullptr);
}

}  // namespace
}  // namespace pane
