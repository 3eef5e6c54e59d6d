// The command bridge end to end: a real web view, the real web-process extension and page
// script, pages served over the local scheme and a loopback HTTP server. Skips without a
// display.

#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

#include "gtk_test_support.hpp"
#include "pane/gtk/bridge.hpp"

namespace pane {
namespace {

using nlohmann::json;
using namespace gtk_test;

// Pages by path, for both the local scheme and the HTTP server.
std::map<std::string, std::string>& pages() {
  // Built once on first use and shared by serve_local and serve_http, so a path has the same
  // content on both origins and only the origin differs. When the reporter page gets any message,
  // reading parent.__PANE__ from another origin throws, so reach becomes 'blocked'. It then posts
  // both settled calls back with target '*'.
  static std::map<std::string, std::string> p = {
      {"/index.html", "<!doctype html><title>local</title><p>local page"},
      {"/child.html", "<!doctype html><title>child</title><p>child"},
      {"/drag.html", R"(<!doctype html><title>drag</title>
<div id=strip data-pane-drag-region><span id=text>title</span><button id=btn><b id=inbtn>x</b></button>
<a id=link href="#x">link</a><a id=anchor>anchor</a><input id=field><div id=role role=button>r</div></div>
<p id=outside>outside</p>)"},
      {"/frames.html", "<!doctype html><title>frames</title><iframe id=f></iframe>"},
      {"/reporter.html", R"(<!doctype html><title>reporter</title><script>
window.addEventListener('message', async () => {
  const settle = p => p.then(v => ({ok: true, value: v}), e => ({ok: false, value: e}));
  let reach;
  try { reach = typeof parent.__PANE__.invoke; } catch (e) { reach = 'blocked'; }
  parent.postMessage({
    parent: reach,
    own: await settle(__PANE__.invoke('echo_anywhere')),
    gated: await settle(__PANE__.invoke('echo_caller')),
  }, '*');
});
</script>)"},
  };
  // Returns the static map itself, so both servers look paths up in one table.
  return p;
}

void serve_local(WebKitURISchemeRequest* request, gpointer) {
  auto it = pages().find(webkit_uri_scheme_request_get_path(request));
  if (it == pages().end()) {
    GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  // The stream gets its own g_strdup copy with g_free as its destroy function, so the body bytes
  // live as long as the stream does, not as long as this call.
  GInputStream* s = g_memory_input_stream_new_from_data(g_strdup(it->second.c_str()),
                                                        static_cast<gssize>(it->second.size()),
                                                        g_free);
  webkit_uri_scheme_request_finish(request, s, static_cast<gint64>(it->second.size()),
                                   "text/html");
  // Releases only this function's reference to the stream, after handing it to the request.
  g_object_unref(s);
}

// Registered with a null path at 126, so every request to the loopback server lands here. Unknown
// paths get 404. SOUP_MEMORY_COPY copies the body, so the response does not point into the map.
void serve_http(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer) {
  auto it = pages().find(path);
  if (it == pages().end()) {
    soup_server_message_set_status(msg, 404, nullptr);
    return;
  }
  soup_server_message_set_status(msg, 200, nullptr);
  soup_server_message_set_response(msg, "text/html", SOUP_MEMORY_COPY, it->second.data(),
                                   it->second.size());
}

// Stands in for the window plugin: records the commands it receives.
class RecordingPlugin : public Plugin {
 public:
  // "window" is the name find_plugin at 188 answers to, and the prefix the tests use in
  // 'plugin:window|...'.
  std::string_view name() const override { return "window"; }
  // Returning false for "close_unknown" makes the bridge reject with "Command close_unknown not
  // found", as the rejection test expects.
  bool on_command(const std::string& command, Invoke& call) override {
    if (command == "close_unknown") return false;
    commands.push_back(command);
    // Every recorded command resolves to null, which is why isMaximized() yields null at 377.
    call.resolve(nullptr);
    return true;
  }
  std::vector<std::string> commands;
};

class BridgeSmoke : public ::testing::Test {
 protected:
  // Runs once for the whole suite. Without DISPLAY, or when GTK cannot start, it returns early and
  // leaves display_ false, so SetUp skips every test. The web context and HTTP server are static
  // and shared by all tests.
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY") || !gtk_init_check(nullptr, nullptr)) return;
    display_ = true;

    context_ = webkit_web_context_new_ephemeral();  // nothing written to disk
    // The web-process extension is loaded from the build's directory, so the bridge tested is the
    // real one.
    webkit_web_context_set_web_extensions_directory(context_, PANE_WEBEXT_DIR);
    webkit_web_context_set_sandbox_enabled(context_, TRUE);
    webkit_web_context_register_uri_scheme(context_, "pane", serve_local, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context_), "pane");

    // Port 0 in soup_server_listen_local lets the system choose a free loopback port. The first
    // URI the server reports is then used as the HTTP origin.
    server_ = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(server_, nullptr, serve_http, nullptr, nullptr);
    GError* error = nullptr;
    // An ASSERT inside SetUpTestSuite only returns from this function, and error->message is read
    // only when listening failed.
    ASSERT_TRUE(soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error))
        << error->message;
    GSList* uris = soup_server_get_uris(server_);
    char* origin = g_uri_to_string(static_cast<GUri*>(uris->data));
    http_origin_ = origin;  // "http://127.0.0.1:PORT/"
    // Drops the trailing slash, so tests can append paths such as "/child.html" without a double
    // slash.
    http_origin_.pop_back();
    g_free(origin);
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  }

  // Each test gets a fresh view, window, endpoint and gate log. The page scripts are injected into
  // all frames at document start, so iframes get __PANE__ too, before any page script runs. An
  // empty source means the script file could not be read.
  void SetUp() override {
    if (!display_) GTEST_SKIP() << "no display";
    WebKitUserContentManager* scripts = webkit_user_content_manager_new();
    for (const char* name : {"pane.js", "dialog.js", "notification.js", "process.js", "shell.js"}) {
      std::string source = pane_script(name);
      ASSERT_FALSE(source.empty()) << name;
      WebKitUserScript* s = webkit_user_script_new(
          source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(scripts, s);
      webkit_user_script_unref(s);
    }
    // The view shares the suite's context. The content manager's local reference is dropped once
    // the view holds it.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                         "user-content-manager", scripts, nullptr));
    g_object_unref(scripts);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);

    // Both labels are "main"; the handler reports window_label back, and the tests expect "main",
    // including from an iframe.
    auto endpoint = std::make_shared<gtk::BridgeEndpoint>();
    endpoint->window_label = "main";
    endpoint->webview_label = "main";
    // Local pages may call anything; any page may call "echo_anywhere".
    endpoint->targets.gate = [this](const std::string& command, const Caller& caller) {
      gate_saw_.push_back(caller.url);
      AccessControl::Decision d;
      d.allowed = caller.url.rfind("pane://localhost/", 0) == 0 || command == "echo_anywhere";
      return d;
    };
    endpoint->targets.handler = [](Invoke& call) {
      if (call.command() == "late") {  // answered after the test has closed the web view
        // The Invoke is moved into a detached thread, so the handler returns true at once and
        // answers later.
        std::thread([call = std::move(call)]() mutable {
          // 300 ms falls well inside the test's 800 ms wait, so the answer arrives after the view
          // is destroyed but while the loop still turns.
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          call.resolve("late");
        }).detach();
        return true;
      }
      if (call.command() == "from_worker") {  // answered later, off the main thread
        std::thread([call = std::move(call)]() mutable {
          call.resolve(json{{"worker", true}});
        }).detach();
        return true;
      }
      // Any other command returns false, which the bridge reports as "Command <name> not found".
      if (call.command() != "echo_caller" && call.command() != "echo_anywhere") return false;
      // Echoes the caller's URL, window label and args, so tests see what the bridge attributed to
      // the page.
      call.resolve(json{{"url", call.caller().url},
                        {"window", call.caller().window_label},
                        {"args", call.args()}});
      return true;
    };
    // Only "window" resolves. 'plugin:dialog|message' gets null and is rejected as "Command
    // message not found".
    endpoint->targets.find_plugin = [this](std::string_view name) -> Plugin* {
      return name == "window" ? &window_plugin_ : nullptr;
    };
    // The bridge takes ownership of the endpoint; its gate and plugin lookup refer back to this
    // fixture.
    gtk::connect_bridge(view_, std::move(endpoint));
  }

  // Skips the destroy when a test has already destroyed the window and nulled window_.
  void TearDown() override {
    if (window_) gtk_widget_destroy(window_);
  }

  // wait_loaded connects its load-changed handler before starting the load, so a fast finish is
  // not missed.
  void load(const std::string& uri) {
    ASSERT_TRUE(wait_loaded(view_, [&] { webkit_web_view_load_uri(view_, uri.c_str()); })) << uri;
  }

  // Runs an async function body in the main frame and returns its awaited value.
  json run(const std::string& body) {
    // Turns the main loop until the script finishes, and also fails the test on any script error.
    auto script = start_script(view_, body);
    json value = script->value();
    EXPECT_EQ(script->error, "");
    return value;
  }

  // Settles a call into {ok, value}.
  static std::string settle(const std::string& call) {
    // For example, settle("f()") becomes "return await (f()).then(...)". A rejection then arrives
    // as {ok: false, value: reason}, so failures are compared as data rather than ending as script
    // errors.
    return "return await (" + call +
           ").then(v => ({ok: true, value: v}), e => ({ok: false, value: e}));";
  }

  // Suite-wide state set in SetUpTestSuite; gate_saw_ and window_plugin_ are per test.
  static inline bool display_ = false;
  static inline WebKitWebContext* context_ = nullptr;
  static inline SoupServer* server_ = nullptr;
  static inline std::string http_origin_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::vector<std::string> gate_saw_;
  RecordingPlugin window_plugin_;
};

TEST_F(BridgeSmoke, LocalPageCallsACommandAndGetsTheReply) {
  load("pane://localhost/index.html");
  // The 'é' argument must come back as the same JSON value, so non-ASCII text survives both
  // crossings.
  json r = run(settle("window.__PANE__.invoke('echo_caller', {n: 1, s: 'é'})"));
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["value"]["url"], "pane://localhost/index.html");
  EXPECT_EQ(r["value"]["window"], "main");
  EXPECT_EQ(r["value"]["args"], (json{{"n", 1}, {"s", "é"}}));
}

TEST_F(BridgeSmoke, AnAnswerFromAWorkerThreadReachesThePage) {
  load("pane://localhost/index.html");
  // The reply is resolved from another thread and still reaches the page.
  json r = run(settle("__PANE__.invoke('from_worker')"));
  EXPECT_EQ(r, (json{{"ok", true}, {"value", {{"worker", true}}}}));
}

// The test passes if the main loop keeps turning for 800 ms after the view is gone, while the late
// answer from 171 arrives with no page to receive it.
TEST_F(BridgeSmoke, AnAnswerAfterTheWebViewIsGoneIsDropped) {
  load("pane://localhost/index.html");
  // Starts the 'late' call without awaiting it and returns 1 at once.
  run("__PANE__.invoke('late'); return 1;");
  gtk_widget_destroy(window_);
  window_ = nullptr;
  bool waited = false;
  // A one-shot timer: it sets waited and returns G_SOURCE_REMOVE.
  g_timeout_add(800, [](gpointer p) -> gboolean { *static_cast<bool*>(p) = true; return G_SOURCE_REMOVE; },
                &waited);
  EXPECT_TRUE(spin_until([&] { return waited; }));  // the late answer arrived meanwhile
}

TEST_F(BridgeSmoke, RejectionsCarryTheBridgeTexts) {
  load("pane://localhost/index.html");
  json r = run(settle("__PANE__.invoke('no_such_command')"));
  EXPECT_EQ(r, (json{{"ok", false}, {"value", "Command no_such_command not found"}}));
  r = run(settle("__PANE__.invoke('plugin:window|close_unknown')"));
  EXPECT_EQ(r, (json{{"ok", false}, {"value", "Command close_unknown not found"}}));
  r = run(settle("__PANE__.invoke('plugin:dialog|message')"));  // no dialog plugin here
  EXPECT_EQ(r, (json{{"ok", false}, {"value", "Command message not found"}}));
  // Bad input from the page fails the call and leaves the bridge working.
  r = run(settle("__PANE__.invoke('echo_caller', {a: 1n})"));  // BigInt: not JSON
  EXPECT_EQ(r["ok"], false);
  r = run(settle("__PANE__.invoke('\\ud800echo')"));  // a lone surrogate
  EXPECT_EQ(r["ok"], false);
  // Calling the raw bridge function with wrong argument types throws a TypeError at once. Its
  // shape, seen at 322, is (command, args as JSON text, on success, on failure).
  r = run("let threw = false; try { __PANE_BRIDGE__(1, 2, 3); } catch (e) { threw = e.name === 'TypeError'; }"
          "return threw;");
  EXPECT_EQ(r, true);
  r = run(settle("__PANE__.invoke('echo_caller', {s: '\\ud800'})"));  // escaped, still not Unicode
  EXPECT_EQ(r, (json{{"ok", false}, {"value", "the arguments of echo_caller are not JSON"}}));
  // A proper surrogate pair arrives as the four UTF-8 bytes of one character.
  r = run(settle("__PANE__.invoke('echo_caller', {s: '\\ud83d\\ude00'})"));  // a surrogate pair
  EXPECT_EQ(r["value"]["args"]["s"], "\xF0\x9F\x98\x80");
}

TEST_F(BridgeSmoke, RemotePageIsJudgedByItsOwnUrl) {
  // An http page fails the gate for echo_caller but passes for echo_anywhere, and the reply shows
  // its own http URL.
  load(http_origin_ + "/child.html");
  json r = run(settle("__PANE__.invoke('echo_caller')"));
  EXPECT_EQ(r, (json{{"ok", false}, {"value", "Command echo_caller not allowed by ACL"}}));
  r = run(settle("__PANE__.invoke('echo_anywhere')"));
  EXPECT_EQ(r["value"]["url"], http_origin_ + "/child.html");
}

TEST_F(BridgeSmoke, CrossOriginIframeIsJudgedByItsOwnUrl) {
  load("pane://localhost/frames.html");
  // The iframe makes its calls when asked and posts their outcomes to the top page.
  json r = run(
      "const f = document.getElementById('f');"
      "await new Promise(r => { f.onload = r; f.src = " + json(http_origin_ + "/reporter.html").dump() + "; });"
      "const got = new Promise(r => window.addEventListener('message', e => r(e.data)));"
      "f.contentWindow.postMessage('go', '*');"
      "return await got;");
  EXPECT_EQ(r["parent"], "blocked");  // the top page's API is out of the iframe's reach
  EXPECT_EQ(r["gated"], (json{{"ok", false}, {"value", "Command echo_caller not allowed by ACL"}}));
  EXPECT_EQ(r["own"]["ok"], true);
  EXPECT_EQ(r["own"]["value"]["url"], http_origin_ + "/reporter.html");
  EXPECT_EQ(r["own"]["value"]["window"], "main");
}

TEST_F(BridgeSmoke, TheUrlComesFromTheWebProcessNotFromThePage) {
  load("pane://localhost/index.html");
  // Same-origin history change: the frame's URL follows it.
  json r = run(settle("(history.pushState({}, '', '/pushed?q=1'), __PANE__.invoke('echo_caller'))"));
  EXPECT_EQ(r["value"]["url"], "pane://localhost/pushed?q=1");

  // A remote page that dresses up as a local one is still judged by its real URL.
  load(http_origin_ + "/child.html");
  // The page fakes Document.URL and documentURI and passes a url argument, yet the gate still sees
  // the http URL (310).
  r = run(
      "Object.defineProperty(Document.prototype, 'URL', {get: () => 'pane://localhost/index.html'});"
      "Object.defineProperty(Document.prototype, 'documentURI', {get: () => 'pane://localhost/'});"
      + settle("__PANE__.invoke('echo_caller', {url: 'pane://localhost/index.html'})"));
  EXPECT_EQ(r, (json{{"ok", false}, {"value", "Command echo_caller not allowed by ACL"}}));
  EXPECT_EQ(gate_saw_.back(), http_origin_ + "/child.html");
}

TEST_F(BridgeSmoke, AKeptBridgeFunctionDiesWithItsDocument) {
  // A remote page keeps its same-origin iframe's bridge function, then navigates the iframe to
  // a local page. The kept function must not speak with the local page's URL.
  load(http_origin_ + "/child.html");
  // The function is taken from the iframe's first, http document. Once the iframe shows the local
  // page, calling it must reject. The loop at 325 checks that the gate was never shown the local
  // URL for it.
  json r = run(
      "const f = document.createElement('iframe'); document.body.appendChild(f);"
      "await new Promise(r => { f.onload = r; f.src = '/child.html'; });"
      "const kept = f.contentWindow.__PANE_BRIDGE__;"
      "await new Promise(r => { f.onload = r; f.src = 'pane://localhost/index.html'; });"
      "return await new Promise(done => kept('echo_caller', '{}',"
      "  v => done({ok: true, value: v}), e => done({ok: false, value: e})));");
  EXPECT_EQ(r, (json{{"ok", false}, {"value", "the calling document is gone"}}));
  for (const std::string& url : gate_saw_) EXPECT_NE(url, "pane://localhost/index.html");
}

TEST_F(BridgeSmoke, PluginScriptsAddTheirMembersAndTheWindowHandleExists) {
  load("pane://localhost/index.html");
  // Checks only that each member exists as a function; 335 requires all seven.
  json r = run(
      "const P = window.__PANE__, w = P.window.getCurrentWindow();"
      "return [typeof P.dialog.ask, typeof P.notification.sendNotification,"
      "        typeof P.process.restart, typeof P.shell.open, typeof w.close,"
      "        typeof w.startDragging, typeof w.isMaximized];");
  for (const json& t : r) EXPECT_EQ(t, "function");
}

TEST_F(BridgeSmoke, DragRegionTurnsLeftPressesIntoWindowCommands) {
  load("pane://localhost/drag.html");
  // detail is the mousedown's click count. In the cases, 2 and 4 toggle maximize, while 1 and 3
  // start a drag. Buttons, their contents, links with href, inputs, role=button, the right button
  // and presses outside the region send nothing.
  struct Case {
    const char* target;
    int button;
    int detail;
    std::vector<std::string> commands;
  } cases[] = {
      {"strip", 0, 1, {"start_dragging"}},
      {"text", 0, 1, {"start_dragging"}},  // plain content inside the region
      {"anchor", 0, 1, {"start_dragging"}},  // a link without an address is not interactive
      {"strip", 0, 2, {"internal_toggle_maximize"}},
      {"strip", 0, 3, {"start_dragging"}},  // a second double click soon after a first one
      {"strip", 0, 4, {"internal_toggle_maximize"}},
      {"btn", 0, 1, {}},
      {"inbtn", 0, 1, {}},  // inside the button
      {"link", 0, 1, {}},
      {"field", 0, 1, {}},
      {"role", 0, 1, {}},
      {"strip", 2, 1, {}},  // right button
      {"outside", 0, 1, {}},
  };
  for (const Case& c : cases) {
    // Cleared so each case compares only the commands from its own press.
    window_plugin_.commands.clear();
    // The event bubbles, so the drag region's handling sees presses on its descendants. The id is
    // quoted with json(...).dump().
    run("document.getElementById(" + json(c.target).dump() + ").dispatchEvent(new MouseEvent("
        "'mousedown', {bubbles: true, cancelable: true, button: " + std::to_string(c.button) +
        ", detail: " + std::to_string(c.detail) + "}));"
        // Calls reach the UI process in order: once this one is answered, the press's is too.
        "await __PANE__.invoke('echo_caller');");
    EXPECT_EQ(window_plugin_.commands, c.commands) << c.target << " " << c.button << " " << c.detail;
  }
}

// Each method is awaited before the next, so the recorded order must match the call order.
TEST_F(BridgeSmoke, CurrentWindowHandleSendsWindowCommands) {
  load("pane://localhost/index.html");
  json r = run(
      "const w = __PANE__.window.getCurrentWindow();"
      "await w.close(); await w.minimize(); await w.toggleMaximize(); await w.startDragging();"
      "return await w.isMaximized();");
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(window_plugin_.commands,
            (std::vector<std::string>{"close", "minimize", "toggle_maximize", "start_dragging",
                                      "is_maximized"}));
}

}  // namespace
}  // namespace pane
