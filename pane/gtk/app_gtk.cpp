// The GTK backend of the application: build, main loop, exit and restart, the web context and
// the local scheme.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <libsoup/soup.h>

#include "pane/core/mime.hpp"
#include "pane/gtk/backend.hpp"

namespace pane::gtk {

namespace {

constexpr const char* kScheme = "pane";
constexpr const char* kSchemeHost = "localhost";

// Takes ownership of the error and clears it, so callers must not touch it afterwards; a null
// error yields the fallback text.
std::string gerror_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// --- local scheme ---

void finish_not_found(WebKitURISchemeRequest* request, const std::string& what) {
  // The text goes through "%s" so that percent signs in a URI are never read as format directives.
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", what.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Parses the request URI, checks the host, percent-decodes the path, looks it up in the app's
// assets and answers 200 with the bytes, a MIME type from the resolved key, and the configured
// security headers; every failure finishes the request as not found.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer user_data) {
  auto* app = static_cast<detail::AppInner*>(user_data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // G_URI_FLAGS_ENCODED leaves percent escapes in the path so that decoding happens exactly once,
  // below; an unparsable URI leaves host empty and falls into the host check.
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_ENCODED, nullptr);
  std::string host = parsed && g_uri_get_host(parsed) ? g_uri_get_host(parsed) : "";
  std::string raw_path = parsed ? g_uri_get_path(parsed) : "";
  if (parsed) g_uri_unref(parsed);
  // A missing host or any host other than localhost is refused.
  if (host != kSchemeHost) return finish_not_found(request, std::string("no such host: ") + uri);

  char* decoded = g_uri_unescape_string(raw_path.c_str(), nullptr);  // null on bad escapes
  if (!decoded) return finish_not_found(request, std::string("bad path: ") + uri);
  std::string path = decoded;
  g_free(decoded);

  // Without an asset provider every request is answered as not found.
  if (!app->context.assets) return finish_not_found(request, "no assets");
  auto found = resolve_asset(*app->context.assets, path);
  if (!found) return finish_not_found(request, "asset not found: " + path);

  // The content type comes from the resolved key rather than the requested path, so the two may
  // differ.
  auto& [key, bytes] = *found;
  gsize size = bytes.size();
  // g_bytes_new copies the data, and the memory stream keeps its own reference to body, so both
  // local references can be dropped right away.
  GBytes* body = g_bytes_new(bytes.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  g_bytes_unref(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  g_object_unref(stream);

  std::string mime(mime_type_for_path(key));
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", mime.c_str());
  const SecurityConfig& security = app->context.config.app.security;
  // The Content-Security-Policy header is sent only with HTML documents.
  if (mime == "text/html" && security.csp)
    soup_message_headers_append(headers, "Content-Security-Policy", security.csp->c_str());
  // Extra headers come from a JSON object; non-string values are skipped without error.
  if (security.headers && security.headers->is_object())
    for (const auto& [name, value] : security.headers->items())
      if (value.is_string())
        soup_message_headers_append(headers, name.c_str(), value.get<std::string>().c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// --- test certificate ---

#ifndef PANE_TRUSTED_TEST_HOSTS
#define PANE_TRUSTED_TEST_HOSTS "localhost,127.0.0.1"
#endif

// Does nothing and succeeds unless PANE_TRUSTED_TEST_CERT is defined at build time; otherwise
// loads that certificate and allows it for each listed host.
Result<void> trust_test_certificate([[maybe_unused]] WebKitWebContext* context) {
#ifdef PANE_TRUSTED_TEST_CERT
  GError* error = nullptr;
  GTlsCertificate* cert = g_tls_certificate_new_from_file(PANE_TRUSTED_TEST_CERT, &error);
  if (!cert)
    return Error(std::string("cannot load the test certificate " PANE_TRUSTED_TEST_CERT ": ") +
                 gerror_text(error));
  // Hosts are separated by commas or semicolons (a CMake list).
  std::string hosts = PANE_TRUSTED_TEST_HOSTS;
  size_t start = 0;
  while (start <= hosts.size()) {
    size_t end = hosts.find_first_of(",;", start);
    if (end == std::string::npos) end = hosts.size();
    std::string host = hosts.substr(start, end - start);
    if (!host.empty()) webkit_web_context_allow_tls_certificate_for_host(context, cert, host.c_str());
    start = end + 1;
  }
  g_object_unref(cert);
#endif
  return {};
}

Result<WebKitWebContext*> make_web_context(detail::AppInner& app) {
  const std::string& id = app.context.config.identifier;
  // The identifier becomes one path segment under the user data and cache folders, so empty, ".",
  // ".." and anything with '/' are refused; "com.example.app" passes while "a/b" does not.
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos)
    return Error("the application identifier '" + id + "' cannot name a data folder");

  char* data_dir = g_build_filename(g_get_user_data_dir(), id.c_str(), nullptr);
  char* cache_dir = g_build_filename(g_get_user_cache_dir(), id.c_str(), nullptr);
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir, "base-cache-directory", cache_dir, nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);

  // Cookies persist only with an explicit store.
  char* cookie_file = g_build_filename(data_dir, "cookies.sqlite", nullptr);
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                               cookie_file, WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_free(cookie_file);
  g_object_unref(manager);
  g_free(data_dir);
  g_free(cache_dir);

  // Web content runs sandboxed, and the web extensions are loaded from the build-time
  // PANE_WEBEXT_DIR.
  webkit_web_context_set_sandbox_enabled(context, TRUE);
  webkit_web_context_set_web_extensions_directory(context, PANE_WEBEXT_DIR);

  // Before the first web view: the scheme is secure (https pages may load it) and CORS-enabled.
  webkit_web_context_register_uri_scheme(context, kScheme, on_scheme_request, &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  // A certificate failure releases the context before returning, so the caller receives either a
  // usable context or an error, never both.
  if (auto r = trust_test_certificate(context); !r) {
    g_object_unref(context);
    return r.error();
  }
  return context;
}

// /proc/self/cmdline holds NUL-terminated arguments: "app\0--x\0" gives {"app", "--x"}; the
// trailing NUL adds no empty entry because the loop stops when start reaches the size, while
// "a\0\0b" keeps its empty middle argument.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Nothing but the standard streams survives a restart (a listening socket left open would keep
// its port from the new process).
void mark_descriptors_close_on_exec() {
  // If /proc cannot be read the descriptors are left as they are.
  GDir* dir = g_dir_open("/proc/self/fd", 0, nullptr);
  if (!dir) return;
  std::vector<int> fds;
  while (const char* name = g_dir_read_name(dir)) fds.push_back(std::atoi(name));
  g_dir_close(dir);
  for (int fd : fds)
    if (fd > 2) {
      int flags = fcntl(fd, F_GETFD);
      if (flags >= 0) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

// A window the configuration declares, from its JSON record.
Result<WebviewWindow> build_configured_window(App& app, const nlohmann::json& w) {
  // Missing keys or keys of the wrong JSON type fall back to the defaults given in each call
  // below.
  if (!w.is_object()) return Error("a configured window is not an object");
  auto str = [&](const char* key, std::string fallback) {
    auto it = w.find(key);
    return it != w.end() && it->is_string() ? it->get<std::string>() : fallback;
  };
  auto num = [&](const char* key) -> std::optional<double> {
    auto it = w.find(key);
    return it != w.end() && it->is_number() ? std::optional(it->get<double>()) : std::nullopt;
  };
  auto flag = [&](const char* key, bool fallback) {
    auto it = w.find(key);
    return it != w.end() && it->is_boolean() ? it->get<bool>() : fallback;
  };
  std::string url = str("url", "index.html");
  bool external = url.starts_with("http://") || url.starts_with("https://");
  WebviewWindowBuilder b(app, str("label", "main"),
                         external ? WebviewUrl::external(url) : WebviewUrl::app(url));
  b.title(str("title", "")).resizable(flag("resizable", true)).fullscreen(flag("fullscreen", false))
      .decorations(flag("decorations", true)).transparent(flag("transparent", false))
      .shadow(flag("shadow", true));
  b.inner_size(num("width").value_or(800), num("height").value_or(600));
  // A minimum size is set if either bound is given, with the absent one taken as 0.
  if (auto mw = num("minWidth"), mh = num("minHeight"); mw || mh)
    b.min_inner_size(mw.value_or(0), mh.value_or(0));
  if (auto ua = w.find("userAgent"); ua != w.end() && ua->is_string())
    b.user_agent(ua->get<std::string>());
  return b.build();
}

}  // namespace

// --- GtkRuntime ---

GtkRuntime::GtkRuntime(std::weak_ptr<detail::AppInner> app, WebKitWebContext* context)
    : app_(std::move(app)), context_(context), main_thread_(std::this_thread::get_id()) {}

// The runtime owns the context reference that make_web_context created.
GtkRuntime::~GtkRuntime() {
  if (context_) g_object_unref(context_);
}

bool GtkRuntime::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

// On the main thread the task runs immediately and synchronously; otherwise it is boxed on the
// heap and queued on the default context, and the destroy notify frees the box after the single
// run.
void GtkRuntime::run_on_main_thread(std::function<void()> task) {
  if (on_main_thread()) return task();
  // The main thread holds the default context from the build on, so this always queues.
  auto* boxed = new std::function<void()>(std::move(task));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void GtkRuntime::exit(int code) {
  run_on_main_thread([this, code] { quit(code, false); });
}

void GtkRuntime::restart() {
  run_on_main_thread([this] { quit(0, true); });
}

// Only the first request counts: a later exit or restart is ignored. If the loop is not running
// yet, the flags alone make run_loop skip gtk_main.
void GtkRuntime::quit(int code, bool restart) {
  if (quitting_) return;
  quitting_ = true;
  exit_code_ = code;
  restart_ = restart;
  if (gtk_main_level() > 0) gtk_main_quit();
}

std::optional<WebviewWindow> GtkRuntime::get_webview_window(const std::string& label) {
  std::lock_guard lock(windows_mutex_);
  for (const auto& w : windows_)
    if (w->label == label) return WebviewWindow(w);
  return std::nullopt;
}

void GtkRuntime::add_window(std::shared_ptr<detail::WindowInner> window) {
  std::lock_guard lock(windows_mutex_);
  windows_.push_back(std::move(window));
}

// The list is changed under the lock, but quit is called after releasing it.
void GtkRuntime::remove_window(const detail::WindowInner* window) {
  bool last;
  {
    std::lock_guard lock(windows_mutex_);
    std::erase_if(windows_, [&](const auto& w) { return w.get() == window; });
    last = windows_.empty();
  }
  if (last) quit(0, false);  // closing the last window ends the application
}

// Returns a copy so callers can iterate without holding the mutex while windows change.
std::vector<std::shared_ptr<detail::WindowInner>> GtkRuntime::windows() const {
  std::lock_guard lock(windows_mutex_);
  return windows_;
}

bool GtkRuntime::has_window(const std::string& label) const {
  std::lock_guard lock(windows_mutex_);
  for (const auto& w : windows_)
    if (w->label == label) return true;
  return false;
}

// Runs the GTK loop until quit, then tears down and either re-executes the program or exits; it
// does not return normally.
void GtkRuntime::run_loop() {
  if (!quitting_) gtk_main();

  // Close what is still open so the web views hand their state to the network process.
  quitting_ = true;
  for (const auto& w : windows())
    if (w->window) gtk_widget_destroy(GTK_WIDGET(w->window));
  // Drains pending events without blocking, bounded at 1000 iterations so a steady stream of
  // sources cannot stall shutdown.
  for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i)
    g_main_context_iteration(nullptr, FALSE);
  // Both _Exit and execv bypass stdio's flushing, so buffered output is written out here.
  std::fflush(stdout);
  std::fflush(stderr);

  if (restart_) {
    mark_descriptors_close_on_exec();
    std::vector<std::string> args = own_arguments();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Re-runs the same executable with the original arguments; execv returns only on failure.
    execv("/proc/self/exe", argv.data());
    fatal(std::string("failed to restart the application: ") + std::strerror(errno));
  }
  // _Exit skips static destructors and atexit handlers.
  std::_Exit(exit_code_);
}

// Null when the application has no runtime yet, which the helpers below treat as nothing to do.
GtkRuntime* backend(const detail::AppInner& app) {
  return static_cast<GtkRuntime*>(app.runtime.get());
}

// --- runtime.hpp ---

WebKitWebContext* web_context(const detail::AppInner& app) {
  GtkRuntime* rt = backend(app);
  return rt ? rt->context() : nullptr;
}

void add_webview_attach_hook(detail::AppInner& app, WebviewAttachHook hook) {
  if (GtkRuntime* rt = backend(app)) rt->attach_hooks().push_back(std::move(hook));
}

std::vector<std::shared_ptr<detail::WindowInner>> windows(const detail::AppInner& app) {
  GtkRuntime* rt = backend(app);
  return rt ? rt->windows() : std::vector<std::shared_ptr<detail::WindowInner>>{};
}

}  // namespace pane::gtk

namespace pane {

Result<void> open_in_default_browser(const std::string& url) {
  if (url.empty()) return Error("cannot open an empty address");
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    // The address names the failure; a huge one would bloat the message.
    constexpr size_t kShown = 200;
    // Shortens to 200 bytes without splitting a UTF-8 sequence: if bytes 199–200 are 0xC3 0xA9,
    // cut starts at 200 (a continuation byte), moves to 199 (the lead byte) and stops, so 199
    // bytes plus "…" are shown.
    size_t cut = std::min(url.size(), kShown);
    while (cut < url.size() && cut > 0 && (static_cast<unsigned char>(url[cut]) & 0xC0) == 0x80) --cut;
    const std::string shown = cut < url.size() ? url.substr(0, cut) + "…" : url;
    return Error("cannot open " + shown + ": " + gtk::gerror_text(error));
  }
  return {};
}

Result<App> Builder::build(Context context) {
  // A builder with no inner state, or one already built, is refused.
  if (!inner_ || inner_->built) return Error("the application was already built");
  std::shared_ptr<detail::AppInner> inner = inner_;

  if (context.config.app.enable_gtk_app_id && !context.config.identifier.empty())
    g_set_prgname(context.config.identifier.c_str());
  if (context.package_info.name.size()) g_set_application_name(context.package_info.name.c_str());
  // A failed GTK init is reported as either an unset DISPLAY or a display that could not be
  // opened.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return Error("failed to initialize GTK: no display (DISPLAY is not set)");
    return Error(std::string("failed to initialize GTK: cannot open display '") + display + "'");
  }
  // The main thread owns the default main context from here on, so tasks handed over from
  // other threads always wait for the loop.
  if (!g_main_context_acquire(nullptr))
    return Error("the main loop is owned by another thread");

  // The context must be in place before make_web_context, which reads the identifier, and before
  // any scheme request reads the assets.
  inner->context = std::move(context);
  if (inner->context.assets) inner->context.assets->setup();

  auto web = gtk::make_web_context(*inner);
  if (!web) return web.error();
  inner->runtime = std::make_unique<gtk::GtkRuntime>(inner, web.value());
  // Marked built before the bridge and plugins run, so a later failure still leaves this builder
  // unusable for another build.
  inner->built = true;

  if (auto r = gtk::install_bridge(inner); !r) return Error("command bridge: " + std::string(r.error().what()));

  // Core plugins are appended after the client's and initialized first.
  AppHandle handle(inner);
  // Plugins before this index are the client's; the ones appended after are the core plugins.
  size_t client_count = inner->plugins.size();
  for (auto& plugin : gtk::core_plugins()) {
    if (!plugin) continue;
    inner->plugins.push_back(std::move(plugin));
    if (auto r = detail::initialize_plugin(handle, *inner->plugins.back()); !r) return r.error();
  }
  // Duplicate names are checked after core plugins have initialized but before any client plugin
  // does; with client plugins "a", "b" and core plugin "b", the build fails with none of the
  // client plugins initialized.
  for (size_t i = 0; i < inner->plugins.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      if (inner->plugins[i]->name() == inner->plugins[j]->name())
        return Error("plugin " + std::string(inner->plugins[i]->name()) + " is registered twice");
  // Client plugins initialize in registration order, and the first failure stops the build.
  for (size_t i = 0; i < client_count; ++i)
    if (auto r = detail::initialize_plugin(handle, *inner->plugins[i]); !r) return r.error();

  return App(inner);
}

void App::run(Builder::RunCallback on_event) {
  auto* rt = gtk::backend(*inner_);
  if (!rt) fatal("the application was not built");

  // Allocated on the heap and freed by the destroy notify once the idle callback returns; it keeps
  // `this`, which stays valid because run_loop never returns.
  struct Ready {
    App* app;
    Builder::RunCallback on_event;
  };
  // Ready: the configured windows, then the setup hook, once, from the running loop.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        // Runs at high priority from the first loop iteration, before events at default priority.
        auto* ready = static_cast<Ready*>(data);
        App& app = *ready->app;
        // A configured window that fails to build ends the process.
        for (const auto& w : app.inner_->context.config.app.windows)
          if (auto r = gtk::build_configured_window(app, w); !r)
            fatal(std::string("Failed to setup app: ") + r.error().what());
        if (app.inner_->setup) {
          // Exceptions from the setup hook become errors so they take the same fatal path.
          Result<void> r = [&]() -> Result<void> {
            try {
              return app.inner_->setup(app);
            } catch (const std::exception& e) {
              return Error(e.what());
            }
          }();
          if (!r) fatal(std::string("Failed to setup app: ") + r.error().what());
        }
        // The run callback is called once, after the windows and setup, with a handle to the app.
        if (ready->on_event) {
          AppHandle handle = app.handle();
          ready->on_event(handle);
        }
        return G_SOURCE_REMOVE;
      },
      new Ready{this, std::move(on_event)}, [](gpointer data) { delete static_cast<Ready*>(data); });

  // Blocks in the GTK loop and ends the process through exit, restart or fatal.
  rt->run_loop();
}

}  // namespace pane
