/*
 * Tests for dispatch_command, which routes an Invoke through the three callbacks of a
 * DispatchTargets. The gate decides from the command text and the Caller whether the call may run.
 * find_plugin resolves the plugin named in a "plugin:name|command" form, and handler takes bare
 * commands. Recorder builds calls whose answers collect in a locked vector, so each test checks
 * how many answers a call got and what they were. The fixture's gate records every command and
 * admits or refuses all of them by admit_all, its plugin knows two commands, and its handler
 * accepts only start_desktop_oauth.
 */
#include "pane/core/dispatch.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace pane {
namespace {

using nlohmann::json;

struct Answer {
  bool ok;
  json value;
};

// Records every answer a call gets.
struct Recorder {
  std::mutex mu;
  std::vector<Answer> answers;
  // Calls carry an empty AppHandle and, by default, a main-window caller; the lock matters because
  // an answer may come from a worker thread.
  Invoke call(std::string command, json args = json::object(),
              Caller caller = {"main", "main", "pane://localhost/index.html"}) {
    return Invoke(std::move(command), std::move(args), AppHandle(), std::move(caller),
                  [this](bool ok, json value) {
                    std::lock_guard lock(mu);
                    answers.push_back({ok, std::move(value)});
                  });
  }
};

// A plugin that knows the commands in its table; each answers with its result.
class FakePlugin : public Plugin {
 public:
  using Command = std::function<void(Invoke&)>;
  FakePlugin(std::string name, std::map<std::string, Command> commands)
      : name_(std::move(name)), commands_(std::move(commands)) {}
  std::string_view name() const override { return name_; }
  // Records every name it receives, including declined ones, so tests can prove the plugin was
  // never reached.
  bool on_command(const std::string& command, Invoke& call) override {
    seen.push_back(command);
    auto it = commands_.find(command);
    if (it == commands_.end()) return false;
    it->second(call);
    return true;
  }
  std::vector<std::string> seen;

 private:
  std::string name_;
  std::map<std::string, Command> commands_;
};

// A refusal carries "refused" as its error, but the rejection text the tests expect is built from
// the command and does not contain it.
AccessControl::Decision admit(bool yes) {
  AccessControl::Decision d;
  d.allowed = yes;
  if (!yes) d.error = "refused";
  return d;
}

struct Fixture : ::testing::Test {
  Recorder rec;
  FakePlugin window{"window",
                    {{"close", [](Invoke& c) { c.resolve(nullptr); }},
                     {"is_maximized", [](Invoke& c) { c.resolve(true); }}}};
  std::vector<std::string> handled;
  std::vector<std::string> gated;
  bool admit_all = true;
  DispatchTargets targets() {
    DispatchTargets t;
    // The gate is handed the command exactly as sent, plugin prefix included.
    t.gate = [this](const std::string& cmd, const Caller&) {
      gated.push_back(cmd);
      return admit(admit_all);
    };
    t.find_plugin = [this](std::string_view name) -> Plugin* {
      return name == "window" ? &window : nullptr;
    };
    // Returning false declines the command, which dispatch answers as not found.
    t.handler = [this](Invoke& c) {
      handled.push_back(c.command());
      if (c.command() != "start_desktop_oauth") return false;
      c.resolve(nullptr);
      return true;
    };
    return t;
  }
  // Fails the test unless exactly one answer arrived; it returns an empty Answer when there is
  // none so the test can go on.
  Answer only_answer() {
    EXPECT_EQ(rec.answers.size(), 1u);
    return rec.answers.empty() ? Answer{} : rec.answers.front();
  }
};

TEST_F(Fixture, GateRefusalRejectsWithTheCommandAsSentAndRunsNothing) {
  admit_all = false;
  // Refusal comes before any routing: a leading space, upper case or an unknown plugin are all
  // rejected with the command text as sent, and neither the plugin nor the handler runs.
  for (std::string cmd : {"plugin:window|close", "plugin:window|maximize", " start_desktop_oauth",
                          "START_DESKTOP_OAUTH", "plugin:shell|execute"}) {
    rec.answers.clear();
    dispatch_command(rec.call(cmd), targets());
    Answer a = only_answer();
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, json("Command " + cmd + " not allowed by ACL"));
  }
  EXPECT_TRUE(window.seen.empty());
  EXPECT_TRUE(handled.empty());
}

TEST_F(Fixture, GateSeesTheCallerOfTheCall) {
  Caller seen;
  DispatchTargets t = targets();
  t.gate = [&](const std::string&, const Caller& c) {
    seen = c;
    return admit(true);
  };
  // The window label, webview label and URL reach the gate unchanged.
  dispatch_command(rec.call("plugin:window|close", {}, {"w", "v", "https://sub.example/x"}), t);
  EXPECT_EQ(seen.window_label, "w");
  EXPECT_EQ(seen.webview_label, "v");
  EXPECT_EQ(seen.url, "https://sub.example/x");
}

TEST_F(Fixture, UntakenCommandsRejectWithTheNotFoundText) {
  struct Case {
    std::string command;
    std::string text;
  } cases[] = {
      {"plugin:window|maximize", "Command maximize not found"},    // plugin lacks it
      {"plugin:dialog|message", "Command message not found"},      // no such plugin
      {"plugin:window|", "Command plugin:window| not found"},      // no command part
      {"poll_desktop_oauth_x", "Command poll_desktop_oauth_x not found"},  // handler declines
  };
  for (const Case& c : cases) {
    rec.answers.clear();
    dispatch_command(rec.call(c.command), targets());
    Answer a = only_answer();
    EXPECT_FALSE(a.ok) << c.command;
    EXPECT_EQ(a.value, json(c.text)) << c.command;
  }
}

TEST_F(Fixture, BareCommandWithoutHandlerIsNotFound) {
  DispatchTargets t = targets();
  // With no handler set, every bare command is answered as not found.
  t.handler = nullptr;
  dispatch_command(rec.call("start_desktop_oauth"), t);
  EXPECT_EQ(only_answer().value, json("Command start_desktop_oauth not found"));
}

TEST_F(Fixture, PluginCommandsGoToTheNamedPluginOnly) {
  dispatch_command(rec.call("plugin:window|is_maximized"), targets());
  EXPECT_EQ(window.seen, std::vector<std::string>{"is_maximized"});
  EXPECT_TRUE(handled.empty());
  Answer a = only_answer();
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value, json(true));
}

TEST_F(Fixture, BareCommandsGoToTheHandlerAsSent) {
  dispatch_command(rec.call("start_desktop_oauth", {{"ignored", 1}}), targets());
  EXPECT_EQ(handled, std::vector<std::string>{"start_desktop_oauth"});
  EXPECT_TRUE(window.seen.empty());
  Answer a = only_answer();
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value, json(nullptr));
}

TEST_F(Fixture, ACallIsAnsweredExactlyOnce) {
  struct Case {
    std::string name;
    FakePlugin::Command run;
    bool ok;
    json value;
  } cases[] = {
      {"twice", [](Invoke& c) { c.resolve(1); c.resolve(2); c.reject("x"); }, true, 1},
      {"silent", [](Invoke&) {}, false, nullptr},  // released unanswered: rejected once
      {"throws", [](Invoke&) { throw std::runtime_error("boom"); }, false, "boom"},
      {"answer_then_throw", [](Invoke& c) { c.resolve(7); throw std::runtime_error("late"); },
       true, 7},
  };
  for (Case& c : cases) {
    FakePlugin p("p", {{c.name, c.run}});
    DispatchTargets t = targets();
    // Every plugin name maps to p, so the call reaches the case's command.
    t.find_plugin = [&](std::string_view) -> Plugin* { return &p; };
    rec.answers.clear();
    dispatch_command(rec.call("plugin:p|" + c.name), t);
    Answer a = only_answer();
    EXPECT_EQ(a.ok, c.ok) << c.name;
    if (!c.value.is_null()) {
      EXPECT_EQ(a.value, c.value) << c.name;
    }
  }
}

TEST_F(Fixture, AKeptCallIsAnsweredLaterFromAnotherThread) {
  std::thread worker;
  FakePlugin p("p", {{"async", [&](Invoke& c) {
                        // The plugin moves the Invoke into a worker; dispatch returns without
                        // answering, and the moved-from call left behind does not reject, so the
                        // only answer is the worker's after join.
                        worker = std::thread([call = std::move(c)]() mutable {
                          call.resolve(json{{"done", true}});
                        });
                      }}});
  DispatchTargets t = targets();
  t.find_plugin = [&](std::string_view) -> Plugin* { return &p; };
  dispatch_command(rec.call("plugin:p|async"), t);
  worker.join();
  Answer a = only_answer();
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.value, (json{{"done", true}}));
}

TEST(CommandTarget, SplitsPluginAndCommand) {
  CommandTarget t = parse_command_target("plugin:window|start_dragging");
  EXPECT_TRUE(t.plugin);
  EXPECT_EQ(t.plugin_name, "window");
  EXPECT_EQ(t.name, "start_dragging");
  t = parse_command_target("poll_desktop_oauth");
  EXPECT_FALSE(t.plugin);
  EXPECT_EQ(t.name, "poll_desktop_oauth");
  // The prefix match is case-sensitive, so "Plugin:" is parsed as a bare command.
  t = parse_command_target("Plugin:window|close");  // prefix is case-sensitive
  EXPECT_FALSE(t.plugin);
}

}  // namespace
}  // namespace pane
