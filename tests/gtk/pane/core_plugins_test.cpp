// The app, event, path and image plugins through the whole shell: a built application, pages
// in real web views calling the page APIs, and native code emitting on the event bus. Needs a
// display.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pane/gtk/runtime.hpp"
#include "pane/events.hpp"
#include "pane/version.hpp"
#include "pane/webview.hpp"

namespace pane {
namespace {

using nlohmann::json;

// Events the page hears are kept in `heard`; until(n) waits for the n-th.
const char* kPage = R"(<!doctype html><html><body><script>
window.heard = [];
let wake = null;
window.record = (tag) => (e) => { heard.push({tag, event: e.event, payload: e.payload}); if (wake) wake(); };
window.until = async (n) => { while (heard.length < n) await new Promise(r => wake = r); return heard; };
window.settle = (p) => p.then(v => ({ok: true, value: v}), e => ({ok: false, value: e}));
</script></body></html>)";

class PageAssets final : public Assets {
 public:
  std::optional<std::vector<uint8_t>> get(std::string_view key) const override {
    if (key != "/index.html") return std::nullopt;
    return std::vector<uint8_t>(kPage, kPage + std::char_traits<char>::length(kPage));
  }
  std::vector<std::string_view> keys() const override { return {"/index.html"}; }
  std::vector<std::string_view> csp_hashes(std::string_view) const override { return {}; }
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The framework script as the build assembles it: pane.js, then js/core/*.js in name order.
std::string framework_script() {
  std::filesystem::path js = std::filesystem::path(PANE_SOURCE_DIR) / "js";
  std::string src = read_file(js / "pane.js");
  std::vector<std::filesystem::path> parts;
  for (const auto& e : std::filesystem::directory_iterator(js / "core"))
    if (e.path().extension() == ".js") parts.push_back(e.path());
  std::sort(parts.begin(), parts.end());
  for (const auto& p : parts) src += "\n" + read_file(p);
  return src;
}

ResolvedTables core_grants() {
  ResolvedTables t;
  const std::pair<const char*, std::vector<const char*>> plugins[] = {
      {"app", {"name", "version", "identifier", "pane_version", "bundle_type",
               "supports_multiple_windows", "register_listener", "remove_listener"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"path", {"join", "resolve_directory"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"resources", {"close"}},
  };
  for (const auto& [plugin, commands] : plugins)
    for (const char* c : commands) {
      CommandEntry e;
      e.windows.emplace_back("*");
      t.allowed_commands[std::string("plugin:") + plugin + "|" + c].push_back(std::move(e));
    }
  t.has_app_acl = true;
  return t;
}

template <class Done>
bool spin_until(Done done, int seconds = 20) {
  bool expired = false;
  guint guard = g_timeout_add_seconds(
      seconds, [](gpointer p) { *static_cast<bool*>(p) = true; return G_SOURCE_REMOVE; }, &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(guard);
  return !expired;
}

class CorePlugins : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) return;
    static std::vector<std::string> sources = {framework_script()};
    Context context;
    context.config.identifier = "dev.pane.core-test";
    context.package_info.name = "pane-core-test";
    context.package_info.version = *SemVer::parse("2.3.4");
    context.assets = std::make_unique<PageAssets>();
    context.global_scripts.emplace(sources.begin(), sources.end());
    context.acl = AccessControl({}, core_grants());
    Result<App> app = Builder().build(std::move(context));
    ASSERT_TRUE(app.ok()) << app.error().what();
    app_ = new App(std::move(app.value()));
  }

  void SetUp() override {
    if (!app_) GTEST_SKIP() << "no display";
  }

  void TearDown() override {
    for (auto& w : windows_)
      if (w->window) gtk_widget_destroy(GTK_WIDGET(w->window));
    windows_.clear();
  }

  // A new window showing the page, loaded.
  detail::WindowInner& open(const std::string& label) {
    Result<WebviewWindow> w =
        WebviewWindowBuilder(*app_, label, WebviewUrl::app("index.html")).inner_size(300, 200).build();
    EXPECT_TRUE(w.ok());
    auto inner = w.value().inner();
    bool finished = false;
    gulong id = g_signal_connect(inner->webview, "load-changed",
                                 G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                                   if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(p) = true;
                                 }),
                                 &finished);
    EXPECT_TRUE(spin_until([&] { return finished; }));
    g_signal_handler_disconnect(inner->webview, id);
    windows_.push_back(inner);
    return *inner;
  }

  // Runs an async function body in the page and returns its JSON value.
  static json run(detail::WindowInner& w, const std::string& body) {
    struct Out {
      bool done = false;
      std::string text = "null";
    } out;
    webkit_web_view_call_async_javascript_function(
        w.webview, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
        [](GObject* src, GAsyncResult* res, gpointer p) {
          auto* o = static_cast<Out*>(p);
          GError* e = nullptr;
          if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(src), res, &e)) {
            char* t = jsc_value_to_json(v, 0);
            if (t) o->text = t;
            g_free(t);
            g_object_unref(v);
          } else {
            o->text = json(std::string("script error: ") + e->message).dump();
            g_error_free(e);
          }
          o->done = true;
        },
        &out);
    EXPECT_TRUE(spin_until([&] { return out.done; }));
    return json::parse(out.text, nullptr, false);
  }

  static Events& bus() { return events(app_->handle()); }

  static inline App* app_ = nullptr;
  std::vector<std::shared_ptr<detail::WindowInner>> windows_;
};

TEST_F(CorePlugins, AppFactsReachThePage) {
  detail::WindowInner& w = open("main");
  EXPECT_EQ(run(w, R"(const a = __PANE__.app;
    return [await a.getName(), await a.getVersion(), await a.getIdentifier(), await a.getPaneVersion(),
            await a.supportsMultipleWindows()];)"),
            (json{"pane-core-test", "2.3.4", "dev.pane.core-test", std::string(kPaneVersion), true}));
}

TEST_F(CorePlugins, EventsFromPagesAndNativeReachListeners) {
  detail::WindowInner& main = open("main");
  detail::WindowInner& second = open("second");
  ASSERT_EQ(run(main, "await __PANE__.event.listen('greet', record('main')); return 1;"), 1);
  ASSERT_EQ(run(second, "await __PANE__.event.listen('greet', record('second')); return 1;"), 1);

  // A broadcast from the other page, and one from native code with a payload that needs escaping.
  run(second, "await __PANE__.event.emit('greet', {from: 'second'});");
  json tricky = {{"s", "a\u2028b</script>'\"\\ \u00e9 \U0001F600"}, {"n", {1, 2.5, nullptr}}};
  ASSERT_TRUE(bus().emit("greet", tricky).ok());
  // Addressed to "second": main does not hear it, and hears the next broadcast as its third.
  ASSERT_TRUE(bus().emit_to("second", "greet", "for second").ok());
  run(main, "await __PANE__.event.emitTo('main', 'greet', 'for main');");

  json got = run(main, "return await until(3);");
  EXPECT_EQ(got, (json{{{"tag", "main"}, {"event", "greet"}, {"payload", {{"from", "second"}}}},
                       {{"tag", "main"}, {"event", "greet"}, {"payload", tricky}},
                       {{"tag", "main"}, {"event", "greet"}, {"payload", "for main"}}}));
  got = run(second, "return await until(3);");
  EXPECT_EQ(got[2], (json{{"tag", "second"}, {"event", "greet"}, {"payload", "for second"}}));
  EXPECT_EQ(got.size(), 3u);

  // Native listeners hear pages.
  json native;
  uint64_t id = bus().listen("reply", [&](const Event& e) { native = e.payload; }).value();
  run(second, "await __PANE__.event.emit('reply', [1, 'two']);");
  EXPECT_TRUE(spin_until([&] { return !native.is_null(); }));
  EXPECT_EQ(native, (json{1, "two"}));
  bus().unlisten(id);
}

TEST_F(CorePlugins, UnlistenAndOnceStopDeliveries) {
  detail::WindowInner& w = open("main");
  run(w, R"(window.stop = await __PANE__.event.listen('a', record('a'));
    await __PANE__.event.once('b', record('b'));
    await __PANE__.event.listen('end', record('end'));)");
  run(w, R"(await __PANE__.event.emit('a', 1); await __PANE__.event.emit('b', 1);
    await stop(); await __PANE__.event.emit('a', 2); await __PANE__.event.emit('b', 2);
    await __PANE__.event.emit('end', 0);)");
  // Deliveries to one page keep their order: by "end", a stray 'a' or 'b' would have arrived.
  json got = run(w, "return (await until(3)).map(e => e.tag + e.payload);");
  EXPECT_EQ(got, (json{"a1", "b1", "end0"}));
  EXPECT_EQ(run(w, "return (await settle(__PANE__.event.listen('bad name', () => {}))).ok;"), false);
}

TEST_F(CorePlugins, ListenersGoWithTheirPage) {
  detail::WindowInner& w = open("main");
  size_t before = bus().listener_count();
  run(w, "await __PANE__.event.listen('x', record('x')); await __PANE__.event.listen('y', record('y'));");
  EXPECT_EQ(bus().listener_count(), before + 2);
  webkit_web_view_reload(w.webview);
  EXPECT_TRUE(spin_until([&] { return bus().listener_count() == before; }));
}

TEST_F(CorePlugins, ApplicationEventsReachPageListeners) {
  detail::WindowInner& main = open("main");
  run(main, "await __PANE__.app.listen('window-created', record('created'));");
  open("third");
  json got = run(main, "return await until(1);");
  EXPECT_EQ(got, (json{{{"tag", "created"}, {"event", "window-created"}, {"payload", {{"label", "third"}}}}}));
  // Pages cannot emit application events: a page emit of the name is an ordinary event.
  EXPECT_EQ(run(main, "await __PANE__.event.emit('window-created', {label: 'x'}); "
                      "await __PANE__.event.listen('end', record('end')); await __PANE__.event.emit('end');"
                      "return (await until(2)).map(e => e.tag);"),
            (json{"created", "end"}));
}

TEST_F(CorePlugins, ImagesThroughThePage) {
  detail::WindowInner& w = open("main");
  json got = run(w, R"(const {Image} = __PANE__.image;
    const img = await Image.new(new Uint8Array([1, 2, 3, 4, 5, 6, 7, 8]), 2, 1);
    const out = [await img.size(), Array.from(await img.rgba())];
    await img.close();
    out.push((await settle(img.size())).ok);
    out.push((await settle(Image.new([1, 2, 3], 1, 1))).value);
    out.push((await settle(Image.fromPath('/etc/hostname'))).ok);
    return out;)");
  ASSERT_EQ(got.size(), 5u) << got;
  EXPECT_EQ(got[0], (json{{"width", 2}, {"height", 1}}));
  EXPECT_EQ(got[1], (json{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(got[2], false);
  EXPECT_EQ(got[3], "a 1x1 image needs 4 RGBA bytes, not 3");
  EXPECT_EQ(got[4], false);
}

TEST_F(CorePlugins, PathsThroughThePage) {
  detail::WindowInner& w = open("main");
  std::string data = std::string(g_get_user_data_dir()) + "/dev.pane.core-test";
  EXPECT_EQ(run(w, "return [await __PANE__.path.join('a', '..', 'b'), await __PANE__.path.appDataDir(),"
                   " (await settle(__PANE__.path.resolveDirectory('Nope'))).ok];"),
            (json{"b", data, false}));
}

}  // namespace
}  // namespace pane
