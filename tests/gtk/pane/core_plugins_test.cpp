// The app, event, path and image plugins through the whole shell: a built application, pages
// in real web views calling the page APIs, and native code emitting on the event bus. Needs a
// display.

#include <gtest/gtest.h>

#include <cstdlib>

#include "gtk_test_support.hpp"
#include "pane/events.hpp"
#include "pane/version.hpp"

namespace pane {
namespace {

using nlohmann::json;
using namespace gtk_test;

// Events the page hears are kept in `heard`; until(n) waits for the n-th.
const char* kPage = R"(<!doctype html><html><body><script>
window.heard = [];
let wake = null;
window.record = (tag) => (e) => { heard.push({tag, event: e.event, payload: e.payload}); if (wake) wake(); };
window.until = async (n) => { while (heard.length < n) await new Promise(r => wake = r); return heard; };
window.settle = (p) => p.then(v => ({ok: true, value: v}), e => ({ok: false, value: e}));
</script></body></html>)";

// Builds keys like "plugin:event|emit" for each listed command and grants each to every window.
// Any command left out of this table stays ungranted.
ResolvedTables core_grants() {
  std::vector<std::string> keys;
  const std::pair<const char*, std::vector<const char*>> plugins[] = {
      {"app", {"name", "version", "identifier", "pane_version", "bundle_type",
               "supports_multiple_windows", "register_listener", "remove_listener"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"path", {"join", "resolve_directory"}},
      {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
      {"resources", {"close"}},
  };
  for (const auto& [plugin, commands] : plugins)
    for (const char* c : commands) keys.push_back(std::string("plugin:") + plugin + "|" + c);
  return grant_everywhere(keys);
}

class CorePlugins : public ::testing::Test {
 protected:
  // Skips setup without DISPLAY. sources is static because page_context requires the scripts to
  // outlive the application, which lives for the whole suite.
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) return;
    static std::vector<std::string> sources = {framework_script()};
    Context context = page_context("dev.pane.core-test", kPage, sources, core_grants());
    context.package_info.name = "pane-core-test";
    // The name and version checked by AppFactsReachThePage.
    context.package_info.version = *SemVer::parse("2.3.4");
    app_ = build_app(std::move(context));
  }

  void SetUp() override {
    // Skips when there is no display or when build_app failed.
    if (!app_) GTEST_SKIP() << "no display";
  }

  void TearDown() override { destroy_windows(windows_); }

  // A new window showing the page, loaded.
  detail::WindowInner& open(const std::string& label) {
    // Builds a 300x200 window on index.html and waits for its load. windows_ holds the shared_ptr,
    // so the returned reference stays valid until TearDown destroys the windows.
    windows_.push_back(
        loaded(WebviewWindowBuilder(*app_, label, WebviewUrl::app("index.html")).inner_size(300, 200).build()));
    return *windows_.back();
  }

  // Runs an async function body in the page and returns its JSON value.
  static json run(detail::WindowInner& w, const std::string& body) { return run_script(w, body); }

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

// Both pages listen with tags, so each heard event shows which page got it.
TEST_F(CorePlugins, EventsFromPagesAndNativeReachListeners) {
  detail::WindowInner& main = open("main");
  detail::WindowInner& second = open("second");
  ASSERT_EQ(run(main, "await __PANE__.event.listen('greet', record('main')); return 1;"), 1);
  ASSERT_EQ(run(second, "await __PANE__.event.listen('greet', record('second')); return 1;"), 1);

  // A broadcast from the other page, and one from native code with a payload that needs escaping.
  run(second, "await __PANE__.event.emit('greet', {from: 'second'});");
  // U+2028, "</script>", quotes, a backslash and non-ASCII characters test escaping on the way
  // into the page. The payload must arrive equal to what was sent.
  json tricky = {{"s", "a\u2028b</script>'\"\\ \u00e9 \U0001F600"}, {"n", {1, 2.5, nullptr}}};
  ASSERT_TRUE(bus().emit("greet", tricky).ok());
  // Addressed to "second": main does not hear it, and hears the next broadcast as its third.
  ASSERT_TRUE(bus().emit_to("second", "greet", "for second").ok());
  run(main, "await __PANE__.event.emitTo('main', 'greet', 'for main');");

  json got = run(main, "return await until(3);");
  EXPECT_EQ(got, (json{{{"tag", "main"}, {"event", "greet"}, {"payload", {{"from", "second"}}}},
                       {{"tag", "main"}, {"event", "greet"}, {"payload", tricky}},
                       {{"tag", "main"}, {"event", "greet"}, {"payload", "for main"}}}));
  // second's three events end with the one addressed to it: its own broadcast, the native one,
  // then "for second".
  got = run(second, "return await until(3);");
  EXPECT_EQ(got[2], (json{{"tag", "second"}, {"event", "greet"}, {"payload", "for second"}}));
  EXPECT_EQ(got.size(), 3u);

  // Native listeners hear pages.
  json native;
  // listen returns an id used at 497. Unlistening removes the callback before `native`, which it
  // captures by reference, goes out of scope.
  uint64_t id = bus().listen("reply", [&](const Event& e) { native = e.payload; }).value();
  run(second, "await __PANE__.event.emit('reply', [1, 'two']);");
  // Native delivery happens on the main loop, so the test waits for it.
  EXPECT_TRUE(spin_until([&] { return !native.is_null(); }));
  EXPECT_EQ(native, (json{1, "two"}));
  bus().unlisten(id);
}

TEST_F(CorePlugins, UnlistenAndOnceStopDeliveries) {
  detail::WindowInner& w = open("main");
  // stop is the unlisten function that listen resolves to, and once() delivers only the first 'b'.
  run(w, R"(window.stop = await __PANE__.event.listen('a', record('a'));
    await __PANE__.event.once('b', record('b'));
    await __PANE__.event.listen('end', record('end'));)");
  run(w, R"(await __PANE__.event.emit('a', 1); await __PANE__.event.emit('b', 1);
    await stop(); await __PANE__.event.emit('a', 2); await __PANE__.event.emit('b', 2);
    await __PANE__.event.emit('end', 0);)");
  // Deliveries to one page keep their order: by "end", a stray 'a' or 'b' would have arrived.
  json got = run(w, "return (await until(3)).map(e => e.tag + e.payload);");
  EXPECT_EQ(got, (json{"a1", "b1", "end0"}));
  // listen rejects an event name containing a space.
  EXPECT_EQ(run(w, "return (await settle(__PANE__.event.listen('bad name', () => {}))).ok;"), false);
}

TEST_F(CorePlugins, ListenersGoWithTheirPage) {
  detail::WindowInner& w = open("main");
  size_t before = bus().listener_count();
  run(w, "await __PANE__.event.listen('x', record('x')); await __PANE__.event.listen('y', record('y'));");
  EXPECT_EQ(bus().listener_count(), before + 2);
  // Reloading replaces the document, and the count must drop back by the page's two listeners.
  webkit_web_view_reload(w.webview);
  EXPECT_TRUE(spin_until([&] { return bus().listener_count() == before; }));
}

TEST_F(CorePlugins, ApplicationEventsReachPageListeners) {
  detail::WindowInner& main = open("main");
  run(main, "await __PANE__.app.listen('window-created', record('created'));");
  // Opening another window raises window-created with its label, which main hears through
  // app.listen.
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
  // A 2x1 image takes 2*1*4 = 8 RGBA bytes. After close(), size() rejects. Three bytes for 1x1
  // fall short of 4, and fromPath on /etc/hostname is rejected.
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
  // g_get_user_data_dir follows XDG_DATA_HOME, so appDataDir is that folder plus the identifier.
  std::string data = std::string(g_get_user_data_dir()) + "/dev.pane.core-test";
  // join('a', '..', 'b') normalizes to "b", and 'Nope' is not accepted as a directory name.
  EXPECT_EQ(run(w, "return [await __PANE__.path.join('a', '..', 'b'), await __PANE__.path.appDataDir(),"
                   " (await settle(__PANE__.path.resolveDirectory('Nope'))).ok];"),
            (json{"b", data, false}));
}

}  // namespace
}  // namespace pane
