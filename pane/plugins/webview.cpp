// The core web view plugin. Every window holds one web view of the same label; positions and
// sizes are physical pixels (logical times the scale factor), the position relative to the
// window's client area.

#include "pane/plugins/webview.hpp"

#include "pane/gtk/runtime.hpp"

namespace pane::plugins {

namespace {

using nlohmann::json;

int scale_of(detail::WindowInner& w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w.webview)); }

void get_all_webviews(detail::WindowInner& w, Invoke& call) {
  json list = json::array();
  if (auto app = w.app.lock())
    for (const auto& other : gtk::windows(*app))
      if (other->webview) list.push_back({{"label", other->label}, {"windowLabel", other->label}});
  call.resolve(std::move(list));
}

void webview_position(detail::WindowInner& w, Invoke& call) {
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(GTK_WIDGET(w.webview), GTK_WIDGET(w.window), 0, 0, &x, &y);
  const int scale = scale_of(w);
  call.resolve({{"x", x * scale}, {"y", y * scale}});
}

void webview_size(detail::WindowInner& w, Invoke& call) {
  const int scale = scale_of(w);
  call.resolve({{"width", gtk_widget_get_allocated_width(GTK_WIDGET(w.webview)) * scale},
                {"height", gtk_widget_get_allocated_height(GTK_WIDGET(w.webview)) * scale}});
}

// Shows the inspector when it is closed, closes it when it is open (in its own window or
// attached to the web view).
void internal_toggle_devtools(detail::WindowInner& w, Invoke& call) {
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(w.webview);
  if (webkit_web_inspector_get_web_view(inspector))
    webkit_web_inspector_close(inspector);
  else
    webkit_web_inspector_show(inspector);
  call.resolve(nullptr);
}

using Command = void (*)(detail::WindowInner& w, Invoke& call);

class WebviewPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "webview"; }

  bool on_command(const std::string& command, Invoke& call) override {
    Command run = command == "get_all_webviews"           ? get_all_webviews
                  : command == "webview_position"         ? webview_position
                  : command == "webview_size"             ? webview_size
                  : command == "internal_toggle_devtools" ? internal_toggle_devtools
                                                          : nullptr;
    if (!run) return false;
    AppHandle handle = call.app();
    if (handle.inner())
      for (auto& w : gtk::windows(*handle.inner()))
        if (w->label == call.caller().window_label && w->window && w->webview) {
          run(*w, call);
          return true;
        }
    call.reject("the calling web view is closed");
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_webview_plugin() { return std::make_unique<WebviewPlugin>(); }

}  // namespace pane::plugins
