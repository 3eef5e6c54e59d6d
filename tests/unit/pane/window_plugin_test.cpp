// The window and web view plugins without a display: what they answer before any window is
// looked at, and their argument and theme rules.

#include <gtest/gtest.h>

#include "pane/core/app_inner.hpp"
#include "pane/plugins/webview.hpp"
#include "pane/plugins/window.hpp"

namespace {

using nlohmann::json;

struct Answer {
  bool handled = false;
  bool ok = false;
  json value;
};

Answer ask(pane::Plugin& plugin, const std::string& command, json args = json::object()) {
  auto out = std::make_shared<Answer>();
  pane::Caller caller;
  caller.window_label = "main";
  {
    pane::Invoke call("plugin:" + std::string(plugin.name()) + "|" + command, std::move(args),
                      pane::AppHandle(std::make_shared<pane::detail::AppInner>()), caller,
                      [out](bool ok, json v) {
                        out->ok = ok;
                        out->value = std::move(v);
                      });
    out->handled = plugin.on_command(command, call);
  }
  return *out;
}

TEST(WindowPlugin, AnswersWithoutAWindow) {
  auto window = pane::plugins::make_window_plugin();
  auto webview = pane::plugins::make_webview_plugin();
  struct Case {
    pane::Plugin* plugin;
    const char* command;
    json args;
    json rejection;  // null: not handled
  } cases[] = {
      {window.get(), "activity_name", json::object(),
       "activity_name is Android-only: a Linux window has no activity"},
      {window.get(), "scene_identifier", json::object(),
       "scene_identifier is iOS- and visionOS-only: a Linux window has no scene"},
      {window.get(), "monitor_from_point", {{"x", "1"}, {"y", 2}},
       "monitor_from_point needs finite numbers x and y (physical pixels)"},
      {window.get(), "monitor_from_point", json::array({1, 2}),
       "the arguments must be an object {x, y}"},
      {window.get(), "monitor_from_point", {{"x", 1}, {"y", 2}}, "the calling window is closed"},
      {window.get(), "inner_size", json::object(), "the calling window is closed"},
      {window.get(), "theme", json::object(), "the calling window is closed"},
      {window.get(), "set_title", json::object(), nullptr},
      {webview.get(), "webview_size", json::object(), "the calling web view is closed"},
      {webview.get(), "internal_toggle_devtools", json::object(), "the calling web view is closed"},
      {webview.get(), "print", json::object(), nullptr},
  };
  for (const Case& c : cases) {
    Answer a = ask(*c.plugin, c.command, c.args);
    EXPECT_EQ(a.handled, !c.rejection.is_null()) << c.command;
    if (!a.handled) continue;
    EXPECT_FALSE(a.ok) << c.command;
    EXPECT_EQ(a.value, c.rejection) << c.command;
  }
}

TEST(WindowPlugin, PointArgument) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    json args;
    bool ok;
  } cases[] = {
      {{{"x", 10}, {"y", -20.5}}, true},
      {{{"x", 10}, {"y", -20.5}, {"extra", true}}, true},
      {{{"x", 10}}, false},
      {{{"x", nullptr}, {"y", 1}}, false},
      {{{"x", true}, {"y", 1}}, false},
      {{{"x", inf}, {"y", 1}}, false},
      {json::object(), false},
      {"10,20", false},
  };
  for (const Case& c : cases) {
    auto r = pane::plugins::point_argument(c.args);
    EXPECT_EQ(r.ok(), c.ok) << c.args.dump();
  }
  auto r = pane::plugins::point_argument({{"x", 10}, {"y", -20.5}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), (std::pair<double, double>{10, -20.5}));
}

TEST(WindowPlugin, ThemeFromTheGtkSettings) {
  struct Case {
    const char* theme;
    bool prefer_dark;
    const char* expected;
  } cases[] = {
      {"Adwaita", false, "light"},      {"Adwaita", true, "dark"},
      {"Adwaita-dark", false, "dark"},  {"Adwaita:dark", false, "dark"},
      {"HighContrast-Dark", false, "dark"}, {"Darkness", false, "light"},
      {"dark", false, "light"},         {"", false, "light"},
      {"Yaru-darker", false, "light"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pane::plugins::theme_for(c.theme, c.prefer_dark), c.expected) << c.theme;
}

}  // namespace
