/*
 * Death tests for start-up failures of run_with and run, each of which must exit with code 101 and
 * a given message on stderr. StartOptions lets a test set the stack size of the context thread or
 * replace the context builder. The last test clears DISPLAY and forces the X11 backend so that no
 * event loop can be created, then checks that start-up left no debug log. The fixture picks the
 * threadsafe style, so each child runs the binary again.
 */
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "lib/debug_log.hpp"
#include "lib/run.hpp"
#include "pane/result.hpp"

namespace {

class Startup : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(Startup, ContextThreadThatCannotBeCreatedIsFatal) {
  kelvara::StartOptions options;
  // Shifting 1 by 62 asks for a stack far beyond what can be reserved, so creating the thread
  // fails.
  options.context_stack_size = size_t{1} << 62;  // cannot be reserved
  // The pattern is anchored at both ends, so stderr must be exactly this one line with a non-empty
  // reason.
  EXPECT_EXIT(kelvara::run_with(options), ::testing::ExitedWithCode(101),
              "^unable to create thread with 8MiB stack: .+\n$");
}

TEST_F(Startup, FailedContextBuildIsFatal) {
  kelvara::StartOptions options;
  // A pane::Error thrown by the builder: its text appears after the thread's name, followed by the
  // fixed second line.
  options.build_context = [](std::unique_ptr<pane::Assets>) -> pane::Context {
    throw pane::Error("expected a successful parse: invalid URL");
  };
  EXPECT_EXIT(kelvara::run_with(options), ::testing::ExitedWithCode(101),
              "thread 'pane-context' failed: expected a successful parse: invalid URL\n"
              "pane: the generated application context failed during creation\n$");

  // A thrown value that is not an exception, an int here, gives the thread line without any text
  // after it.
  options.build_context = [](std::unique_ptr<pane::Assets>) -> pane::Context { throw 7; };
  EXPECT_EXIT(kelvara::run_with(options), ::testing::ExitedWithCode(101),
              "thread 'pane-context' failed\n"
              "pane: the generated application context failed during creation\n$");
}

TEST_F(Startup, ApplicationThatCannotBeBuiltIsFatalAndStartUpWritesNoLog) {
  char tmpl[] = "/tmp/kvr-startup-XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  // Saved so it can be put back once the child has run; the child inherits the changed
  // environment.
  const std::string old_display = getenv("DISPLAY") ? getenv("DISPLAY") : "";
  setenv("TMPDIR", dir.c_str(), 1);
  unsetenv("DISPLAY");  // no event loop can be created
  setenv("GDK_BACKEND", "x11", 1);
  // run reports the failure on one line and exits with 101, like the other start-up failures.
  EXPECT_EXIT(kelvara::run(), ::testing::ExitedWithCode(101), "error while running Kelvara: .+\n$");
  if (!old_display.empty()) setenv("DISPLAY", old_display.c_str(), 1);
  unsetenv("GDK_BACKEND");
  unsetenv("TMPDIR");
  // Checked in the parent after the child exited: the failed start-up must not have created a log
  // in the folder TMPDIR named.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir) / kelvara::kDebugLogName));
  std::filesystem::remove_all(dir);
}

}  // namespace
