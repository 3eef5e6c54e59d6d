/*
 * Unit tests for the application core. They cover per-type managed state held by an AppInner
 * behind an AppHandle, and the fatal path that exits with code 101. They check that an Invoke call
 * object is answered only once across moves, drops and racing threads, and how a plugin's
 * initialization failure is reported. Reply gathers what an Invoke's answer callback receives, so
 * a test can count replies after the Invoke itself is gone.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pane/app.hpp"
#include "pane/core/app_inner.hpp"

namespace {

struct Counter {
  int value = 0;
};
struct Name {
  std::string text;
};

// Held through a shared_ptr so the callback captured in an Invoke can still write to it after the
// Invoke is destroyed, which the drop tests depend on.
struct Reply {
  int calls = 0;
  bool ok = false;
  nlohmann::json value;
};

// Builds an Invoke with empty-object arguments and a default Caller; its callback counts each
// reply and keeps the last ok flag and value.
pane::Invoke make_call(std::string command, pane::AppHandle app, std::shared_ptr<Reply> reply) {
  return pane::Invoke(std::move(command), nlohmann::json::object(), std::move(app), pane::Caller{},
                      [reply](bool ok, nlohmann::json v) {
                        ++reply->calls;
                        reply->ok = ok;
                        reply->value = std::move(v);
                      });
}

class EchoPlugin : public pane::Plugin {
 public:
  std::string_view name() const override { return "echo"; }
  // Returns true for handled commands. "say" resolves with the call's full command string rather
  // than its arguments, and "throw" lets the exception escape on_command.
  bool on_command(const std::string& command, pane::Invoke& call) override {
    if (command == "say") call.resolve(call.command());
    else if (command == "throw") throw std::runtime_error("echo broke");
    else return false;
    return true;
  }
};

}  // namespace

TEST(ManagedState, OneValuePerType) {
  pane::AppHandle app(std::make_shared<pane::detail::AppInner>());
  EXPECT_EQ(app.try_state<Counter>(), nullptr);
  app.manage(Counter{3});
  app.manage(Name{"n"});
  // state<T>() hands back a mutable reference, so this changes the stored Counter from 3 to 4.
  app.state<Counter>().value++;
  EXPECT_EQ(app.state<Counter>().value, 4);
  EXPECT_EQ(app.state<Name>().text, "n");
  // The value stays at one address for the application's life.
  EXPECT_EQ(&app.state<Counter>(), app.try_state<Counter>());
}

TEST(ManagedStateDeathTest, SecondValueOfOneTypeIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each block runs in a child process; a second manage of one type, on a Builder or on a live
  // AppHandle, must end it with code 101 and a message containing "already managed".
  EXPECT_EXIT(
      {
        pane::Builder b;
        b.manage<Counter>(Counter{1});
        b.manage<Counter>(Counter{2});
      },
      testing::ExitedWithCode(101), "already managed");
  EXPECT_EXIT(
      {
        pane::AppHandle app(std::make_shared<pane::detail::AppInner>());
        app.manage(Name{});
        app.manage(Name{});
      },
      testing::ExitedWithCode(101), "already managed");
  // Reading unmanaged state through state<T>() is fatal, whereas try_state returns nullptr.
  EXPECT_EXIT(pane::AppHandle(std::make_shared<pane::detail::AppInner>()).state<Counter>(),
              testing::ExitedWithCode(101), "state not managed");
}

TEST(FatalDeathTest, WritesMessageAndExits101) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The anchors require exactly this message and one newline on stderr, with nothing before or
  // after.
  EXPECT_EXIT(pane::fatal("Failed to setup app: nope"), testing::ExitedWithCode(101),
              "^Failed to setup app: nope\n$");
}

TEST(Invoke, AnsweredOnce) {
  auto reply = std::make_shared<Reply>();
  {
    auto call = make_call("c", {}, reply);
    EXPECT_FALSE(call.answered());
    // The first answer wins: resolve(1) is kept and the later reject(2) and resolve(3) are
    // ignored; moving the answered call and destroying both adds no second reply.
    call.resolve(1);
    call.reject(2);
    call.resolve(3);
    EXPECT_TRUE(call.answered());
    pane::Invoke moved = std::move(call);
  }
  EXPECT_EQ(reply->calls, 1);
  EXPECT_TRUE(reply->ok);
  EXPECT_EQ(reply->value, 1);
}

TEST(Invoke, DroppedWithoutAnswerIsRejected) {
  auto reply = std::make_shared<Reply>();
  {
    // The pending answer passes to moved and then to other by assignment; when the scope ends, its
    // last holder rejects "lost" once with the not-answered text.
    auto call = make_call("lost", {}, reply);
    pane::Invoke moved = std::move(call);
    pane::Invoke other = make_call("x", {}, std::make_shared<Reply>());
    other = std::move(moved);
  }
  EXPECT_EQ(reply->calls, 1);
  EXPECT_FALSE(reply->ok);
  EXPECT_EQ(reply->value, "command lost was not answered");
}

TEST(Invoke, RacingAnswersFromThreadsReplyOnce) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> replies{0};
    // Two threads resolve and two reject the same call at once; in each of the 50 rounds exactly
    // one callback must run.
    pane::Invoke call("c", {}, {}, {}, [&](bool, nlohmann::json) { ++replies; });
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&, i] { i % 2 ? call.resolve(i) : call.reject(i); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(replies.load(), 1);
  }
}

TEST(Invoke, MovedFromCallIsInert) {
  auto reply = std::make_shared<Reply>();
  auto call = make_call("moved", {}, reply);
  pane::Invoke taken = std::move(call);
  // A moved-from call reports itself answered with an empty command, and its reject never reaches
  // the callback that now belongs to taken.
  EXPECT_TRUE(call.answered());  // nothing left to answer
  EXPECT_EQ(call.command(), "");
  call.reject("ignored");
  EXPECT_EQ(reply->calls, 0);
  taken.resolve(1);
  EXPECT_EQ(reply->calls, 1);
}

TEST(Plugins, InitializeErrorNamesThePlugin) {
  struct Failing : EchoPlugin {
    void initialize(pane::AppHandle&) override { throw pane::Error("no resources"); }
  } plugin;
  pane::AppHandle app(std::make_shared<pane::detail::AppInner>());
  // The error joins the plugin's name(), inherited here as "echo", with the message the plugin
  // threw.
  auto r = pane::detail::initialize_plugin(app, plugin);
  ASSERT_FALSE(r);
  EXPECT_STREQ(r.error().what(), "plugin echo failed to initialize: no resources");
}
