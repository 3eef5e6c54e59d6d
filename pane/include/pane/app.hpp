#pragma once
// The application: builder, handle, managed state, plugins, commands.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json.hpp>

#include "pane/context.hpp"
#include "pane/result.hpp"

namespace pane {

class App;
class AppHandle;
class WebviewWindow;

namespace detail {
struct AppInner;
struct InvokeInner;
}  // namespace detail

// One command call from a page, owned by whoever answers it. resolve/reject may be called from
// any thread, once (later answers are ignored); the reply travels to the page on the main
// thread. A call released without an answer rejects itself ("command <name> was not answered").
class Invoke {
 public:
  using Reply = std::function<void(bool ok, nlohmann::json value)>;
  // For the bridge and for tests: `reply` receives the answer.
  Invoke(std::string command, nlohmann::json args, AppHandle app, Caller caller, Reply reply);
  Invoke(Invoke&&) noexcept;
  Invoke& operator=(Invoke&&) noexcept;
  ~Invoke();

  const std::string& command() const;  // as the page sent it ("plugin:window|close", "poll_x")
  const nlohmann::json& args() const;
  const Caller& caller() const;
  AppHandle app() const;
  void resolve(nlohmann::json value);
  void reject(nlohmann::json value);
  bool answered() const;

 private:
  std::unique_ptr<detail::InvokeInner> inner_;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Called once, on the main thread, while the application is built; a thrown pane::Error
  // fails the build.
  virtual void initialize(AppHandle& app);
  // `command` is the part after "plugin:<name>|". Returns false when the plugin has no such
  // command; the call is then rejected with "Command <command> not found".
  virtual bool on_command(const std::string& command, Invoke& call) = 0;
};

// A cheap, copyable handle to the running application, usable from any thread.
class AppHandle {
 public:
  AppHandle() = default;
  explicit AppHandle(std::shared_ptr<detail::AppInner> inner) : inner_(std::move(inner)) {}

  template <class T>
  T* try_state() const {
    return static_cast<T*>(find_state(typeid(T)));
  }
  // Fatal stop when no value of the type is managed.
  template <class T>
  T& state() const {
    if (T* v = try_state<T>()) return *v;
    fatal(std::string("state not managed for type ") + typeid(T).name());
  }
  // Stores `value` under its type; a second value of one type is a fatal stop.
  template <class T>
  void manage(T value) const {
    put_state(typeid(T), std::shared_ptr<void>(new T(std::move(value)),
                                               [](void* p) { delete static_cast<T*>(p); }));
  }

  const PackageInfo& package_info() const;
  const Config& config() const;
  const Context& context() const;
  std::optional<WebviewWindow> get_webview_window(const std::string& label) const;
  // Ends the event loop and the process with `code`.
  void exit(int code) const;
  // Ends the application and starts the program anew.
  void restart() const;
  // Runs `task` on the main thread (at once when already there).
  void run_on_main_thread(std::function<void()> task) const;

  bool valid() const { return static_cast<bool>(inner_); }
  const std::shared_ptr<detail::AppInner>& inner() const { return inner_; }

 private:
  void* find_state(std::type_index type) const;
  void put_state(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<detail::AppInner> inner_;
};

class Builder {
 public:
  using SetupHook = std::function<Result<void>(App&)>;
  using CommandHandler = std::function<bool(Invoke&)>;  // false: not handled
  using RunCallback = std::function<void(AppHandle&)>;

  Builder();
  Builder(Builder&&) noexcept;
  ~Builder();

  // Plugins keep registration order; they are initialized after the core plugins.
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  // Constructs one value of type T under managed state (T need not be movable).
  template <class T, class... Args>
  Builder& manage(Args&&... args) {
    put_state(typeid(T), std::shared_ptr<void>(new T(std::forward<Args>(args)...),
                                               [](void* p) { delete static_cast<T*>(p); }));
    return *this;
  }
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(CommandHandler handler);

  // Sets up the managers from the context, creates the event loop and web-view runtime,
  // registers the core plugins and the bridge, initializes the plugins.
  Result<App> build(Context context);

 private:
  void put_state(std::type_index type, std::shared_ptr<void> value);
  std::shared_ptr<detail::AppInner> inner_;
};

class App {
 public:
  explicit App(std::shared_ptr<detail::AppInner> inner) : inner_(std::move(inner)) {}
  AppHandle handle() const { return AppHandle(inner_); }
  // Hands the calling (main) thread to the event loop; ends the process when the
  // application exits. The setup hook runs once the loop is ready; its error is a fatal stop
  // "Failed to setup app: <error>".
  [[noreturn]] void run(Builder::RunCallback on_event = {});

 private:
  std::shared_ptr<detail::AppInner> inner_;
};

}  // namespace pane
