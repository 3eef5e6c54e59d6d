// Windows and their web views, and the web view's platform interfaces (permission requests).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>

#include "pane/gtk/backend.hpp"

namespace pane::gtk {

namespace {

// HRESULT-shaped failure codes of the platform interfaces.
constexpr int32_t kInvalidArg = static_cast<int32_t>(0x80070057);
constexpr int32_t kPointer = static_cast<int32_t>(0x80004003);
constexpr int32_t kInvalidState = static_cast<int32_t>(0x8007139F);

// The object-data key under which each web view carries a WindowLink to its window.
// window_for_webview reads it back, and the link is freed together with the web view.
constexpr const char* kWindowKey = "pane-window";

// --- permission interfaces ---

class PermissionArgs final : public PermissionRequestedEventArgs {
 public:
  // One permission kind of one request, as the handlers see it. The kind and the URI are fixed,
  // and the state stays Default until a handler puts one. on_permission_request reads state() only
  // after every handler has run.
  PermissionArgs(PermissionKind kind, std::string uri) : kind_(kind), uri_(std::move(uri)) {}
  Status get_permission_kind(PermissionKind* kind) override {
    if (!kind) return Status::failure(kPointer, "null pointer");
    *kind = kind_;
    return Status::success();
  }
  Status get_uri(std::string* uri) override {
    if (!uri) return Status::failure(kPointer, "null pointer");
    *uri = uri_;
    return Status::success();
  }
  // Any state is accepted and replaces the previous one, so when several handlers answer, the one
  // registered last wins.
  Status put_state(PermissionState state) override {
    state_ = state;
    return Status::success();
  }
  PermissionState state() const { return state_; }

 private:
  PermissionKind kind_;
  std::string uri_;
  PermissionState state_ = PermissionState::Default;
};

// Holds the permission handlers of one web view. It keeps only a weak reference to its window, and
// a closed or destroyed window refuses new handlers.
class GtkCoreWebView final : public CoreWebView {
 public:
  explicit GtkCoreWebView(std::weak_ptr<detail::WindowInner> window) : window_(std::move(window)) {}

  Status add_permission_requested(std::shared_ptr<PermissionRequestedHandler> handler,
                                  int64_t* token) override {
    if (!handler) return Status::failure(kInvalidArg, "the handler is null");
    auto w = window_.lock();
    if (!w || w->closed) return Status::failure(kInvalidState, "the web view is closed");
    // Tokens start at 1 and grow by one for each added handler: the first gets 1, the second 2.
    // `token` may be null when the caller doesn't want it.
    int64_t id = next_token_++;
    handlers_.emplace_back(id, std::move(handler));
    if (token) *token = id;
    return Status::success();
  }

  // Returns a copy, so a handler that adds another handler during a request never grows the vector
  // being iterated. The new handler first runs on the next request.
  std::vector<std::shared_ptr<PermissionRequestedHandler>> handlers() const {
    std::vector<std::shared_ptr<PermissionRequestedHandler>> out;
    for (const auto& [id, h] : handlers_) out.push_back(h);
    return out;
  }

 private:
  std::weak_ptr<detail::WindowInner> window_;
  std::vector<std::pair<int64_t, std::shared_ptr<PermissionRequestedHandler>>> handlers_;
  int64_t next_token_ = 1;
};

// Hands out the one GtkCoreWebView made with it, the same object on every call, while the window
// is open. core() skips the closed check, for signal handlers that already hold the window.
class GtkController final : public Controller {
 public:
  GtkController(std::weak_ptr<detail::WindowInner> window)
      : window_(window), core_(std::make_shared<GtkCoreWebView>(window)) {}
  Status core_webview(std::shared_ptr<CoreWebView>* out) override {
    if (!out) return Status::failure(kPointer, "null pointer");
    auto w = window_.lock();
    if (!w || w->closed) return Status::failure(kInvalidState, "the web view is closed");
    *out = core_;
    return Status::success();
  }
  const std::shared_ptr<GtkCoreWebView>& core() const { return core_; }

 private:
  std::weak_ptr<detail::WindowInner> window_;
  std::shared_ptr<GtkCoreWebView> core_;
};

// The kinds a request asks for. A capture request for camera and microphone together is
// delivered once per kind.
std::vector<PermissionKind> kinds_of(WebKitPermissionRequest* request) {
  // Video is tested before audio, so a combined capture request is asked as Camera first, then
  // Microphone.
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    std::vector<PermissionKind> kinds;
    if (webkit_user_media_permission_is_for_video_device(media)) kinds.push_back(PermissionKind::Camera);
    if (webkit_user_media_permission_is_for_audio_device(media)) kinds.push_back(PermissionKind::Microphone);
    if (kinds.empty()) kinds.push_back(PermissionKind::UnknownPermission);  // screen capture
    return kinds;
  }
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return {PermissionKind::Geolocation};
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return {PermissionKind::Notifications};
  if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request)) return {PermissionKind::ClipboardRead};
  return {PermissionKind::UnknownPermission};
}

// Each kind goes to every handler in turn; the state the last one left is that kind's answer.
// All kinds allowed: the request is allowed. Any kind denied: denied. Otherwise WebKit's
// default handling decides.
gboolean on_permission_request(WebKitWebView* webview, WebKitPermissionRequest* request, gpointer) {
  auto window = window_for_webview(webview);
  if (!window || !window->controller) return FALSE;
  // create_window stores a GtkController as every window's controller, which is what this cast
  // relies on.
  auto core = static_cast<GtkController*>(window->controller.get())->core();
  auto handlers = core->handlers();
  // With no handler registered, FALSE leaves the request wholly to WebKit's default handling.
  if (handlers.empty()) return FALSE;

  const char* uri = webkit_web_view_get_uri(webview);
  bool all_allowed = true, any_denied = false;
  // Example: in a camera-and-microphone request, handlers allow Camera but leave Microphone at
  // Default. all_allowed ends false and any_denied false, so FALSE lets WebKit decide. Had one
  // handler denied Microphone, the whole request would be denied.
  for (PermissionKind kind : kinds_of(request)) {
    // A fresh args object per kind, so one kind's answer never carries into the next. A page with
    // no URI yet is reported as an empty string.
    PermissionArgs args(kind, uri ? uri : "");
    for (const auto& h : handlers) h->invoke(core.get(), &args);
    all_allowed = all_allowed && args.state() == PermissionState::Allow;
    any_denied = any_denied || args.state() == PermissionState::Deny;
  }
  if (all_allowed) {
    webkit_permission_request_allow(request);
    return TRUE;
  }
  if (any_denied) {
    webkit_permission_request_deny(request);
    return TRUE;
  }
  return FALSE;
}

// --- new windows ---

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  // Returning null tells WebKit that no web view was made, so the requested address only goes
  // through open_new_window_request.
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  if (const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr)
    open_new_window_request(uri);
  return nullptr;  // no new web view; the page stays
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // Only new-window decisions are handled here. FALSE sends navigation and response decisions down
  // WebKit's default path.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
  if (const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr)
    open_new_window_request(uri);
  // The decision is ignored whether or not a URI was found, so this path never produces a new
  // view.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// --- window signals ---

gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer data) {
  constexpr guint mods = GDK_CONTROL_MASK | GDK_SHIFT_MASK;
  if ((event->state & gtk_accelerator_get_default_mod_mask()) == mods &&
      (event->keyval == GDK_KEY_I || event->keyval == GDK_KEY_i)) {
    // Toggles, as plugin:webview|internal_toggle_devtools does; the page never sees the key.
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(WEBKIT_WEB_VIEW(data));
    // The inspector has a web view only while it is shown, and that is how open is told from
    // closed.
    if (webkit_web_inspector_get_web_view(inspector))
      webkit_web_inspector_close(inspector);
    else
      webkit_web_inspector_show(inspector);
    return TRUE;
  }
  return FALSE;
}

// A transparent window paints nothing of its own: clear to full transparency.
gboolean on_draw_transparent(GtkWidget*, cairo_t* cr, gpointer) {
  // SOURCE replaces rather than blends, so the window's pixels become fully transparent. Save and
  // restore keep the operator out of later drawing, and FALSE lets the children, including the web
  // view, draw on top.
  cairo_save(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;
}

void on_web_process_terminated(WebKitWebView* webview, WebKitWebProcessTerminationReason reason,
                               gpointer) {
  auto window = window_for_webview(webview);
  // The event is only logged: the window stays open. The label is '?' when the web view no longer
  // leads to a window.
  std::fprintf(stderr, "pane: the web process of window '%s' ended (%s)\n",
               window ? window->label.c_str() : "?",
               reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crashed");
}

// A weak link from GObject data to a window, boxed so that GLib owns and frees it. Two are made
// for each window: one as the web view's data and one for the destroy handler, each deleted by its
// own destroy notify.
struct WindowLink {
  std::weak_ptr<detail::WindowInner> window;
};

void on_window_destroy(GtkWidget*, gpointer data) {
  auto* link = static_cast<WindowLink*>(data);
  auto window = link->window.lock();
  if (!window) return;
  // Marks the window closed first, so with_webview and the controllers refuse new work. It then
  // clears the pointers to widgets that GTK is destroying, and only then leaves the runtime's
  // list, which ends the loop after the last window.
  window->closed = true;
  window->window = nullptr;
  window->webview = nullptr;
  if (auto app = window->app.lock())
    if (GtkRuntime* rt = backend(*app)) rt->remove_window(window.get());
}

// Example: 'main' and 'docs/help:1' pass. '' fails as empty, and 'my window' fails on the space.
bool valid_label(const std::string& label) {
  if (label.empty()) return false;
  for (unsigned char c : label)
    if (!(std::isalnum(c) || c == '-' || c == '/' || c == ':' || c == '_')) return false;
  return true;
}

// Negative values clamp to 0 and the rest round half away from zero: 799.5 gives 800, and -3 gives
// 0.
int logical(double v) { return static_cast<int>(std::lround(std::max(0.0, v))); }

void add_script(WebKitUserContentManager* manager, std::string_view source, bool main_frame_only) {
  // Copied into a std::string so the source has the terminating NUL that webkit_user_script_new
  // reads.
  std::string text(source);
  WebKitUserScript* script = webkit_user_script_new(
      text.c_str(),
      main_frame_only ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  // The manager keeps its own reference, so the local one is dropped here.
  webkit_user_script_unref(script);
}

// Does nothing: the pixbuf only borrows the icon's pixels, which stay owned by the application
// context.
void free_pixels(guchar*, gpointer) {}

}  // namespace

void open_new_window_request(const std::string& uri) {
  const char* scheme = g_uri_peek_scheme(uri.c_str());  // lower case, interned
  // Only http and https leave the application. A failure to launch the browser is logged and never
  // reported back to the page.
  if (scheme && (std::strcmp(scheme, "http") == 0 || std::strcmp(scheme, "https") == 0)) {
    if (auto r = open_in_default_browser(uri); !r)
      std::fprintf(stderr, "pane: %s\n", r.error().what());
    return;
  }
  // Every other scheme, and a URI with none, is logged and dropped.
  std::fprintf(stderr, "pane: refused to open a new window for %s\n", uri.c_str());
}

std::shared_ptr<detail::WindowInner> window_for_webview(WebKitWebView* webview) {
  if (!webview) return nullptr;
  auto* link = static_cast<WindowLink*>(g_object_get_data(G_OBJECT(webview), kWindowKey));
  // Null for a web view that create_window did not link, or whose window object is already gone.
  return link ? link->window.lock() : nullptr;
}

Result<WebviewWindow> create_window(const std::shared_ptr<detail::AppInner>& app,
                                    WebviewWindowBuilder::Settings s) {
  GtkRuntime* rt = backend(*app);
  // All checks run before any widget exists, so an unbuilt application, or a bad or duplicate
  // label, fails without leaving a stray window behind.
  if (!rt) return Error("the application was not built");
  if (!valid_label(s.label))
    return Error("invalid window label '" + s.label + "': use letters, digits, '-', '/', ':' and '_'");
  if (rt->has_window(s.label)) return Error("a window with the label '" + s.label + "' already exists");

  auto window = std::make_shared<detail::WindowInner>();
  window->label = s.label;
  window->app = app;

  // Sizes are logical pixels; GTK applies the monitor's scale factor (GDK_SCALE) itself.
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), s.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(win), s.decorations);
  gtk_window_set_resizable(GTK_WINDOW(win), s.resizable);
  gtk_window_set_default_size(GTK_WINDOW(win), logical(s.inner_size.first), logical(s.inner_size.second));
  if (s.min_inner_size) {
    GdkGeometry geometry{};
    geometry.min_width = logical(s.min_inner_size->first);
    geometry.min_height = logical(s.min_inner_size->second);
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  // Without a compositor the transparent area shows black. On X11 an undecorated window gets no
  // shadow from the window manager, so `shadow` is kept and not drawn. The effects record
  // (acrylic, blur, ...) has no X11 counterpart: it is kept and nothing is applied; the
  // compositor's translucency is what the window shows.
  if (s.transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win)))
      gtk_widget_set_visual(win, visual);
    gtk_widget_set_app_paintable(win, TRUE);
    g_signal_connect(win, "draw", G_CALLBACK(on_draw_transparent), nullptr);
  }
  if (const auto& icon = app->context.default_window_icon;
      icon && icon->width && icon->height && icon->rgba.size() >= size_t{icon->width} * icon->height * 4) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(icon->width), static_cast<int>(icon->height),
                                                 static_cast<int>(icon->width * 4), free_pixels, nullptr);
    gtk_window_set_icon(GTK_WINDOW(win), pixbuf);
    gtk_window_set_default_icon(pixbuf);  // dialogs and the inspector, too
    // The window and the default icon keep their own references to the pixbuf.
    g_object_unref(pixbuf);
  }

  // The shell's own scripts first (every frame), then the window's, all before page scripts.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (app->context.global_scripts)
    for (std::string_view script : *app->context.global_scripts) add_script(content, script, false);
  for (const auto& script : s.initialization_scripts) add_script(content, script.source, script.main_frame_only);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_enable_media_stream(settings, TRUE);
#ifdef PANE_TRUSTED_TEST_CERT
  // Test builds capture from mock devices, so media requests work without hardware.
  webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
#else
  // Mock capture turns on only when PANE_MOCK_CAPTURE is exactly "1". Any other value keeps the
  // real devices.
  if (const char* mock = std::getenv("PANE_MOCK_CAPTURE"); mock && std::strcmp(mock, "1") == 0)
    webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
#endif
  if (s.user_agent) webkit_settings_set_user_agent(settings, s.user_agent->c_str());

  // Every web view is made on the runtime's single web context.
  auto* webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", rt->context(),
                                               "user-content-manager", content, "settings", settings,
                                               nullptr));
  // The web view now holds the manager and the settings, so the creation references are released.
  g_object_unref(content);
  g_object_unref(settings);
  if (s.transparent) {
    // The web view's own background is cleared too; otherwise it would cover the transparent
    // window with an opaque fill.
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(webview, &clear);
  }
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(webview));

  window->window = GTK_WINDOW(win);
  window->webview = webview;
  // The controller refers to the window only weakly, so storing it in the window forms no
  // ownership cycle.
  window->controller = std::make_shared<GtkController>(window);
  // Linked before any signal or hook is connected, so window_for_webview already resolves when
  // those run.
  g_object_set_data_full(G_OBJECT(webview), kWindowKey, new WindowLink{window},
                         [](gpointer p) { delete static_cast<WindowLink*>(p); });

  g_signal_connect(webview, "permission-request", G_CALLBACK(on_permission_request), nullptr);
  g_signal_connect(webview, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(webview, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(webview, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  // The key handler gets the web view as its data, to reach that web view's inspector.
  g_signal_connect(win, "key-press-event", G_CALLBACK(on_key_press), webview);
  g_signal_connect_data(win, "destroy", G_CALLBACK(on_window_destroy), new WindowLink{window},
                        [](gpointer p, GClosure*) { delete static_cast<WindowLink*>(p); },
                        GConnectFlags(0));

  // `s` is moved only here, after the last read of its fields. Everything below reads
  // window->settings instead.
  window->settings = std::move(s);
  // The window is registered before the hooks run, so a hook already finds it in windows(). The
  // hooks also run before the first load, as WebviewAttachHook requires.
  rt->add_window(window);
  for (const auto& hook : rt->attach_hooks()) hook(webview, window);

  const WebviewUrl& url = window->settings.url;
  std::string address = url.kind == WebviewUrl::Kind::App
                            ? "pane://localhost/" + std::string(url.value.starts_with('/') ? url.value.substr(1) : url.value)
                            : url.value;
  webkit_web_view_load_uri(webview, address.c_str());

  if (window->settings.fullscreen) gtk_window_fullscreen(GTK_WINDOW(win));
  // Fullscreen is requested before the first show, so the window maps directly in that state.
  gtk_widget_show_all(win);
  return WebviewWindow(window);
}

}  // namespace pane::gtk

namespace pane {

// --- WebviewWindow ---

const std::string& WebviewWindow::label() const { return inner_->label; }

AppHandle WebviewWindow::app() const { return AppHandle(inner_->app.lock()); }

Result<void> WebviewWindow::with_webview(std::function<void(PlatformWebview)> fn) const {
  auto app = inner_->app.lock();
  gtk::GtkRuntime* rt = app ? gtk::backend(*app) : nullptr;
  if (!rt) return Error("the application is not running");
  if (!fn) return Error("no function to run");
  // These checks only reject early. The closed state and the application are checked again on the
  // main thread, because the window may close before the task runs.
  if (inner_->closed) return Error("the web view of window '" + inner_->label + "' is closed");
  auto call = [window = inner_, fn = std::move(fn)] {
    auto app = window->app.lock();
    if (window->closed || !app) return;
    fn(PlatformWebview{window->controller, gtk::web_context(*app)});
  };
  // fn runs later on the main thread. A successful result means the call was queued, not that fn
  // has run.
  rt->run_on_main_thread(std::move(call));
  return {};
}

void WebviewWindow::close() const {
  auto app = inner_->app.lock();
  if (!app || !app->runtime) return;
  app->runtime->run_on_main_thread([window = inner_] {
    // gtk_window_close behaves as if the user closed the window. The null check covers a window
    // destroyed between queueing and running.
    if (window->window) gtk_window_close(window->window);
  });
}

// --- WebviewWindowBuilder ---

WebviewWindowBuilder::WebviewWindowBuilder(App& app, std::string label, WebviewUrl url)
    : app_(app.handle()) {
  // The label is checked only when build() reaches create_window.
  settings_.label = std::move(label);
  settings_.url = std::move(url);
}

// Each setter only stores its value in settings_ and returns the builder for chaining. Nothing
// takes effect until build().
WebviewWindowBuilder& WebviewWindowBuilder::title(std::string title) {
  settings_.title = std::move(title);
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::min_inner_size(double width, double height) {
  settings_.min_inner_size = {width, height};
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::inner_size(double width, double height) {
  settings_.inner_size = {width, height};
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::resizable(bool on) {
  settings_.resizable = on;
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::fullscreen(bool on) {
  settings_.fullscreen = on;
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::decorations(bool on) {
  settings_.decorations = on;
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::transparent(bool on) {
  settings_.transparent = on;
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::shadow(bool on) {
  settings_.shadow = on;
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::effects(Effects effects) {
  settings_.effects = std::move(effects);
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::user_agent(std::string user_agent) {
  settings_.user_agent = std::move(user_agent);
  return *this;
}
WebviewWindowBuilder& WebviewWindowBuilder::initialization_script(std::string script,
                                                                  bool main_frame_only) {
  // Scripts keep their order. create_window adds them after the global scripts, in this order, and
  // all of them before page scripts.
  settings_.initialization_scripts.push_back({std::move(script), main_frame_only});
  return *this;
}

Result<WebviewWindow> WebviewWindowBuilder::build() {
  const auto& app = app_.inner();
  gtk::GtkRuntime* rt = app ? gtk::backend(*app) : nullptr;
  if (!rt) return Error("the application was not built");
  // On the main thread the window is created at once, because waiting on a future there would stop
  // the main loop from ever running the task.
  if (rt->on_main_thread()) return gtk::create_window(app, settings_);
  // From another thread: the main loop builds it while this thread waits.
  auto done = std::make_shared<std::promise<Result<WebviewWindow>>>();
  auto result = done->get_future();
  rt->run_on_main_thread([app, settings = settings_, done]() mutable {
    done->set_value(gtk::create_window(app, std::move(settings)));
  });
  return result.get();
}

}  // namespace pane
