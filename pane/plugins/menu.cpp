// The core menu plugin: the menu model, its commands, and its GTK rendering.

#include "pane/plugins/menu.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

#include "pane/events.hpp"
#include "pane/gtk/runtime.hpp"
#include "pane/plugins/args.hpp"
#include "pane/plugins/image.hpp"

namespace pane::plugins {

using nlohmann::json;

namespace {

// The longest text opt_string accepts by default; id and accelerator pass smaller limits of their
// own.
constexpr size_t kMaxText = 4096;
// resolve_items checks this against the parent's current count plus the new entries.
constexpr size_t kMaxItems = 4096;  // per menu
// The largest icon side in pixels, checked for each of the three icon forms.
constexpr int kMaxIconSide = 1024;
// The limit on the length of an encoded icon's byte array.
constexpr size_t kMaxIconBytes = 16u << 20;

// Prefixes argument-validation errors so pages see them in one form.
Error bad(const std::string& what) { return Error("invalid args: " + what); }

// The value of args[key]; null when absent or null.
const json* field(const json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() || it->is_null() ? nullptr : &*it;
}

// Absent and null give an empty optional rather than an error. Any other non-string is an error,
// and so is a string over max bytes; the length is counted in bytes, not characters.
Result<std::optional<std::string>> opt_string(const json& args, const char* key, size_t max = kMaxText) {
  const json* v = field(args, key);
  if (!v) return std::optional<std::string>();
  if (!v->is_string()) return bad(std::string("`") + key + "` must be a string");
  const auto& s = v->get_ref<const std::string&>();
  if (s.size() > max) return bad(std::string("`") + key + "` is longer than " + std::to_string(max) + " bytes");
  return std::optional<std::string>(s);
}

Result<std::optional<bool>> opt_bool(const json& args, const char* key) {
  const json* v = field(args, key);
  if (!v) return std::optional<bool>();
  if (!v->is_boolean()) return bad(std::string("`") + key + "` must be a boolean");
  return std::optional<bool>(v->get<bool>());
}

// An absent or null value becomes an error here, so the caller always gets a definite boolean.
Result<bool> need_bool(const json& args, const char* key) {
  auto r = opt_bool(args, key);
  if (!r) return r.error();
  if (!r.value()) return bad(std::string("`") + key + "` is required");
  return *r.value();
}

// One row per predefined item: the name pages use, its default text (& marks the mnemonic), and
// its default accelerator, or null when it has none.
struct PredefinedInfo {
  const char* name;
  Predefined type;
  const char* text;
  const char* accelerator;
};

// create looks names up in this table, and predefined_info maps the enum back to its row.
constexpr PredefinedInfo kPredefined[] = {
    {"Separator", Predefined::Separator, "", nullptr},
    {"Undo", Predefined::Undo, "&Undo", "CmdOrCtrl+Z"},
    {"Redo", Predefined::Redo, "&Redo", "CmdOrCtrl+Shift+Z"},
    {"Cut", Predefined::Cut, "Cu&t", "CmdOrCtrl+X"},
    {"Copy", Predefined::Copy, "&Copy", "CmdOrCtrl+C"},
    {"Paste", Predefined::Paste, "&Paste", "CmdOrCtrl+V"},
    {"SelectAll", Predefined::SelectAll, "Select &All", "CmdOrCtrl+A"},
    {"Minimize", Predefined::Minimize, "Mi&nimize", nullptr},
    {"Maximize", Predefined::Maximize, "Ma&ximize", nullptr},
    {"Fullscreen", Predefined::Fullscreen, "&Fullscreen", "F11"},
    {"Hide", Predefined::Hide, "&Hide", nullptr},
    {"CloseWindow", Predefined::CloseWindow, "&Close Window", "CmdOrCtrl+W"},
    {"Quit", Predefined::Quit, "&Quit", "CmdOrCtrl+Q"},
    {"About", Predefined::About, "&About", nullptr},
};
// These names are refused with their own message rather than as unknown.
constexpr const char* kMacOnlyPredefined[] = {"Services", "HideOthers", "ShowAll", "BringAllToFront"};

// A value not in the table falls back to the first row (Separator), so the reference returned is
// never dangling.
const PredefinedInfo& predefined_info(Predefined p) {
  for (const auto& info : kPredefined)
    if (info.type == p) return info;
  return kPredefined[0];
}

// Menus and separators have no text; every other kind, including Submenu and Check, has one.
bool has_text(const MenuItem& item) {
  return item.type != ItemKind::Menu &&
         !(item.type == ItemKind::Predefined && item.predefined == Predefined::Separator);
}

bool is_container(const MenuItem& item) {
  return item.type == ItemKind::Menu || item.type == ItemKind::Submenu;
}

// Depth-first search that descends only into Submenu children; resolve_items uses it to refuse a
// submenu that would become its own descendant.
bool contains(const MenuItem& menu, const MenuItem* needle) {
  for (const auto& child : menu.items)
    if (child.get() == needle || (child->type == ItemKind::Submenu && contains(*child, needle)))
      return true;
  return false;
}

// Pre-order search: an item is checked before its descendants, and an earlier sibling's whole
// subtree before later siblings; the first match wins.
const MenuItem* find_by_id(const MenuItem& menu, const std::string& id) {
  for (const auto& child : menu.items) {
    if (child->id == id) return child.get();
    if (child->type == ItemKind::Submenu)
      if (const MenuItem* found = find_by_id(*child, id)) return found;
  }
  return nullptr;
}

// Empty when `key` names a key; else why not.
std::string key_name_to_gdk(std::string_view key, guint* out) {
  // Matching ignores case because the key is lowered before the lookup.
  static const std::map<std::string, guint, std::less<>> named = {
      {"enter", GDK_KEY_Return}, {"return", GDK_KEY_Return}, {"space", GDK_KEY_space},
      {"tab", GDK_KEY_Tab}, {"backspace", GDK_KEY_BackSpace}, {"delete", GDK_KEY_Delete},
      {"escape", GDK_KEY_Escape}, {"esc", GDK_KEY_Escape}, {"up", GDK_KEY_Up},
      {"down", GDK_KEY_Down}, {"left", GDK_KEY_Left}, {"right", GDK_KEY_Right},
      {"home", GDK_KEY_Home}, {"end", GDK_KEY_End}, {"pageup", GDK_KEY_Page_Up},
      {"pagedown", GDK_KEY_Page_Down}, {"insert", GDK_KEY_Insert}, {"plus", GDK_KEY_plus},
      {"minus", GDK_KEY_minus}, {"comma", GDK_KEY_comma}, {"period", GDK_KEY_period},
  };
  std::string lower(key);
  for (auto& c : lower) c = static_cast<char>(g_ascii_tolower(c));
  if (auto it = named.find(lower); it != named.end()) {
    *out = it->second;
    return {};
  }
  // Function keys are "f" followed by one or two digits: "F5" gives GDK_KEY_F1 + 4. "f0" and "f25"
  // fall through and then fail the one-character check.
  if (lower.size() >= 2 && lower[0] == 'f' && lower.size() <= 3 &&
      std::all_of(lower.begin() + 1, lower.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // stoi only ever sees one or two digits that were checked above.
    int n = std::stoi(lower.substr(1));
    if (n >= 1 && n <= 24) {
      *out = GDK_KEY_F1 + static_cast<guint>(n - 1);
      return {};
    }
  }
  // One character (UTF-8).
  if (g_utf8_validate(key.data(), static_cast<gssize>(key.size()), nullptr) &&
      g_utf8_strlen(key.data(), static_cast<gssize>(key.size())) == 1) {
    // The character is lowered, so "A" and "a" give the same keyval; spaces and control characters
    // fail the graph check.
    gunichar c = g_unichar_tolower(g_utf8_get_char(key.data()));
    if (g_unichar_isgraph(c)) {
      *out = gdk_unicode_to_keyval(c);
      return {};
    }
  }
  return "unknown key '" + std::string(key) + "'";
}

}  // namespace

// The kind names pages use, the reverse of the table in MenuStore::create; Normal is "MenuItem".
const char* kind_name(ItemKind kind) {
  switch (kind) {
    case ItemKind::Menu: return "Menu";
    case ItemKind::Normal: return "MenuItem";
    case ItemKind::Check: return "Check";
    case ItemKind::Icon: return "Icon";
    case ItemKind::Submenu: return "Submenu";
    case ItemKind::Predefined: return "Predefined";
  }
  return "MenuItem";
}

// Splits the text on '+': every part but the last is a modifier, and the last is the key.
// Modifiers are ORed into GDK masks, so a repeated one is harmless. "CmdOrCtrl+Shift+Z" gives
// Control|Shift with the key z.
Result<Accelerator> parse_accelerator(std::string_view text) {
  auto fail = [&](const std::string& why) {
    return Error("invalid accelerator '" + std::string(text) + "': " + why);
  };
  if (text.empty()) return fail("it is empty");
  Accelerator acc;
  std::vector<std::string_view> parts;
  size_t start = 0;
  // For "Ctrl++", the first '+' at index 4 ends "Ctrl". The next search finds index 5, which is
  // both the start and the last character, so the final part is "+".
  while (true) {
    size_t plus = text.find('+', start);
    // A trailing "+" after a separator is the plus key itself ("Ctrl++").
    if (plus == start && plus + 1 == text.size()) plus = std::string_view::npos;
    parts.push_back(text.substr(start, plus == std::string_view::npos ? text.npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Modifiers match without regard to case; an empty part, as in "Ctrl++X", is reported as an
  // empty modifier.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m(parts[i]);
    for (auto& c : m) c = static_cast<char>(g_ascii_tolower(c));
    // CmdOrCtrl and CommandOrControl map to Control here.
    if (m == "ctrl" || m == "control" || m == "cmdorctrl" || m == "commandorcontrol")
      acc.mods = GdkModifierType(acc.mods | GDK_CONTROL_MASK);
    else if (m == "shift")
      acc.mods = GdkModifierType(acc.mods | GDK_SHIFT_MASK);
    else if (m == "alt" || m == "option")
      acc.mods = GdkModifierType(acc.mods | GDK_MOD1_MASK);
    else if (m == "super" || m == "meta" || m == "cmd" || m == "command")
      acc.mods = GdkModifierType(acc.mods | GDK_SUPER_MASK);
    else
      return fail(m.empty() ? "an empty modifier" : "unknown modifier '" + std::string(parts[i]) + "'");
  }
  // Catches a trailing '+' after a modifier: "Ctrl+" splits into "Ctrl" and an empty last part.
  if (parts.back().empty()) return fail("no key after the modifiers");
  if (std::string why = key_name_to_gdk(parts.back(), &acc.key); !why.empty()) return fail(why);
  return acc;
}

namespace {
// Only JSON integers from 0 to 255 pass; a float such as 1.0 is refused.
bool is_byte(const json& b) {
  return b.is_number_integer() && b.get<int64_t>() >= 0 && b.get<int64_t>() <= 255;
}
}  // namespace

// There are three icon forms: a number naming an image resource, an object with raw rgba, width
// and height, or an array of encoded image bytes decoded by GdkPixbuf. Each form yields a packed
// RGBA buffer no wider or taller than kMaxIconSide.
Result<Icon> parse_icon(const json& value, const ResourceTable* images) {
  if (value.is_number()) {
    auto rid = args::safe_unsigned(value);
    // A null table means no resource id can be resolved.
    if (!rid || !images) return bad("an icon id must be an image resource's id");
    auto image = images->get_as<ImageResource>(*rid, "image");
    if (!image) return image.error();
    const ImageResource& im = *image.value();
    // Image resources already have sides of at least 1, so only the upper bound is checked here.
    if (im.width() > kMaxIconSide || im.height() > kMaxIconSide)
      return bad("icon sizes must be 1 to " + std::to_string(kMaxIconSide) + " pixels");
    return Icon{static_cast<int>(im.width()), static_cast<int>(im.height()), im.rgba()};
  }
  if (value.is_object()) {
    const json* rgba = field(value, "rgba");
    const json* w = field(value, "width");
    const json* h = field(value, "height");
    if (!rgba || !rgba->is_array() || !w || !w->is_number_integer() || !h || !h->is_number_integer())
      return bad("an icon object needs `rgba` (an array of bytes), `width` and `height`");
    int64_t wi = w->get<int64_t>(), hi = h->get<int64_t>();
    if (wi < 1 || hi < 1 || wi > kMaxIconSide || hi > kMaxIconSide)
      return bad("icon sizes must be 1 to " + std::to_string(kMaxIconSide) + " pixels");
    // Both sides are at most 1024 here, so wi * hi * 4 is at most 4 Mi; a 16x16 icon needs 1024
    // bytes.
    if (rgba->size() != static_cast<size_t>(wi * hi * 4))
      return bad("an icon of " + std::to_string(wi) + "x" + std::to_string(hi) + " needs " +
                 std::to_string(wi * hi * 4) + " rgba bytes, got " + std::to_string(rgba->size()));
    Icon icon{static_cast<int>(wi), static_cast<int>(hi), {}};
    icon.rgba.reserve(rgba->size());
    for (const auto& b : *rgba) {
      if (!is_byte(b)) return bad("icon bytes must be 0 to 255");
      icon.rgba.push_back(static_cast<uint8_t>(b.get<int64_t>()));
    }
    return icon;
  }
  if (!value.is_array()) return bad("an icon is an image id, an array of image file bytes or {rgba, width, height}");
  // Empty arrays and arrays longer than kMaxIconBytes are refused before anything is copied.
  if (value.empty() || value.size() > kMaxIconBytes) return bad("icon bytes: 1 byte to 16 MiB");
  std::vector<guchar> bytes;
  bytes.reserve(value.size());
  for (const auto& b : value) {
    if (!is_byte(b)) return bad("icon bytes must be 0 to 255");
    bytes.push_back(static_cast<guchar>(b.get<int64_t>()));
  }
  // The loader is made without a type, so it detects the format from the data; the sides are
  // checked only after decoding.
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  // && skips close after a failed write; that case is closed below with its error ignored.
  bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (!pixbuf) {
    if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
    std::string why = error ? error->message : "unrecognized image data";
    if (error) g_error_free(error);
    g_object_unref(loader);
    return bad("the icon is not a readable image: " + why);
  }
  // add_alpha gives four channels whatever the source has, which matches the Icon's RGBA layout.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  g_object_unref(loader);
  Icon icon{gdk_pixbuf_get_width(rgba), gdk_pixbuf_get_height(rgba), {}};
  if (icon.width > kMaxIconSide || icon.height > kMaxIconSide) {
    g_object_unref(rgba);
    return bad("icon sizes must be 1 to " + std::to_string(kMaxIconSide) + " pixels");
  }
  const guchar* px = gdk_pixbuf_read_pixels(rgba);
  int stride = gdk_pixbuf_get_rowstride(rgba);
  // Each row is copied without the rowstride padding, giving width * 4 bytes per row.
  for (int y = 0; y < icon.height; ++y)
    icon.rgba.insert(icon.rgba.end(), px + y * stride, px + y * stride + icon.width * 4);
  g_object_unref(rgba);
  return icon;
}

// Wraps the icon's RGBA in a pixbuf that owns its own copy, since g_bytes_new copies the data. It
// scales the pixbuf to a size x size square unless size is zero or negative, or the icon already
// has that size. The caller owns the returned reference.
GdkPixbuf* icon_pixbuf(const Icon& icon, int size) {
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                icon.height, icon.width * 4);
  g_bytes_unref(bytes);
  if (size <= 0 || (icon.width == size && icon.height == size)) return pixbuf;
  // The aspect ratio is not kept: a 32x16 icon at size 16 becomes 16x16.
  GdkPixbuf* scaled = gdk_pixbuf_scale_simple(pixbuf, size, size, GDK_INTERP_BILINEAR);
  g_object_unref(pixbuf);
  return scaled;
}

// ---- The model ----

json MenuStore::describe(const MenuItem& item) {
  // The short form pages receive: resource id, string id and kind name.
  return {{"rid", item.rid}, {"id", item.id}, {"kind", kind_name(item.type)}};
}

// Reads and clears the flag, so each batch of changes asks on_command for one refresh.
bool MenuStore::take_changed() {
  bool c = changed_;
  changed_ = false;
  return c;
}

// An item without an id gets "pane-menu-" plus a counter, then joins the resource table, and its
// rid is recorded.
std::shared_ptr<MenuItem> MenuStore::add(std::shared_ptr<MenuItem> item) {
  if (item->id.empty()) item->id = "pane-menu-" + std::to_string(next_id_++);
  item->rid = table_.add(item);
  return item;
}

// Accepts a bare number or an object carrying rid, the form the page's descriptions use. It fails
// for a missing or non-integer value, and for an id whose resource is not a MenuItem.
Result<std::shared_ptr<MenuItem>> MenuStore::lookup(const json& args, const char* key) const {
  const json* v = field(args, key);
  if (v && v->is_object()) v = field(*v, "rid");  // {rid} as the page's objects carry it
  auto rid = v ? args::safe_unsigned(*v) : std::nullopt;
  if (!rid) return bad(std::string("`") + key + "` must be a menu or menu item id (a non-negative integer)");
  auto item = std::dynamic_pointer_cast<MenuItem>(table_.get(*rid));
  if (!item) return Error("no menu or menu item with id " + std::to_string(*rid));
  return item;
}

// Builds one item from {kind, options}, or from an inline object whose options sit beside kind.
// The shared options (id, text, enabled, accelerator) are read first, then predefined defaults are
// applied. Kind-specific options follow; children are created and registered before their parent.
Result<std::shared_ptr<MenuItem>> MenuStore::create(const json& desc, const std::string& window_label) {
  if (!desc.is_object()) return bad("an item is an object");
  const json* kind_v = field(desc, "kind");
  if (!kind_v || !kind_v->is_string())
    return bad("`kind` must be one of Menu, MenuItem, Check, Icon, Submenu, Predefined");
  const std::string& kind_s = kind_v->get_ref<const std::string&>();
  static const std::map<std::string, ItemKind, std::less<>> kinds = {
      {"Menu", ItemKind::Menu}, {"MenuItem", ItemKind::Normal}, {"Check", ItemKind::Check},
      {"Icon", ItemKind::Icon}, {"Submenu", ItemKind::Submenu}, {"Predefined", ItemKind::Predefined}};
  auto kind_it = kinds.find(kind_s);
  if (kind_it == kinds.end())
    return bad("unknown kind '" + kind_s + "': use Menu, MenuItem, Check, Icon, Submenu or Predefined");
  const json* options_v = field(desc, "options");
  const json& o = options_v ? *options_v : desc;  // inline items carry their options beside `kind`
  if (!o.is_object()) return bad("`options` must be an object");

  auto item = std::make_shared<MenuItem>();
  item->type = kind_it->second;
  item->window_label = window_label;
  // Ids are limited to 256 bytes; an explicit empty id is refused, so the generated id is used
  // only when none is given.
  auto id = opt_string(o, "id", 256);
  if (!id) return id.error();
  if (id.value()) {
    if (id.value()->empty()) return bad("`id` must not be empty");
    item->id = *id.value();
  }
  auto text = opt_string(o, "text");
  if (!text) return text.error();
  auto enabled = opt_bool(o, "enabled");
  if (!enabled) return enabled.error();
  auto accelerator = opt_string(o, "accelerator", 128);
  if (!accelerator) return accelerator.error();

  // A predefined item takes its text and accelerator from kPredefined; the text and accelerator
  // options below override them.
  if (item->type == ItemKind::Predefined) {
    const json* which = field(o, "item");
    std::string name;
    if (which && which->is_string()) {
      name = which->get<std::string>();
    } else if (which && which->is_object() && which->size() == 1 && which->begin().key() == "About") {
      name = "About";
      const json& about = which->begin().value();
      if (!about.is_null() && !about.is_object()) return bad("the About item's metadata must be an object");
      if (about.is_object())
        for (auto it = about.begin(); it != about.end(); ++it)
          if (!it->is_string() && !it->is_null()) return bad("About metadata values must be strings");
      item->about = about;
    } else {
      return bad("a Predefined item needs `item`: Separator, Undo, Redo, Cut, Copy, Paste, "
                 "SelectAll, Minimize, Maximize, Fullscreen, Hide, CloseWindow, Quit or About");
    }
    // macOS-only names get their own message before the general lookup.
    for (const char* mac : kMacOnlyPredefined)
      if (name == mac) return Error("the predefined item " + name + " is macOS-only");
    const PredefinedInfo* info = nullptr;
    for (const auto& p : kPredefined)
      if (name == p.name) info = &p;
    if (!info) return bad("unknown predefined item '" + name + "'");
    item->predefined = info->type;
    item->text = info->text;
    if (info->accelerator) item->accelerator = info->accelerator;
  }
  if (text.value()) {
    // has_text is false only for a Menu or a Separator, so "separator" here means the predefined
    // Separator.
    if (!has_text(*item)) return bad(std::string("a ") + (item->type == ItemKind::Menu ? "menu" : "separator") + " has no text");
    item->text = *text.value();
  }
  if (enabled.value()) item->enabled = *enabled.value();
  if (accelerator.value()) {
    // Containers and separators take no accelerator. The string is stored as given once it parses;
    // render_item parses it again.
    if (!has_text(*item) || is_container(*item)) return bad("only items that run an action take an accelerator");
    if (auto a = parse_accelerator(*accelerator.value()); !a) return a.error();
    item->accelerator = *accelerator.value();
  }
  // Read only when present; field treats null as absent.
  if (field(o, "checked")) {
    if (item->type != ItemKind::Check) return bad("only Check items have `checked`");
    auto checked = need_bool(o, "checked");
    if (!checked) return checked.error();
    item->checked = checked.value();
  }
  if (const json* icon = field(o, "icon")) {
    if (item->type != ItemKind::Icon) return bad("only Icon items have `icon`");
    // An icon given by id reads its image from the same table that holds the menu items.
    auto parsed = parse_icon(*icon, &table_);
    if (!parsed) return parsed.error();
    item->icon = std::move(parsed.value());
  }
  if (const json* items = field(o, "items")) {
    if (!is_container(*item)) return bad("only a Menu or a Submenu has `items`");
    // The item is still empty here, so the kMaxItems check counts only the new children.
    auto children = resolve_items(*items, *item, window_label);
    if (!children) return children.error();
    item->items = std::move(children.value());
  }
  return add(std::move(item));
}

Result<std::vector<std::shared_ptr<MenuItem>>> MenuStore::resolve_items(const json& value,
                                                                        const MenuItem& parent,
                                                                        const std::string& window_label) {
  // A single value becomes a one-element list. An object with kind and no rid is created; anything
  // else is looked up as an existing item by its rid.
  json list = value.is_array() ? value : json::array({value});
  // Existing items plus the new ones are counted, so appending to a full menu fails before any
  // entry is created.
  if (parent.items.size() + list.size() > kMaxItems)
    return bad("a menu holds at most " + std::to_string(kMaxItems) + " items");
  std::vector<std::shared_ptr<MenuItem>> out;
  for (const auto& entry : list) {
    std::shared_ptr<MenuItem> item;
    if (entry.is_object() && entry.contains("kind") && !entry.contains("rid")) {
      auto made = create(entry, window_label);
      if (!made) return made.error();
      item = made.value();
    } else {
      auto found = lookup(json{{"item", entry}}, "item");
      if (!found) return found.error();
      item = found.value();
    }
    // A Menu is only ever a root; a Submenu is the nested form.
    if (item->type == ItemKind::Menu) return bad("a Menu cannot be an item: use a Submenu");
    // Refuses to add the parent to itself, or a submenu that already holds the parent somewhere
    // below it; either would make a cycle that rendering would follow without end.
    if (item.get() == &parent || (item->type == ItemKind::Submenu && contains(*item, &parent)))
      return bad("a submenu cannot contain itself");
    out.push_back(std::move(item));
  }
  return out;
}

// Builds File, Edit, View, Window and Help submenus of predefined items through create, so every
// item passes the same validation and gets a generated id.
Result<std::shared_ptr<MenuItem>> MenuStore::create_default(const std::string& window_label) {
  auto submenu = [](const char* text, std::initializer_list<const char*> items) {
    json list = json::array();
    for (const char* name : items) list.push_back({{"kind", "Predefined"}, {"item", name}});
    return json{{"kind", "Submenu"}, {"text", text}, {"items", list}};
  };
  json menu = {{"kind", "Menu"},
               {"items",
                {submenu("&File", {"CloseWindow", "Separator", "Quit"}),
                 submenu("&Edit", {"Undo", "Redo", "Separator", "Cut", "Copy", "Paste", "Separator",
                                   "SelectAll"}),
                 submenu("&View", {"Fullscreen"}),
                 submenu("&Window", {"Minimize", "Maximize", "Separator", "CloseWindow"}),
                 submenu("&Help", {"About"})}}};
  return create(menu, window_label);
}

// A non-object argument is rejected for every command, model or not. With an object, commands
// outside the model list give nullopt so the plugin can try its own. new and create_default need
// no target; the other commands first look up their target item.
std::optional<Result<json>> MenuStore::run(const std::string& command, const json& args,
                                           const std::string& window_label) {
  if (!args.is_object()) return Result<json>(bad("arguments must be an object"));

  if (command == "new") {
    // args.value supplies a null kind and empty options when they are absent, so create reports
    // the missing kind.
    json desc = {{"kind", args.value("kind", json())}, {"options", args.value("options", json::object())}};
    auto made = create(desc, window_label);
    if (!made) return Result<json>(made.error());
    return Result<json>(describe(*made.value()));
  }
  if (command == "create_default") {
    auto made = create_default(window_label);
    if (!made) return Result<json>(made.error());
    return Result<json>(describe(*made.value()));
  }

  static const char* const kModelCommands[] = {
      "append", "prepend", "insert", "remove", "remove_at", "items", "get", "text", "set_text",
      "is_enabled", "set_enabled", "set_accelerator", "is_checked", "set_checked", "set_icon"};
  if (std::none_of(std::begin(kModelCommands), std::end(kModelCommands),
                   [&](const char* c) { return command == c; }))
    return std::nullopt;

  auto target = lookup(args);
  if (!target) return Result<json>(target.error());
  MenuItem& item = *target.value();
  // Helpers built up front but run only by the commands that need them.
  auto need_container = [&]() -> std::optional<Error> {
    if (is_container(item)) return std::nullopt;
    return bad("item " + std::to_string(item.rid) + " is a " + kind_name(item.type) + ", not a Menu or Submenu");
  };
  // Accepts 0 to limit. insert passes the item count, so inserting at the end works; remove_at
  // passes SIZE_MAX and handles a position past the end itself.
  auto position = [&](size_t limit) -> Result<size_t> {
    const json* p = field(args, "position");
    if (!p || !p->is_number_integer() || p->get<int64_t>() < 0) return bad("`position` must be an integer >= 0");
    auto v = static_cast<uint64_t>(p->get<int64_t>());
    if (v > limit)
      return bad("position " + std::to_string(v) + " is past the end (" + std::to_string(item.items.size()) + " items)");
    return static_cast<size_t>(v);
  };

  if (command == "append" || command == "prepend" || command == "insert") {
    if (auto e = need_container()) return Result<json>(*e);
    const json* items = field(args, "items");
    if (!items) return Result<json>(bad("`items` is required"));
    // prepend inserts at 0 and append at the end; the resolved list goes in at once, in its own
    // order.
    size_t at = command == "append" ? item.items.size() : 0;
    if (command == "insert") {
      auto p = position(item.items.size());
      if (!p) return Result<json>(p.error());
      at = p.value();
    }
    // Resolved after the position check, so a bad position creates no items.
    auto children = resolve_items(*items, item, window_label);
    if (!children) return Result<json>(children.error());
    item.items.insert(item.items.begin() + static_cast<std::ptrdiff_t>(at), children.value().begin(),
                      children.value().end());
    // on_command reads this through take_changed and schedules a refresh of the menu bars.
    changed_ = true;
    return Result<json>(json(nullptr));
  }
  if (command == "remove") {
    if (auto e = need_container()) return Result<json>(*e);
    auto child = lookup(args, "item");
    if (!child) return Result<json>(child.error());
    // Pointers are compared, so the child must be a direct item of this menu; the first occurrence
    // is removed.
    auto it = std::find(item.items.begin(), item.items.end(), child.value());
    if (it == item.items.end())
      return Result<json>(Error("item " + std::to_string(child.value()->rid) + " is not in menu " +
                                std::to_string(item.rid)));
    item.items.erase(it);
    changed_ = true;
    return Result<json>(json(nullptr));
  }
  if (command == "remove_at") {
    if (auto e = need_container()) return Result<json>(*e);
    auto p = position(SIZE_MAX);
    if (!p) return Result<json>(p.error());
    // A position past the end is not an error: the command resolves with null and changes nothing.
    if (p.value() >= item.items.size()) return Result<json>(json(nullptr));
    auto removed = item.items[p.value()];
    item.items.erase(item.items.begin() + static_cast<std::ptrdiff_t>(p.value()));
    changed_ = true;
    // The removed item stays in the resource table, so its description remains valid.
    return Result<json>(describe(*removed));
  }
  if (command == "items") {
    if (auto e = need_container()) return Result<json>(*e);
    json list = json::array();
    for (const auto& child : item.items) list.push_back(describe(*child));
    return Result<json>(list);
  }
  if (command == "get") {
    if (auto e = need_container()) return Result<json>(*e);
    auto id = opt_string(args, "id", 256);
    if (!id) return Result<json>(id.error());
    if (!id.value()) return Result<json>(bad("`id` is required"));
    // Submenus are searched too; no match resolves with null.
    const MenuItem* found = find_by_id(item, *id.value());
    return Result<json>(found ? describe(*found) : json(nullptr));
  }

  // The item's own state.
  auto kind_error = [&](const char* what) {
    return Result<json>(bad(std::string("a ") + kind_name(item.type) +
                            (item.type == ItemKind::Predefined ? std::string(" ") + predefined_info(item.predefined).name : std::string()) +
                            " item has no " + what));
  };
  if (command == "text" || command == "set_text" || command == "is_enabled" || command == "set_enabled") {
    // Menus and separators have neither text nor an enabled state; commands whose name contains
    // "text" report text as missing.
    if (!has_text(item)) return kind_error(command.find("text") != std::string::npos ? "text" : "enabled state");
    if (command == "text") return Result<json>(json(item.text));
    if (command == "is_enabled") return Result<json>(json(item.enabled));
    if (command == "set_text") {
      auto text = opt_string(args, "text");
      if (!text) return Result<json>(text.error());
      if (!text.value()) return Result<json>(bad("`text` is required"));
      item.text = *text.value();
    } else {
      auto enabled = need_bool(args, "enabled");
      if (!enabled) return Result<json>(enabled.error());
      item.enabled = enabled.value();
    }
    changed_ = true;
    return Result<json>(json(nullptr));
  }
  if (command == "set_accelerator") {
    // The same rule as in create: containers and separators take no accelerator.
    if (!has_text(item) || is_container(item)) return kind_error("accelerator");
    auto acc = opt_string(args, "accelerator", 128);
    if (!acc) return Result<json>(acc.error());
    if (acc.value())
      if (auto a = parse_accelerator(*acc.value()); !a) return Result<json>(a.error());
    // An absent or null accelerator clears it.
    item.accelerator = acc.value();
    changed_ = true;
    return Result<json>(json(nullptr));
  }
  if (command == "is_checked" || command == "set_checked") {
    if (item.type != ItemKind::Check) return kind_error("checked state");
    if (command == "is_checked") return Result<json>(json(item.checked));
    auto checked = need_bool(args, "checked");
    if (!checked) return Result<json>(checked.error());
    item.checked = checked.value();
    changed_ = true;
    return Result<json>(json(nullptr));
  }
  // set_icon
  if (item.type != ItemKind::Icon) return kind_error("icon");
  // An absent or null icon clears the icon.
  if (const json* icon = field(args, "icon")) {
    auto parsed = parse_icon(*icon, &table_);
    if (!parsed) return Result<json>(parsed.error());
    item.icon = std::move(parsed.value());
  } else {
    item.icon.reset();
  }
  changed_ = true;
  return Result<json>(json(nullptr));
}

// ---- GTK rendering ----

namespace {

// Keys for data stored on each GtkWindow: its menu bar widget and its current accelerator group.
constexpr const char* kBarKey = "pane-menu-bar";
constexpr const char* kAccelKey = "pane-menu-accel";

// Returns a window only if it still has both a GTK window and a web view; no app state or no match
// gives null.
std::shared_ptr<detail::WindowInner> find_window(const AppHandle& app, const std::string& label) {
  if (!app.inner()) return nullptr;
  for (const auto& w : gtk::windows(*app.inner()))
    if (w->label == label && w->window && w->webview) return w;
  return nullptr;
}

// "&File" -> "_File", "&&" -> "&", "_" -> "__".
std::string mnemonic(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '&') {
      if (i + 1 < text.size() && text[i + 1] == '&') {
        out += '&';
        ++i;
      } else {
        out += '_';
      }
    } else if (text[i] == '_') {
      out += "__";
    } else {
      out += text[i];
    }
  }
  return out;
}

// Heap data attached to each signal handler and freed by free_activation when the handler goes.
// The weak_ptr lets widgets outlive their model item without keeping it alive.
struct Activation {
  std::weak_ptr<MenuItem> item;
  AppHandle app;
  std::string window_label;  // the window predefined items act on
  std::function<void()> on_change;
};

void free_activation(gpointer data, GClosure*) { delete static_cast<Activation*>(data); }

// Quit exits the app without needing a window. Every other action needs the window named in the
// activation and does nothing if that window is gone; kinds not listed, such as Separator, do
// nothing.
void run_predefined(const MenuItem& item, const Activation& a) {
  if (item.predefined == Predefined::Quit) {
    a.app.exit(0);
    return;
  }
  auto w = find_window(a.app, a.window_label);
  if (!w) return;
  auto edit = [&](const char* command) { webkit_web_view_execute_editing_command(w->webview, command); };
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w->window));
  // An unrealized window has no GdkWindow and counts as not fullscreen.
  GdkWindowState state = gw ? gdk_window_get_state(gw) : GdkWindowState(0);
  switch (item.predefined) {
    case Predefined::Undo: edit(WEBKIT_EDITING_COMMAND_UNDO); break;
    case Predefined::Redo: edit(WEBKIT_EDITING_COMMAND_REDO); break;
    case Predefined::Cut: edit(WEBKIT_EDITING_COMMAND_CUT); break;
    case Predefined::Copy: edit(WEBKIT_EDITING_COMMAND_COPY); break;
    case Predefined::Paste: edit(WEBKIT_EDITING_COMMAND_PASTE); break;
    case Predefined::SelectAll: edit(WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
    case Predefined::Minimize: gtk_window_iconify(w->window); break;
    case Predefined::Maximize:
      if (gtk_window_is_maximized(w->window)) gtk_window_unmaximize(w->window);
      else gtk_window_maximize(w->window);
      break;
    case Predefined::Fullscreen:
      if (state & GDK_WINDOW_STATE_FULLSCREEN) gtk_window_unfullscreen(w->window);
      else gtk_window_fullscreen(w->window);
      break;
    case Predefined::Hide: gtk_widget_hide(GTK_WIDGET(w->window)); break;
    case Predefined::CloseWindow: gtk_window_close(w->window); break;
    case Predefined::About: {
      const PackageInfo& pkg = a.app.package_info();
      auto text = [&](const char* key, std::string fallback) {
        auto v = item.about.is_object() ? item.about.value(key, json()) : json();
        return v.is_string() ? v.get<std::string>() : fallback;
      };
      std::string name = text("name", pkg.name), version = text("version", pkg.version.to_string());
      std::string comments = text("comments", std::string(pkg.description));
      std::string copyright = text("copyright", ""), website = text("website", "");
      gtk_show_about_dialog(w->window, "program-name", name.c_str(), "version", version.c_str(),
                            "comments", comments.empty() ? nullptr : comments.c_str(), "copyright",
                            copyright.empty() ? nullptr : copyright.c_str(), "website",
                            website.empty() ? nullptr : website.c_str(), nullptr);
      break;
    }
    default: break;
  }
}

// Sends kMenuEvent to the item's own window; a failed send is only logged to stderr.
void emit_activation(const Activation& a, const MenuItem& item, json payload) {
  if (auto r = events(a.app).emit_to(item.window_label, kMenuEvent, std::move(payload)); !r)
    std::fprintf(stderr, "pane: menu event not sent: %s\n", r.error().what());
}

// An item that no longer exists does nothing. Predefined items act in the app; every other kind
// only notifies its page with rid and id.
void on_activate(GtkMenuItem*, gpointer data) {
  auto* a = static_cast<Activation*>(data);
  auto item = a->item.lock();
  if (!item) return;
  if (item->type == ItemKind::Predefined) {
    run_predefined(*item, *a);
  } else {
    emit_activation(*a, *item, {{"rid", item->rid}, {"id", item->id}});
  }
}

// The model takes the widget's state before the event is sent; on_change then asks for the bars to
// be rebuilt, so other renderings of the item show the same state.
void on_toggled(GtkCheckMenuItem* widget, gpointer data) {
  auto* a = static_cast<Activation*>(data);
  auto item = a->item.lock();
  if (!item) return;
  item->checked = gtk_check_menu_item_get_active(widget);
  emit_activation(*a, *item, {{"rid", item->rid}, {"id", item->id}, {"checked", item->checked}});
  if (a->on_change) a->on_change();
}

// accel is null for popups, so their accelerators are displayed but not bound.
struct RenderContext {
  AppHandle app;
  std::string window_label;
  GtkAccelGroup* accel = nullptr;  // window menus: the accelerators work while the window has focus
  std::function<void()> on_change;
};

void fill_shell(GtkMenuShell* shell, const MenuItem& menu, const RenderContext& ctx);

// Builds and shows one widget per item. Each handler gets its own Activation, owned by the signal
// connection; submenus and separators have no handler, so theirs is deleted at once.
GtkWidget* render_item(const std::shared_ptr<MenuItem>& item, const RenderContext& ctx) {
  GtkWidget* w = nullptr;
  // mnemonic turns "&File" into "_File" for GTK.
  std::string label = mnemonic(item->text);
  auto* activation = new Activation{item, ctx.app, ctx.window_label, ctx.on_change};
  switch (item->type) {
    case ItemKind::Check:
      w = gtk_check_menu_item_new_with_mnemonic(label.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), item->checked);
      g_signal_connect_data(w, "toggled", G_CALLBACK(on_toggled), activation, free_activation, GConnectFlags(0));
      break;
    // An Icon item is a plain menu item holding a box with a 16x16 image and an accel label tied
    // to the item, so its accelerator text can still be shown.
    case ItemKind::Icon: {
      w = gtk_menu_item_new();
      GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
      GtkWidget* image = gtk_image_new();
      if (item->icon) {
        GdkPixbuf* pixbuf = icon_pixbuf(*item->icon, 16);
        gtk_image_set_from_pixbuf(GTK_IMAGE(image), pixbuf);
        g_object_unref(pixbuf);
      }
      gtk_widget_set_size_request(image, 16, 16);
      GtkWidget* text = gtk_accel_label_new(label.c_str());
      gtk_label_set_use_underline(GTK_LABEL(text), TRUE);
      gtk_label_set_xalign(GTK_LABEL(text), 0.0f);
      gtk_accel_label_set_accel_widget(GTK_ACCEL_LABEL(text), w);
      gtk_box_pack_start(GTK_BOX(box), image, FALSE, FALSE, 0);
      gtk_box_pack_start(GTK_BOX(box), text, TRUE, TRUE, 0);
      gtk_container_add(GTK_CONTAINER(w), box);
      gtk_widget_show_all(box);
      g_signal_connect_data(w, "activate", G_CALLBACK(on_activate), activation, free_activation, GConnectFlags(0));
      break;
    }
    case ItemKind::Submenu: {
      w = gtk_menu_item_new_with_mnemonic(label.c_str());
      GtkWidget* sub = gtk_menu_new();
      // Submenus share the bar's accelerator group, so their items' accelerators work from the
      // window.
      if (ctx.accel) gtk_menu_set_accel_group(GTK_MENU(sub), ctx.accel);
      fill_shell(GTK_MENU_SHELL(sub), *item, ctx);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
      delete activation;
      activation = nullptr;
      break;
    }
    case ItemKind::Predefined:
      if (item->predefined == Predefined::Separator) {
        delete activation;
        w = gtk_separator_menu_item_new();
        gtk_widget_show(w);
        // Separators return early and skip the enabled and accelerator steps.
        return w;
      }
      // Other predefined items render like normal items; on_activate tells them apart.
      [[fallthrough]];
    default:
      w = gtk_menu_item_new_with_mnemonic(label.c_str());
      g_signal_connect_data(w, "activate", G_CALLBACK(on_activate), activation, free_activation, GConnectFlags(0));
      break;
  }
  gtk_widget_set_sensitive(w, item->enabled);
  // An accelerator that does not parse is skipped; create and set_accelerator refuse such strings.
  if (item->accelerator && item->type != ItemKind::Submenu) {
    if (auto acc = parse_accelerator(*item->accelerator)) {
      // The label that shows the accelerator text: the bin child for plain items, or the box's
      // second child (the accel label) for Icon items.
      GtkWidget* child = item->type == ItemKind::Icon ? nullptr : gtk_bin_get_child(GTK_BIN(w));
      if (item->type == ItemKind::Icon) {
        GList* kids = gtk_container_get_children(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(w))));
        if (kids && kids->next) child = GTK_WIDGET(kids->next->data);
        g_list_free(kids);
      }
      if (child && GTK_IS_ACCEL_LABEL(child))
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), acc.value().key, acc.value().mods);
      if (ctx.accel)
        gtk_widget_add_accelerator(w, "activate", ctx.accel, acc.value().key, acc.value().mods, GTK_ACCEL_VISIBLE);
    }
  }
  gtk_widget_show(w);
  return w;
}

// Children are rendered in model order, and each call builds fresh widgets.
void fill_shell(GtkMenuShell* shell, const MenuItem& menu, const RenderContext& ctx) {
  for (const auto& child : menu.items) gtk_menu_shell_append(shell, render_item(child, ctx));
}

}  // namespace

namespace {
// The menu plugin's hook that shows model changes made from a popup on the menu bars.
struct MenuRefresh {
  std::function<void()> run;
};
}  // namespace

// The popup gets no accelerator group; its check items use the plugin's refresh hook, when the app
// holds one, to update the menu bars.
GtkWidget* render_popup_menu(const AppHandle& app, const std::shared_ptr<MenuItem>& menu,
                             const std::string& window_label) {
  GtkWidget* popup = gtk_menu_new();
  std::function<void()> on_change;
  if (auto* refresh = app.try_state<MenuRefresh>()) on_change = refresh->run;
  fill_shell(GTK_MENU_SHELL(popup), *menu, RenderContext{app, window_label, nullptr, on_change});
  return popup;
}

// ---- The plugin ----

namespace {

// Run as an idle callback, so the popup is destroyed only after the chosen item's handler has run.
gboolean destroy_widget(gpointer widget) {
  gtk_widget_destroy(GTK_WIDGET(widget));
  return G_SOURCE_REMOVE;
}

// Holds the model store, the app-wide menu and the menu shown by each window label; menu bars are
// rebuilt from the model after each change.
class MenuPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "menu"; }

  void initialize(AppHandle& app) override {
    // The store uses the app's resource table, so menu items and images share one id space.
    store_ = std::make_unique<MenuStore>(resource_table(app));
    if (!app.inner()) return;
    app_ = app;
    // Registers the hook that popups use to refresh the bars after a check item toggles.
    app.manage(MenuRefresh{[this] { schedule_refresh(); }});
    // Windows made after set_as_app_menu get the application menu too.
    gtk::add_webview_attach_hook(*app.inner(), [this](WebKitWebView*, const std::shared_ptr<detail::WindowInner>& w) {
      if (app_menu_) attach(*w, app_menu_);
    });
  }

  bool on_command(const std::string& command, Invoke& call) override {
    // Creates the store when initialize has not already done so.
    if (!store_) store_ = std::make_unique<MenuStore>(resource_table(call.app()));
    const std::string& label = call.caller().window_label;
    // Model commands are answered here; a change made by any of them schedules one refresh of the
    // bars.
    if (auto r = store_->run(command, call.args(), label)) {
      if (store_->take_changed()) schedule_refresh();
      if (r->ok()) call.resolve(std::move(r->value()));
      else call.reject(r->error().what());
      return true;
    }
    if (command == "set_as_help_menu_for_nsapp" || command == "set_as_windows_menu_for_nsapp") {
      call.reject(command + " is macOS-only");
      return true;
    }
    if (command == "popup") {
      popup(call);
      return true;
    }
    if (command == "set_as_window_menu" || command == "set_as_app_menu") {
      set_menu(command == "set_as_app_menu", call);
      return true;
    }
    return false;
  }

 private:
  // Sets out only on success; an item that is not a Menu or Submenu cannot be shown as a menu.
  std::optional<Error> menu_arg(Invoke& call, std::shared_ptr<MenuItem>* out) {
    auto menu = store_->lookup(call.args());
    if (!menu) return menu.error();
    if (!is_container(*menu.value()))
      return Error("invalid args: item " + std::to_string(menu.value()->rid) + " is a " +
                   kind_name(menu.value()->type) + ", not a Menu or Submenu");
    *out = menu.value();
    return std::nullopt;
  }

  // Uses the calling page's window when `window` is absent or null.
  Result<std::shared_ptr<detail::WindowInner>> window_arg(Invoke& call) {
    auto label = opt_string(call.args(), "window", 256);
    if (!label) return label.error();
    std::string name = label.value().value_or(call.caller().window_label);
    auto w = find_window(call.app(), name);
    if (!w) return Error("no open window '" + name + "'");
    return w;
  }

  void popup(Invoke& call) {
    std::shared_ptr<MenuItem> menu;
    if (auto e = menu_arg(call, &menu)) return call.reject(e->what());
    auto w = window_arg(call);
    if (!w) return call.reject(w.error().what());
    GtkWidget* view = GTK_WIDGET(w.value()->webview);
    GtkWidget* top = GTK_WIDGET(w.value()->window);
    GdkWindow* gw = gtk_widget_get_window(top);
    // A popup needs a realized, mapped toplevel to be placed on.
    if (!gw || !gtk_widget_get_mapped(top)) return call.reject("the window is not shown");

    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(top));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    // A 1x1 rectangle at the anchor point; it stays at the window's origin when there is neither
    // `at` nor a pointer.
    GdkRectangle rect{0, 0, 1, 1};
    if (const json* at = field(call.args(), "at")) {
      const json* x = field(*at, "x");
      const json* y = field(*at, "y");
      // x and y must be finite numbers no larger than one million in absolute value.
      if (!x || !y || !x->is_number() || !y->is_number() || !std::isfinite(x->get<double>()) ||
          !std::isfinite(y->get<double>()) || std::abs(x->get<double>()) > 1e6 || std::abs(y->get<double>()) > 1e6)
        return call.reject("invalid args: `at` must be {x, y} in the page's pixels");
      // Page coordinates are CSS pixels of the web view (scaled by its zoom); the popup is
      // placed on the toplevel's window.
      double zoom = webkit_web_view_get_zoom_level(w.value()->webview);
      // At zoom 1.5, x = 100 becomes 150 before translation into the toplevel's coordinates.
      gtk_widget_translate_coordinates(view, top, static_cast<int>(std::lround(x->get<double>() * zoom)),
                                       static_cast<int>(std::lround(y->get<double>() * zoom)), &rect.x, &rect.y);
    } else if (pointer) {
      // Without `at`, the menu opens at the pointer's current position in the window.
      gdk_window_get_device_position(gw, pointer, &rect.x, &rect.y, nullptr);
    }
    GtkWidget* m = render_popup_menu(call.app(), menu, w.value()->label);
    gtk_menu_attach_to_widget(GTK_MENU(m), view, nullptr);
    // The chosen item activates after the menu deactivates: destroy it later.
    g_signal_connect(m, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                       g_idle_add(destroy_widget, shell);
                     }),
                     nullptr);
    // A page's call has no input event of its own: the menu opens as if by a right-button
    // press now (GTK takes the grab's device and time from it).
    GdkEvent* trigger = gtk_get_current_event();
    // A synthetic press is built only when no current event exists; it holds its own reference to
    // the window.
    if (!trigger) {
      trigger = gdk_event_new(GDK_BUTTON_PRESS);
      trigger->button.window = GDK_WINDOW(g_object_ref(gw));
      trigger->button.time = GDK_CURRENT_TIME;
      trigger->button.button = GDK_BUTTON_SECONDARY;
      if (pointer) gdk_event_set_device(trigger, pointer);
    }
    gtk_menu_popup_at_rect(GTK_MENU(m), gw, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, trigger);
    // gtk_get_current_event returns a copy, so both kinds of trigger are freed here.
    gdk_event_free(trigger);
    if (!gtk_widget_get_visible(m)) {  // GTK gives up when it cannot grab the pointer
      gtk_widget_destroy(m);
      return call.reject("the menu could not be shown: another program holds the pointer");
    }
    // Resolves once the menu is shown, not when an item is chosen; choices arrive later as menu
    // events.
    call.resolve(nullptr);
  }

  // Resolves with the menu shown before this call if its rid still names it in the resource table,
  // and with null otherwise.
  void set_menu(bool app_wide, Invoke& call) {
    std::shared_ptr<MenuItem> menu;
    if (auto e = menu_arg(call, &menu)) return call.reject(e->what());
    std::shared_ptr<MenuItem> previous;
    // The app-wide menu replaces the bar of every open window, including windows with their own
    // menu, and the hook in initialize attaches it to later windows.
    if (app_wide) {
      previous = app_menu_;
      app_menu_ = menu;
      for (const auto& w : gtk::windows(*call.app().inner()))
        if (w->window && w->webview) attach(*w, menu);
    } else {
      auto w = window_arg(call);
      if (!w) return call.reject(w.error().what());
      // previous is the window's current menu, which may be the app menu.
      if (auto it = window_menus_.find(w.value()->label); it != window_menus_.end()) previous = it->second;
      attach(*w.value(), menu);
    }
    // Comparing the table's entry with previous confirms the rid still names this same item.
    call.resolve(previous && resource_table(call.app()).get(previous->rid) == previous
                     ? MenuStore::describe(*previous)
                     : json(nullptr));
  }

  // Puts a menu bar above the web view (the window's content gets a vertical box) and fills it.
  void attach(detail::WindowInner& w, const std::shared_ptr<MenuItem>& menu) {
    // Each window's bar is created once and reused; later calls only refill it.
    window_menus_[w.label] = menu;
    GtkWidget* bar = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(w.window), kBarKey));
    if (!bar) {
      // The window's content (the web view) moves below the bar; the web view keeps its page.
      GtkWidget* content = gtk_bin_get_child(GTK_BIN(w.window));
      GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
      bar = gtk_menu_bar_new();
      gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
      if (content) {
        // The extra reference keeps the web view alive while it is outside any container.
        g_object_ref(content);
        gtk_container_remove(GTK_CONTAINER(w.window), content);
        gtk_box_pack_start(GTK_BOX(box), content, TRUE, TRUE, 0);
        g_object_unref(content);
      }
      gtk_container_add(GTK_CONTAINER(w.window), box);
      gtk_widget_show(bar);
      gtk_widget_show(box);
      g_object_set_data(G_OBJECT(w.window), kBarKey, bar);
      // When the window is destroyed, its label leaves window_menus_; the Forget data is freed
      // when the handler goes.
      struct Forget {
        MenuPlugin* plugin;
        std::string label;
      };
      g_signal_connect_data(w.window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                              auto* f = static_cast<Forget*>(data);
                              f->plugin->window_menus_.erase(f->label);
                            }),
                            new Forget{this, w.label},
                            [](gpointer data, GClosure*) { delete static_cast<Forget*>(data); },
                            GConnectFlags(0));
    }
    fill_bar(w, bar, *menu);
  }

  // The old widgets and accelerator group are removed before rendering, so no accelerator is bound
  // twice. The new group belongs to the window's data and is unref'd when it is replaced or the
  // window goes.
  void fill_bar(detail::WindowInner& w, GtkWidget* bar, const MenuItem& menu) {
    gtk_container_foreach(GTK_CONTAINER(bar), [](GtkWidget* c, gpointer) { gtk_widget_destroy(c); }, nullptr);
    if (auto* old = static_cast<GtkAccelGroup*>(g_object_get_data(G_OBJECT(w.window), kAccelKey)))
      gtk_window_remove_accel_group(w.window, old);
    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_window_add_accel_group(w.window, accel);
    g_object_set_data_full(G_OBJECT(w.window), kAccelKey, accel, g_object_unref);
    fill_shell(GTK_MENU_SHELL(bar), menu, RenderContext{app_, w.label, accel, [this] { schedule_refresh(); }});
  }

  // Menu bars show the model again once the current main-loop turn is over (a bar is never
  // rebuilt from inside one of its own signal handlers).
  void schedule_refresh() {
    // At most one idle refresh is pending at a time; nothing is scheduled when no window has a
    // menu.
    if (refresh_pending_ || !app_.inner() || window_menus_.empty()) return;
    refresh_pending_ = true;
    g_idle_add(
        [](gpointer self) {
          // refresh clears the flag first, so changes made while it runs schedule another pass.
          static_cast<MenuPlugin*>(self)->refresh();
          return G_SOURCE_REMOVE;
        },
        this);
  }

  // Refills the bar of each open window that has a menu, and keeps only the entries whose labels
  // still have an open window.
  void refresh() {
    refresh_pending_ = false;
    std::map<std::string, std::shared_ptr<MenuItem>> live;
    for (const auto& w : gtk::windows(*app_.inner())) {
      auto it = window_menus_.find(w->label);
      if (it == window_menus_.end() || !w->window) continue;
      live.insert(*it);
      if (auto* bar = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(w->window), kBarKey)))
        fill_bar(*w, bar, *it->second);
    }
    window_menus_ = std::move(live);  // forget closed windows
  }

  // Set only when the app has inner state; schedule_refresh does nothing without it.
  AppHandle app_;
  std::unique_ptr<MenuStore> store_;
  // The menu that set_as_app_menu chose, attached to windows made later.
  std::shared_ptr<MenuItem> app_menu_;
  // Window label to the menu its bar shows.
  std::map<std::string, std::shared_ptr<MenuItem>> window_menus_;
  bool refresh_pending_ = false;
};

}  // namespace

std::unique_ptr<Plugin> make_menu_plugin() { return std::make_unique<MenuPlugin>(); }

}  // namespace pane::plugins
