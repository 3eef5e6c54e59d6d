/*
 * Tests the event bus and the two plugins built on it: the event plugin, which pages use to listen
 * and emit, and the app plugin, which answers from the application context. Native listeners are
 * added through events(app) directly. Page-side commands go through testing_support::call, with a
 * Caller naming the webview that makes the call. Each test builds its own bare app, so listeners
 * and listener counts start from zero every time.
 */
#include <gtest/gtest.h>

#include <glib.h>

#include "core_plugin_calls.hpp"
#include "pane/plugins/app.hpp"
#include "pane/plugins/event.hpp"
#include "pane/version.hpp"

namespace pane {
namespace {

using nlohmann::json;
using testing_support::Answer;

// Accepted names mix ASCII letters, digits and the characters _ - : /. Empty names, leading or
// inner spaces, dots, non-ASCII bytes, control characters, '*' and angle brackets are all
// rejected.
TEST(EventBus, NamesUseTheLabelAlphabet) {
  for (const char* ok : {"a", "name_with-parts:x/y", "Z9", "window-created"})
    EXPECT_TRUE(valid_event_name(ok)) << ok;
  for (const char* bad : {"", " a", "a b", "a.b", "ä", "a\n", "a*", "<x>"})
    EXPECT_FALSE(valid_event_name(bad)) << bad;
}

// Without a running event loop, deliveries happen during the emitting call.
TEST(EventBus, BroadcastTargetedAndApplicationEvents) {
  AppHandle app(testing_support::bare_app());
  Events& bus = events(app);
  std::vector<std::string> heard;
  auto record = [&](const char* who) {
    // Each listener appends "who:event=payload-json", so heard records the delivery order and
    // which listener saw which payload, e.g. "any:ping=1".
    return [&heard, who](const Event& e) { heard.push_back(std::string(who) + ":" + e.event + "=" + e.payload.dump()); };
  };
  uint64_t any = bus.listen("ping", record("any")).value();
  // The third argument ties this listener to the label "second". Because of that, it hears both
  // plain broadcasts and emits aimed at "second".
  ASSERT_TRUE(bus.listen("ping", record("on-second"), "second").ok());
  ASSERT_TRUE(bus.listen_app("ping", record("app")).ok());

  ASSERT_TRUE(bus.emit("ping", 1).ok());
  ASSERT_TRUE(bus.emit_to("second", "ping", 2).ok());
  // No listener is tied to "main", and untargeted listeners ignore targeted emits, so this emit
  // reaches nobody.
  ASSERT_TRUE(bus.emit_to("main", "ping", 3).ok());
  ASSERT_TRUE(bus.emit_app("ping", 4).ok());
  // Only the broadcast (1) reaches the untargeted listener. The targeted listener gets 1 and 2.
  // The application listener hears only emit_app (4), and ordinary emits never reach it.
  EXPECT_EQ(heard, (std::vector<std::string>{"any:ping=1", "on-second:ping=1", "on-second:ping=2", "app:ping=4"}));

  EXPECT_TRUE(bus.unlisten(any));
  // An id can be removed once; removing it again reports false rather than failing.
  EXPECT_FALSE(bus.unlisten(any));
  heard.clear();
  ASSERT_TRUE(bus.emit("ping", 5).ok());
  EXPECT_EQ(heard, (std::vector<std::string>{"on-second:ping=5"}));

  // Each of these fails on validation: a name with a space, a target label with a space, an empty
  // event name, and a null callback.
  EXPECT_FALSE(bus.emit("bad name", 1).ok());
  EXPECT_FALSE(bus.emit_to("bad label", "ping", 1).ok());
  EXPECT_FALSE(bus.listen("", record("x")).ok());
  EXPECT_FALSE(bus.listen("ok", nullptr).ok());
}

TEST(EventBus, AThrowingListenerDoesNotStopTheOthers) {
  AppHandle app(testing_support::bare_app());
  Events& bus = events(app);
  int later = 0;
  // The listener's exception is contained, so emit still reports success and the next listener in
  // registration order still runs.
  bus.listen("x", [](const Event&) { throw std::runtime_error("boom"); }).value();
  bus.listen("x", [&](const Event&) { ++later; }).value();
  EXPECT_TRUE(bus.emit("x", nullptr).ok());
  EXPECT_EQ(later, 1);
}

TEST(EventBus, DeliveryScriptIsAsciiAndCarriesTheEvent) {
  // The payload mixes U+2028, a closing script tag, both quote kinds, a backslash, a two-byte
  // UTF-8 sequence and a lone 0xff byte. The check only needs every output byte below 0x80 and
  // U+2028 present as an escape.
  Event e{"greet", {{"s", "a\u2028b</script>'\"\\ \xc3\xa9 \xff"}}, 7};
  std::string script = delivery_script("tok1", 42, e);
  for (unsigned char c : script) EXPECT_LT(c, 0x80);
  // The token and the handler number appear, in that order, as the first two arguments of
  // _deliver.
  EXPECT_NE(script.find("_deliver(\"tok1\",42,"), std::string::npos) << script;
  EXPECT_NE(script.find("\\u2028"), std::string::npos) << script;
}

TEST(EventPlugin, PageListenersBelongToTheirWebView) {
  AppHandle app(testing_support::bare_app());
  auto plugin = plugins::make_event_plugin();
  // The two callers differ only in their labels, which is enough for the plugin to treat them as
  // different webviews.
  Caller main{"main", "main", "pane://localhost/"}, other{"other", "other", "pane://localhost/"};
  Answer id = testing_support::call(*plugin, app, "listen",
                                    {{"event", "greet"}, {"handler", 1}, {"token", "abc123"}}, main);
  ASSERT_TRUE(id.ok) << id.value;
  EXPECT_EQ(events(app).listener_count(), 1u);

  // A listener can be removed only by the webview that added it and only under its own event name.
  // So the first two calls fail and the third returns {true, null}.
  EXPECT_FALSE(testing_support::call(*plugin, app, "unlisten", {{"event", "greet"}, {"eventId", id.value}}, other).ok);
  EXPECT_FALSE(testing_support::call(*plugin, app, "unlisten", {{"event", "other"}, {"eventId", id.value}}, main).ok);
  EXPECT_EQ(testing_support::call(*plugin, app, "unlisten", {{"event", "greet"}, {"eventId", id.value}}, main),
            (Answer{true, nullptr}));
  EXPECT_EQ(events(app).listener_count(), 0u);

  // Each of these calls is rejected before any work and answers with a string message. The cases
  // are: a bad event name, a negative handler, a token with quotes and parentheses, a missing
  // token, a non-string or badly labelled target, a non-string event, an array instead of an
  // object, emit_to without a target or with a bad label, and unlisten without eventId.
  const std::pair<const char*, json> refused[] = {
      {"listen", {{"event", "a b"}, {"handler", 1}, {"token", "t"}}},
      {"listen", {{"event", "a"}, {"handler", -1}, {"token", "t"}}},
      {"listen", {{"event", "a"}, {"handler", 1}, {"token", "t\");alert(1)//"}}},
      {"listen", {{"event", "a"}, {"handler", 1}}},
      {"listen", {{"event", "a"}, {"handler", 1}, {"token", "t"}, {"target", 5}}},
      {"listen", {{"event", "a"}, {"handler", 1}, {"token", "t"}, {"target", "no label"}}},
      {"emit", {{"event", 3}}},
      {"emit", json::array()},
      {"emit_to", {{"event", "a"}}},
      {"emit_to", {{"event", "a"}, {"target", "bad label!"}}},
      {"unlisten", {{"event", "a"}}},
  };
  for (const auto& [command, args] : refused) {
    Answer a = testing_support::call(*plugin, app, command, args, main);
    EXPECT_FALSE(a.ok) << command << " " << args.dump();
    EXPECT_TRUE(a.value.is_string()) << a.value;
  }
  // The payload may be left out, and emit_to takes its target as an object with a label. The call
  // succeeds even though no webview "x" exists.
  EXPECT_EQ(testing_support::call(*plugin, app, "emit", {{"event", "a"}}, main), (Answer{true, nullptr}));
  EXPECT_EQ(testing_support::call(*plugin, app, "emit_to", {{"event", "a"}, {"target", {{"label", "x"}}}}, main),
            (Answer{true, nullptr}));
}

TEST(EventPlugin, NativeListenersHearPageEmits) {
  AppHandle app(testing_support::bare_app());
  auto plugin = plugins::make_event_plugin();
  json got;
  events(app).listen("from-page", [&](const Event& e) { got = e.payload; }).value();
  // A page emit made through the plugin reaches a native listener with its payload unchanged.
  EXPECT_TRUE(testing_support::call(*plugin, app, "emit", {{"event", "from-page"}, {"payload", {{"n", 1}}}}).ok);
  EXPECT_EQ(got, (json{{"n", 1}}));
}

// name and version come from package_info, and identifier from the argument given to bare_app. The
// version string keeps its pre-release part when it is read back.
TEST(AppPlugin, AnswersFromTheApplicationContext) {
  auto inner = testing_support::bare_app("dev.pane.app-test");
  inner->context.package_info.name = "pane-app-test";
  inner->context.package_info.version = *SemVer::parse("1.2.3-beta.1");
  AppHandle app(inner);
  auto plugin = plugins::make_app_plugin();
  const std::pair<const char*, Answer> cases[] = {
      {"name", {true, "pane-app-test"}},
      {"version", {true, "1.2.3-beta.1"}},
      {"identifier", {true, "dev.pane.app-test"}},
      {"pane_version", {true, std::string(kPaneVersion)}},
      {"supports_multiple_windows", {true, true}},
  };
  for (const auto& [command, expected] : cases)
    EXPECT_EQ(testing_support::call(*plugin, app, command, json::object()), expected) << command;
  // Pins the library version constant, so a change to it must be made here as well.
  EXPECT_EQ(kPaneVersion, "0.1.0");
  // Whatever bundle_type() reports in this environment must match what the command answers, with
  // null when there is none.
  EXPECT_EQ(testing_support::call(*plugin, app, "bundle_type", json::object()).value,
            bundle_type() ? json(*bundle_type()) : json(nullptr));
  // app_hide is refused with the message "not handled" instead of acting.
  EXPECT_EQ(testing_support::call(*plugin, app, "app_hide", json::object()), (Answer{false, "not handled"}));

  // Application-event listeners: a separate namespace that pages cannot emit into.
  auto events_plugin = plugins::make_event_plugin();
  // register_listener on the app plugin puts the listener in the application namespace. That is
  // why the event plugin's unlisten cannot find it below, while remove_listener can.
  Answer id = testing_support::call(*plugin, app, "register_listener",
                                    {{"event", "window-created"}, {"handler", 3}, {"token", "t0"}});
  ASSERT_TRUE(id.ok) << id.value;
  EXPECT_FALSE(testing_support::call(*events_plugin, app, "unlisten",
                                     {{"event", "window-created"}, {"eventId", id.value}}).ok);
  EXPECT_EQ(testing_support::call(*plugin, app, "remove_listener",
                                  {{"event", "window-created"}, {"eventId", id.value}}),
            (Answer{true, nullptr}));
}

// The environment is shared by the whole process, so APPIMAGE is saved first and restored at the
// end. bundle_type reports "appimage" only when the variable names a path that exists, and
// /proc/self/exe always does.
TEST(AppPlugin, BundleTypeIsAppImageOnlyWhenRunFromOne) {
  const char* saved = g_getenv("APPIMAGE");
  std::string keep = saved ? saved : "";
  g_unsetenv("APPIMAGE");
  EXPECT_EQ(bundle_type(), std::nullopt);
  g_setenv("APPIMAGE", "/proc/self/exe", TRUE);
  EXPECT_EQ(bundle_type(), "appimage");
  g_setenv("APPIMAGE", "/nonexistent/x.AppImage", TRUE);
  EXPECT_EQ(bundle_type(), std::nullopt);
  if (saved) g_setenv("APPIMAGE", keep.c_str(), TRUE);
  else g_unsetenv("APPIMAGE");
}

}  // namespace
}  // namespace pane
