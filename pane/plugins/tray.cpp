// The core tray plugin. GtkStatusIcon is deprecated in GTK 3, and it is still the one
// XEmbed tray icon of GTK that X11 tray hosts show; its warnings are silenced here alone.
#define GDK_DISABLE_DEPRECATION_WARNINGS

#include "pane/plugins/tray.hpp"

#include <cstdio>
#include <map>

#include "pane/events.hpp"
#include "pane/gtk/runtime.hpp"
#include "pane/plugins/args.hpp"

#include <gdk/gdkx.h>  // after the shell's headers: Xlib defines Status

namespace pane::plugins {

using nlohmann::json;

namespace {

// Every argument error carries the "invalid args: " prefix.
Error bad(const std::string& what) { return Error("invalid args: " + what); }

// A non-object argument, a missing key and a null value all give nullptr, so null means absent in
// every reader below.
const json* field(const json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() || it->is_null() ? nullptr : &*it;
}

// A string or null (absent) under `key`; an error for anything else.
Result<std::optional<std::string>> opt_string(const json& args, const char* key) {
  const json* v = field(args, key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return bad(std::string("`") + key + "` must be a string or null");
  // Strings over 4096 bytes are refused; the length is read through a reference, before any copy
  // is made.
  if (v->get_ref<const std::string&>().size() > 4096) return bad(std::string("`") + key + "` is too long");
  return std::optional<std::string>(v->get<std::string>());
}

Result<bool> need_bool(const json& args, const char* key) {
  const json* v = field(args, key);
  // Unlike opt_string, absent or null is an error here; callers that treat the key as optional
  // test field() first.
  if (!v || !v->is_boolean()) return bad(std::string("`") + key + "` must be a boolean");
  return v->get<bool>();
}

// Runs once from the idle queue: it destroys the widget and returns G_SOURCE_REMOVE.
gboolean destroy_widget(gpointer widget) {
  gtk_widget_destroy(GTK_WIDGET(widget));
  return G_SOURCE_REMOVE;
}

// Only buttons 1 to 3 have names; nullptr for any other button makes on_button ignore it.
const char* button_name(guint button) {
  switch (button) {
    case 1: return "Left";
    case 2: return "Middle";
    case 3: return "Right";
    default: return nullptr;
  }
}

json click_payload(const TrayIcon& tray, const GdkEventButton* e) {
  // A GDK_2BUTTON_PRESS is reported as DoubleClick and every other event as Click; a release is
  // "Up", and both kinds of press are "Down". The position uses root (screen) coordinates.
  json payload = {{"type", e->type == GDK_2BUTTON_PRESS ? "DoubleClick" : "Click"},
                  {"rid", tray.rid},
                  {"id", tray.id},
                  {"button", button_name(e->button)},
                  {"buttonState", e->type == GDK_BUTTON_RELEASE ? "Up" : "Down"},
                  {"position", {{"x", e->x_root}, {"y", e->y_root}}}};
  GdkRectangle area{};
  // "rect" is added only when GTK can report where the icon is drawn.
  if (gtk_status_icon_get_geometry(tray.icon, nullptr, &area, nullptr))
    payload["rect"] = {{"position", {{"x", area.x}, {"y", area.y}}},
                       {"size", {{"width", area.width}, {"height", area.height}}}};
  return payload;
}

void show_menu(TrayIcon& tray, const GdkEvent* event) {
  if (!tray.menu) return;
  // The popup is built again on every show from the current menu resource, for the window that
  // created the icon.
  GtkWidget* m = render_popup_menu(tray.app, tray.menu, tray.window_label);
  // When the menu closes, its destruction is queued on the idle loop instead of happening inside
  // the deactivate emission; each popup is destroyed this way.
  g_signal_connect(m, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                     g_idle_add(destroy_widget, shell);
                   }),
                   nullptr);
  // The popup is placed at the pointer position of the event that opened it.
  gtk_menu_popup_at_pointer(GTK_MENU(m), event);
}

gboolean on_button(GtkStatusIcon*, GdkEventButton* e, gpointer data) {
  auto& tray = *static_cast<TrayIcon*>(data);
  // Unnamed buttons and triple presses are swallowed (TRUE stops further handling) without an
  // event. GTK reports a double click as press, release, press, 2-button press, release, so the
  // page receives Click events as well as one DoubleClick.
  if (!button_name(e->button) || e->type == GDK_3BUTTON_PRESS) return TRUE;
  // The event goes only to the window that created the icon; a failed send is logged and does not
  // stop the menu from opening.
  if (auto r = events(tray.app).emit_to(tray.window_label, kTrayEvent, click_payload(tray, e)); !r)
    std::fprintf(stderr, "pane: tray event not sent: %s\n", r.error().what());
  // The menu opens on a plain press only: the right button always, the left only when
  // menu_on_left_click is set. Releases and double-click events never open it.
  if (e->type == GDK_BUTTON_PRESS && (e->button == 3 || (e->button == 1 && tray.menu_on_left_click)))
    show_menu(tray, reinterpret_cast<GdkEvent*>(e));
  return TRUE;
}

// With a parsed icon, the pixbuf is set on the status icon and this function's reference is
// released right after.
void set_pixbuf(TrayIcon& tray, const std::optional<Icon>& icon) {
  if (icon) {
    GdkPixbuf* pixbuf = icon_pixbuf(*icon);
    gtk_status_icon_set_from_pixbuf(tray.icon, pixbuf);
    g_object_unref(pixbuf);
    return;
  }
  // The application's window icon, else the theme's generic one.
  const auto& fallback = tray.app.context().default_window_icon;
  // The window icon is used only when both sides are nonzero and its buffer holds at least
  // width*height*4 bytes; e.g. 16x16 needs 1024 bytes, and any bytes beyond that are left out of
  // the copy.
  if (fallback && fallback->width && fallback->height &&
      fallback->rgba.size() >= size_t{fallback->width} * fallback->height * 4) {
    Icon copy{static_cast<int>(fallback->width), static_cast<int>(fallback->height),
              {fallback->rgba.begin(), fallback->rgba.begin() + fallback->width * fallback->height * 4}};
    // The copy is a set icon, so the recursive call takes the first branch and stops there.
    set_pixbuf(tray, copy);
    return;
  }
  // Without any usable image the theme's generic program icon is shown.
  gtk_status_icon_set_from_icon_name(tray.icon, "application-x-executable");
}

}  // namespace

TrayIcon::~TrayIcon() {
  if (!icon) return;
  // Removes every handler connected with this object as data, so no button signal can reach a
  // TrayIcon being destroyed.
  g_signal_handlers_disconnect_by_data(icon, this);
  // The last reference may go on another thread (a table's close); GTK is the main thread's.
  g_main_context_invoke(nullptr, [](gpointer p) {
    gtk_status_icon_set_visible(GTK_STATUS_ICON(p), FALSE);
    g_object_unref(p);
    return G_SOURCE_REMOVE;
  }, icon);
}

// nullopt when an icon can be shown: there must be a default display, it must be X11, and some
// client must own the _NET_SYSTEM_TRAY_S<screen> selection, e.g. _NET_SYSTEM_TRAY_S0 on screen 0.
// Otherwise the text says which of these failed.
std::optional<std::string> tray_unavailable() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return "no system tray is available: there is no display";
  if (!GDK_IS_X11_DISPLAY(display))
    return "no system tray is available: tray icons need an X11 display (XEmbed system tray)";
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
  std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  if (XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) == None)
    return "no system tray is available: no tray host runs on this display";
  return std::nullopt;
}

namespace {

class TrayPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "tray"; }

  // Creates the resource table at startup, before any command looks up an icon.
  void initialize(AppHandle& app) override { resource_table(app); }

  bool on_command(const std::string& command, Invoke& call) override {
    // Each setter receives the call and the TrayIcon already found by `rid`; the table is built on
    // the first command and kept for later ones.
    static const std::map<std::string, void (TrayPlugin::*)(Invoke&, TrayIcon&), std::less<>> setters = {
        {"set_icon", &TrayPlugin::set_icon},
        {"set_menu", &TrayPlugin::set_menu},
        {"set_tooltip", &TrayPlugin::set_tooltip},
        {"set_title", &TrayPlugin::set_title},
        {"set_visible", &TrayPlugin::set_visible},
        {"set_temp_dir_path", &TrayPlugin::set_temp_dir_path},
        {"set_show_menu_on_left_click", &TrayPlugin::set_show_menu_on_left_click},
    };
    // A non-object argument is rejected for new, get_by_id, remove_by_id and the setters; any
    // other command returns false and is left to other plugins.
    if (!call.args().is_object()) {
      if (command == "new" || command == "get_by_id" || command == "remove_by_id" || setters.count(command))
        call.reject("invalid args: arguments must be an object");
      else return false;
      return true;
    }
    if (command == "new") create(call);
    else if (command == "get_by_id") get_by_id(call);
    else if (command == "remove_by_id") remove_by_id(call);
    else if (command == "set_icon_as_template" || command == "set_icon_with_as_template")
      call.reject(command + " is macOS-only");
    else if (auto it = setters.find(command); it != setters.end()) {
      const json* v = field(call.args(), "rid");
      // The rid must be accepted by safe_unsigned; absent, null or any other value rejects before
      // the table is consulted.
      auto rid = v ? args::safe_unsigned(*v) : std::nullopt;
      if (!rid) return call.reject("invalid args: `rid` must be a tray icon id (a non-negative integer)"), true;
      auto tray = std::dynamic_pointer_cast<TrayIcon>(resource_table(call.app()).get(*rid));
      // An id missing from the table, or held by a resource that is not a tray icon, is reported
      // with the reason a tray cannot be shown when there is one.
      if (!tray) {
        std::string why = "no tray icon with id " + std::to_string(*rid);
        if (auto none = tray_unavailable()) why += " (" + *none + ")";
        return call.reject(why), true;
      }
      (this->*it->second)(call, *tray);
    } else {
      return false;
    }
    return true;
  }

 private:
  // The pair a page receives for an icon: the table id and the page-visible id.
  static json describe(const TrayIcon& t) { return {{"rid", t.rid}, {"id", t.id}}; }

  void create(Invoke& call) {
    const json* options_v = field(call.args(), "options");
    // Missing or null options count as an empty object.
    json options = options_v ? *options_v : json::object();
    if (!options.is_object()) return call.reject("invalid args: `options` must be an object");
    // Only a literal true is refused; false or any other value is ignored.
    if (const json* t = field(options, "iconAsTemplate"); t && *t == true)
      return call.reject("iconAsTemplate is macOS-only");
    auto id = opt_string(options, "id");
    if (!id) return call.reject(id.error().what());
    // Drops the ids of icons closed elsewhere first, so such an id can be given to a new icon.
    forget_closed(call);
    // An empty id and an id held by a live icon are both refused, with separate messages.
    if (id.value() && (id.value()->empty() || ids_.count(*id.value())))
      return call.reject(id.value()->empty() ? "invalid args: `id` must not be empty"
                                             : "a tray icon with id '" + *id.value() + "' already exists");
    std::optional<Icon> icon;
    if (const json* v = field(options, "icon")) {
      // An icon value may refer to a table resource, so the table is passed to the parser.
      auto parsed = parse_icon(*v, &resource_table(call.app()));
      if (!parsed) return call.reject(parsed.error().what());
      icon = std::move(parsed.value());
    }
    std::shared_ptr<MenuItem> menu;
    if (const json* m = field(options, "menu")) {
      auto found = menu_of(call, *m);
      if (!found) return call.reject(found.error().what());
      menu = found.value();
    }
    auto tooltip = opt_string(options, "tooltip");
    if (!tooltip) return call.reject(tooltip.error().what());
    auto title = opt_string(options, "title");
    if (!title) return call.reject(title.error().what());
    // showMenuOnLeftClick defaults to true; absent or null keeps that default.
    bool left = true;
    if (field(options, "showMenuOnLeftClick")) {
      auto b = need_bool(options, "showMenuOnLeftClick");
      if (!b) return call.reject(b.error().what());
      left = b.value();
    }
    // The display check comes after every option has been validated and before any GTK object
    // exists, so a rejected call creates nothing.
    if (auto none = tray_unavailable()) return call.reject(*none);

    auto tray = std::make_shared<TrayIcon>();
    tray->app = call.app();
    tray->window_label = call.caller().window_label;
    tray->menu = std::move(menu);
    tray->menu_on_left_click = left;
    tray->icon = gtk_status_icon_new();
    set_pixbuf(*tray, icon);
    if (tooltip.value()) gtk_status_icon_set_tooltip_text(tray->icon, tooltip.value()->c_str());
    if (title.value()) gtk_status_icon_set_title(tray->icon, title.value()->c_str());
    // The handlers get the raw TrayIcon pointer; the destructor disconnects them by that same
    // pointer.
    g_signal_connect(tray->icon, "button-press-event", G_CALLBACK(on_button), tray.get());
    g_signal_connect(tray->icon, "button-release-event", G_CALLBACK(on_button), tray.get());
    gtk_status_icon_set_visible(tray->icon, TRUE);
    // The table's shared_ptr owns the icon from here on; rid must be set before id because the
    // default id is built from it.
    tray->rid = resource_table(call.app()).add(tray);
    // Without a given id, the rid as text is used: rid 7 gives "7". If a page already took "7" as
    // its own id, the icon becomes "pane-tray-7".
    tray->id = id.value().value_or(std::to_string(tray->rid));
    if (ids_.count(tray->id)) tray->id = "pane-tray-" + std::to_string(tray->rid);
    ids_[tray->id] = tray->rid;
    call.resolve(describe(*tray));
  }

  // Forgets the ids of icons closed through the resources plugin.
  void forget_closed(Invoke& call) {
    // Erases each entry whose rid no longer finds a resource in the table and keeps the rest.
    for (auto it = ids_.begin(); it != ids_.end();)
      it = resource_table(call.app()).get(it->second) ? std::next(it) : ids_.erase(it);
  }

  // The tray icon under args.id still in the table; forgets ids whose icon was closed.
  std::shared_ptr<TrayIcon> by_id(Invoke& call, std::string* id_out) {
    auto id = opt_string(call.args(), "id");
    // A wrong type, an over-long string, null and absent all give this one message; the caller
    // sees the call answered.
    if (!id || !id.value()) {
      call.reject("invalid args: `id` must be a string");
      return nullptr;
    }
    *id_out = *id.value();
    auto it = ids_.find(*id_out);
    // An unknown id returns nullptr and leaves the call unanswered for the caller to handle.
    if (it == ids_.end()) return nullptr;
    auto tray = std::dynamic_pointer_cast<TrayIcon>(resource_table(call.app()).get(it->second));
    // The rid no longer holds a tray icon, so the stale mapping is dropped.
    if (!tray) ids_.erase(it);
    return tray;
  }

  void get_by_id(Invoke& call) {
    std::string id;
    auto tray = by_id(call, &id);
    // by_id may already have rejected; otherwise the page gets the description, or null for an
    // unknown id.
    if (!call.answered()) call.resolve(tray ? describe(*tray) : json(nullptr));
  }

  void remove_by_id(Invoke& call) {
    std::string id;
    auto tray = by_id(call, &id);
    if (call.answered()) return;
    if (!tray) return call.reject("no tray icon with id '" + id + "'");
    // The local shared_ptr keeps the icon alive after close, so hiding it still works; when the
    // last reference goes, the destructor hides and unrefs it on the main context.
    ids_.erase(id);
    resource_table(call.app()).close(tray->rid);
    gtk_status_icon_set_visible(tray->icon, FALSE);
    call.resolve(nullptr);
  }

  Result<std::shared_ptr<MenuItem>> menu_of(Invoke& call, const json& value) {
    // The menu may be given as a bare id or as an object with `rid`; an object without `rid` is
    // refused.
    const json* v = value.is_object() ? field(value, "rid") : &value;
    auto rid = v ? args::safe_unsigned(*v) : std::nullopt;
    if (!rid) return bad("`menu` must be a menu id (a non-negative integer) or null");
    auto menu = std::dynamic_pointer_cast<MenuItem>(resource_table(call.app()).get(*rid));
    // Only items of kind Menu or Submenu count; any other resource under that id is reported as no
    // menu.
    if (!menu || (menu->type != ItemKind::Menu && menu->type != ItemKind::Submenu))
      return Error("no menu with id " + std::to_string(*rid));
    return menu;
  }

  void set_icon(Invoke& call, TrayIcon& tray) {
    std::optional<Icon> icon;
    // An absent or null icon falls back, in set_pixbuf, to the window icon or the theme icon.
    if (const json* v = field(call.args(), "icon")) {
      auto parsed = parse_icon(*v, &resource_table(call.app()));
      if (!parsed) return call.reject(parsed.error().what());
      icon = std::move(parsed.value());
    }
    set_pixbuf(tray, icon);
    call.resolve(nullptr);
  }

  void set_menu(Invoke& call, TrayIcon& tray) {
    std::shared_ptr<MenuItem> menu;
    if (const json* m = field(call.args(), "menu")) {
      auto found = menu_of(call, *m);
      if (!found) return call.reject(found.error().what());
      menu = found.value();
    }
    // An absent or null menu clears it, and show_menu then returns without showing anything.
    tray.menu = std::move(menu);
    call.resolve(nullptr);
  }

  void set_tooltip(Invoke& call, TrayIcon& tray) {
    auto text = opt_string(call.args(), "tooltip");
    if (!text) return call.reject(text.error().what());
    // A null tooltip passes nullptr and removes it; a null title below is set as an empty string
    // instead.
    gtk_status_icon_set_tooltip_text(tray.icon, text.value() ? text.value()->c_str() : nullptr);
    call.resolve(nullptr);
  }

  void set_title(Invoke& call, TrayIcon& tray) {
    auto text = opt_string(call.args(), "title");
    if (!text) return call.reject(text.error().what());
    gtk_status_icon_set_title(tray.icon, text.value() ? text.value()->c_str() : "");
    call.resolve(nullptr);
  }

  void set_visible(Invoke& call, TrayIcon& tray) {
    auto visible = need_bool(call.args(), "visible");
    if (!visible) return call.reject(visible.error().what());
    // Showing checks that a tray can be shown; hiding never does.
    if (visible.value())
      if (auto none = tray_unavailable()) return call.reject(*none);
    gtk_status_icon_set_visible(tray.icon, visible.value());
    call.resolve(nullptr);
  }

  void set_temp_dir_path(Invoke& call, TrayIcon& tray) {
    auto path = opt_string(call.args(), "path");
    if (!path) return call.reject(path.error().what());
    // A relative path is refused; null clears the stored path.
    if (path.value() && !g_path_is_absolute(path.value()->c_str()))
      return call.reject("invalid args: `path` must be an absolute path");
    tray.temp_dir = path.value();
    call.resolve(nullptr);
  }

  void set_show_menu_on_left_click(Invoke& call, TrayIcon& tray) {
    // The key read here is "onLeft", and it must be present as a boolean.
    auto on = need_bool(call.args(), "onLeft");
    if (!on) return call.reject(on.error().what());
    tray.menu_on_left_click = on.value();
    call.resolve(nullptr);
  }

  // Page-visible id to table id, kept only in this plugin. Entries go stale when an icon is closed
  // through the resources plugin; forget_closed and by_id remove them.
  std::map<std::string, ResourceId, std::less<>> ids_;
};

}  // namespace

std::unique_ptr<Plugin> make_tray_plugin() { return std::make_unique<TrayPlugin>(); }

}  // namespace pane::plugins
