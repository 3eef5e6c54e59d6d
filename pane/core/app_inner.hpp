#pragma once
// The application's shared record, and the platform interface the portable core calls through.
// Internal: used by the backend (pane/gtk), the bridge and the plugins, never by clients.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "pane/app.hpp"
#include "pane/context.hpp"
#include "pane/webview.hpp"

namespace pane::detail {

// What the event-loop backend provides. All members may be called from any thread.
class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual bool on_main_thread() const = 0;
  // Queues `task` for the main loop (runs it at once when already on the main thread).
  virtual void run_on_main_thread(std::function<void()> task) = 0;
  virtual void exit(int code) = 0;
  virtual void restart() = 0;
  virtual std::optional<WebviewWindow> get_webview_window(const std::string& label) = 0;
};

struct AppInner {
  // Managed state: one value per type.
  mutable std::mutex state_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state;

  // The client's plugins in registration order; the core plugins are appended by the build
  // (and initialized before the client's).
  std::vector<std::unique_ptr<Plugin>> plugins;
  Builder::SetupHook setup;
  Builder::CommandHandler command_handler;

  Context context;
  bool built = false;

  // Set by Builder::build; null in tests that use the core alone.
  std::unique_ptr<Runtime> runtime;

  Plugin* find_plugin(std::string_view name) const;
};


// Initializes `plugin` on the calling thread; returns the plugin's error, if any.
Result<void> initialize_plugin(AppHandle& app, Plugin& plugin);

}  // namespace pane::detail
