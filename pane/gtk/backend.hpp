#pragma once
// The GTK event-loop backend (private to pane/gtk).

#include <mutex>
#include <thread>

#include "pane/gtk/runtime.hpp"

namespace pane::gtk {

class GtkRuntime final : public detail::Runtime {
 public:
  GtkRuntime(std::weak_ptr<detail::AppInner> app, WebKitWebContext* context);
  ~GtkRuntime() override;

  bool on_main_thread() const override;
  void run_on_main_thread(std::function<void()> task) override;
  void exit(int code) override;
  void restart() override;
  std::optional<WebviewWindow> get_webview_window(const std::string& label) override;

  // Main thread only.
  WebKitWebContext* context() const { return context_; }
  std::weak_ptr<detail::AppInner> app() const { return app_; }
  std::vector<WebviewAttachHook>& attach_hooks() { return attach_hooks_; }
  void add_window(std::shared_ptr<detail::WindowInner> window);
  void remove_window(const detail::WindowInner* window);  // ends the loop after the last one
  std::vector<std::shared_ptr<detail::WindowInner>> windows() const;
  bool has_window(const std::string& label) const;

  // Runs the main loop until exit or restart, then ends the process. Main thread only.
  [[noreturn]] void run_loop();

 private:
  void quit(int code, bool restart);  // main thread

  std::weak_ptr<detail::AppInner> app_;
  WebKitWebContext* context_;
  std::thread::id main_thread_;
  std::vector<WebviewAttachHook> attach_hooks_;
  mutable std::mutex windows_mutex_;
  std::vector<std::shared_ptr<detail::WindowInner>> windows_;
  bool quitting_ = false;
  bool restart_ = false;
  int exit_code_ = 0;
};

GtkRuntime* backend(const detail::AppInner& app);

// Creates a window and its web view; main thread only.
Result<WebviewWindow> create_window(const std::shared_ptr<detail::AppInner>& app,
                                    WebviewWindowBuilder::Settings settings);

// Opens an address that a page asked to show in a new window: http and https go to the default
// browser, anything else is refused. The page stays as it is either way.
void open_new_window_request(const std::string& uri);

}  // namespace pane::gtk
