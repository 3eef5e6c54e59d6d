// Scaffolding shared by the GTK tests: the main loop, pages in web views, page script, child
// programs and throwaway folders.

#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "pane/gtk/runtime.hpp"
#include "pane/webview.hpp"

namespace pane::gtk_test {

using nlohmann::json;

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A page script of the shell's source tree, e.g. "pane.js" or "core/menu.js".
inline std::string pane_script(const std::string& name) {
  return read_file(std::filesystem::path(PANE_SOURCE_DIR) / "js" / name);
}

// The framework script as the build assembles it: pane.js, then js/core/*.js in name order.
inline std::string framework_script() {
  std::filesystem::path js = std::filesystem::path(PANE_SOURCE_DIR) / "js";
  std::string src = read_file(js / "pane.js");
  std::vector<std::filesystem::path> parts;
  for (const auto& e : std::filesystem::directory_iterator(js / "core"))
    if (e.path().extension() == ".js") parts.push_back(e.path());
  std::sort(parts.begin(), parts.end());
  for (const auto& p : parts) src += "\n" + read_file(p);
  return src;
}

// Runs the main loop until `done` or `seconds` pass; false when the time ran out.
template <class Done>
bool spin_until(Done done, int seconds = 20) {
  bool expired = false;
  guint guard = g_timeout_add_seconds(
      seconds, [](gpointer p) { *static_cast<bool*>(p) = true; return G_SOURCE_REMOVE; }, &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(guard);
  return !expired;
}

// One page, served as /index.html.
class PageAssets final : public Assets {
 public:
  explicit PageAssets(const char* page) : page_(page) {}
  std::optional<std::vector<uint8_t>> get(std::string_view key) const override {
    if (key != "/index.html") return std::nullopt;
    return std::vector<uint8_t>(page_.begin(), page_.end());
  }
  std::vector<std::string_view> keys() const override { return {"/index.html"}; }
  std::vector<std::string_view> csp_hashes(std::string_view) const override { return {}; }

 private:
  std::string_view page_;
};

// Grants each command key ("plugin:name|command") to every window.
inline ResolvedTables grant_everywhere(const std::vector<std::string>& keys) {
  ResolvedTables t;
  for (const std::string& key : keys) {
    CommandEntry e;
    e.windows.emplace_back("*");
    t.allowed_commands[key].push_back(std::move(e));
  }
  t.has_app_acl = true;
  return t;
}

// A context for an application `identifier` that serves `page`, runs `scripts` in every page
// and grants its windows `grants`. The scripts must outlive the application.
inline Context page_context(std::string identifier, const char* page,
                            const std::vector<std::string>& scripts, ResolvedTables grants) {
  Context context;
  context.config.identifier = std::move(identifier);
  context.assets = std::make_unique<PageAssets>(page);
  context.global_scripts.emplace(scripts.begin(), scripts.end());
  context.acl = AccessControl({}, std::move(grants));
  return context;
}

// The application built from `context`, or null (and a failure) when it cannot be built.
inline App* build_app(Context context, Builder builder = Builder()) {
  Result<App> app = builder.build(std::move(context));
  EXPECT_TRUE(app.ok()) << app.error().what();
  return app.ok() ? new App(std::move(app.value())) : nullptr;
}

// Calls `start` (when given) and turns the main loop until the web view finishes a load.
template <class Start>
bool wait_loaded(WebKitWebView* view, Start start) {
  bool finished = false;
  gulong id = g_signal_connect(view, "load-changed",
                               G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                                 if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(p) = true;
                               }),
                               &finished);
  start();
  bool loaded = spin_until([&] { return finished; });
  g_signal_handler_disconnect(view, id);
  return loaded;
}
inline bool wait_loaded(WebKitWebView* view) {
  return wait_loaded(view, [] {});
}

// A window just built, once its page has loaded.
inline std::shared_ptr<detail::WindowInner> loaded(Result<WebviewWindow> w) {
  EXPECT_TRUE(w.ok());
  auto inner = w.value().inner();
  EXPECT_TRUE(wait_loaded(inner->webview));
  return inner;
}

inline void destroy_windows(std::vector<std::shared_ptr<detail::WindowInner>>& windows) {
  for (auto& w : windows)
    if (w->window) gtk_widget_destroy(GTK_WIDGET(w->window));
  windows.clear();
}

// A script running in a page; its value arrives on the main loop.
struct Script {
  bool done = false;
  std::string text = "null";  // the value as JSON, or a "script error: ..." string
  std::string error;
  json value() {
    EXPECT_TRUE(spin_until([&] { return done; }));
    return json::parse(text, nullptr, false);
  }
};

// Starts an async function body in the page's main frame.
inline std::shared_ptr<Script> start_script(WebKitWebView* view, const std::string& body) {
  auto out = std::make_shared<Script>();
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        auto* holder = static_cast<std::shared_ptr<Script>*>(p);
        Script& o = **holder;
        GError* e = nullptr;
        if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &e)) {
          char* t = jsc_value_to_json(v, 0);
          if (t) o.text = t;
          g_free(t);
          g_object_unref(v);
        } else {
          o.error = e->message;
          o.text = json("script error: " + o.error).dump();
          g_error_free(e);
        }
        o.done = true;
        delete holder;
      },
      new std::shared_ptr<Script>(out));
  return out;
}

// Runs an async function body in the page and returns its awaited value as JSON.
inline json run_script(WebKitWebView* view, const std::string& body) {
  return start_script(view, body)->value();
}
inline json run_script(detail::WindowInner& w, const std::string& body) {
  return run_script(w.webview, body);
}

inline bool have_program(const char* program) {
  gchar* path = g_find_program_in_path(program);
  g_free(path);
  return path != nullptr;
}

// Runs a program (looked up in PATH) to its end while the main loop turns; false when it
// cannot run.
inline bool run_program(std::vector<std::string> args) {
  std::vector<gchar*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  GPid pid = 0;
  bool exited = false;
  if (!g_spawn_async(nullptr, argv.data(), nullptr,
                     GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_SEARCH_PATH), nullptr, nullptr, &pid, nullptr))
    return false;
  g_child_watch_add(pid, [](GPid p, gint, gpointer d) {
    g_spawn_close_pid(p);
    *static_cast<bool*>(d) = true;
  }, &exited);
  return spin_until([&] { return exited; });
}

// Runs xdotool with `args` while the main loop turns; false when it cannot run.
inline bool xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  return run_program(std::move(args));
}

// Browsing data goes to a fresh folder, not the user's: set before GLib reads the variables.
// Registered once for the whole binary (window_plugin_test.cpp).
class TempHome : public ::testing::Environment {
 public:
  void SetUp() override {
    char* dir = g_dir_make_tmp("pane-gtk-tests-XXXXXX", nullptr);
    if (!dir) return;
    home_ = dir;
    g_free(dir);
    g_setenv("XDG_DATA_HOME", (home_ + "/data").c_str(), TRUE);
    g_setenv("XDG_CACHE_HOME", (home_ + "/cache").c_str(), TRUE);
  }
  void TearDown() override {
    std::error_code ignored;
    if (!home_.empty()) std::filesystem::remove_all(home_, ignored);
  }

 private:
  std::string home_;
};

}  // namespace pane::gtk_test
