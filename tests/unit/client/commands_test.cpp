/*
 * Tests how the command handler treats the two desktop sign-in commands. It checks that only the
 * exact names are handled, that the poll command hands out a stored credential once, that a handle
 * without the OAuth state is rejected, and what the start command writes to the debug log. Each
 * test builds a handle with make_app and sends one command through call, which wraps a
 * pane::Invoke whose resolver keeps the first answer. The start cases run in child processes of
 * their own, because they rewrite the XDG variables and GIO reads that configuration once per
 * process.
 */
#include "lib/commands.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/debug_log.hpp"
#include "lib/oauth_state.hpp"
#include "pane/core/app_inner.hpp"
#include "pane/plugins.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// One resolved call: ok is whether the handler answered with success, and value is the JSON it
// answered with.
struct Answer {
  bool ok;
  json value;
};

// An application handle with the managed state the commands look up.
pane::AppHandle make_app(bool with_state) {
  auto inner = std::make_shared<pane::detail::AppInner>();
  if (with_state)  // as the builder stores it: constructed in place, never moved
    inner->state[typeid(kelvara::OAuthState)] = std::shared_ptr<kelvara::OAuthState>(new kelvara::OAuthState);
  pane::AppHandle app(std::move(inner));
  // A Shell is managed on both kinds of handle, so the OAuth state is the only thing that differs
  // between with_state true and false.
  app.manage(pane::Shell{});
  return app;
}

// Runs the handler on one call; returns whether it handled it and the answer, if any.
std::pair<bool, std::optional<Answer>> call(const pane::AppHandle& app, const std::string& name,
                                            json args = json::object()) {
  // The slot sits behind a shared_ptr so the resolver lambda, which the Invoke holds, keeps
  // pointing at live storage for as long as the Invoke keeps it.
  auto answer = std::make_shared<std::optional<Answer>>();
  pane::Invoke invoke(name, std::move(args), app, {"main", "main", "pane://localhost/index.html"},
                      [answer](bool ok, json value) {
                        // Only the first resolution is kept, so a later second answer cannot hide
                        // what the handler answered first.
                        if (!*answer) *answer = Answer{ok, std::move(value)};
                      });
  bool handled = kelvara::handle_command(invoke);
  // Copied while invoke is still alive; anything the resolver records after invoke is destroyed at
  // the end of this function is not returned.
  std::optional<Answer> before_release = *answer;
  return {handled, before_release};
}

TEST(Commands, OnlyTheExactNamesAreHandled) {
  auto app = make_app(true);
  // Each name differs from a real command only by case, a leading or trailing space, a trailing
  // line feed, a cut or an added suffix; the list also holds the empty name and a plugin command,
  // which the bridge handles.
  for (const char* name : {"Poll_desktop_oauth", "poll_desktop_oauth ", " start_desktop_oauth",
                           "start_desktop_oauth\n", "poll_desktop", "poll_desktop_oauth_x", "",
                           "plugin:shell|open"}) {
    auto [handled, answer] = call(app, name);
    EXPECT_FALSE(handled) << '"' << name << '"';
    EXPECT_FALSE(answer) << '"' << name << "\": left unanswered for the bridge";
  }
}

TEST(Commands, PollHandsOutTheCredentialOnce) {
  auto app = make_app(true);
  auto& state = app.state<kelvara::OAuthState>();
  // Checks that the call was handled and succeeded, then returns its value; with no answer it
  // returns the string "unanswered", so the comparison fails instead of the test dereferencing an
  // empty optional.
  auto poll = [&](json args = json::object()) {
    auto [handled, answer] = call(app, "poll_desktop_oauth", std::move(args));
    EXPECT_TRUE(handled);
    EXPECT_TRUE(answer && answer->ok);
    return answer ? answer->value : json("unanswered");
  };
  // Nothing has been stored yet, so the poll answers JSON null rather than failing.
  EXPECT_EQ(poll(), json(nullptr));
  state.store("tok-\xC3\xA9");
  // The arguments are ignored, and the stored text comes back byte for byte, non-ASCII bytes
  // included.
  EXPECT_EQ(poll({{"ignored", true}}), json("tok-\xC3\xA9"));
  // The first poll took the credential, so a second poll finds the slot empty again.
  EXPECT_EQ(poll(), json(nullptr));
  state.store("");
  // A stored empty string is a credential of its own: it is returned as "" and not as null.
  EXPECT_EQ(poll(), json(""));
}

TEST(Commands, PollWithoutManagedStateIsRejected) {
  // Without the managed OAuthState the command is still handled, but it is answered with a failure
  // whose text names `state` and the command.
  auto [handled, answer] = call(make_app(false), "poll_desktop_oauth");
  EXPECT_TRUE(handled);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->ok);
  ASSERT_TRUE(answer->value.is_string());
  const std::string text = answer->value.get<std::string>();
  EXPECT_NE(text.find("`state`"), std::string::npos) << text;
  EXPECT_NE(text.find("poll_desktop_oauth"), std::string::npos) << text;
}

// A desktop configuration in a temporary folder, with or without a default browser, and a
// temporary folder for the debug log.
fs::path make_desktop(bool with_browser) {
  // The folder is named after the process id so that test processes running at the same time do
  // not share it; remove_all first clears anything left by an earlier run with the same id.
  fs::path root = fs::temp_directory_path() / ("kvr-commands-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "data/applications");
  fs::create_directories(root / "config");
  fs::create_directories(root / "tmp");
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  // The system-wide search paths point at a folder that does not exist, so only the handlers under
  // root are found.
  setenv("XDG_DATA_DIRS", (root / "none").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  setenv("XDG_CONFIG_DIRS", (root / "none").c_str(), 1);
  // TMPDIR is redirected so that the debug log is written to root/tmp, which is where log_lines
  // reads it.
  setenv("TMPDIR", (root / "tmp").c_str(), 1);
  if (with_browser) {
    // The script exits 0 at once, so opening a URL through it succeeds without starting any
    // program.
    std::ofstream(root / "browser.sh") << "#!/bin/sh\nexit 0\n";
    // owner_all gives the owner read, write and execute, so the script can be run.
    fs::permissions(root / "browser.sh", fs::perms::owner_all);
    // The desktop entry registers the script for the https scheme, and %u passes the URL being
    // opened as its argument.
    std::ofstream(root / "data/applications/fake-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Fake\nExec=" << (root / "browser.sh").string()
        << " %u\nMimeType=x-scheme-handler/https;\n";
    // mimeapps.list makes that entry the default https handler; without it, the with_browser case
    // would have no browser to open.
    std::ofstream(root / "config/mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=fake-browser.desktop\n";
  }
  return root;
}

// Returns the debug log line by line; when the file does not exist the stream fails at once and
// the vector comes back empty.
std::vector<std::string> log_lines(const fs::path& root) {
  std::ifstream in(root / "tmp" / kelvara::kDebugLogName);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// Each case ends a child process of its own with 0 or the number of the check that failed:
// GIO reads the desktop configuration once per process.
[[noreturn]] void start_without_a_browser() {
  const fs::path root = make_desktop(false);
  auto [handled, answer] = call(make_app(true), "start_desktop_oauth");
  const auto lines = log_lines(root);
  fs::remove_all(root);
  // Exit codes: 2 for an answer of the wrong shape, 3 for an empty reason, 4 for a log other than
  // the two expected lines.
  if (!handled || !answer || answer->ok || !answer->value.is_string()) std::_Exit(2);
  const std::string reason = answer->value.get<std::string>();
  if (reason.empty()) std::_Exit(3);
  // The failure line must end with the very reason text the caller received, and there must be no
  // third line.
  const std::vector<std::string> expected = {"start_desktop_oauth: called",
                                             "start_desktop_oauth: shell open() FAILED: " + reason};
  std::_Exit(lines == expected ? 0 : 4);  // and no callback server started
}

[[noreturn]] void start_with_a_browser() {
  const fs::path root = make_desktop(true);
  // The extra argument is ignored; the command takes no arguments.
  auto [handled, answer] = call(make_app(true), "start_desktop_oauth", {{"ignored", 1}});
  // On success the command answers JSON null; exit code 2 covers every other outcome.
  if (!handled || !answer || !answer->ok || !answer->value.is_null()) std::_Exit(2);
  // The detached server thread writes its lines: it binds, or finds the port taken.
  std::vector<std::string> lines;
  // Polls up to 500 times, 10 ms apart, which is about 5 seconds, because the detached thread
  // writes its lines at its own pace; log_lines is reread each round.
  for (int i = 0; i < 500 && (lines = log_lines(root)).size() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  fs::remove_all(root);
  // Exit code 3: the four lines did not all arrive within the wait.
  if (lines.size() < 4) std::_Exit(3);
  if (lines[0] != "start_desktop_oauth: called" ||
      lines[1] != "start_desktop_oauth: shell open() returned Ok" ||
      !lines[2].starts_with("oauth thread: starting HTTP server"))
    std::_Exit(4);
  // Either outcome of the bind is accepted, since the port may already be taken on the machine
  // running the test.
  const bool server_line = lines[3] == "oauth thread: server bound successfully, listening" ||
                           lines[3].starts_with("oauth thread: server bind FAILED: ");
  std::_Exit(server_line ? 0 : 5);
}

TEST(CommandsDeathTest, StartWithoutABrowserIsRejectedWithTheReason) {
  // The threadsafe style runs the test binary again for the child, so each case starts in a fresh
  // process with no GIO configuration read yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern leaves the child's stderr unchecked; only exit code 0 passes.
  EXPECT_EXIT(start_without_a_browser(), testing::ExitedWithCode(0), "");
}

TEST(CommandsDeathTest, StartOpensTheBrowserAndStartsTheCallbackServer) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(start_with_a_browser(), testing::ExitedWithCode(0), "");
}

}  // namespace
