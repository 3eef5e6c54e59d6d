// The event bus and the core event plugin ("event"): emit, emit_to, listen, unlisten.

#include "pane/plugins/event.hpp"

#include <cstdio>
#include <map>
#include <mutex>
#include <vector>

#include "pane/gtk/runtime.hpp"
#include "pane/plugins/args.hpp"

namespace pane {

namespace {

// Counts one web view's page listeners across all events and both scopes.
constexpr size_t kMaxListenersPerWebview = 10000;

bool name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '/' || c == ':' || c == '_';
}

// Labels follow the event-name rules, so they too must be non-empty.
bool valid_label(std::string_view label) { return valid_event_name(label); }  // same alphabet

// 1 to 64 ASCII letters and digits. The token is later placed into a script by delivery_script.
bool valid_token(std::string_view token) {
  if (token.empty() || token.size() > 64) return false;
  for (unsigned char c : token)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

Error bad_name(std::string_view name) {
  return Error("invalid event name '" + std::string(name) +
               "': use letters, digits, '-', '/', ':' and '_'");
}

// Holds either a native handler or a page callback; the listen functions never set both.
struct Listener {
  Events::Scope scope;
  std::string event;
  std::optional<std::string> target;
  Events::Handler native;                          // native listeners
  std::optional<Events::PageCallback> page;        // page listeners

  // The label that emit_to must name to reach this listener.
  const std::string* listens_on() const {
    if (target) return &*target;
    return page ? &page->webview : nullptr;
  }
};

// One delivery, prepared under the lock and carried out on the main thread.
struct Delivery {
  // Copies of the handler and callback, so a listener removed after the lock is released still
  // gets this one delivery.
  uint64_t id;
  Events::Handler native;
  std::optional<Events::PageCallback> page;
};

}  // namespace

struct Events::Bus {
  // Weak, so the bus does not keep the app alive.
  std::weak_ptr<detail::AppInner> app;
  mutable std::mutex mutex;
  std::map<uint64_t, Listener> listeners;
  // Ids start at 1 and only grow; a removed id is never handed out again.
  uint64_t next = 1;

  Result<uint64_t> add(Listener l) {
    std::lock_guard lock(mutex);
    if (l.page) {
      // Counting is linear in the number of listeners, and it runs under the lock.
      size_t n = 0;
      for (const auto& [id, other] : listeners)
        if (other.page && other.page->webview == l.page->webview) ++n;
      if (n >= kMaxListenersPerWebview)
        return Error("too many event listeners in web view '" + l.page->webview + "' (limit " +
                     std::to_string(kMaxListenersPerWebview) + ")");
    }
    uint64_t id = next++;
    listeners.emplace(id, std::move(l));
    return id;
  }

  Result<void> deliver(Scope scope, std::string_view event, const std::string* to,
                       nlohmann::json payload) {
    // Names are validated before the lock is taken, so a bad name never scans the listeners.
    if (!valid_event_name(event)) return bad_name(event);
    if (to && !valid_label(*to))
      return Error("invalid target label '" + *to + "': use letters, digits, '-', '/', ':' and '_'");
    std::vector<Delivery> batch;
    {
      std::lock_guard lock(mutex);
      for (const auto& [id, l] : listeners) {
        if (l.scope != scope || l.event != event) continue;
        // Without a target, every listener matching scope and event gets the event, targeted ones
        // included. For example, a "save" listener targeted at "main" gets emit("save") and
        // emit_to("main", "save"), but not emit_to("other", "save").
        if (to) {
          const std::string* on = l.listens_on();
          if (!on || *on != *to) continue;
        }
        batch.push_back({id, l.native, l.page});
      }
    }
    // Nothing matched, so there is no trip to the main thread.
    if (batch.empty()) return {};
    auto inner = app.lock();
    AppHandle handle(inner);
    handle.run_on_main_thread([inner, batch = std::move(batch), name = std::string(event),
                               payload = std::move(payload)] {
      std::vector<std::shared_ptr<detail::WindowInner>> windows;
      // Windows are looked up only while the app is still alive. Without them, page deliveries
      // reach nothing, but native handlers still run.
      if (inner) windows = gtk::windows(*inner);
      for (const Delivery& d : batch) {
        Event e{name, payload, d.id};
        if (d.native) {
          try {
            // A throwing handler is logged and skipped, so the rest of the batch still runs.
            // Exceptions not derived from std::exception are not caught.
            d.native(e);
          } catch (const std::exception& ex) {
            std::fprintf(stderr, "pane: listener of event '%s' failed: %s\n", name.c_str(), ex.what());
          }
          continue;
        }
        // A page delivery goes to every window with that label that still has a web view.
        for (const auto& w : windows) {
          if (w->label != d.page->webview || !w->webview) continue;
          std::string script = delivery_script(d.page->token, d.page->handler, e);
          // The result is not awaited; a script error in the page never comes back here.
          webkit_web_view_evaluate_javascript(w->webview, script.c_str(),
                                              static_cast<gssize>(script.size()), nullptr, nullptr,
                                              nullptr, nullptr, nullptr);
        }
      }
    });
    // Success means the deliveries were queued, not that they ran.
    return {};
  }
};

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!name_char(c)) return false;
  return true;
}

std::string delivery_script(const std::string& token, uint64_t handler, const Event& event) {
  // ASCII-only JSON: no raw line separators or invalid UTF-8 reach the script text.
  auto encode = [](const nlohmann::json& v) {
    return v.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  };
  nlohmann::json message = {{"event", event.event}, {"id", event.id}, {"payload", event.payload}};
  // The script does nothing when the page has no window.__PANE__.event._deliver, for example
  // before the shell's scripts ran.
  return "(function(){var p=window.__PANE__,e=p&&p.event;"
         "if(e&&typeof e._deliver==='function')e._deliver(" +
         encode(token) + "," + std::to_string(handler) + "," + encode(message) + ");})();";
}

// Copies of Events share one bus through the shared_ptr.
Events::Events(AppHandle app) : bus_(std::make_shared<Bus>()) { bus_->app = app.inner(); }

Result<void> Events::emit(std::string_view event, nlohmann::json payload) const {
  return bus_->deliver(Scope::Page, event, nullptr, std::move(payload));
}

Result<void> Events::emit_to(std::string_view target, std::string_view event,
                             nlohmann::json payload) const {
  std::string to(target);
  return bus_->deliver(Scope::Page, event, &to, std::move(payload));
}

Result<void> Events::emit_app(std::string_view event, nlohmann::json payload) const {
  return bus_->deliver(Scope::App, event, nullptr, std::move(payload));
}

Result<uint64_t> Events::listen(std::string_view event, Handler handler,
                                std::optional<std::string> target) const {
  if (!valid_event_name(event)) return bad_name(event);
  if (!handler) return Error("no handler for event '" + std::string(event) + "'");
  if (target && !valid_label(*target)) return Error("invalid target label '" + *target + "'");
  // A native listener in page scope. It hears emit and emit_to, not emit_app.
  return bus_->add({Scope::Page, std::string(event), std::move(target), std::move(handler), {}});
}

Result<uint64_t> Events::listen_app(std::string_view event, Handler handler) const {
  if (!valid_event_name(event)) return bad_name(event);
  if (!handler) return Error("no handler for event '" + std::string(event) + "'");
  return bus_->add({Scope::App, std::string(event), {}, std::move(handler), {}});
}

// Removes a listener of either kind and either scope by id. It answers false when the id is
// unknown.
bool Events::unlisten(uint64_t id) const {
  std::lock_guard lock(bus_->mutex);
  return bus_->listeners.erase(id) > 0;
}

Result<uint64_t> Events::listen_page(Scope scope, std::string_view event,
                                     std::optional<std::string> target, PageCallback callback) const {
  if (!valid_event_name(event)) return bad_name(event);
  if (target && !valid_label(*target))
    return Error("invalid target label '" + *target + "': use letters, digits, '-', '/', ':' and '_'");
  if (!valid_token(callback.token)) return Error("invalid document token");
  return bus_->add({scope, std::string(event), std::move(target), {}, std::move(callback)});
}

// The id must belong to a page listener of this scope and event in the caller's own web view.
// Otherwise it is an error, so one web view cannot remove another's listeners.
Result<void> Events::unlisten_page(Scope scope, std::string_view event, uint64_t id,
                                   const std::string& webview) const {
  std::lock_guard lock(bus_->mutex);
  auto it = bus_->listeners.find(id);
  if (it == bus_->listeners.end() || it->second.scope != scope || it->second.event != event ||
      !it->second.page || it->second.page->webview != webview)
    return Error("no listener " + std::to_string(id) + " for event '" + std::string(event) +
                 "' in this web view");
  bus_->listeners.erase(it);
  return {};
}

// Removes every page listener of that label, in both scopes. Native listeners stay.
void Events::drop_webview(const std::string& webview) const {
  std::lock_guard lock(bus_->mutex);
  std::erase_if(bus_->listeners,
                [&](const auto& item) { return item.second.page && item.second.page->webview == webview; });
}

size_t Events::listener_count() const {
  std::lock_guard lock(bus_->mutex);
  return bus_->listeners.size();
}

Events& events(const AppHandle& app) {
  // Serializes creation so that two threads cannot both manage an Events for the same app.
  static std::mutex creation;
  std::lock_guard lock(creation);
  if (Events* e = app.try_state<Events>()) return *e;
  app.manage(Events(app));
  return app.state<Events>();
}

// --- page calls ---

namespace {

const nlohmann::json* arg(const Invoke& call, const char* key) {
  const nlohmann::json& a = call.args();
  // Arguments that are not an object have no keys.
  if (!a.is_object()) return nullptr;
  auto it = a.find(key);
  return it == a.end() ? nullptr : &*it;
}

Result<std::string> string_arg(const Invoke& call, const char* key) {
  const nlohmann::json* v = arg(call, key);
  if (!v) return Error(std::string("missing argument '") + key + "'");
  if (!v->is_string()) return Error(std::string("argument '") + key + "' must be a string");
  return v->get<std::string>();
}

Result<uint64_t> id_arg(const Invoke& call, const char* key) {
  const nlohmann::json* v = arg(call, key);
  if (!v) return Error(std::string("missing argument '") + key + "'");
  if (auto n = args::safe_unsigned(*v)) return *n;
  return Error(std::string("argument '") + key + "' must be a non-negative integer");
}

// A target: absent or null (none), a label, or {"label": ...}.
Result<std::optional<std::string>> target_arg(const Invoke& call) {
  const nlohmann::json* v = arg(call, "target");
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (v->is_object() && v->contains("label")) v = &(*v)["label"];
  if (!v->is_string()) return Error("argument 'target' must be a label (a string)");
  return std::optional<std::string>(v->get<std::string>());
}

nlohmann::json payload_arg(const Invoke& call) {
  const nlohmann::json* v = arg(call, "payload");
  return v ? *v : nlohmann::json(nullptr);
}

// Rejects the call with the error text and tells the caller to stop.
template <class T>
bool failed(Invoke& call, const Result<T>& r) {
  if (r.ok()) return false;
  call.reject(r.error().what());
  return true;
}

void emit(Invoke& call, bool targeted) {
  Result<std::string> name = string_arg(call, "event");
  if (failed(call, name)) return;
  Result<void> r;
  if (targeted) {
    Result<std::optional<std::string>> target = target_arg(call);
    if (failed(call, target)) return;
    // emit_to needs a label; null or an absent target is refused here.
    if (!target.value()) return call.reject("emit_to needs a target label");
    r = events(call.app()).emit_to(*target.value(), name.value(), payload_arg(call));
  } else {
    r = events(call.app()).emit(name.value(), payload_arg(call));
  }
  if (failed(call, r)) return;
  // Answers null once the event is queued.
  call.resolve(nullptr);
}

}  // namespace

void page_listen(Events::Scope scope, Invoke& call) {
  Result<std::string> name = string_arg(call, "event");
  if (failed(call, name)) return;
  // "handler" is the page's own number for its callback. It is sent back with each delivery.
  Result<uint64_t> handler = id_arg(call, "handler");
  if (failed(call, handler)) return;
  Result<std::string> token = string_arg(call, "token");
  if (failed(call, token)) return;
  std::optional<std::string> target;
  // Only page-scope listeners take a target; for app scope any "target" argument is ignored.
  if (scope == Events::Scope::Page) {
    Result<std::optional<std::string>> t = target_arg(call);
    if (failed(call, t)) return;
    target = t.value();
  }
  // Checked after the arguments, so argument errors come first. A listener always records a
  // non-empty web view label.
  if (call.caller().webview_label.empty()) return call.reject("the caller is not a web view");
  Result<uint64_t> id = events(call.app()).listen_page(
      scope, name.value(), target, {call.caller().webview_label, token.value(), handler.value()});
  if (failed(call, id)) return;
  call.resolve(id.value());
}

void page_unlisten(Events::Scope scope, Invoke& call) {
  Result<std::string> name = string_arg(call, "event");
  if (failed(call, name)) return;
  Result<uint64_t> id = id_arg(call, "eventId");
  if (failed(call, id)) return;
  // Uses the caller's label, so an empty label matches no page listener and gives an error.
  Result<void> r =
      events(call.app()).unlisten_page(scope, name.value(), id.value(), call.caller().webview_label);
  if (failed(call, r)) return;
  call.resolve(nullptr);
}

namespace plugins {
namespace {

void on_load_changed(WebKitWebView* webview, WebKitLoadEvent load, gpointer) {
  // On commit the web view holds a new document, so the listeners of the old document are dropped.
  if (load != WEBKIT_LOAD_COMMITTED) return;
  auto window = gtk::window_for_webview(webview);
  auto app = window ? window->app.lock() : nullptr;
  if (app) events(AppHandle(app)).drop_webview(window->label);
}

class EventPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "event"; }

  void initialize(AppHandle& app) override {
    if (!app.inner()) return;
    // Creates the bus ahead of time, so a later events() call only looks it up.
    events(app);
    gtk::add_webview_attach_hook(
        *app.inner(), [](WebKitWebView* webview, const std::shared_ptr<detail::WindowInner>& window) {
          g_signal_connect(webview, "load-changed", G_CALLBACK(on_load_changed), nullptr);
          // Holds a weak app and a copy of the label, because the destroy signal can fire after
          // the window's state is gone.
          struct Gone {
            std::weak_ptr<detail::AppInner> app;
            std::string label;
          };
          g_signal_connect_data(
              webview, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                auto* gone = static_cast<Gone*>(data);
                if (auto app = gone->app.lock()) {
                  Events& bus = events(AppHandle(app));
                  // Listeners are dropped before window-destroyed is sent, so the destroyed web
                  // view gets no event of its own.
                  bus.drop_webview(gone->label);
                  (void)bus.emit_app("window-destroyed", {{"label", gone->label}});
                }
              }),
              new Gone{window->app, window->label},
              [](gpointer data, GClosure*) { delete static_cast<Gone*>(data); }, GConnectFlags(0));
          // window-created is sent as each web view is attached, in app scope.
          if (auto app = window->app.lock())
            (void)events(AppHandle(app)).emit_app("window-created", {{"label", window->label}});
        });
  }

  bool on_command(const std::string& command, Invoke& call) override {
    // Claims only the four event commands; other names return false.
    if (command == "emit") emit(call, false);
    else if (command == "emit_to") emit(call, true);
    else if (command == "listen") page_listen(Events::Scope::Page, call);
    else if (command == "unlisten") page_unlisten(Events::Scope::Page, call);
    else return false;
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_event_plugin() { return std::make_unique<EventPlugin>(); }

}  // namespace plugins
}  // namespace pane
