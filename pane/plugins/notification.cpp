// The notification plugin: desktop notifications through libnotify (the freedesktop
// notification service on the session bus).
//
// libnotify talks to the bus synchronously, so all of its calls run on one worker thread with
// its own main context; the service's signals (closed, action invoked) arrive there too.
// Action events go to the pages' listeners over the event bus, as application events (only
// native code emits those, so no page can forge them).

#include <libnotify/notify.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "pane/events.hpp"
#include "pane/plugins.hpp"
#include "pane/plugins/args.hpp"
#include "pane/plugins/support.hpp"

namespace pane {
namespace {

using nlohmann::json;
using plugins::ArgReader;
using Actions = std::vector<std::pair<std::string, std::string>>;  // id, title

// The name pages use when registering a listener; register_listener accepts only this one and
// subscribes the page to kBusEvent instead.
constexpr const char* kActionEvent = "actionPerformed";        // the page's name
// The application event that emit_action sends and that register_listener subscribes the page to;
// pages never name it themselves.
constexpr const char* kBusEvent = "notification-action-performed";  // on the bus
// show adds this action first whenever actions are supported. register_action_types refuses it as
// a custom action id, and emit_action treats it as a request to present the window as well.
constexpr const char* kDefaultAction = "default";  // a click on the notification itself

// A thread running its own main loop; tasks posted to it run there, in order.
class Worker {
 public:
  // A Worker whose post was never called has no thread, context or loop, so there is nothing to
  // free. Otherwise the quit task is queued behind every task already posted, so those run first.
  // The loop and context are unreferenced only after join, when the thread no longer uses them.
  ~Worker() {
    if (!thread_.joinable()) return;
    post([loop = loop_] { g_main_loop_quit(loop); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // The first post starts the thread, so a plugin that never gets a worker command never creates
  // one. Each task becomes a one-shot idle source attached to the worker's context.
  void post(std::function<void()> task) {
    std::call_once(started_, [this] { start(); });
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          // Returning G_SOURCE_REMOVE runs each task once; the destroy callback below then deletes
          // the heap copy of the function.
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    // Attaching gives the context its own reference to the source, so dropping ours here leaves it
    // alive until it has run.
    g_source_attach(source, context_);
    g_source_unref(source);
  }

 private:
  void start() {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    thread_ = std::thread([context = context_, loop = loop_] {
      // Making the context the thread default means GLib code running on this thread attaches its
      // sources here rather than to the main context. This is how the service's signals end up
      // dispatched by this loop.
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
  }

  // Guards start so that concurrent first posts create only one thread.
  std::once_flag started_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

// One notification to show, read from the page's options.
struct Request {
  // Unset when the page gave no id; show then picks a free one.
  std::optional<int> id;
  std::string title;
  std::string body;
  std::string icon;
  bool silent = false;
  std::optional<std::string> sound;
  Actions actions;
  // Built by parse_request from title, body, icon and action type; show adds the id before storing
  // it.
  json record;  // what get_active reports
};

// A notification the service accepted and that has not been seen closing, kept in Shared::shown by
// id. It holds one reference on the NotifyNotification, released through Shared::forget.
struct Shown {
  NotifyNotification* notification = nullptr;
  std::string window;  // the label of the window whose page showed it
  json record;
};

// State reached by the plugin, the worker's tasks and the action callbacks. Each group of fields
// below is confined to one thread, so no lock guards them.
struct Shared {
  // Weak so the plugin does not keep the application alive; emit_action locks it and does nothing
  // once the application is gone.
  std::weak_ptr<detail::AppInner> app;
  // Replaced in initialize by the product name or identifier when that is non-empty; passed to
  // notify_init on the first show.
  std::string app_name = "pane";

  // Worker thread only.
  bool initialized = false;
  // Unset until the service answers the capability query. A failed query leaves it unset, so the
  // next show asks again, and no actions are added meanwhile.
  std::optional<bool> actions_supported;
  std::map<int, Shown> shown;
  // The next candidate for an automatic id; show skips any value already in shown.
  int next_id = 1;

  // Main thread only.
  std::map<std::string, json> channels;
  // Maps a registered action type id to its (action id, title) pairs. parse_request reads it when
  // a page names an actionTypeId.
  std::map<std::string, Actions> action_types;

  // Runs after the worker has stopped, because of the members' order in NotificationPlugin, so no
  // callback runs while the remaining notifications are released.
  ~Shared() {
    for (auto& [id, s] : shown) forget(s.notification);
  }

  // Disconnects the handlers connected with this Shared as data, which is the "closed" handler,
  // before dropping the reference. A later signal therefore cannot reach an entry that is gone.
  void forget(NotifyNotification* n) {
    g_signal_handlers_disconnect_by_data(n, this);
    g_object_unref(n);
  }
};

// --- arguments ---

Request parse_request(const json& options, const std::string& what,
                      const std::map<std::string, Actions>& action_types) {
  ArgReader in(options, what);
  if (!options.is_object()) in.fail("expected the notification's options as an object");
  Request r;
  if (auto id = in.integer("id")) r.id = static_cast<int>(*id);
  r.title = in.required_string("title");
  r.body = in.string("body").value_or("");
  r.icon = in.string("icon").value_or("");
  r.silent = in.boolean("silent").value_or(false);
  r.sound = in.string("sound");
  in.string("channelId");  // accepted; the desktop has no channels
  in.string("group");
  // A schedule of any value fails the whole request; notifications are only shown at once.
  if (in.get("schedule")) in.fail("scheduled notifications are not supported on this desktop");
  // The named type must already be registered. Its actions are copied, so registering the type
  // again later does not change this request.
  if (auto type = in.string("actionTypeId")) {
    auto it = action_types.find(*type);
    if (it == action_types.end()) in.fail("no action type \"" + *type + "\" is registered");
    r.actions = it->second;
  }
  // get_active reports this record, so only title, body, icon and the type id are kept, not the
  // sound or silent settings.
  r.record = {{"title", r.title}, {"body", r.body}};
  if (!r.icon.empty()) r.record["icon"] = r.icon;
  if (auto type = in.string("actionTypeId")) r.record["actionTypeId"] = *type;
  return r;
}

// `{ notifications: [id | { id }] }`.
std::vector<int> parse_ids(const json& args, const std::string& what) {
  ArgReader in(args, what);
  const json* list = in.array("notifications");
  if (!list) in.fail("\"notifications\" must be an array of notification ids");
  std::vector<int> ids;
  // Each entry is either a bare integer, checked to fit in 32 bits, or an object whose "id" is
  // read. For example, [3, {"id": 7}] gives {3, 7}.
  for (const json& e : *list) {
    if (e.is_object()) {
      ArgReader entry(e, what);
      if (!entry.get("id")) entry.fail("\"id\" must be an integer");
      ids.push_back(static_cast<int>(*entry.integer("id")));
    } else ids.push_back(static_cast<int>(in.integer_value(e, "notifications", INT32_MIN, INT32_MAX)));
  }
  // Duplicates and unknown ids are kept; close_shown skips ids it no longer finds.
  return ids;
}

// --- the worker's side ---

bool ensure_service(Shared& s, std::string& error) {
  // notify_init runs once per Shared, on the worker, with the name set in initialize. A failure
  // leaves initialized false, so the next show tries again.
  if (!s.initialized) {
    if (!notify_init(s.app_name.c_str())) {
      error = "the notification library could not be initialized";
      return false;
    }
    s.initialized = true;
  }
  if (!s.actions_supported) {
    // Actions are turned on only when "actions" appears in the server's capability list. Both the
    // list's strings and its nodes are freed here.
    if (GList* caps = notify_get_server_caps()) {
      bool actions = false;
      for (GList* c = caps; c; c = c->next) actions = actions || g_strcmp0(static_cast<char*>(c->data), "actions") == 0;
      g_list_free_full(caps, g_free);
      s.actions_supported = actions;
    }
  }
  return true;
}

// Handles the service reporting the notification closed. The entry is found by pointer, released
// and erased, so get_active stops listing it and its id is free again for automatic ids.
void on_closed(NotifyNotification* n, gpointer data) {
  auto* s = static_cast<Shared*>(data);
  for (auto it = s->shown.begin(); it != s->shown.end(); ++it) {
    if (it->second.notification != n) continue;
    s->forget(n);
    s->shown.erase(it);
    return;
  }
}

// Heap data for one action callback, owned by libnotify and freed through the destroy callback in
// show. The weak pointer keeps a pending callback from extending the shared state's life.
struct ActionTarget {
  std::weak_ptr<Shared> shared;
  int id;
  std::string window;
};

void emit_action(const std::shared_ptr<Shared>& s, const ActionTarget& target, const std::string& action);

// A null action name is passed on as an empty string; once the shared state is gone, the action is
// dropped.
void on_action(NotifyNotification*, char* action, gpointer data) {
  auto* target = static_cast<ActionTarget*>(data);
  if (auto s = target->shared.lock()) emit_action(s, *target, action ? action : "");
}

// Shows r and returns its id. `s` and `self` name the same state; `self` is only copied into the
// action callbacks' data.
json show(Shared& s, const std::shared_ptr<Shared>& self, const Request& r, const std::string& window) {
  std::string error;
  if (!ensure_service(s, error)) throw Error(error);
  int id = r.id ? *r.id : 0;
  // Automatic ids take next_id and step past taken values. With ids 1 and 2 shown by explicit id
  // and next_id at 1, the loop tries 1 and 2, settles on 3 and leaves next_id at 4.
  if (!r.id)
    while (s.shown.count(id = s.next_id++)) {}
  const char* icon = r.icon.empty() ? nullptr : r.icon.c_str();

  auto existing = s.shown.find(id);
  NotifyNotification* n = nullptr;
  if (existing != s.shown.end()) {
    n = existing->second.notification;  // the same id replaces what it showed
    notify_notification_update(n, r.title.c_str(), r.body.c_str(), icon);
    // Actions and hints from the earlier request are cleared first, so the silent, sound and
    // action settings below describe only this request.
    notify_notification_clear_actions(n);
    notify_notification_clear_hints(n);
  } else {
    n = notify_notification_new(r.title.c_str(), r.body.c_str(), icon);
  }
  if (r.silent) notify_notification_set_hint(n, "suppress-sound", g_variant_new_boolean(TRUE));
  if (r.sound) notify_notification_set_hint(n, "sound-name", g_variant_new_string(r.sound->c_str()));
  // Each action gets its own ActionTarget carrying this id and window. The default action comes
  // first, then the type's actions in the order they were registered.
  if (s.actions_supported.value_or(false)) {
    auto add = [&](const std::string& action, const std::string& label) {
      notify_notification_add_action(n, action.c_str(), label.c_str(), on_action,
                                     new ActionTarget{self, id, window},
                                     [](gpointer p) { delete static_cast<ActionTarget*>(p); });
    };
    add(kDefaultAction, "Open");
    for (const auto& [action, label] : r.actions) add(action, label);
  }

  GError* e = nullptr;
  // On failure only a newly created notification is released. A replaced one stays in shown with
  // its previous record and window.
  if (!notify_notification_show(n, &e)) {
    std::string text = e ? e->message : "the notification service did not answer";
    g_clear_error(&e);
    if (existing == s.shown.end()) g_object_unref(n);
    throw Error("the notification could not be shown: " + text);
  }
  json record = r.record;
  record["id"] = id;
  // The closed handler is connected once per notification. A replacement keeps that handler and
  // takes the new window label and record.
  if (existing == s.shown.end()) {
    g_signal_connect(n, "closed", G_CALLBACK(on_closed), &s);
    s.shown[id] = Shown{n, window, record};
  } else {
    existing->second.window = window;
    existing->second.record = record;
  }
  return id;
}

// Unknown ids are skipped. The entry is released here instead of waiting for "closed"; forget
// disconnects that handler, so a later closed signal does not reach on_closed for it.
void close_shown(Shared& s, const std::vector<int>& ids) {
  for (int id : ids) {
    auto it = s.shown.find(id);
    if (it == s.shown.end()) continue;
    notify_notification_close(it->second.notification, nullptr);  // gone already: nothing to do
    s.forget(it->second.notification);
    s.shown.erase(it);
  }
}

// --- the main thread's side ---

// A click on the notification itself also brings its window forward.
void emit_action(const std::shared_ptr<Shared>& s, const ActionTarget& target, const std::string& action) {
  // Reached from on_action. The action goes out as an application event carrying {id, actionId}; a
  // failed delivery is only logged to stderr.
  auto inner = s->app.lock();
  if (!inner) return;
  AppHandle app(inner);
  if (auto r = events(app).emit_app(kBusEvent, {{"id", target.id}, {"actionId", action}}); !r)
    std::fprintf(stderr, "pane: notification action not delivered: %s\n", r.error().what());
  if (action != kDefaultAction) return;
  // The window is looked up by label inside run_on_main_thread. Nothing happens when the runtime
  // is gone or no window carries that label anymore.
  app.run_on_main_thread([inner, window = target.window] {
    if (!inner->runtime) return;
    for (auto& w : gtk::windows(*inner))
      if (w->label == window && w->window) gtk_window_present(w->window);
  });
}

class NotificationPlugin final : public Plugin {
 public:
  NotificationPlugin() : shared_(std::make_shared<Shared>()) {}

  std::string_view name() const override { return "notification"; }

  void initialize(AppHandle& app) override {
    shared_->app = app.inner();
    const Config& config = app.config();
    std::string name = config.product_name.value_or(config.identifier);
    if (!name.empty()) shared_->app_name = name;
  }

  // Names not in the table return false; handled calls resolve or are rejected with the thrown
  // Error's message. Several names share a method: cancel and remove_active close, notify and show
  // display, and the three permission queries all answer "granted".
  bool on_command(const std::string& command, Invoke& call) override {
    auto it = commands().find(command);
    if (it == commands().end()) return false;
    try {
      (this->*(it->second))(call);
    } catch (const Error& e) {
      call.reject(e.what());
    }
    return true;
  }

 private:
  using Command = void (NotificationPlugin::*)(Invoke&);

  // Built on first use and shared by every instance.
  static const std::map<std::string, Command, std::less<>>& commands() {
    static const std::map<std::string, Command, std::less<>> table = {
        {"batch", &NotificationPlugin::batch},
        {"cancel", &NotificationPlugin::close},
        {"check_permissions", &NotificationPlugin::granted},
        {"create_channel", &NotificationPlugin::create_channel},
        {"delete_channel", &NotificationPlugin::delete_channel},
        {"get_active", &NotificationPlugin::get_active},
        {"get_pending", &NotificationPlugin::get_pending},
        {"is_permission_granted", &NotificationPlugin::is_permission_granted},
        {"list_channels", &NotificationPlugin::list_channels},
        {"notify", &NotificationPlugin::notify},
        {"permission_state", &NotificationPlugin::granted},
        {"register_action_types", &NotificationPlugin::register_action_types},
        {"register_listener", &NotificationPlugin::register_listener},
        {"remove_active", &NotificationPlugin::close},
        {"request_permission", &NotificationPlugin::granted},
        {"show", &NotificationPlugin::notify},
    };
    return table;
  }

  // Returns the part after the last '|', or the whole name when there is none; "x|notify" gives
  // "notify". Error messages are prefixed with it.
  static std::string name_of(const Invoke& call) {
    const std::string& c = call.command();
    auto bar = c.rfind('|');
    return bar == std::string::npos ? c : c.substr(bar + 1);
  }

  // Runs `task` on the worker; its result or thrown Error answers the call.
  void on_worker(Invoke& call, std::function<json(Shared&)> task) {
    // The Invoke moves into a shared pointer because the posted task must be copyable, so `call`
    // must not be used afterwards. The task's result or Error answers it on the worker thread.
    auto pending = std::make_shared<Invoke>(std::move(call));
    worker_.post([s = shared_, pending, task = std::move(task)] {
      try {
        pending->resolve(task(*s));
      } catch (const Error& e) {
        pending->reject(name_of(*pending) + ": " + e.what());
      }
    });
  }

  // Arguments are read here on the main thread, where action_types may be read. The worker gets a
  // finished Request and the caller's window label.
  void notify(Invoke& call) {
    const std::string what = name_of(call);
    ArgReader in(call.args(), what);
    const json* options = in.object("options");
    if (!options) in.fail("expected { options: { title, body, icon } }");
    Request r = parse_request(*options, what, shared_->action_types);
    std::string window = call.caller().window_label;
    on_worker(call, [self = shared_, r = std::move(r), window](Shared& s) {
      return show(s, self, r, window);
    });
  }

  // Every entry is parsed before anything is shown, so one bad entry rejects the call with nothing
  // displayed. The worker then shows them in order; if one fails, the call is rejected and those
  // already shown stay.
  void batch(Invoke& call) {
    ArgReader in(call.args(), "batch");
    const json* list = in.array("notifications");
    if (!list) in.fail("\"notifications\" must be an array of notification options");
    std::vector<Request> requests;
    for (const json& options : *list) requests.push_back(parse_request(options, "batch", shared_->action_types));
    std::string window = call.caller().window_label;
    on_worker(call, [self = shared_, requests = std::move(requests), window](Shared& s) {
      json ids = json::array();
      for (const Request& r : requests) ids.push_back(show(s, self, r, window));
      return ids;
    });
  }

  void close(Invoke& call) {
    std::vector<int> ids = parse_ids(call.args(), name_of(call));
    on_worker(call, [ids](Shared& s) {
      close_shown(s, ids);
      return json(nullptr);
    });
  }

  // Records come out in ascending id order, since shown is an ordered map.
  void get_active(Invoke& call) {
    on_worker(call, [](Shared& s) {
      json list = json::array();
      for (const auto& [id, shown] : s.shown) list.push_back(shown.record);
      return list;
    });
  }

  // Nothing is ever scheduled here.
  void get_pending(Invoke& call) { call.resolve(json::array()); }

  // A desktop session has no notification permission to ask for: it is always granted.
  void granted(Invoke& call) { call.resolve("granted"); }
  void is_permission_granted(Invoke& call) { call.resolve(true); }

  // The desktop has no channels: the table is kept for the page and affects nothing else.
  void create_channel(Invoke& call) {
    // A channel with an existing id replaces the old one; importance must lie in 0..5 and
    // visibility in -1..1.
    ArgReader in(call.args(), "create_channel");
    json channel = {{"id", in.required_string("id")}, {"name", in.required_string("name")}};
    if (auto d = in.string("description")) channel["description"] = *d;
    if (auto i = in.integer("importance", 0, 5)) channel["importance"] = *i;
    if (auto v = in.integer("visibility", -1, 1)) channel["visibility"] = *v;
    for (const char* flag : {"lights", "vibration"})
      if (auto b = in.boolean(flag)) channel[flag] = *b;
    for (const char* text : {"lightColor", "sound"})
      if (auto t = in.string(text)) channel[text] = *t;
    shared_->channels[channel["id"].get<std::string>()] = channel;
    call.resolve(nullptr);
  }

  void delete_channel(Invoke& call) {
    ArgReader in(call.args(), "delete_channel");
    // Deleting an unknown id still resolves.
    shared_->channels.erase(in.required_string("id"));
    call.resolve(nullptr);
  }

  void list_channels(Invoke& call) {
    json list = json::array();
    for (const auto& [id, channel] : shared_->channels) list.push_back(channel);
    call.resolve(std::move(list));
  }

  // `{ types: [{ id, actions: [{ id, title }] }] }`; a type registered again is replaced.
  void register_action_types(Invoke& call) {
    // All types are parsed before any is stored, so a malformed entry leaves the registered types
    // unchanged. A type id repeated within one call keeps its last definition.
    ArgReader in(call.args(), "register_action_types");
    const json* types = in.array("types");
    if (!types) in.fail("\"types\" must be an array of { id, actions }");
    std::map<std::string, Actions> parsed;
    for (const json& t : *types) {
      ArgReader type(t, "register_action_types");
      std::string id = type.required_string("id");
      const json* actions = type.array("actions");
      if (!actions) type.fail("\"actions\" must be an array of { id, title }");
      Actions list;
      for (const json& a : *actions) {
        ArgReader action(a, "register_action_types");
        std::string action_id = action.required_string("id");
        if (action_id.empty() || action_id == kDefaultAction)
          action.fail("an action id must be non-empty and not \"default\"");
        list.emplace_back(action_id, action.required_string("title"));
      }
      parsed[id] = std::move(list);
    }
    for (auto& [id, list] : parsed) shared_->action_types[id] = std::move(list);
    call.resolve(nullptr);
  }

  // `{ event: "actionPerformed", handler, token }` (an event-bus page callback): the page's
  // listener receives { id, actionId } for actions on this application's notifications, where
  // the service supports actions; elsewhere it is accepted and nothing ever arrives.
  // Resolves the listener's id on the bus.
  void register_listener(Invoke& call) {
    ArgReader in(call.args(), "register_listener");
    if (in.required_string("event") != kActionEvent)
      in.fail("the only event is \"" + std::string(kActionEvent) + "\"");
    const nlohmann::json* handler = in.get("handler");
    std::optional<uint64_t> handler_id = handler ? args::safe_unsigned(*handler) : std::nullopt;
    if (!handler_id) in.fail("\"handler\" must be a non-negative integer");
    std::string token = in.required_string("token");
    // The listener is bound to the calling web view's label and the page's token, so a call
    // without a web view is refused.
    if (call.caller().webview_label.empty()) in.fail("the caller is not a web view");
    Result<uint64_t> id = events(call.app()).listen_page(
        Events::Scope::App, kBusEvent, std::nullopt, {call.caller().webview_label, token, *handler_id});
    if (!id) in.fail(id.error().what());
    call.resolve(id.value());
  }

  std::shared_ptr<Shared> shared_;
  Worker worker_;  // last: stopped before the shared state goes
};

}  // namespace

std::unique_ptr<Plugin> plugins::notification() { return std::make_unique<NotificationPlugin>(); }

}  // namespace pane
