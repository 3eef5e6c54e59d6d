// The command bridge's UI side.

#include "pane/gtk/bridge.hpp"

#include "pane/webext/protocol.hpp"

namespace pane::gtk {

namespace proto = bridge_protocol;

namespace {

void send_reply(WebKitUserMessage* message, bool ok, const nlohmann::json& value) {
  // Invalid UTF-8 in a string is replaced rather than failing the reply.
  std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  webkit_user_message_send_reply(
      message, webkit_user_message_new(proto::kReplyMessage,
                                       g_variant_new(proto::kReplySignature, ok, text.c_str())));
}

// Runs `task` on the main loop: at once when called there, queued otherwise. (Queued always
// off the loop's thread: g_main_context_invoke would run it on a thread that merely manages to
// acquire an idle context.)
void on_main_loop(std::function<void()> task) {
  if (g_main_context_is_owner(g_main_context_default())) {
    task();
    return;
  }
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  if (g_strcmp0(webkit_user_message_get_name(message), proto::kCallMessage) != 0) return FALSE;
  const auto& endpoint = *static_cast<std::shared_ptr<const BridgeEndpoint>*>(data);

  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(proto::kCallSignature))) {
    send_reply(message, false, "malformed command call");
    return TRUE;
  }
  const char* url = nullptr;
  gboolean main_frame = FALSE;
  const char* command = nullptr;
  const char* args_text = nullptr;
  g_variant_get(params, "(&sb&s&s)", &url, &main_frame, &command, &args_text);

  nlohmann::json args = nlohmann::json::parse(args_text, nullptr, false);
  if (args.is_discarded()) {
    send_reply(message, false, "the arguments of " + std::string(command) + " are not JSON");
    return TRUE;
  }

  // The reply holds the message until the answer arrives, from whichever thread.
  std::shared_ptr<WebKitUserMessage> held(WEBKIT_USER_MESSAGE(g_object_ref(message)),
                                          [](WebKitUserMessage* m) { g_object_unref(m); });
  Invoke::Reply reply = [held](bool ok, nlohmann::json value) {
    on_main_loop([held, ok, value = std::move(value)] { send_reply(held.get(), ok, value); });
  };
  Caller caller{endpoint->window_label, endpoint->webview_label, url};
  Invoke call(command, std::move(args), AppHandle(endpoint->app.lock()), std::move(caller),
              std::move(reply));
  dispatch_command(std::move(call), endpoint->targets);
  return TRUE;
}

}  // namespace

void connect_bridge(WebKitWebView* webview, std::shared_ptr<const BridgeEndpoint> endpoint) {
  auto* boxed = new std::shared_ptr<const BridgeEndpoint>(std::move(endpoint));
  g_signal_connect_data(
      webview, "user-message-received", G_CALLBACK(on_user_message), boxed,
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<const BridgeEndpoint>*>(data); },
      GConnectFlags(0));
}

}  // namespace pane::gtk
