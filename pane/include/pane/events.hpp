#pragma once
// The application's event bus between pages and native code.
//
// A listener waits for one event name. It lives in a web view (registered by a page) or in
// native code. emit reaches every listener of the name; emit_to(label) reaches the listeners
// of the name that listen on that label: a listener listens on the label it was given, or, given
// none, on the label of its own web view (native listeners without a label hear broadcasts only).
//
// Application events are a second namespace of the same bus: only native code emits them
// (emit_app); pages listen through plugin:app|register_listener. The shell emits
// "window-created" and "window-destroyed" ({"label": ...}).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pane/app.hpp"
#include "pane/result.hpp"

namespace pane {

// Event names: non-empty, letters, digits, '-', '/', ':' and '_'.
bool valid_event_name(std::string_view name);

struct Event {
  std::string event;
  nlohmann::json payload;
  uint64_t id = 0;  // the receiving listener's id
};

// Thread-safe; copies share one bus. Native handlers and deliveries to pages run on the main
// thread, after the emitting call has returned when it was made off the main thread.
class Events {
 public:
  using Handler = std::function<void(const Event&)>;
  enum class Scope { Page, App };

  explicit Events(AppHandle app);

  Result<void> emit(std::string_view event, nlohmann::json payload) const;
  Result<void> emit_to(std::string_view target, std::string_view event, nlohmann::json payload) const;
  Result<void> emit_app(std::string_view event, nlohmann::json payload) const;

  // Native listeners; the id is for unlisten.
  Result<uint64_t> listen(std::string_view event, Handler handler,
                          std::optional<std::string> target = {}) const;
  Result<uint64_t> listen_app(std::string_view event, Handler handler) const;
  // False when no listener has the id.
  bool unlisten(uint64_t id) const;

  // Page listeners, for the plugins. `token` names the document that holds callback `handler`.
  struct PageCallback {
    std::string webview;
    std::string token;
    uint64_t handler = 0;
  };
  Result<uint64_t> listen_page(Scope scope, std::string_view event, std::optional<std::string> target,
                               PageCallback callback) const;
  // Removes a listener of `webview`; an error when it has none of that id and name.
  Result<void> unlisten_page(Scope scope, std::string_view event, uint64_t id,
                             const std::string& webview) const;
  // Forgets every listener of a web view (its page navigated away or it closed).
  void drop_webview(const std::string& webview) const;
  size_t listener_count() const;

  struct Bus;

 private:
  std::shared_ptr<Bus> bus_;
};

// The application's bus (managed state, made by the event plugin or on first use).
Events& events(const AppHandle& app);

}  // namespace pane
