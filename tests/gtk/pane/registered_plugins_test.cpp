// The dialog, notification, shell and process plugins through the whole shell, driven from
// page script: native dialogs answered with real key presses (xdotool), notifications received
// by a real notification daemon (dunst) on the session bus, links opened by a fake default
// browser, and the process ending with the code the page asked for.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gtk_test_support.hpp"
#include "pane/plugins.hpp"

namespace pane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace gtk_test;

constexpr const char* kAppName = "Plugin test app";

const char* kPage = R"(<!doctype html><html><body><p>plugins</p><div id=links></div></body></html>)";

// A desktop whose default browser (http, https) is a script that appends each address it is
// given to a file. Set up before GLib reads the variables; system data stays reachable.
fs::path desktop_root() {
  static fs::path root = fs::temp_directory_path() / ("pane-plugins-desktop-" + std::to_string(getpid()));
  return root;
}

class FakeDesktop : public ::testing::Environment {
 public:
  void SetUp() override {
    fs::path root = desktop_root();
    fs::remove_all(root);
    fs::create_directories(root / "share/applications");
    fs::create_directories(root / "config");
    std::ofstream(root / "browser.sh") << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << (root / "opened") << "\n";
    fs::permissions(root / "browser.sh", fs::perms::owner_all);
    std::ofstream(root / "share/applications/fake-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Fake\nExec=" << (root / "browser.sh").string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    std::ofstream(root / "config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
           "x-scheme-handler/https=fake-browser.desktop\n";
    setenv("XDG_DATA_DIRS", ((root / "share").string() + ":/usr/local/share:/usr/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  }
  void TearDown() override { fs::remove_all(desktop_root()); }
};
[[maybe_unused]] ::testing::Environment* const fake_desktop =
    ::testing::AddGlobalTestEnvironment(new FakeDesktop);

ResolvedTables plugin_grants() {
  return grant_everywhere({"plugin:dialog|message", "plugin:dialog|open", "plugin:dialog|save",
                           "plugin:notification|notify", "plugin:notification|cancel",
                           "plugin:notification|get_active", "plugin:notification|register_listener",
                           "plugin:process|exit", "plugin:shell|open"});
}

// A program started by a test, ended with it.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    GError* e = nullptr;
    started_ = g_spawn_async(nullptr, args.data(), nullptr,
                             GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                             nullptr, &pid_, &e);
    if (!started_) {
      ADD_FAILURE() << "cannot start " << argv[0] << ": " << e->message;
      g_error_free(e);
      return;
    }
    state_ = std::make_shared<State>();
    g_child_watch_add(pid_, [](GPid p, gint status, gpointer d) {
      g_spawn_close_pid(p);
      auto* s = static_cast<std::shared_ptr<State>*>(d);
      (*s)->exited = true;
      (*s)->status = status;
      delete s;
    }, new std::shared_ptr<State>(state_));
  }
  ~Child() {
    if (started_ && !state_->exited) {
      kill(pid_, SIGTERM);
      spin_until([&] { return state_->exited; }, 5);
    }
  }
  // Waits for the program to end; true when it ended with status 0.
  bool succeeded() {
    return started_ && spin_until([&] { return state_->exited; }) && g_spawn_check_wait_status(state_->status, nullptr);
  }

 private:
  struct State {
    bool exited = false;
    int status = 0;
  };
  bool started_ = false;
  GPid pid_ = 0;
  std::shared_ptr<State> state_;
};

std::shared_ptr<Script> start(detail::WindowInner& w, const std::string& body) {
  return start_script(w.webview, body);
}

json run(detail::WindowInner& w, const std::string& body) { return run_script(w, body); }

// The shown dialog window of this process with `title`, or null.
GtkWindow* dialog_titled(const std::string& title) {
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* l = all; l; l = l->next) {
    GtkWindow* w = GTK_WINDOW(l->data);
    if (GTK_IS_DIALOG(w) && gtk_widget_get_mapped(GTK_WIDGET(w)) && g_strcmp0(gtk_window_get_title(w), title.c_str()) == 0)
      found = w;
  }
  g_list_free(all);
  return found;
}

// The labels of a message dialog's buttons, negative first.
std::string button_labels(GtkDialog* dialog) {
  std::string labels;
  for (int response : {GTK_RESPONSE_CANCEL, GTK_RESPONSE_NO, GTK_RESPONSE_OK, GTK_RESPONSE_YES})
    if (GtkWidget* b = gtk_dialog_get_widget_for_response(dialog, response))
      labels += (labels.empty() ? "" : " ") + std::string(gtk_button_get_label(GTK_BUTTON(b)));
  return labels;
}

// Finds the window by its title the way a user's tool would, focuses it and presses `key`
// until the window is gone. Tests run side by side on one display, so a new window may take
// the focus: the press happens only while the window holds it (under a lock shared by the
// tests that press keys), and is repeated if the window is still there. The press is its own
// xdotool run: chained after a search, xdotool would send a synthetic event.
Child press_in_window(const std::string& title, const std::string& key) {
  // A search fails when a window it looks at goes away meanwhile: it is repeated.
  static const char* script = R"sh(
find() { xdotool search --onlyvisible --name "^$0$" 2>/dev/null; }
id=
for i in $(seq 100); do id=$(find | head -n 1); [ -n "$id" ] && break; sleep 0.2; done
[ -n "$id" ] || exit 1
for i in $(seq 20); do
  xwininfo -id "$id" 2>/dev/null | grep -q IsViewable || exit 0
  flock /tmp/pane-gtk-tests-keys.lock sh -c 'xdotool windowactivate --sync "$0" 2>/dev/null && sleep 0.3 &&
    [ "$(xdotool getactivewindow 2>/dev/null)" = "$0" ] && xdotool key --clearmodifiers "$1"' "$id" "$1"
  sleep 0.7
done
exit 1)sh";
  return Child({"sh", "-c", script, title, key});
}

class RegisteredPlugins : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!std::getenv("DISPLAY")) return;
    // As the build bundles them: pane.js with the core plugins' scripts, then the plugins'.
    static std::vector<std::string> sources = {framework_script()};
    for (const char* name : {"dialog.js", "notification.js", "process.js", "shell.js"})
      sources.push_back(pane_script(name));
    Context context = page_context("dev.pane.plugins-test", kPage, sources, plugin_grants());
    context.config.product_name = kAppName;
    Builder builder;
    builder.plugin(plugins::shell())
        .plugin(plugins::notification())
        .plugin(plugins::dialog())
        .plugin(plugins::process());
    app_ = build_app(std::move(context), std::move(builder));
  }

  void SetUp() override {
    if (!app_) GTEST_SKIP() << "no display";
  }

  detail::WindowInner& open() {
    window_ = loaded(WebviewWindowBuilder(*app_, "main", WebviewUrl::app("index.html"))
                         .title("Plugin page")
                         .inner_size(480, 320)
                         .build());
    return *window_;
  }

  void TearDown() override {
    if (window_ && window_->window) gtk_widget_destroy(GTK_WIDGET(window_->window));
  }

  static inline App* app_ = nullptr;
  std::shared_ptr<detail::WindowInner> window_;
};

TEST_F(RegisteredPlugins, MessageDialogsAreModalToThePageAndAnswerTheButton) {
  if (!have_program("xdotool")) GTEST_SKIP() << "no xdotool";
  detail::WindowInner& w = open();
  struct Case {
    const char* script;
    const char* title;
    const char* buttons;
    const char* key;
    json answer;
  };
  const Case cases[] = {
      {"return await confirm('Proceed?');", kAppName, "_Cancel _OK", "Return", true},
      {"return await confirm('Proceed?');", kAppName, "_Cancel _OK", "Escape", false},
      {"return await __PANE__.dialog.ask('Keep it?', {title: 'Asking', kind: 'warning'});", "Asking",
       "_No _Yes", "Return", true},
      {"return await __PANE__.dialog.message('Done', {title: 'Note', okLabel: 'Fine'});", "Note", "Fine",
       "Escape", false},
      {"return typeof await alert('Hello');", kAppName, "_OK", "Return", "undefined"},
      {"return await __PANE__.dialog.message('Save?', {title: 'Custom', buttons: {ok: 'Save_all', cancel: 'Discard'}});",
       "Custom", "Discard Save__all", "Return", true},
  };
  for (const Case& c : cases) {
    auto script = start(w, c.script);
    GtkWindow* dialog = nullptr;
    ASSERT_TRUE(spin_until([&] { return (dialog = dialog_titled(c.title)) != nullptr; })) << c.script;
    EXPECT_EQ(gtk_window_get_transient_for(dialog), w.window);
    EXPECT_TRUE(gtk_window_get_modal(dialog));
    EXPECT_EQ(button_labels(GTK_DIALOG(dialog)), c.buttons) << c.script;
    Child xdotool = press_in_window(c.title, c.key);
    EXPECT_TRUE(xdotool.succeeded());
    EXPECT_EQ(script->value(), c.answer) << c.script << " with " << c.key;
  }
}

TEST_F(RegisteredPlugins, FileDialogsAnswerThePathOrNull) {
  if (!have_program("xdotool")) GTEST_SKIP() << "no xdotool";
  detail::WindowInner& w = open();
  fs::path dir = desktop_root() / "files";
  fs::create_directories(dir);
  const std::string target = (dir / "report.txt").string();
  struct Case {
    std::string script;
    const char* title;
    const char* key;
    json answer;
  };
  const Case cases[] = {
      {"return await __PANE__.dialog.save({title: 'Save report', defaultPath: " + json(target).dump() +
           ", filters: [{name: 'Text', extensions: ['txt']}]});",
       "Save report", "Return", target},
      {"return await __PANE__.dialog.open({title: 'Pick one', multiple: true});", "Pick one", "Escape", nullptr},
  };
  for (const Case& c : cases) {
    auto script = start(w, c.script);
    ASSERT_TRUE(spin_until([&] { return dialog_titled(c.title) != nullptr; })) << c.script;
    Child xdotool = press_in_window(c.title, c.key);
    EXPECT_TRUE(xdotool.succeeded());
    EXPECT_EQ(script->value(), c.answer) << c.script;
  }
}

// Whether a session-bus name has an owner.
bool bus_name_owned(const char* name) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (r) g_variant_get(r, "(b)", &owned);
  if (r) g_variant_unref(r);
  g_object_unref(bus);
  return owned;
}

TEST_F(RegisteredPlugins, PageNotificationsReachTheDaemonAndItsClicksComeBack) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") || !have_program("dunst") || !have_program("dbus-monitor"))
    GTEST_SKIP() << "needs a session bus, dunst and dbus-monitor";
  detail::WindowInner& w = open();
  fs::path log = desktop_root() / "bus.log";
  Child monitor({"sh", "-c", "exec dbus-monitor \"interface='org.freedesktop.Notifications'\" > " + log.string()});
  ASSERT_TRUE(spin_until([&] { return read_file(log).find("NameAcquired") != std::string::npos; }, 10));
  std::optional<Child> daemon;
  if (!bus_name_owned("org.freedesktop.Notifications")) {
    fs::path config = desktop_root() / "dunstrc";
    std::ofstream(config) << "[global]\n";
    daemon.emplace(std::vector<std::string>{"dunst", "-config", config.string()});
    ASSERT_TRUE(spin_until([] { return bus_name_owned("org.freedesktop.Notifications"); }, 10));
  }

  json shown = run(w, R"(
    window.clicks = 0;
    const n = window.hi = new Notification('Hi', {body: 'x', icon: 'mail-unread'});
    n.onclick = () => { window.clicks++; };
    return await new Promise(r => { n.onshow = () => r({permission: Notification.permission, id: n._id});
                                    n.onerror = () => r('error'); });)");
  ASSERT_TRUE(shown.is_object()) << shown;
  EXPECT_EQ(shown["permission"], "granted");
  // The daemon got the call: application name, (replaced id,) icon, summary and body.
  ASSERT_TRUE(spin_until([&] {
    std::string text = read_file(log);
    auto at = text.find("member=Notify");
    return at != std::string::npos &&
           text.find("string \"" + std::string(kAppName) + "\"\n   uint32 0\n   string \"mail-unread\"\n"
                     "   string \"Hi\"\n   string \"x\"", at) != std::string::npos;
  }, 10)) << read_file(log);
  EXPECT_EQ(run(w, "return (await __PANE__.invoke('plugin:notification|get_active')).map(n => [n.id, n.title, n.body]);"),
            json::array({json::array({shown["id"], "Hi", "x"})}));

  // A click on it (the daemon's default action) reaches the page's onclick.
  Child click({"dunstctl", "action", "0"});
  EXPECT_TRUE(click.succeeded());
  EXPECT_TRUE(spin_until([&] { return run(w, "return window.clicks;") == 1; }, 10));

  // close() takes shown notifications off the desktop (the daemon keeps a clicked one).
  EXPECT_EQ(run(w, R"(const bye = new Notification('Bye');
                      await new Promise(r => { bye.onshow = r; });
                      window.hi.close(); bye.close();
                      return (await __PANE__.invoke('plugin:notification|get_active')).length;)"),
            0);
  EXPECT_TRUE(spin_until([&] { return read_file(log).find("member=CloseNotification") != std::string::npos; }, 10));
}

TEST_F(RegisteredPlugins, BlankLinksToWebAddressesOpenInTheDefaultBrowser) {
  detail::WindowInner& w = open();
  struct Case {
    const char* href;
    const char* target;
    bool routed;
  };
  const Case cases[] = {
      {"https://example.test/a?x=1", "_blank", true},
      {"http://example.test/b", "_BLANK", true},
      {"mailto:someone@example.test", "_blank", true},
      {"tel:+15550100", "_blank", true},
      {"ftp://example.test/c", "_blank", false},
      {"pane://localhost/other.html", "_blank", false},
      {"https://example.test/d", "", false},
      {"https://example.test/e", "_self", false},
      {"https://example.test/f", "frame", false},
  };
  json table = json::array();
  for (const Case& c : cases) table.push_back({c.href, c.target});
  // What the page's own listener sees after the shell's: prevented or not. It then stops
  // every link, so that nothing else navigates.
  json prevented = run(w, "const cases = " + table.dump() + R"(;
    let last = null;
    document.addEventListener('click', e => { last = e.defaultPrevented; e.preventDefault(); });
    return cases.map(([href, target]) => {
      const a = document.createElement('a');
      a.href = href; if (target) a.target = target;
      const inner = document.createElement('span'); inner.textContent = href; a.appendChild(inner);
      document.getElementById('links').appendChild(a);
      inner.click();
      return last;
    });)");
  ASSERT_TRUE(prevented.is_array()) << prevented;
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(prevented[i], cases[i].routed) << cases[i].href << " target " << cases[i].target;

  // The web addresses reached the default browser; mailto and tel have no handler here.
  std::vector<std::string> opened;
  ASSERT_TRUE(spin_until([&] {
    std::istringstream lines(read_file(desktop_root() / "opened"));
    opened.clear();
    for (std::string line; std::getline(lines, line);) opened.push_back(line);
    return opened.size() >= 2;
  }));
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"http://example.test/b", "https://example.test/a?x=1"}));
}

TEST_F(RegisteredPlugins, ExitEndsTheProcessWithTheCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        detail::WindowInner& w = open();
        run(w, "setTimeout(() => __PANE__.process.exit(7)); return 0;");
        app_->run();
      },
      testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace pane
