// The window plugin through the whole shell: a built application, its windows, the bridge and
// the gate, driven from page script and, for dragging, by a real pointer (xdotool). Needs a
// display; the window-manager cases need one running (openbox), the pointer case xdotool.

#include <gtest/gtest.h>

#include <cstdlib>

#include "gtk_test_support.hpp"

#include <gdk/gdkx.h>  // after the shell's headers: Xlib defines Status

namespace pane {
namespace {

using nlohmann::json;
using namespace gtk_test;

const char* kPage = R"(<!doctype html><html><body style="margin:0">
<div id=strip data-pane-drag-region style="height:34px;background:#ccc">
<button id=close style="float:right">x</button></div><p>page</p></body></html>)";

// Local pages of any window may call these; nothing else is granted.
ResolvedTables window_grants() {
  std::vector<std::string> keys = {"plugin:window|set_title"};
  for (const char* command :
       {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position",
        "get_all_windows", "inner_position", "inner_size", "internal_toggle_maximize",
        "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
        "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
        "is_resizable", "is_visible", "minimize", "monitor_from_point", "outer_position",
        "outer_size", "primary_monitor", "scale_factor", "scene_identifier", "start_dragging",
        "theme", "title", "toggle_maximize"})
    keys.push_back(std::string("plugin:window|") + command);
  for (const char* command :
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"})
    keys.push_back(std::string("plugin:webview|") + command);
  return grant_everywhere(keys);
}

bool window_manager_running() {
  GdkScreen* screen = gdk_screen_get_default();
  return screen && gdk_x11_screen_supports_net_wm_hint(
                       screen, gdk_atom_intern_static_string("_NET_WM_STATE_MAXIMIZED_VERT"));
}

// Browsing data goes to a fresh folder, not the user's, for the whole binary.
[[maybe_unused]] ::testing::Environment* const temp_home =
    ::testing::AddGlobalTestEnvironment(new TempHome);

class WindowPlugin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) return;
    static std::vector<std::string> sources;
    // As the build bundles them: the core plugins' scripts follow pane.js.
    for (const char* name : {"pane.js", "core/webview.js", "dialog.js", "notification.js",
                             "process.js", "shell.js"})
      sources.push_back(pane_script(name));
    Context context = page_context("dev.pane.window-test", kPage, sources, window_grants());
    app_ = build_app(std::move(context));
  }

  void SetUp() override {
    if (!app_) GTEST_SKIP() << "no display";
  }

  // A new window showing the page, loaded.
  detail::WindowInner& open(const std::string& label) {
    windows_.push_back(loaded(WebviewWindowBuilder(*app_, label, WebviewUrl::app("index.html"))
                                  .title("pane " + label)
                                  .decorations(false)
                                  .inner_size(420, 300)
                                  .build()));
    return *windows_.back();
  }

  void TearDown() override { destroy_windows(windows_); }

  static json run(detail::WindowInner& w, const std::string& body) { return run_script(w, body); }

  static json call(detail::WindowInner& w, const std::string& command,
                   const json& args = json::object()) {
    return run(w, "return await __PANE__.invoke(" + json(command).dump() + ", " + args.dump() +
                      ").then(v => ({ok: true, value: v}), e => ({ok: false, value: e}));");
  }
  // The value of a command that must succeed.
  static json value(detail::WindowInner& w, const std::string& command,
                    const json& args = json::object()) {
    json r = call(w, command, args);
    EXPECT_EQ(r["ok"], true) << command << ": " << r.dump();
    return r["value"];
  }

  static inline App* app_ = nullptr;
  std::vector<std::shared_ptr<detail::WindowInner>> windows_;
};

TEST_F(WindowPlugin, GateAndPluginTextsThroughTheShell) {
  detail::WindowInner& w = open("main");
  EXPECT_EQ(call(w, "plugin:window|set_title"),
            (json{{"ok", false}, {"value", "Command set_title not found"}}));
  EXPECT_EQ(call(w, "plugin:window|maximize"),
            (json{{"ok", false}, {"value", "Command plugin:window|maximize not allowed by ACL"}}));
  EXPECT_EQ(call(w, "plugin:window|is_maximized"), (json{{"ok", true}, {"value", false}}));
}

TEST_F(WindowPlugin, CloseClosesTheCallingWindowOnly) {
  detail::WindowInner& a = open("main");
  detail::WindowInner& b = open("second");
  // The page goes with its window, so neither the call's answer nor the script's is looked at.
  run(b, "__PANE__.window.getCurrentWindow().close();");
  EXPECT_TRUE(spin_until([&] { return b.closed.load(); }));
  EXPECT_FALSE(a.closed.load());
}

TEST_F(WindowPlugin, StartDraggingWithoutAPressedButtonIsRefused) {
  detail::WindowInner& w = open("main");
  json r = call(w, "plugin:window|start_dragging");
  EXPECT_EQ(r["ok"], false);
}

TEST_F(WindowPlugin, MaximizeAndMinimizeFollowTheWindowManager) {
  if (!window_manager_running()) GTEST_SKIP() << "no window manager";
  detail::WindowInner& w = open("main");
  GtkWindow* win = w.window;
  EXPECT_EQ(call(w, "plugin:window|toggle_maximize")["ok"], true);
  ASSERT_TRUE(spin_until([&] { return gtk_window_is_maximized(win); }, 10));
  EXPECT_EQ(call(w, "plugin:window|is_maximized"), (json{{"ok", true}, {"value", true}}));
  // The drag region's double click toggles back.
  run(w, "document.getElementById('strip').dispatchEvent(new MouseEvent('mousedown',"
         " {bubbles: true, button: 0, detail: 2})); await __PANE__.invoke('plugin:window|is_maximized');");
  ASSERT_TRUE(spin_until([&] { return !gtk_window_is_maximized(win); }, 10));

  EXPECT_EQ(call(w, "plugin:window|minimize")["ok"], true);
  EXPECT_TRUE(spin_until(
      [&] {
        GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(win));
        return g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED);
      },
      10));
}

// Keeps the window above others (tests of other programs may open windows meanwhile) and
// waits until it is shown where the window manager placed it. The web view's window, or null.
GdkWindow* pointer_ready(detail::WindowInner& w) {
  gtk_window_set_keep_above(w.window, TRUE);
  gtk_window_present(w.window);
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.webview));
  if (!g || !spin_until([&] { return gdk_window_is_viewable(g); }, 10)) return nullptr;
  // Placement and the keep-above change arrive as configure events: wait for them to settle.
  struct Watch {
    GdkWindow* g;
    int x = -1, y = -1, stable = 0;
  } watch{g};
  guint tick = g_timeout_add(
      20,
      [](gpointer p) -> gboolean {
        auto* w = static_cast<Watch*>(p);
        int nx = 0, ny = 0;
        gdk_window_get_origin(w->g, &nx, &ny);
        w->stable = (nx == w->x && ny == w->y) ? w->stable + 1 : 0;
        w->x = nx;
        w->y = ny;
        return G_SOURCE_CONTINUE;
      },
      &watch);
  spin_until([&] { return watch.stable >= 10; }, 10);
  g_source_remove(tick);
  return g;
}

// Why the pointer cases cannot run here, or null.
const char* pointer_unavailable() {
  if (!window_manager_running()) return "no window manager";
  if (!have_program("xdotool")) return "no xdotool";
  return nullptr;
}

TEST_F(WindowPlugin, PressAndMoveOnTheDragRegionMovesTheWindow) {
  if (const char* why = pointer_unavailable()) GTEST_SKIP() << why;
  detail::WindowInner& w = open("main");
  GdkWindow* g = pointer_ready(w);
  ASSERT_TRUE(g);
  int x0 = 0, y0 = 0;
  gdk_window_get_origin(g, &x0, &y0);

  // Press on the strip (not on its button), move, release.
  std::string sx = std::to_string(x0 + 100), sy = std::to_string(y0 + 15);
  std::string ex = std::to_string(x0 + 260), ey = std::to_string(y0 + 135);
  ASSERT_TRUE(xdotool({"mousemove", sx, sy, "sleep", "0.3", "mousedown", "1", "sleep", "0.6",
                       "mousemove", ex, ey, "sleep", "0.3", "mousemove", ex, ey, "sleep", "0.3",
                       "mouseup", "1"}));
  int x1 = 0, y1 = 0;
  EXPECT_TRUE(spin_until(
      [&] {
        gdk_window_get_origin(g, &x1, &y1);
        return x1 != x0 || y1 != y0;
      },
      5));
  EXPECT_NEAR(x1 - x0, 160, 20);
  EXPECT_NEAR(y1 - y0, 120, 20);
}

TEST_F(WindowPlugin, APressHeldStillOnTheDragRegionStaysWithThePage) {
  if (const char* why = pointer_unavailable()) GTEST_SKIP() << why;
  detail::WindowInner& w = open("main");
  GdkWindow* g = pointer_ready(w);
  ASSERT_TRUE(g);
  run(w, "window.ups = 0; addEventListener('mouseup', () => ups++);");
  int x0 = 0, y0 = 0;
  gdk_window_get_origin(g, &x0, &y0);
  // Held long enough for start_dragging to arrive: no move starts, so the release is the page's.
  std::string sx = std::to_string(x0 + 100), sy = std::to_string(y0 + 15);
  ASSERT_TRUE(xdotool({"mousemove", sx, sy, "sleep", "0.3", "mousedown", "1", "sleep", "0.6",
                       "mouseup", "1"}));
  EXPECT_TRUE(spin_until([&] { return run(w, "return ups;") == 1; }, 5));
  int x1 = 0, y1 = 0;
  gdk_window_get_origin(g, &x1, &y1);
  EXPECT_EQ(x1, x0);
  EXPECT_EQ(y1, y0);
}

TEST_F(WindowPlugin, DoubleClickOnTheDragRegionTogglesMaximize) {
  if (const char* why = pointer_unavailable()) GTEST_SKIP() << why;
  detail::WindowInner& w = open("main");
  GdkWindow* g = pointer_ready(w);
  ASSERT_TRUE(g);
  int x0 = 0, y0 = 0;
  gdk_window_get_origin(g, &x0, &y0);
  std::string sx = std::to_string(x0 + 100), sy = std::to_string(y0 + 15);
  ASSERT_TRUE(xdotool({"mousemove", sx, sy, "sleep", "0.3", "click", "--repeat", "2",
                       "--delay", "80", "1"}));
  ASSERT_TRUE(spin_until([&] { return gtk_window_is_maximized(w.window); }, 5));
  // At once a second double click at the same place in the (now maximized) window restores
  // it: GDK counts its first press as a triple click.
  gdk_window_get_origin(g, &x0, &y0);
  sx = std::to_string(x0 + 100), sy = std::to_string(y0 + 15);
  ASSERT_TRUE(xdotool({"mousemove", sx, sy, "click", "--repeat", "2", "--delay", "80", "1"}));
  EXPECT_TRUE(spin_until([&] { return !gtk_window_is_maximized(w.window); }, 5));
}

// Standard output of a program run to its end; empty when it cannot run or fails.
std::string output_of(std::vector<std::string> args) {
  std::vector<gchar*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  gchar* out = nullptr;
  gint status = 0;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                    nullptr, nullptr, &out, nullptr, &status, nullptr))
    return "";
  std::string text = out ? out : "";
  g_free(out);
  return g_spawn_check_wait_status(status, nullptr) ? text : "";
}

// xwininfo's geometry of an X window ("-root" for the screen): {x, y} and {width, height}.
struct XGeometry {
  json position, size;
};
XGeometry xwininfo(const std::string& window) {
  std::string text = output_of(window == "-root" ? std::vector<std::string>{"xwininfo", "-root"}
                                                 : std::vector<std::string>{"xwininfo", "-id", window});
  auto field = [&](const std::string& name) {
    size_t at = text.find(name + ":");
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + name.size() + 1);
  };
  return {{{"x", field("Absolute upper-left X")}, {"y", field("Absolute upper-left Y")}},
          {{"width", field("Width")}, {"height", field("Height")}}};
}

std::string xid_of(detail::WindowInner& w) {
  return std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(w.window))));
}

TEST_F(WindowPlugin, QueriesAgreeWithGtkAndTheXServer) {
  if (!window_manager_running()) GTEST_SKIP() << "no window manager";
  detail::WindowInner& w = open("main");
  ASSERT_TRUE(pointer_ready(w));  // also keeps it above others
  ASSERT_TRUE(spin_until([&] { return value(w, "plugin:window|is_always_on_top") == true; }, 5));
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
  const XGeometry x = xwininfo(xid_of(w));

  // Undecorated: the window is the web view's area, and the frame adds nothing.
  EXPECT_EQ(value(w, "plugin:window|inner_size"), (json{{"width", 420 * scale}, {"height", 300 * scale}}));
  EXPECT_EQ(value(w, "plugin:window|inner_size"), x.size);
  EXPECT_EQ(value(w, "plugin:window|inner_position"), x.position);
  EXPECT_EQ(value(w, "plugin:window|outer_size"), x.size);
  EXPECT_EQ(value(w, "plugin:window|outer_position"), x.position);
  EXPECT_EQ(value(w, "plugin:window|scale_factor"), static_cast<double>(scale));
  EXPECT_EQ(run(w, "return [innerWidth * devicePixelRatio, innerHeight * devicePixelRatio];"),
            (json{x.size["width"], x.size["height"]}));
  EXPECT_EQ(value(w, "plugin:window|title"), "pane main");
  json theme = value(w, "plugin:window|theme");
  EXPECT_TRUE(theme == "light" || theme == "dark") << theme;
  const std::pair<const char*, bool> flags[] = {
      {"is_decorated", false}, {"is_resizable", true},  {"is_maximizable", true},
      {"is_minimizable", true}, {"is_closable", true},  {"is_visible", true},
      {"is_minimized", false}, {"is_fullscreen", false}, {"is_enabled", true},
      {"is_maximized", false},
  };
  for (const auto& [command, expected] : flags)
    EXPECT_EQ(value(w, std::string("plugin:window|") + command), expected) << command;
  EXPECT_EQ(value(w, "plugin:window|is_focused"), static_cast<bool>(gtk_window_is_active(w.window)));

  // The page API reaches the same commands.
  EXPECT_EQ(run(w, "const c = __PANE__.window.getCurrentWindow();"
                   "return [await c.innerSize(), await c.title(), await c.isDecorated()];"),
            (json{x.size, "pane main", false}));

  // Monitors: the screen's one (Xvfb), where the window is.
  json monitors = value(w, "plugin:window|available_monitors");
  ASSERT_EQ(monitors.size(), 1u) << monitors.dump();
  const XGeometry root = xwininfo("-root");
  EXPECT_EQ(monitors[0]["size"], root.size);
  EXPECT_EQ(monitors[0]["position"], (json{{"x", 0}, {"y", 0}}));
  EXPECT_EQ(monitors[0]["scaleFactor"], scale);
  EXPECT_TRUE(monitors[0]["workArea"].is_object()) << monitors[0].dump();
  EXPECT_EQ(value(w, "plugin:window|primary_monitor"), monitors[0]);
  EXPECT_EQ(value(w, "plugin:window|current_monitor"), monitors[0]);
  EXPECT_EQ(value(w, "plugin:window|monitor_from_point",
                  {{"x", root.size["width"].get<int>() - 1}, {"y", 0}}),
            monitors[0]);
  EXPECT_EQ(value(w, "plugin:window|monitor_from_point", {{"x", -100000}, {"y", 0}}), nullptr);
  EXPECT_EQ(call(w, "plugin:window|monitor_from_point", {{"x", "1"}})["ok"], false);
  EXPECT_EQ(call(w, "plugin:window|scene_identifier")["ok"], false);

  if (have_program("xdotool") && xdotool({"mousemove", "--sync", "123", "45"})) {
    EXPECT_EQ(value(w, "plugin:window|cursor_position"), (json{{"x", 123}, {"y", 45}}));
  }

  // The web view fills its window; every window has one.
  EXPECT_EQ(value(w, "plugin:webview|webview_position"), (json{{"x", 0}, {"y", 0}}));
  EXPECT_EQ(value(w, "plugin:webview|webview_size"), x.size);
  open("second");
  EXPECT_EQ(value(w, "plugin:window|get_all_windows"), (json{"main", "second"}));
  EXPECT_EQ(run(w, "return await __PANE__.webview.getAllWebviews();"),
            (json{{{"label", "main"}, {"windowLabel", "main"}},
                  {{"label", "second"}, {"windowLabel", "second"}}}));

  // Maximized, the window fills the work area, and the queries follow.
  EXPECT_EQ(value(w, "plugin:window|toggle_maximize"), nullptr);
  const json work = monitors[0]["workArea"]["size"];
  ASSERT_TRUE(spin_until([&] { return xwininfo(xid_of(w)).size == work; }, 10)) << work.dump();
  EXPECT_TRUE(spin_until([&] { return value(w, "plugin:window|is_maximized") == true; }, 5));
  EXPECT_TRUE(spin_until([&] { return value(w, "plugin:window|inner_size") == work; }, 5));
}

TEST_F(WindowPlugin, DevtoolsToggleFromThePageAndFromTheShortcutOnce) {
  detail::WindowInner& w = open("main");
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(w.webview);
  int closed = 0;
  g_signal_connect(inspector, "closed", G_CALLBACK(+[](WebKitWebInspector*, gpointer p) {
                     ++*static_cast<int*>(p);
                   }), &closed);
  auto open_now = [&] { return webkit_web_inspector_get_web_view(inspector) != nullptr; };
  auto shown_on_screen = [&] {
    return !output_of({"xdotool", "search", "--onlyvisible", "--name", "Web Inspector"}).empty();
  };

  EXPECT_EQ(value(w, "plugin:webview|internal_toggle_devtools"), nullptr);
  ASSERT_TRUE(spin_until(open_now, 10));
  if (have_program("xdotool")) {
    EXPECT_TRUE(spin_until(shown_on_screen, 10));
  }
  EXPECT_EQ(run(w, "return await __PANE__.webview.getCurrentWebview().toggleDevtools();"), nullptr);
  ASSERT_TRUE(spin_until([&] { return closed == 1 && !open_now(); }, 10));

  // Ctrl+Shift+I in the focused window opens it once: the page's own handler stays out.
  if (!window_manager_running() || !have_program("xdotool")) GTEST_SKIP() << "no window manager or xdotool";
  ASSERT_TRUE(pointer_ready(w));
  gtk_window_present(w.window);
  ASSERT_TRUE(spin_until([&] { return gtk_window_is_active(w.window); }, 10));
  ASSERT_TRUE(xdotool({"key", "--clearmodifiers", "ctrl+shift+i"}));
  ASSERT_TRUE(spin_until(open_now, 10));
  EXPECT_TRUE(spin_until(shown_on_screen, 10));
  bool waited = false;
  g_timeout_add(800, [](gpointer p) { *static_cast<bool*>(p) = true; return G_SOURCE_REMOVE; }, &waited);
  spin_until([&] { return waited; });
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(open_now());
  webkit_web_inspector_close(inspector);
  EXPECT_TRUE(spin_until([&] { return closed == 2; }, 10));
  g_signal_handlers_disconnect_by_data(inspector, &closed);
}

}  // namespace
}  // namespace pane
