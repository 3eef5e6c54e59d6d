// The page side of the command bridge, loaded into every web process.
//
// On each frame's window-object-cleared (default script world) a bridge function is bound into
// that frame's global object. A call travels to the web view as a user message carrying the
// frame's URL as the web process knows it; nothing the page passes decides who called.

#include <webkit2/webkit-web-extension.h>

#include <string>

#include "protocol.hpp"

namespace {

namespace proto = pane::bridge_protocol;

constexpr const char* kGenerationKey = "pane-bridge-generation";

// Every window object a frame receives gets a fresh generation; a function bound for an
// earlier window object of the frame is dead, so that a script that kept it cannot speak with
// the URL of the document that replaced its own.
guint64 next_generation = 0;

struct Binding {
  GWeakRef page;
  GWeakRef frame;
  guint64 generation;
};

void binding_free(gpointer data) {
  auto* b = static_cast<Binding*>(data);
  g_weak_ref_clear(&b->page);
  g_weak_ref_clear(&b->frame);
  delete b;
}

// A pending call: the page's resolve and reject functions.
struct Pending {
  JSCValue* resolve;
  JSCValue* reject;
};

void settle(Pending* p, bool ok, const char* json) {
  JSCValue* fn = ok ? p->resolve : p->reject;
  JSCContext* ctx = jsc_value_get_context(fn);
  JSCValue* value = jsc_value_new_from_json(ctx, json);
  if (!value || jsc_context_get_exception(ctx)) {
    // Not JSON: hand the text over as it is.
    jsc_context_clear_exception(ctx);
    g_clear_object(&value);
    value = jsc_value_new_string(ctx, json);
  }
  JSCValue* ret = jsc_value_function_call(fn, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  g_clear_object(&ret);
  jsc_context_clear_exception(ctx);
  g_object_unref(value);
}

void pending_free(Pending* p) {
  g_object_unref(p->resolve);
  g_object_unref(p->reject);
  delete p;
}

std::string json_string(const char* text) {
  std::string out = "\"";
  for (const char* c = text; *c; ++c) {
    auto u = static_cast<unsigned char>(*c);
    switch (u) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (u < 0x20) {
          char buf[8];
          g_snprintf(buf, sizeof buf, "\\u%04x", u);
          out += buf;
        } else {
          out += *c;
        }
    }
  }
  return out + "\"";
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  if (!reply) {
    settle(p, false, json_string(error ? error->message : "no reply").c_str());
    g_clear_error(&error);
  } else {
    GVariant* params = webkit_user_message_get_parameters(reply);
    if (g_strcmp0(webkit_user_message_get_name(reply), proto::kReplyMessage) == 0 && params &&
        g_variant_is_of_type(params, G_VARIANT_TYPE(proto::kReplySignature))) {
      gboolean ok = FALSE;
      const char* json = nullptr;
      g_variant_get(params, "(b&s)", &ok, &json);
      settle(p, ok, json);
    } else {
      settle(p, false, "\"malformed reply\"");
    }
    g_object_unref(reply);
  }
  pending_free(p);
}

// The bound function: (command, argsJson, resolve, reject). Bad arguments throw a TypeError.
void bridge_call(GPtrArray* args, gpointer data) {
  auto* b = static_cast<Binding*>(data);
  JSCContext* ctx = jsc_context_get_current();
  if (args->len < 4) {
    jsc_context_throw_with_name(ctx, "TypeError", "bridge: expected 4 arguments");
    return;
  }
  auto* command = static_cast<JSCValue*>(args->pdata[0]);
  auto* payload = static_cast<JSCValue*>(args->pdata[1]);
  auto* resolve = static_cast<JSCValue*>(args->pdata[2]);
  auto* reject = static_cast<JSCValue*>(args->pdata[3]);
  if (!jsc_value_is_string(command) ||
      !(jsc_value_is_string(payload) || jsc_value_is_undefined(payload)) ||
      !jsc_value_is_function(resolve) || !jsc_value_is_function(reject)) {
    jsc_context_throw_with_name(ctx, "TypeError",
                                "bridge: expected (command, argsJson, resolve, reject)");
    return;
  }

  auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&b->page));
  auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&b->frame));
  bool current = frame && GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(frame), kGenerationKey)) ==
                              static_cast<gsize>(b->generation);

  auto* pending = new Pending{JSC_VALUE(g_object_ref(resolve)), JSC_VALUE(g_object_ref(reject))};
  if (!page || !current) {
    settle(pending, false, "\"the calling document is gone\"");
    pending_free(pending);
  } else {
    char* cmd = jsc_value_to_string(command);
    char* json = jsc_value_is_string(payload) ? jsc_value_to_string(payload) : g_strdup("{}");
    const char* uri = webkit_frame_get_uri(frame);
    if (!uri) uri = "";
    // A message's texts must be UTF-8; a lone surrogate in page text may not convert.
    if (!cmd || !json || !g_utf8_validate(cmd, -1, nullptr) || !g_utf8_validate(json, -1, nullptr) ||
        !g_utf8_validate(uri, -1, nullptr)) {
      settle(pending, false, "\"the command or its arguments are not valid text\"");
      pending_free(pending);
    } else {
      GVariant* params = g_variant_new(proto::kCallSignature, uri,
                                       webkit_frame_is_main_frame(frame), cmd, json);
      WebKitUserMessage* msg = webkit_user_message_new(proto::kCallMessage, params);
      webkit_web_page_send_message_to_view(page, msg, nullptr, on_reply, pending);
    }
    g_free(cmd);
    g_free(json);
  }
  g_clear_object(&frame);
  g_clear_object(&page);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (world != webkit_script_world_get_default()) return;
  guint64 generation = ++next_generation;
  g_object_set_data(G_OBJECT(frame), kGenerationKey, GSIZE_TO_POINTER(generation));

  JSCContext* ctx = webkit_frame_get_js_context_for_script_world(frame, world);
  auto* b = new Binding;
  g_weak_ref_init(&b->page, page);
  g_weak_ref_init(&b->frame, frame);
  b->generation = generation;
  JSCValue* fn = jsc_value_new_function_variadic(ctx, proto::kBridgeFunction,
                                                 G_CALLBACK(bridge_call), b, binding_free,
                                                 G_TYPE_NONE);
  JSCValue* global = jsc_context_get_global_object(ctx);
  // Writable and configurable: a page may replace it in its own frame, which only hurts itself.
  jsc_value_object_define_property_data(
      global, proto::kBridgeFunction,
      static_cast<JSCValuePropertyFlags>(JSC_VALUE_PROPERTY_CONFIGURABLE |
                                         JSC_VALUE_PROPERTY_WRITABLE),
      fn);
  g_object_unref(global);
  g_object_unref(fn);
  g_object_unref(ctx);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
