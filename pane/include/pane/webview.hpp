#pragma once
// Windows with their web views, window effects, and the platform web view's own interfaces.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pane/app.hpp"
#include "pane/result.hpp"

namespace pane {

enum class Effect { Acrylic, Blur, Mica, Tabbed };

struct Effects {
  std::vector<Effect> effects;
  std::optional<int> state;
  std::optional<double> radius;
  std::optional<uint32_t> color;  // 0xRRGGBBAA
};

class EffectsBuilder {
 public:
  EffectsBuilder& effect(Effect e) {
    effects_.effects.push_back(e);
    return *this;
  }
  Effects build() { return std::move(effects_); }

 private:
  Effects effects_;
};

// The first page: a path under the local app scheme ("index.html") or an external URL.
struct WebviewUrl {
  enum class Kind { App, External } kind = Kind::App;
  std::string value;
  static WebviewUrl app(std::string path) { return {Kind::App, std::move(path)}; }
  static WebviewUrl external(std::string url) { return {Kind::External, std::move(url)}; }
};

// The web view's own interfaces, shaped after the platform runtime's COM interfaces.
struct Status {
  int32_t code = 0;  // 0: success; negative: failure
  std::string message;
  bool ok() const { return code >= 0; }
  static Status success() { return {}; }
  static Status failure(int32_t code, std::string message) { return {code, std::move(message)}; }
};

enum class PermissionKind {
  UnknownPermission,
  Microphone,
  Camera,
  Geolocation,
  Notifications,
  OtherSensors,
  ClipboardRead,
};
enum class PermissionState { Default, Allow, Deny };

class PermissionRequestedEventArgs {
 public:
  virtual ~PermissionRequestedEventArgs() = default;
  virtual Status get_permission_kind(PermissionKind* kind) = 0;
  virtual Status get_uri(std::string* uri) = 0;
  virtual Status put_state(PermissionState state) = 0;
};

class CoreWebView;

// On WebKitGTK the event is the web view's permission request. Kinds: camera and microphone
// capture (a request for both arrives once per kind, Camera first), Geolocation, Notifications,
// ClipboardRead; anything else (screen capture, device info, ...) is UnknownPermission. The URI
// is the web view's current address. A request is allowed when every kind ended Allow, denied
// when any ended Deny, and otherwise left to the web view's default handling (a refusal).
class PermissionRequestedHandler {
 public:
  virtual ~PermissionRequestedHandler() = default;
  // Either pointer may be null.
  virtual Status invoke(CoreWebView* sender, PermissionRequestedEventArgs* args) = 0;
};

class CoreWebView {
 public:
  virtual ~CoreWebView() = default;
  // The web view keeps its own reference to the handler for its lifetime.
  virtual Status add_permission_requested(std::shared_ptr<PermissionRequestedHandler> handler,
                                          int64_t* token) = 0;
};

class Controller {
 public:
  virtual ~Controller() = default;
  virtual Status core_webview(std::shared_ptr<CoreWebView>* out) = 0;
};

struct PlatformWebview {
  std::shared_ptr<Controller> controller;
  void* environment = nullptr;  // the web context
};

namespace detail {
struct WindowInner;
}

// A handle to a window and its web view (one label for both).
class WebviewWindow {
 public:
  explicit WebviewWindow(std::shared_ptr<detail::WindowInner> inner) : inner_(std::move(inner)) {}
  const std::string& label() const;
  AppHandle app() const;
  // Hands `fn` to the event loop, which calls it with the web view's platform interfaces
  // (at once when called on the main thread). An error when it cannot be handed over.
  Result<void> with_webview(std::function<void(PlatformWebview)> fn) const;
  void close() const;
  const std::shared_ptr<detail::WindowInner>& inner() const { return inner_; }

 private:
  std::shared_ptr<detail::WindowInner> inner_;
};

class WebviewWindowBuilder {
 public:
  WebviewWindowBuilder(App& app, std::string label, WebviewUrl url);
  WebviewWindowBuilder& title(std::string title);
  WebviewWindowBuilder& min_inner_size(double width, double height);
  WebviewWindowBuilder& inner_size(double width, double height);
  WebviewWindowBuilder& resizable(bool on);
  WebviewWindowBuilder& fullscreen(bool on);
  WebviewWindowBuilder& decorations(bool on);
  WebviewWindowBuilder& transparent(bool on);  // window and web view background
  WebviewWindowBuilder& shadow(bool on);
  WebviewWindowBuilder& effects(Effects effects);
  WebviewWindowBuilder& user_agent(std::string user_agent);
  // Runs in every new document after the shell's own scripts, before the page's scripts.
  WebviewWindowBuilder& initialization_script(std::string script, bool main_frame_only);
  // Creates the window and its web view on the main thread.
  Result<WebviewWindow> build();

  struct Settings {
    std::string label;
    WebviewUrl url;
    std::string title;
    std::optional<std::pair<double, double>> min_inner_size;
    std::pair<double, double> inner_size{800, 600};
    bool resizable = true;
    bool fullscreen = false;
    bool decorations = true;
    bool transparent = false;
    bool shadow = true;
    Effects effects;
    std::optional<std::string> user_agent;
    struct Script {
      std::string source;
      bool main_frame_only;
    };
    std::vector<Script> initialization_scripts;
  };

 private:
  AppHandle app_;
  Settings settings_;
};

}  // namespace pane

namespace pane {

// Opens `url` with the desktop's default handler for its scheme (the default browser for
// http and https). An error when no handler exists or it cannot be started.
Result<void> open_in_default_browser(const std::string& url);

}  // namespace pane
