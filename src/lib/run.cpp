/*
 * Starts the application on the calling thread. It configures a pane::Builder with four plugins,
 * the OAuthState, the main-window setup hook and the command handler. It then builds the context
 * on a separate thread with a chosen stack size, waits for it, and runs the app. The context
 * thread writes into a shared ContextSlot; a slot still empty after the join means the build
 * threw, and the process exits with code 101.
 */
#include "lib/run.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "lib/app_context.hpp"
#include "lib/commands.hpp"
#include "lib/main_window.hpp"
#include "lib/oauth_state.hpp"
#include "pane/app.hpp"
#include "pane/plugins.hpp"

namespace kelvara {
namespace {

constexpr const char* kContextThreadName = "pane-context";

// Shared by the main thread and the task; the join orders the thread's write before the main
// thread's read.
struct ContextSlot {
  std::optional<pane::Context> context;
};

struct ContextTask {
  std::unique_ptr<pane::Assets> assets;
  std::shared_ptr<ContextSlot> slot;
  std::function<pane::Context(std::unique_ptr<pane::Assets>)> build;
};

void* context_thread_main(void* arg) {
  // The thread owns the task, and freeing it on return also releases the assets if the build did
  // not take them.
  std::unique_ptr<ContextTask> task(static_cast<ContextTask*>(arg));
  pthread_setname_np(pthread_self(), kContextThreadName);
  try {
    // Any exception is printed and swallowed, leaving the slot empty for the main thread to
    // detect.
    task->slot->context = task->build(std::move(task->assets));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "thread '%s' failed: %s\n", kContextThreadName, e.what());
  } catch (...) {
    std::fprintf(stderr, "thread '%s' failed\n", kContextThreadName);
  }
  return nullptr;
}

}  // namespace

void run() { run_with({}); }

void run_with(StartOptions options) {
  pane::Builder builder;
  builder.plugin(pane::plugins::shell())
      .plugin(pane::plugins::notification())
      .plugin(pane::plugins::dialog())
      .plugin(pane::plugins::process());
  builder.manage<OAuthState>();
  builder.setup(setup_main_window);
  builder.invoke_handler(handle_command);

  auto slot = std::make_shared<ContextSlot>();
  // An empty build_context falls back to build_app_context.
  auto* task = new ContextTask{embedded_assets(), slot,
                               options.build_context ? std::move(options.build_context)
                                                     : build_app_context};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The default stack size is 8 << 20 bytes. If setting it fails, no thread is created and rc
  // carries that error into the fatal message.
  int rc = pthread_attr_setstacksize(&attr, options.context_stack_size);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, context_thread_main, task);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // The task is deleted here only when no thread took ownership of it.
    delete task;
    pane::fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  }
  pthread_join(thread, nullptr);
  if (!slot->context) {
    std::fputs("pane: the generated application context failed during creation\n", stderr);
    // _Exit skips atexit handlers and static destructors.
    std::_Exit(101);
  }

  // The context is moved out of the slot into the builder.
  auto app = builder.build(std::move(*slot->context));
  if (!app) pane::fatal(std::string("error while running Kelvara: ") + app.error().what());
  app.value().run();
}

}  // namespace kelvara
