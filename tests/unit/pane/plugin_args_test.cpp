// The registered plugins' commands on bad arguments, and the commands that need no desktop
// service: answered at once, without a window or a display.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "pane/core/app_inner.hpp"
#include "pane/plugins.hpp"

namespace {

using nlohmann::json;

// What the callback recorded; answered stays false when the plugin never calls back, which the
// tests read as a missing answer.
struct Answer {
  bool answered = false;
  bool ok = false;
  json value;
};

// Calls `command` on `plugin`; the answer must come before the call returns.
Answer call(pane::Plugin& plugin, const std::string& command, json args) {
  // Held by shared_ptr so that the callback, which Invoke keeps by value, and this function write
  // and read the same record.
  auto answer = std::make_shared<Answer>();
  // Each call gets a fresh app, so nothing of the app carries over from one call to the next.
  pane::AppHandle app(std::make_shared<pane::detail::AppInner>());
  // The invoke name follows the form 'plugin:<plugin name>|<command>'; the command is also passed
  // on its own to on_command.
  pane::Invoke invoke("plugin:" + std::string(plugin.name()) + "|" + command, std::move(args), app,
                      pane::Caller{"main", "main", "pane://localhost/"},
                      [answer](bool ok, json v) {
                        answer->answered = true;
                        answer->ok = ok;
                        answer->value = std::move(v);
                      });
  // A handled command returns true; the answer itself arrives only through the callback.
  EXPECT_TRUE(plugin.on_command(command, invoke)) << command;
  // A copy taken now: an answer the plugin sends after this return is not seen, and answered stays
  // false.
  return *answer;
}

// One refusal case: plugin name, command, arguments as JSON text, and the exact error the answer
// must carry.
struct Case {
  const char* plugin;
  const char* command;
  const char* args;
  const char* error;
};

// Any name other than dialog, notification or process yields the shell plugin.
std::unique_ptr<pane::Plugin> make(const std::string& name) {
  if (name == "dialog") return pane::plugins::dialog();
  if (name == "notification") return pane::plugins::notification();
  if (name == "process") return pane::plugins::process();
  return pane::plugins::shell();
}

TEST(PluginArguments, BadArgumentsAreRejectedWithTheirReason) {
  // Each error starts with the command name and a colon. Notable limits: ids and exit codes must
  // be whole numbers within the 32-bit signed range, so 1.5 and 4294967296 fail. Channel
  // importance runs from 0 to 5, and 'default' is reserved as an action id. Shell open accepts
  // only http, https, mailto and tel addresses and refuses a named program.
  const Case cases[] = {
      {"dialog", "message", "[]", "message: expected an object of arguments"},
      {"dialog", "message", "{}", "message: \"message\" must be a string"},
      {"dialog", "message", R"({"message": 3})", "message: \"message\" must be a string"},
      {"dialog", "message", R"({"message": "m", "title": false})", "message: \"title\" must be a string"},
      {"dialog", "message", R"({"message": "m", "kind": "question"})",
       "message: \"kind\" must be \"info\", \"warning\" or \"error\""},
      {"dialog", "message", R"({"message": "m", "buttons": "YesNoCancel"})",
       "message: \"buttons\" must be \"Ok\", \"OkCancel\", \"YesNo\" or { ok, cancel }"},
      {"dialog", "message", R"({"message": "m", "buttons": ["a"]})",
       "message: \"buttons\" must be \"Ok\", \"OkCancel\", \"YesNo\" or { ok, cancel }"},
      {"dialog", "message", R"({"message": "m", "buttons": {"cancel": "No"}})",
       "message: buttons: \"ok\" must be a string"},
      {"dialog", "message", R"({"message": "m", "okLabel": ""})", "message: button labels must not be empty"},
      {"dialog", "open", R"({"options": "a"})", "open: \"options\" must be an object"},
      {"dialog", "open", R"({"options": {"multiple": "yes"}})", "open: \"multiple\" must be true or false"},
      {"dialog", "open", R"({"options": {"filters": {}}})", "open: \"filters\" must be an array"},
      {"dialog", "open", R"({"options": {"filters": [{"extensions": ["png"]}]}})",
       "open: filters: \"name\" must be a string"},
      {"dialog", "open", R"({"options": {"filters": [{"name": "Images", "extensions": []}]}})",
       "open: filters: \"extensions\" must be a non-empty array of strings"},
      {"dialog", "open", R"({"options": {"filters": [{"name": "Images", "extensions": ["p/g"]}]}})",
       "open: filters: \"p/g\" is not a file name extension"},
      {"dialog", "save", R"({"options": {"defaultPath": 1}})", "save: \"defaultPath\" must be a string"},
      {"notification", "notify", "{}", "notify: expected { options: { title, body, icon } }"},
      {"notification", "notify", R"({"options": {"body": "b"}})", "notify: \"title\" must be a string"},
      {"notification", "show", R"({"options": {"title": "t", "icon": 1}})", "show: \"icon\" must be a string"},
      {"notification", "notify", R"({"options": {"title": "t", "id": 1.5}})",
       "notify: \"id\" must be an integer from -2147483648 to 2147483647"},
      {"notification", "notify", R"({"options": {"title": "t", "schedule": {"at": 1}}})",
       "notify: scheduled notifications are not supported on this desktop"},
      {"notification", "notify", R"({"options": {"title": "t", "actionTypeId": "reply"}})",
       "notify: no action type \"reply\" is registered"},
      {"notification", "batch", R"({"notifications": [{"title": "a"}, {"body": "b"}]})",
       "batch: \"title\" must be a string"},
      {"notification", "cancel", "{}", "cancel: \"notifications\" must be an array of notification ids"},
      {"notification", "remove_active", R"({"notifications": [{"tag": "x"}]})",
       "remove_active: \"id\" must be an integer"},
      {"notification", "cancel", R"({"notifications": ["1"]})",
       "cancel: \"notifications\" must be an integer from -2147483648 to 2147483647"},
      {"notification", "create_channel", R"({"id": "c"})", "create_channel: \"name\" must be a string"},
      {"notification", "create_channel", R"({"id": "c", "name": "C", "importance": 9})",
       "create_channel: \"importance\" must be an integer from 0 to 5"},
      {"notification", "delete_channel", "{}", "delete_channel: \"id\" must be a string"},
      {"notification", "register_action_types", R"({"types": [{"id": "t", "actions": [{"id": "default", "title": "x"}]}]})",
       "register_action_types: an action id must be non-empty and not \"default\""},
      {"notification", "register_listener", R"({"event": "closed"})",
       "register_listener: the only event is \"actionPerformed\""},
      {"notification", "register_listener", R"({"event": "actionPerformed", "handler": -1, "token": "t"})",
       "register_listener: \"handler\" must be a non-negative integer"},
      {"notification", "register_listener", R"({"event": "actionPerformed", "handler": 1})",
       "register_listener: \"token\" must be a string"},
      {"notification", "register_listener", R"({"event": "actionPerformed", "handler": 1, "token": ""})",
       "register_listener: invalid document token"},
      {"process", "exit", R"({"code": "1"})", "exit: \"code\" must be an integer from -2147483648 to 2147483647"},
      {"process", "exit", R"({"code": 4294967296})",
       "exit: \"code\" must be an integer from -2147483648 to 2147483647"},
      {"shell", "open", R"({"path": "file:///etc/passwd"})",
       "open: only http, https, mailto and tel addresses may be opened"},
      {"shell", "open", R"({"path": "https://example.test", "with": "firefox"})",
       "open: opening with a named program is not allowed"},
      {"shell", "open", "{}", "open: expected a string argument \"path\""},
  };
  for (const Case& c : cases) {
    // A fresh plugin for each case, so registrations from one case can't satisfy another; 'reply'
    // is thus never a registered action type.
    auto plugin = make(c.plugin);
    Answer a = call(*plugin, c.command, json::parse(c.args));
    // The callback must have run before call returned.
    EXPECT_TRUE(a.answered) << c.command << ' ' << c.args;
    EXPECT_FALSE(a.ok) << c.command << ' ' << c.args;
    // Compared as a whole: the JSON string must equal the error text exactly, not just contain it.
    EXPECT_EQ(a.value, c.error) << c.command << ' ' << c.args;
  }
}

// A false return from on_command means the plugin doesn't handle the command, which leaves it to
// the dispatcher; none of these plugins knows 'spawn'.
TEST(PluginArguments, UnknownCommandsAreLeftToTheDispatcher) {
  pane::AppHandle app(std::make_shared<pane::detail::AppInner>());
  for (const char* name : {"dialog", "notification", "process", "shell"}) {
    auto plugin = make(name);
    // The invoke's name doesn't matter here, because the command comes from the first argument of
    // on_command; the callback drops any answer.
    pane::Invoke invoke("plugin:x|spawn", json::object(), app, pane::Caller{}, [](bool, json) {});
    EXPECT_FALSE(plugin->on_command("spawn", invoke)) << name;
  }
}

// One plugin serves every step, so the channel table built by earlier steps is what later
// list_channels steps read.
TEST(NotificationPlugin, PermissionIsGrantedAndChannelsAreATable) {
  auto plugin = pane::plugins::notification();
  struct Step {
    const char* command;
    const char* args;
    const char* answer;
  };
  // Permission answers are fixed at granted. Creating 'b' again replaces the earlier entry, so the
  // list shows name B2, and an unknown key in the arguments is accepted. The listing gives 'a'
  // before 'b' though 'b' was created first, and a field not given, such as a description, is left
  // out. Deleting an id that was never created still succeeds.
  const Step steps[] = {
      {"is_permission_granted", "{}", "true"},
      {"request_permission", "{}", R"("granted")"},
      {"permission_state", "{}", R"("granted")"},
      {"check_permissions", "{}", R"("granted")"},
      {"get_pending", "{}", "[]"},
      {"list_channels", "{}", "[]"},
      {"create_channel", R"({"id": "b", "name": "B", "importance": 3, "unknown": 1})", "null"},
      {"create_channel", R"({"id": "a", "name": "A", "description": "first"})", "null"},
      {"create_channel", R"({"id": "b", "name": "B2"})", "null"},
      {"list_channels", "{}",
       R"([{"id": "a", "name": "A", "description": "first"}, {"id": "b", "name": "B2"}])"},
      {"delete_channel", R"({"id": "a"})", "null"},
      {"delete_channel", R"({"id": "never"})", "null"},
      {"list_channels", "{}", R"([{"id": "b", "name": "B2"}])"},
      {"register_action_types",
       R"({"types": [{"id": "reply", "actions": [{"id": "yes", "title": "Yes"}]}]})", "null"},
      {"register_listener", R"({"event": "actionPerformed", "handler": 1, "token": "t1"})", "1"},
  };
  for (const Step& s : steps) {
    Answer a = call(*plugin, s.command, json::parse(s.args));
    // Every step must answer at once and succeed; the value is compared after parsing the expected
    // text.
    EXPECT_TRUE(a.answered && a.ok) << s.command << ' ' << a.value;
    EXPECT_EQ(a.value, json::parse(s.answer)) << s.command;
  }
}

}  // namespace
