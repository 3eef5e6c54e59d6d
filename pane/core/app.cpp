// The portable half of the application: builder settings, managed state, handle, calls,
// routing of admitted calls.
#include <atomic>
#include <cstdlib>
#include <exception>

#include "pane/app.hpp"
#include "pane/core/app_inner.hpp"

namespace pane {

namespace detail {

// Shared state of one command call. The answered flag lets the reply fire at most once, even when
// resolve, reject and destruction happen on different threads.
struct InvokeInner {
  std::string command;
  nlohmann::json args;
  AppHandle app;
  Caller caller;
  Invoke::Reply reply;
  std::atomic<bool> answered{false};

  void answer(bool ok, nlohmann::json value) {
    // exchange returns the previous flag, so only the first answer goes through. Later answers,
    // including the rejection on destruction, are dropped.
    if (answered.exchange(true)) return;
    if (reply) reply(ok, std::move(value));
  }
};

// Searches by name in registration order; the first match wins, and the result is null if no
// plugin matches.
Plugin* AppInner::find_plugin(std::string_view name) const {
  for (const auto& p : plugins)
    if (p->name() == name) return p.get();
  return nullptr;
}

namespace {

// Only the first value for each type is kept; a second value for the same type ends the process
// through fatal.
void put_state_into(AppInner& inner, std::type_index type, std::shared_ptr<void> value) {
  std::lock_guard lock(inner.state_mutex);
  if (!inner.state.emplace(type, std::move(value)).second)
    fatal(std::string("state for type '") + type.name() + "' is already managed");
}

}  // namespace

// Turns a std::exception thrown by the plugin's initialize into an Error that carries the plugin's
// name and the exception's message.
Result<void> initialize_plugin(AppHandle& app, Plugin& plugin) {
  try {
    plugin.initialize(app);
  } catch (const std::exception& e) {
    return Error("plugin " + std::string(plugin.name()) + " failed to initialize: " + e.what());
  }
  return {};
}

}  // namespace detail

// --- Invoke ---

Invoke::Invoke(std::string command, nlohmann::json args, AppHandle app, Caller caller,
               Reply reply)
    : inner_(std::make_unique<detail::InvokeInner>()) {
  inner_->command = std::move(command);
  inner_->args = std::move(args);
  inner_->app = std::move(app);
  inner_->caller = std::move(caller);
  inner_->reply = std::move(reply);
}
Invoke::Invoke(Invoke&&) noexcept = default;
Invoke& Invoke::operator=(Invoke&& other) noexcept {
  if (this != &other) {
    // The call being overwritten is rejected first, just as it would be if it were destroyed.
    if (inner_) inner_->answer(false, "command " + inner_->command + " was not answered");
    inner_ = std::move(other.inner_);
  }
  return *this;
}
// A call dropped without an answer is rejected, so the page's promise always settles.
Invoke::~Invoke() {
  if (inner_) inner_->answer(false, "command " + inner_->command + " was not answered");
}

// A moved-from call has nothing left to answer: it reads as empty and answered.
namespace {
// A function-local static, so the accessors can still return references after the call has been
// moved from.
const detail::InvokeInner& empty_call() {
  static const detail::InvokeInner inner;
  return inner;
}
}  // namespace

const std::string& Invoke::command() const { return (inner_ ? *inner_ : empty_call()).command; }
const nlohmann::json& Invoke::args() const { return (inner_ ? *inner_ : empty_call()).args; }
const Caller& Invoke::caller() const { return (inner_ ? *inner_ : empty_call()).caller; }
AppHandle Invoke::app() const { return inner_ ? inner_->app : AppHandle(); }
void Invoke::resolve(nlohmann::json value) {
  if (inner_) inner_->answer(true, std::move(value));
}
void Invoke::reject(nlohmann::json value) {
  if (inner_) inner_->answer(false, std::move(value));
}
// A moved-from call counts as answered.
bool Invoke::answered() const { return !inner_ || inner_->answered.load(); }

// --- Plugin ---

void Plugin::initialize(AppHandle&) {}

// --- AppHandle ---

void* AppHandle::find_state(std::type_index type) const {
  if (!inner_) return nullptr;
  std::lock_guard lock(inner_->state_mutex);
  auto it = inner_->state.find(type);
  return it == inner_->state.end() ? nullptr : it->second.get();
}

void AppHandle::put_state(std::type_index type, std::shared_ptr<void> value) const {
  if (!inner_) fatal("state managed on an empty application handle");
  detail::put_state_into(*inner_, type, std::move(value));
}

// These three dereference inner_ without a check, so they need a handle that belongs to an
// application.
const PackageInfo& AppHandle::package_info() const { return inner_->context.package_info; }
const Config& AppHandle::config() const { return inner_->context.config; }
const Context& AppHandle::context() const { return inner_->context; }

std::optional<WebviewWindow> AppHandle::get_webview_window(const std::string& label) const {
  if (!inner_ || !inner_->runtime) return std::nullopt;
  return inner_->runtime->get_webview_window(label);
}

// Without a runtime, as in core-only tests, the process exits directly with the given code.
void AppHandle::exit(int code) const {
  if (inner_ && inner_->runtime) return inner_->runtime->exit(code);
  std::exit(code);
}

void AppHandle::restart() const {
  if (inner_ && inner_->runtime) inner_->runtime->restart();
}

// Without a runtime, the task runs at once on the calling thread.
void AppHandle::run_on_main_thread(std::function<void()> task) const {
  if (inner_ && inner_->runtime) return inner_->runtime->run_on_main_thread(std::move(task));
  task();
}

// --- Builder (build itself lives with the backend) ---

Builder::Builder() : inner_(std::make_shared<detail::AppInner>()) {}
Builder::Builder(Builder&&) noexcept = default;
Builder::~Builder() = default;

// A null plugin is ignored.
Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  if (plugin) inner_->plugins.push_back(std::move(plugin));
  return *this;
}

// A later call replaces the earlier hook.
Builder& Builder::setup(SetupHook hook) {
  inner_->setup = std::move(hook);
  return *this;
}

Builder& Builder::invoke_handler(CommandHandler handler) {
  inner_->command_handler = std::move(handler);
  return *this;
}

void Builder::put_state(std::type_index type, std::shared_ptr<void> value) {
  detail::put_state_into(*inner_, type, std::move(value));
}

}  // namespace pane
