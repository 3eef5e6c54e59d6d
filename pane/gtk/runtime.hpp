#pragma once
// The GTK backend's internal interface, for the command bridge and the plugins.
// Everything here is main-thread only unless it says otherwise.
//
// For the bridge: the context (and its AccessControl in `context.acl`), the plugins and the
// command handler are in detail::AppInner (pane/core/app_inner.hpp); pane/core/dispatch.hpp routes an
// admitted call. An Invoke dropped unanswered rejects itself through its Reply, and a Reply may
// run on any thread: hop to the main thread with AppHandle::run_on_main_thread before touching
// the web view.

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "pane/core/app_inner.hpp"
#include "pane/webview.hpp"

namespace pane::detail {

// One window and its web view (one label for both).
struct WindowInner {
  std::string label;
  std::weak_ptr<AppInner> app;
  GtkWindow* window = nullptr;       // null once the window is destroyed
  WebKitWebView* webview = nullptr;  // null once the window is destroyed
  WebviewWindowBuilder::Settings settings;
  std::shared_ptr<Controller> controller;  // the web view's platform interfaces
  std::atomic<bool> closed{false};         // readable from any thread
};

}  // namespace pane::detail

namespace pane::gtk {

// Called for every new web view, after its settings, user scripts and signal handlers are in
// place and before its first page loads.
using WebviewAttachHook =
    std::function<void(WebKitWebView* webview, const std::shared_ptr<detail::WindowInner>& window)>;

// The one web context of the application (made by Builder::build, before any web view).
WebKitWebContext* web_context(const detail::AppInner& app);

// Adds a hook for all web views created from now on.
void add_webview_attach_hook(detail::AppInner& app, WebviewAttachHook hook);

// The window of a web view created by the backend; null when unknown or destroyed.
std::shared_ptr<detail::WindowInner> window_for_webview(WebKitWebView* webview);

// All open windows, in creation order.
std::vector<std::shared_ptr<detail::WindowInner>> windows(const detail::AppInner& app);

// The command bridge's entry point (defined with the bridge). Builder::build calls it once,
// on the main thread, after the web context exists (extension directory set, no web process
// started yet) and before the core plugins are registered and any web view exists.
// An error fails the build.
Result<void> install_bridge(const std::shared_ptr<detail::AppInner>& app);

// The framework's own plugins, registered and initialized before the client's (defined in
// pane/plugins).
std::vector<std::unique_ptr<Plugin>> core_plugins();

}  // namespace pane::gtk
