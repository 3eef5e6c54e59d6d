#pragma once
// Calls a plugin command directly, as the bridge would, and waits for the answer.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "pane/app.hpp"
#include "pane/core/app_inner.hpp"

namespace pane::testing_support {

struct Answer {
  bool ok = false;
  nlohmann::json value;
  bool operator==(const Answer&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << (a.ok ? "resolved " : "rejected ") << a.value.dump();
}

// Answers may come from another thread; waits up to 20 s (a missing answer fails the test
// with "no answer").
inline Answer call(Plugin& plugin, const AppHandle& app, const std::string& command,
                   nlohmann::json args, Caller caller = {"main", "main", "pane://localhost/"}) {
  struct Box {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Answer answer;
  };
  auto box = std::make_shared<Box>();
  Invoke invoke("plugin:" + std::string(plugin.name()) + "|" + command, std::move(args), app,
                std::move(caller), [box](bool ok, nlohmann::json v) {
                  std::lock_guard lock(box->m);
                  box->answer = {ok, std::move(v)};
                  box->done = true;
                  box->cv.notify_all();
                });
  if (!plugin.on_command(command, invoke)) return {false, "not handled"};
  { Invoke released = std::move(invoke); }  // as the dispatcher does: the plugin keeps it or answered
  std::unique_lock lock(box->m);
  if (!box->cv.wait_for(lock, std::chrono::seconds(20), [&] { return box->done; }))
    return {false, "no answer"};
  return box->answer;
}

inline std::shared_ptr<detail::AppInner> bare_app(const std::string& identifier = "dev.pane.test") {
  auto inner = std::make_shared<detail::AppInner>();
  inner->context.config.identifier = identifier;
  return inner;
}

}  // namespace pane::testing_support
