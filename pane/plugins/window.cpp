// The core window plugin. Every command acts on the window of the calling web view.

#include "pane/plugins/window.hpp"

#include <map>

#include "pane/gtk/runtime.hpp"

namespace pane::plugins {

namespace {

constexpr const char* kLastPressKey = "pane-last-button-press";

// The last button press a web view received: start_dragging needs its position and time.
gboolean remember_press(GtkWidget* widget, GdkEventButton* event, gpointer) {
  if (event->type == GDK_BUTTON_PRESS)
    g_object_set_data_full(G_OBJECT(widget), kLastPressKey,
                           gdk_event_copy(reinterpret_cast<GdkEvent*>(event)),
                           reinterpret_cast<GDestroyNotify>(gdk_event_free));
  return FALSE;
}

bool button_held(GtkWidget* widget, guint button) {
  GdkWindow* w = gtk_widget_get_window(widget);
  GdkDisplay* display = gtk_widget_get_display(widget);
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!w || !pointer) return false;
  GdkModifierType mask{};
  gdk_window_get_device_position(w, pointer, nullptr, nullptr, &mask);
  return (mask & (GDK_BUTTON1_MASK << (button - 1))) != 0;
}

using Command = void (*)(detail::WindowInner& w, Invoke& call);

void close_window(detail::WindowInner& w, Invoke& call) {
  gtk_window_close(w.window);  // as if the user closed it: delete-event runs
  call.resolve(nullptr);
}

void minimize(detail::WindowInner& w, Invoke& call) {
  gtk_window_iconify(w.window);
  call.resolve(nullptr);
}

void toggle_maximize(detail::WindowInner& w, Invoke& call) {
  if (gtk_window_is_maximized(w.window))
    gtk_window_unmaximize(w.window);
  else
    gtk_window_maximize(w.window);
  call.resolve(nullptr);
}

// The drag region's double click: only a resizable window maximizes.
void internal_toggle_maximize(detail::WindowInner& w, Invoke& call) {
  if (gtk_window_get_resizable(w.window))
    toggle_maximize(w, call);
  else
    call.resolve(nullptr);
}

void is_maximized(detail::WindowInner& w, Invoke& call) {
  call.resolve(static_cast<bool>(gtk_window_is_maximized(w.window)));
}

// Hands the pointer to the window manager's move, from the press that the page reported.
void start_dragging(detail::WindowInner& w, Invoke& call) {
  auto* press = static_cast<GdkEvent*>(g_object_get_data(G_OBJECT(w.webview), kLastPressKey));
  if (!press) {
    call.reject("no mouse button is pressed on the window");
    return;
  }
  const GdkEventButton& b = press->button;
  if (!button_held(GTK_WIDGET(w.webview), b.button)) {
    call.reject("the mouse button was released before the drag could start");
    return;
  }
  gtk_window_begin_move_drag(w.window, static_cast<gint>(b.button), static_cast<gint>(b.x_root),
                             static_cast<gint>(b.y_root), b.time);
  call.resolve(nullptr);
}

const std::map<std::string, Command, std::less<>>& commands() {
  static const std::map<std::string, Command, std::less<>> table = {
      {"close", close_window},
      {"internal_toggle_maximize", internal_toggle_maximize},
      {"is_maximized", is_maximized},
      {"minimize", minimize},
      {"start_dragging", start_dragging},
      {"toggle_maximize", toggle_maximize},
  };
  return table;
}

class WindowPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "window"; }

  void initialize(AppHandle& app) override {
    if (!app.inner()) return;
    gtk::add_webview_attach_hook(
        *app.inner(), [](WebKitWebView* webview, const std::shared_ptr<detail::WindowInner>&) {
          g_signal_connect(webview, "button-press-event", G_CALLBACK(remember_press), nullptr);
        });
  }

  bool on_command(const std::string& command, Invoke& call) override {
    auto it = commands().find(command);
    if (it == commands().end()) return false;
    std::shared_ptr<detail::WindowInner> window = calling_window(call);
    if (!window) {
      call.reject("the calling window is closed");
      return true;
    }
    it->second(*window, call);
    return true;
  }

 private:
  static std::shared_ptr<detail::WindowInner> calling_window(const Invoke& call) {
    AppHandle handle = call.app();
    const auto& app = handle.inner();
    if (!app) return nullptr;
    for (auto& w : gtk::windows(*app))
      if (w->label == call.caller().window_label && w->window && w->webview) return w;
    return nullptr;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_window_plugin() { return std::make_unique<WindowPlugin>(); }

}  // namespace pane::plugins
