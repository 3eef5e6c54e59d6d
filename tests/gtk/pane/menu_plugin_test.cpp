// The menu and tray plugins through the whole shell: menus made by page script, shown as
// popups and menu bars, picked with a real pointer (xdotool); tray icons in a real XEmbed tray
// host (trayer). Needs a display; the pointer cases xdotool, the tray case trayer.
// Browsing data goes to the binary's temporary home (window_plugin_test.cpp).

#define GDK_DISABLE_DEPRECATION_WARNINGS  // the tray case reads GtkStatusIcon state

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "gtk_test_support.hpp"
#include "pane/plugins/tray.hpp"

namespace pane {
namespace {

using nlohmann::json;
using namespace gtk_test;

const char* kPage = "<!doctype html><html><body style=\"margin:0\"><p>menus</p></body></html>";

// Grants every command listed in the event, menu, resources and tray permission manifests under
// PANE_SOURCE_DIR, each as "plugin:<plugin>|<command>"; a command "new" in tray.json would become
// "plugin:tray|new". json::parse throws on a missing or malformed manifest, which fails the suite
// setup.
ResolvedTables menu_and_tray_grants() {  // and the event bus and resources they rely on
  std::vector<std::string> keys;
  for (const char* plugin : {"event", "menu", "resources", "tray"}) {
    json manifest = json::parse(read_file(std::string(PANE_SOURCE_DIR) + "/permissions/" + plugin + ".json"));
    for (const auto& c : manifest["commands"])
      keys.push_back("plugin:" + std::string(plugin) + "|" + c.get<std::string>());
  }
  return grant_everywhere(keys);
}

// Moves the pointer and waits 0.3 s so the widget under it sees the pointer arrive before the
// press; button 1 is the left button and 3 the right. Returns whether xdotool succeeded.
bool click_at(int x, int y, int button = 1) {
  return xdotool({"mousemove", std::to_string(x), std::to_string(y), "sleep", "0.3", "click",
                  std::to_string(button)});
}

// The popup menu on screen, if one is.
GtkMenu* shown_popup() {
  // Each popup menu sits in its own toplevel window whose child is the GtkMenu; only a mapped one
  // counts, and if several are mapped the last in the list wins.
  GtkMenu* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    if (child && GTK_IS_MENU(child) && gtk_widget_get_mapped(child)) found = GTK_MENU(child);
  }
  // The toplevels in the list are not referenced by GTK, so only the list itself is freed.
  g_list_free(tops);
  return found;
}

// Returns null when n is past the last child. Separators count as children: in kMakeMenu's menu,
// index 1 is the separator, so beta is index 2 and off is index 3.
GtkWidget* nth_child(GtkWidget* container, guint n) {
  GList* kids = gtk_container_get_children(GTK_CONTAINER(container));
  GtkWidget* w = static_cast<GtkWidget*>(g_list_nth_data(kids, n));
  g_list_free(kids);
  return w;
}

// The centre of a widget on the screen.
std::pair<int, int> screen_centre(GtkWidget* w) {
  GtkWidget* top = gtk_widget_get_toplevel(w);
  int x = 0, y = 0, ox = 0, oy = 0;
  GtkAllocation a;
  gtk_widget_get_allocation(w, &a);
  // The allocation's centre is translated into the toplevel's coordinates and then offset by the
  // toplevel's screen origin. Example: a 100x20 item at (10, 30) in a toplevel at (200, 150) gives
  // (60, 40), then (260, 190).
  gtk_widget_translate_coordinates(w, top, a.width / 2, a.height / 2, &x, &y);
  gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
  return {ox + x, oy + y};
}

std::string item_label(GtkWidget* item) {
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(item));
  // Empty when the item's child is not a label.
  return child && GTK_IS_LABEL(child) ? gtk_label_get_text(GTK_LABEL(child)) : "";
}

class MenuPlugin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without a display app_ stays null, and SetUp skips every test.
    if (!std::getenv("DISPLAY")) return;
    static std::vector<std::string> sources;
    // pane.js comes first, then the core scripts the menu and tray APIs rely on.
    for (const char* name : {"pane.js", "core/event.js", "core/menu.js", "core/resources.js", "core/tray.js"})
      sources.push_back(pane_script(name));
    Context context = page_context("dev.pane.menu-test", kPage, sources, menu_and_tray_grants());
    // One app serves every test in the suite; each test opens and destroys its own windows.
    app_ = build_app(std::move(context));
  }

  void SetUp() override {
    if (!app_) GTEST_SKIP() << "no display";
  }

  detail::WindowInner& open(const std::string& label) {
    // Undecorated, so the window's origin is the web view's corner, which the popup placement
    // check relies on.
    auto inner = loaded(WebviewWindowBuilder(*app_, label, WebviewUrl::app("index.html"))
                            .decorations(false)
                            .inner_size(420, 300)
                            .build());
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(inner->window));
    // EXPECT rather than ASSERT, because a reference must still be returned; the window is kept in
    // windows_ either way so TearDown destroys it.
    EXPECT_TRUE(spin_until([&] { return g && gdk_window_is_viewable(g); }, 10));
    windows_.push_back(inner);
    return *inner;
  }

  void TearDown() override {
    // A test that fails midway can leave a popup open; each is popped down and the main loop
    // drained so that shown_popup no longer finds it, before the windows go.
    while (GtkMenu* m = shown_popup()) {
      gtk_menu_popdown(m);
      spin_until([] { return !g_main_context_pending(nullptr); }, 2);
    }
    destroy_windows(windows_);
  }

  // Runs an async function body in the page; its answer as JSON.
  static json run(detail::WindowInner& w, const std::string& body) { return run_script(w, body); }

  // Waits until the page's `picked` list has `n` entries; returns it.
  static json picked(detail::WindowInner& w, size_t n) {
    json list;
    // Polls the page until enough picks arrive or time runs out; the last list read is returned
    // either way, so a failed comparison shows what the page had.
    spin_until([&] {
      list = run(w, "return window.picked;");
      return list.is_array() && list.size() >= n;
    }, 10);
    return list;
  }

  // Shared by all tests of the suite; built once in SetUpTestSuite.
  static inline App* app_ = nullptr;
  std::vector<std::shared_ptr<detail::WindowInner>> windows_;
};

// The body runs in one page script: M is local to it, but window.picked and window.menu stay
// global, so later scripts can use menu and picked directly. Items in order: alpha, separator,
// beta, and off (disabled).
constexpr const char* kMakeMenu = R"(
  window.picked = [];
  const M = __PANE__.menu;
  const alpha = await M.MenuItem.new({id: 'alpha', text: '&Alpha', accelerator: 'Ctrl+Shift+A',
                                      action: id => picked.push(id)});
  const beta = await M.CheckMenuItem.new({id: 'beta', text: 'Beta',
                                          action: (id, e) => picked.push(id + ':' + e.checked)});
  const off = await M.MenuItem.new({id: 'off', text: 'Off', enabled: false, action: id => picked.push(id)});
  const sep = await M.PredefinedMenuItem.new({item: 'Separator'});
  window.menu = await M.Menu.new({items: [alpha, sep, beta, off]});
)";

TEST_F(MenuPlugin, PopupAtAPositionAndPickItemsWithThePointer) {
  if (!have_program("xdotool")) GTEST_SKIP() << "no xdotool";
  detail::WindowInner& w = open("main");
  // The position is in page coordinates, relative to the calling window.
  ASSERT_EQ(run(w, std::string(kMakeMenu) + "await menu.popup({x: 40, y: 50}); return 'shown';"), "shown");
  GtkMenu* menu = nullptr;
  ASSERT_TRUE(spin_until([&] { return (menu = shown_popup()) != nullptr; }, 10));

  // Placed at the page's point, over the calling window.
  int vx = 0, vy = 0, mx = 0, my = 0;
  gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(w.window)), &vx, &vy);
  gdk_window_get_origin(gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(menu))), &mx, &my);
  // Two pixels of slack for the menu's placement.
  EXPECT_NEAR(mx - vx, 40, 2);
  EXPECT_NEAR(my - vy, 50, 2);

  GtkWidget* alpha = nth_child(GTK_WIDGET(menu), 0);
  ASSERT_NE(alpha, nullptr);
  // The '&' in '&Alpha' marks a mnemonic and is removed from the shown label.
  EXPECT_EQ(item_label(alpha), "Alpha");  // the mnemonic mark is not shown
  // Index 3 is the 'off' item, created with enabled: false.
  EXPECT_FALSE(gtk_widget_get_sensitive(nth_child(GTK_WIDGET(menu), 3)));
  auto [ax, ay] = screen_centre(alpha);
  ASSERT_TRUE(click_at(ax, ay));
  EXPECT_EQ(picked(w, 1), json({"alpha"}));
  // Picking an item closes the popup.
  EXPECT_TRUE(spin_until([] { return shown_popup() == nullptr; }, 5));

  // At the pointer this time; the check item toggles and the model follows.
  ASSERT_EQ(run(w, "await menu.popup(); return 'shown';"), "shown");
  ASSERT_TRUE(spin_until([&] { return (menu = shown_popup()) != nullptr; }, 10));
  auto [bx, by] = screen_centre(nth_child(GTK_WIDGET(menu), 2));
  ASSERT_TRUE(click_at(bx, by));
  // The check item starts unchecked, so the first click reports checked true.
  EXPECT_EQ(picked(w, 2), json({"alpha", "beta:true"}));
  // items() returns all four items; the destructuring skips alpha and the separator.
  EXPECT_EQ(run(w, "const [, , beta] = await menu.items(); return await beta.isChecked();"), true);
}

TEST_F(MenuPlugin, WindowMenuBarFollowsTheModelAndItsAccelerators) {
  detail::WindowInner& w = open("main");
  json first = run(w, std::string(kMakeMenu) + R"(
    const file = await M.Submenu.new({id: 'file', text: '&File'});
    await file.append(await menu.items());
    window.bar = await M.Menu.new({id: 'bar', items: [file]});
    return [await bar.setAsWindowMenu(), bar.rid];)");
  ASSERT_TRUE(first.is_array()) << first;
  // setAsWindowMenu resolves to the menu it replaces; there was none yet.
  EXPECT_EQ(first[0], nullptr);  // no menu before

  // The window's content is now a box: the menu bar above the web view.
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(w.window));
  ASSERT_TRUE(GTK_IS_BOX(box));
  GtkWidget* bar = nth_child(box, 0);
  ASSERT_TRUE(GTK_IS_MENU_BAR(bar));
  EXPECT_EQ(nth_child(box, 1), GTK_WIDGET(w.webview));
  EXPECT_EQ(item_label(nth_child(bar, 0)), "File");

  // A change to the model shows on the bar.
  EXPECT_EQ(run(w, "await (await bar.get('file')).setText('F&iles'); return 1;"), 1);
  // The bar updates asynchronously; 'F&iles' is shown as Files.
  ASSERT_TRUE(spin_until([&] { return nth_child(bar, 0) && item_label(nth_child(bar, 0)) == "Files"; }, 5));

  // The window's accelerators activate items.
  EXPECT_TRUE(gtk_accel_groups_activate(G_OBJECT(w.window), GDK_KEY_a,
                                        GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)));
  EXPECT_EQ(picked(w, 1), json({"alpha"}));

  // A predefined item acts on the window's page natively.
  EXPECT_EQ(run(w, "await (await bar.get('file')).append(await __PANE__.menu.PredefinedMenuItem.new("
                   "{item: 'SelectAll'})); return 1;"), 1);
  // Retried because the appended item's accelerator may not be installed yet; plain Ctrl+A is the
  // accelerator of the SelectAll item.
  ASSERT_TRUE(spin_until([&] {
    return gtk_accel_groups_activate(G_OBJECT(w.window), GDK_KEY_a, GDK_CONTROL_MASK);
  }, 5));
  json selected;
  // Selecting all the page selects its one paragraph, whose text is "menus".
  EXPECT_TRUE(spin_until([&] { return (selected = run(w, "return String(getSelection());")) == "menus"; }, 5))
      << selected;

  // The page still answers after the web view moved into the box; the previous menu is returned.
  json again = run(w, "const other = await __PANE__.menu.Menu.new({}); const prev = await other.setAsWindowMenu();"
                      " return prev && prev.rid;");
  // The replaced menu is bar, so its rid matches the one returned first.
  EXPECT_EQ(again, first[1]);
}

TEST_F(MenuPlugin, AppMenuGoesToEveryWindowIncludingNewOnes) {
  detail::WindowInner& a = open("main");
  // Set from window a only, before window b exists.
  ASSERT_EQ(run(a, "const m = await __PANE__.menu.Menu.default(); await m.setAsAppMenu(); return 1;"), 1);
  detail::WindowInner& b = open("second");
  for (detail::WindowInner* w : {&a, &b}) {
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(w->window));
    ASSERT_TRUE(GTK_IS_BOX(box)) << w->label;
    GtkWidget* bar = nth_child(box, 0);
    ASSERT_TRUE(GTK_IS_MENU_BAR(bar));
    // Index 1 of the default menu's bar is expected to read Edit, in both windows.
    EXPECT_EQ(item_label(nth_child(bar, 1)), "Edit");
  }
  // This command is refused on this platform whatever the arguments, so rid 1 is only a
  // placeholder.
  json r = run(b, "return await __PANE__.invoke('plugin:menu|set_as_windows_menu_for_nsapp', {rid: 1})"
                  ".then(() => 'resolved', e => e);");
  EXPECT_EQ(r, "set_as_windows_menu_for_nsapp is macOS-only");
}

// A tray host for the test's display, stopped at the end.
class TrayHost {
 public:
  TrayHost() {
    gchar* argv[] = {const_cast<gchar*>("trayer"), const_cast<gchar*>("--edge"), const_cast<gchar*>("top"),
                     const_cast<gchar*>("--align"), const_cast<gchar*>("left"),
                     const_cast<gchar*>("--widthtype"), const_cast<gchar*>("pixel"),
                     const_cast<gchar*>("--width"), const_cast<gchar*>("120"),
                     const_cast<gchar*>("--heighttype"), const_cast<gchar*>("pixel"),
                     const_cast<gchar*>("--height"), const_cast<gchar*>("32"), nullptr};
    // Output is discarded; started_ stays false if trayer cannot be spawned.
    started_ = g_spawn_async(nullptr, argv, nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                                                                   G_SPAWN_STDERR_TO_DEV_NULL),
                             nullptr, nullptr, &pid_, nullptr);
  }
  ~TrayHost() {
    // Stops the host only if it was started.
    if (started_) kill(pid_, SIGTERM);
  }
  bool started() const { return started_; }

 private:
  GPid pid_ = 0;
  bool started_ = false;
};

TEST_F(MenuPlugin, TrayIconInATrayHostReportsClicksAndShowsItsMenu) {
  if (!have_program("trayer") || !have_program("xdotool")) GTEST_SKIP() << "needs trayer and xdotool";
  detail::WindowInner& w = open("main");
  // tray_unavailable() being false before trayer starts means another host is already present, and
  // the refusal case could not be checked.
  if (!plugins::tray_unavailable()) GTEST_SKIP() << "another tray host runs on this display";
  json refused = run(w, "return await __PANE__.tray.TrayIcon.new({}).then(() => 'made', e => e);");
  // Made before the host starts, so creating an icon must be refused.
  EXPECT_EQ(refused, "no system tray is available: no tray host runs on this display");

  TrayHost host;
  ASSERT_TRUE(host.started());
  // Waits until the plugin notices the newly started host.
  ASSERT_TRUE(spin_until([] { return !plugins::tray_unavailable(); }, 10));

  // The icon data is 16 × 16 × 4 = 1024 bytes of RGBA. getById must return the same resource, and
  // a second icon with the same id must be rejected.
  json made = run(w, std::string(kMakeMenu) + R"(
    window.clicks = [];
    const tray = await __PANE__.tray.TrayIcon.new({id: 'main-tray', tooltip: 'Kelvara', menu,
      showMenuOnLeftClick: false, icon: {rgba: new Uint8Array(16 * 16 * 4).fill(200), width: 16, height: 16},
      action: e => clicks.push(e.button + ':' + e.buttonState)});
    const again = await __PANE__.tray.TrayIcon.getById('main-tray');
    const dup = await __PANE__.tray.TrayIcon.new({id: 'main-tray'}).then(() => 'made', e => e);
    return [tray.rid, again.rid, dup];)");
  ASSERT_TRUE(made.is_array()) << made;
  EXPECT_EQ(made[0], made[1]);
  EXPECT_EQ(made[2], "a tray icon with id 'main-tray' already exists");

  // Looks up the icon's resource by its rid so the test can inspect its GtkStatusIcon directly.
  auto tray = std::dynamic_pointer_cast<plugins::TrayIcon>(resource_table(app_->handle()).get(made[0].get<uint64_t>()));
  ASSERT_TRUE(tray);
  ASSERT_TRUE(spin_until([&] { return gtk_status_icon_is_embedded(tray->icon); }, 10));
  GdkRectangle area{};
  ASSERT_TRUE(spin_until([&] {
    // The geometry can be unavailable or tiny until the host lays the icon out, so the wait is for
    // a width above 1.
    return gtk_status_icon_get_geometry(tray->icon, nullptr, &area, nullptr) && area.width > 1;
  }, 10));
  EXPECT_STREQ(gtk_status_icon_get_tooltip_text(tray->icon), "Kelvara");

  // A left click reaches the page as press and release; the menu waits for the right button.
  ASSERT_TRUE(click_at(area.x + area.width / 2, area.y + area.height / 2, 1));
  json clicks;
  EXPECT_TRUE(spin_until([&] { return (clicks = run(w, "return clicks;")).size() >= 2; }, 10));
  EXPECT_EQ(clicks, json({"Left:Down", "Left:Up"}));
  EXPECT_EQ(shown_popup(), nullptr);

  // The right button opens the icon's menu, whose first child is alpha.
  ASSERT_TRUE(click_at(area.x + area.width / 2, area.y + area.height / 2, 3));
  GtkMenu* menu = nullptr;
  ASSERT_TRUE(spin_until([&] { return (menu = shown_popup()) != nullptr; }, 10));
  auto [ax, ay] = screen_centre(nth_child(GTK_WIDGET(menu), 0));
  ASSERT_TRUE(click_at(ax, ay));
  EXPECT_EQ(picked(w, 1), json({"alpha"}));

  // Removed by id: gone from the table and the tray.
  EXPECT_EQ(run(w, "await __PANE__.tray.TrayIcon.removeById('main-tray');"
                   " return await __PANE__.tray.TrayIcon.getById('main-tray');"), nullptr);
  // Removal drops the rid from the resource table, while the test's own pointer keeps the object
  // alive so its icon can still be checked as hidden.
  EXPECT_EQ(resource_table(app_->handle()).get(made[0].get<uint64_t>()), nullptr);
  EXPECT_FALSE(gtk_status_icon_get_visible(tray->icon));
}

}  // namespace
}  // namespace pane
