/*
 * Checks the path plugin through testing_support::call, which runs a named command with JSON
 * arguments against an app and returns an Answer holding a success flag and a value. The string
 * commands are table-driven and compared with Node's path.posix results. resolve is checked
 * against the process's current folder, and malformed arguments must be refused with a non-empty
 * reason. resolve_directory must map base directory names onto the XDG folders reported by glib
 * plus the app identifier, and must keep any appended path inside that folder.
 */
#include <gtest/gtest.h>

#include <glib.h>

#include <filesystem>

#include "core_plugin_calls.hpp"
#include "pane/plugins/path.hpp"

namespace pane {
namespace {

using nlohmann::json;
using testing_support::Answer;

// One table row: the plugin command, its JSON argument object, and the value a successful answer
// must carry.
struct StringCase {
  const char* command;
  json args;
  json expected;
};

// Expected values are those of Node's path.posix.
TEST(PathPlugin, StringOperationsFollowPosixRules) {
  // Edge cases worth noting: normalize keeps a trailing slash ('./' stays './') and stops at the
  // root ('/..' gives '/'), while a relative path can climb above its start ('foo/../..' gives
  // '..'). dirname keeps a leading double slash ('//a' gives '//'). basename strips ext only when
  // it is a proper suffix, so 'bbb' from 'aaa/bbb' stays whole and 'txt' without a dot leaves
  // 'a.'. A name whose only dot is its first character has no extension.
  const StringCase cases[] = {
      {"normalize", {{"path", ""}}, "."},
      {"normalize", {{"path", "./"}}, "./"},
      {"normalize", {{"path", "/foo/bar//baz/asdf/quux/.."}}, "/foo/bar/baz/asdf"},
      {"normalize", {{"path", "foo/../.."}}, ".."},
      {"normalize", {{"path", "../a/./b/"}}, "../a/b/"},
      {"normalize", {{"path", "/.."}}, "/"},
      {"normalize", {{"path", "//a//b"}}, "/a/b"},
      {"normalize", {{"path", "/a/b/../../../c"}}, "/c"},
      {"join", {{"paths", {"/foo", "bar", "baz/asdf", "quux", ".."}}}, "/foo/bar/baz/asdf"},
      {"join", {{"paths", json::array()}}, "."},
      {"join", {{"paths", {"", ""}}}, "."},
      {"join", {{"paths", {"a/", "", "/b"}}}, "a/b"},
      {"join", {{"paths", {"..", "x"}}}, "../x"},
      {"join", {{"paths", {"/", ".."}}}, "/"},
      {"resolve", {{"paths", {"/foo/bar", "./baz"}}}, "/foo/bar/baz"},
      {"resolve", {{"paths", {"/foo/bar", "/tmp/file/"}}}, "/tmp/file"},
      {"resolve", {{"paths", {"/w", "static/png/", "../gif/a.gif"}}}, "/w/static/gif/a.gif"},
      {"resolve", {{"paths", {"/"}}}, "/"},
      {"dirname", {{"path", "/foo/bar/baz/asdf/quux"}}, "/foo/bar/baz/asdf"},
      {"dirname", {{"path", "/a/b/"}}, "/a"},
      {"dirname", {{"path", "a"}}, "."},
      {"dirname", {{"path", ""}}, "."},
      {"dirname", {{"path", "/a"}}, "/"},
      {"dirname", {{"path", "//a"}}, "//"},
      {"dirname", {{"path", "a/b//c"}}, "a/b/"},
      {"dirname", {{"path", "///"}}, "/"},
      {"basename", {{"path", "/foo/bar/quux.html"}}, "quux.html"},
      {"basename", {{"path", "/foo/bar/quux.html"}, {"ext", ".html"}}, "quux"},
      {"basename", {{"path", "a/b.js/"}, {"ext", ".js"}}, "b"},
      {"basename", {{"path", "a.txt"}, {"ext", "txt"}}, "a."},
      {"basename", {{"path", "aaa/bbb"}, {"ext", "bbb"}}, "bbb"},
      {"basename", {{"path", "/"}}, ""},
      {"basename", {{"path", "a//"}}, "a"},
      {"extname", {{"path", "index.coffee.md"}}, ".md"},
      {"extname", {{"path", "index."}}, "."},
      {"extname", {{"path", "index"}}, ""},
      {"extname", {{"path", ".index"}}, ""},
      {"extname", {{"path", ".index.md"}}, ".md"},
      {"extname", {{"path", ".."}}, ""},
      {"extname", {{"path", "..."}}, "."},
      {"extname", {{"path", "a/b.c/"}}, ".c"},
      {"extname", {{"path", "/a.b/.c"}}, ""},
      {"is_absolute", {{"path", "/a"}}, true},
      {"is_absolute", {{"path", "./a"}}, false},
      {"is_absolute", {{"path", ""}}, false},
  };
  // One plugin and one bare app serve every row; the streamed command and arguments name the row
  // that failed.
  auto plugin = plugins::make_path_plugin();
  AppHandle app(testing_support::bare_app());
  for (const auto& c : cases)
    EXPECT_EQ(testing_support::call(*plugin, app, c.command, c.args), (Answer{true, c.expected}))
        << c.command << " " << c.args.dump();
}

TEST(PathPlugin, ResolveStartsFromTheCurrentFolder) {
  // g_get_current_dir returns an allocated string, which is released at the end of the test.
  gchar* cwd = g_get_current_dir();
  // Segments are applied left to right from the base: the empty one adds nothing and 'b/..'
  // cancels itself, so the result is the base plus '/a'.
  EXPECT_EQ(path::resolve({"a", "", "b/.."}, cwd), std::string(cwd) + "/a");
  // With no segments the base itself is the answer.
  EXPECT_EQ(path::resolve({}, "/home/u"), "/home/u");
  auto plugin = plugins::make_path_plugin();
  // The plugin command passes no base, so a relative 'x' lands under the process's current folder.
  EXPECT_EQ(testing_support::call(*plugin, AppHandle(testing_support::bare_app()), "resolve",
                                  {{"paths", {"x"}}}),
            (Answer{true, std::string(cwd) + "/x"}));
  // EXPECT_EQ failures don't return early, so this free runs even when a check above fails.
  g_free(cwd);
}

TEST(PathPlugin, BadArgumentsAreRefused) {
  // Each row breaks one argument rule: a missing key, a number where a string belongs, a string
  // where an array belongs, a non-string array element, or a non-string ext.
  const std::pair<const char*, json> cases[] = {
      {"normalize", json::object()},
      {"normalize", {{"path", 3}}},
      {"join", {{"paths", "a"}}},
      {"join", {{"paths", {"a", 1}}}},
      {"basename", {{"path", "a"}, {"ext", 1}}},
      {"resolve_directory", json::object()},
      {"resolve_directory", {{"directory", 4}}},
  };
  auto plugin = plugins::make_path_plugin();
  AppHandle app(testing_support::bare_app());
  for (const auto& [command, args] : cases) {
    Answer a = testing_support::call(*plugin, app, command, args);
    EXPECT_FALSE(a.ok) << command << " " << args.dump();
    // Besides refusing, the plugin must say why: the answer value is a non-empty string.
    EXPECT_TRUE(a.value.is_string() && !a.value.get<std::string>().empty());
  }
  // An unknown command is not an argument error; it gets the fixed answer 'not handled'.
  EXPECT_EQ(testing_support::call(*plugin, app, "nope", json::object()),
            (Answer{false, "not handled"}));
}

TEST(PathPlugin, ResolveDirectoryMapsToXdgFolders) {
  // The identifier becomes the last folder name under each app-specific base.
  const std::string id = "dev.pane.test";
  // Expected folders are read from glib at run time, so the test follows whatever XDG variables
  // the environment sets.
  const std::string data = g_get_user_data_dir(), config = g_get_user_config_dir(),
                    cache = g_get_user_cache_dir();
  struct Case {
    json args;
    Answer expected;
  };
  // AppLocalData shares AppData's folder, AppLog adds 'logs' under it, and the names without App
  // carry no identifier. A 'path' argument is normalized before it is appended: 'a/./b/../c.txt'
  // becomes 'a/c.txt', and an empty one yields the base folder itself.
  const Case cases[] = {
      {{{"directory", "AppConfig"}}, {true, config + "/" + id}},
      {{{"directory", "AppData"}}, {true, data + "/" + id}},
      {{{"directory", "AppLocalData"}}, {true, data + "/" + id}},
      {{{"directory", "AppCache"}}, {true, cache + "/" + id}},
      {{{"directory", "AppLog"}}, {true, data + "/" + id + "/logs"}},
      {{{"directory", "Cache"}}, {true, cache}},
      {{{"directory", "Home"}}, {true, g_get_home_dir()}},
      {{{"directory", "Temp"}}, {true, g_get_tmp_dir()}},
      {{{"directory", "Font"}}, {true, data + "/fonts"}},
      // A run from the build tree: the program's own folder.
      {{{"directory", "Resource"}}, {true, std::filesystem::read_symlink("/proc/self/exe").parent_path().string()}},
      {{{"directory", "AppData"}, {"path", "a/./b/../c.txt"}}, {true, data + "/" + id + "/a/c.txt"}},
      {{{"directory", "AppData"}, {"path", ""}}, {true, data + "/" + id}},
  };
  auto plugin = plugins::make_path_plugin();
  AppHandle app(testing_support::bare_app(id));
  for (const auto& c : cases)
    EXPECT_EQ(testing_support::call(*plugin, app, "resolve_directory", c.args), c.expected) << c.args.dump();

  // Refusals name the reason.
  const std::pair<json, const char*> refused[] = {
      {{{"directory", "Library"}}, "unknown base directory 'Library'"},
      {{{"directory", "appdata"}}, "unknown base directory"},
      {{{"directory", "AppData"}, {"path", "../x"}}, "leaves the folder"},
      {{{"directory", "AppData"}, {"path", "a/../../x"}}, "leaves the folder"},
      {{{"directory", "AppData"}, {"path", "/etc"}}, "must be relative"},
  };
  // Names are matched case-sensitively, so 'appdata' is unknown. A path is checked after
  // normalizing, so 'a/../../x' is refused just like '../x'. Only a substring of the reason is
  // compared.
  for (const auto& [args, text] : refused) {
    Answer a = testing_support::call(*plugin, app, "resolve_directory", args);
    EXPECT_FALSE(a.ok) << args.dump();
    EXPECT_NE(a.value.get<std::string>().find(text), std::string::npos) << a.value;
  }
  // An identifier that is empty, is '..' or contains a slash can't serve as a folder name, so even
  // AppConfig is refused for it.
  for (const char* bad_id : {"", "..", "a/b"}) {
    Answer a = testing_support::call(*plugin, AppHandle(testing_support::bare_app(bad_id)),
                                     "resolve_directory", {{"directory", "AppConfig"}});
    EXPECT_FALSE(a.ok) << bad_id;
  }
}

TEST(PathPlugin, RuntimeFolderNeedsXdgRuntimeDir) {
  // An empty saved value is treated as unset, so the restore below puts the variable back the way
  // it was found.
  std::string saved = g_getenv("XDG_RUNTIME_DIR") ? g_getenv("XDG_RUNTIME_DIR") : "";
  g_unsetenv("XDG_RUNTIME_DIR");
  Result<std::string> unset = path::base_directory("Runtime", "id");
  g_setenv("XDG_RUNTIME_DIR", "/run/user/1234", TRUE);
  Result<std::string> set = path::base_directory("Runtime", "id");
  // The environment is restored before any ASSERT, since a failing ASSERT returns at once and
  // would leave XDG_RUNTIME_DIR changed for later tests.
  if (saved.empty()) g_unsetenv("XDG_RUNTIME_DIR");
  else g_setenv("XDG_RUNTIME_DIR", saved.c_str(), TRUE);
  ASSERT_FALSE(unset.ok());
  // Without the variable, the refusal must name it.
  EXPECT_NE(std::string(unset.error().what()).find("XDG_RUNTIME_DIR"), std::string::npos);
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set.value(), "/run/user/1234");
}

TEST(PathPlugin, EveryListedDirectoryResolvesOrSaysWhy) {
  // Each listed name must give either an absolute folder or an error with a message, so no name
  // can quietly yield a relative path.
  for (std::string_view name : path::base_directory_names()) {
    Result<std::string> dir = path::base_directory(name, "dev.pane.test");
    if (dir.ok())
      EXPECT_TRUE(path::is_absolute(dir.value())) << name << " " << dir.value();
    else
      EXPECT_STRNE(dir.error().what(), "") << name;
  }
}

}  // namespace
}  // namespace pane
