// The core window plugin. Every command acts on the window of the calling web view.
//
// Positions and sizes are physical pixels: GTK's (logical) values times the window's scale
// factor, as {x, y} and {width, height}. Positions are on the whole screen (the root window),
// the inner ones of the web view's area, the outer ones of the window with the window
// manager's frame. X11 scale factors are whole numbers (GDK_SCALE).

#include "pane/plugins/window.hpp"

#include <cmath>
#include <cstdlib>
#include <map>

#include "pane/gtk/runtime.hpp"

namespace pane::plugins {

namespace {

// The web view keeps a copy of its most recent button press under this key. Storing a new copy
// with g_object_set_data_full frees the old one, and the last copy is freed when the web view is
// finalized.
constexpr const char* kLastPressKey = "pane-last-button-press";
// The data under this key is a heap PendingDrag, and its destroy notify deletes it. Setting the
// key to nullptr, from any function here, cancels the waiting drag, because the destructor
// disconnects the motion and release handlers.
constexpr const char* kPendingDragKey = "pane-pending-drag";  // see start_dragging

// The last button press a web view received: start_dragging needs its position and time.
// A new press ends a drag still waiting for the pointer to move.
gboolean remember_press(GtkWidget* widget, GdkEventButton* event, gpointer) {
  // Any button event clears the waiting drag, including the double and triple presses GTK also
  // delivers. Clearing runs the PendingDrag destructor, so its handlers are gone before the next
  // event.
  g_object_set_data(G_OBJECT(widget), kPendingDragKey, nullptr);
  // Only single presses are stored, so on a double click the first press of the pair stays as the
  // remembered one.
  if (event->type == GDK_BUTTON_PRESS)
    g_object_set_data_full(G_OBJECT(widget), kLastPressKey,
                           gdk_event_copy(reinterpret_cast<GdkEvent*>(event)),
                           reinterpret_cast<GDestroyNotify>(gdk_event_free));
  // FALSE lets the press go on to the web view, so the page still receives it and can decide to
  // call start_dragging.
  return FALSE;
}

// Reads the pointer's current button state from the display, not from any queued event. Button N
// is tested with GDK_BUTTON1_MASK shifted by N - 1: button 3 tests GDK_BUTTON3_MASK. An unrealized
// widget, or a display without a pointer, answers false.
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

using nlohmann::json;
using Command = void (*)(detail::WindowInner& w, Invoke& call);

// GTK scale factors are integers. A window 1280 logical pixels wide at scale 2 reports 2560.
int scale_of(detail::WindowInner& w) { return gtk_widget_get_scale_factor(GTK_WIDGET(w.window)); }

// At scale 2, the logical point (100, 50) becomes {x: 200, y: 100}. The size helper below scales
// in the same way.
json position(int x, int y, int scale) { return {{"x", x * scale}, {"y", y * scale}}; }
json size(int width, int height, int scale) {
  return {{"width", width * scale}, {"height", height * scale}};
}

// An unrealized window has no GdkWindow, so its state is empty and fullscreen and minimized both
// report false.
GdkWindowState state_of(detail::WindowInner& w) {
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.window));
  return g ? gdk_window_get_state(g) : GdkWindowState{};
}

// A null monitor becomes JSON null, which current_monitor and primary_monitor pass on to the page.
// Each value is scaled by the monitor's own scale factor, not by the calling window's.
json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  const int scale = gdk_monitor_get_scale_factor(m);
  GdkRectangle geometry{}, work{};
  gdk_monitor_get_geometry(m, &geometry);
  gdk_monitor_get_workarea(m, &work);
  // A monitor without a model name reports null as its name.
  const char* model = gdk_monitor_get_model(m);
  return {{"name", model ? json(model) : json(nullptr)},
          {"size", size(geometry.width, geometry.height, scale)},
          {"position", position(geometry.x, geometry.y, scale)},
          {"scaleFactor", scale},
          {"workArea",
           {{"position", position(work.x, work.y, scale)},
            {"size", size(work.width, work.height, scale)}}}};
}

GdkDisplay* display_of(detail::WindowInner& w) { return gtk_widget_get_display(GTK_WIDGET(w.window)); }

// The web view's area: its origin on the screen and its size, logical.
GdkRectangle inner_rect(detail::WindowInner& w) {
  // The origin of the toplevel's client area on the root window, plus the web view's offset inside
  // the toplevel, gives the view's screen position. Example: origin (100, 200) and offset (0, 30)
  // give (100, 230), which is (200, 460) at scale 2.
  GdkRectangle r{};
  GtkWidget* view = GTK_WIDGET(w.webview);
  GtkWidget* top = GTK_WIDGET(w.window);
  GdkWindow* g = gtk_widget_get_window(top);
  int ox = 0, oy = 0, dx = 0, dy = 0;
  // Without a GdkWindow the origin stays (0, 0), and the result is only the offset inside the
  // window.
  if (g) gdk_window_get_origin(g, &ox, &oy);
  gtk_widget_translate_coordinates(view, top, 0, 0, &dx, &dy);
  r.x = ox + dx;
  r.y = oy + dy;
  r.width = gtk_widget_get_allocated_width(view);
  r.height = gtk_widget_get_allocated_height(view);
  return r;
}

// The window with the window manager's frame, logical.
GdkRectangle outer_rect(detail::WindowInner& w) {
  GdkRectangle r{};
  // The frame extents include the window manager's decorations. For an unrealized window the
  // rectangle stays all zero.
  if (GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.window))) gdk_window_get_frame_extents(g, &r);
  return r;
}

void inner_position(detail::WindowInner& w, Invoke& call) {
  GdkRectangle r = inner_rect(w);
  call.resolve(position(r.x, r.y, scale_of(w)));
}
void inner_size(detail::WindowInner& w, Invoke& call) {
  GdkRectangle r = inner_rect(w);
  call.resolve(size(r.width, r.height, scale_of(w)));
}
void outer_position(detail::WindowInner& w, Invoke& call) {
  GdkRectangle r = outer_rect(w);
  call.resolve(position(r.x, r.y, scale_of(w)));
}
void outer_size(detail::WindowInner& w, Invoke& call) {
  GdkRectangle r = outer_rect(w);
  call.resolve(size(r.width, r.height, scale_of(w)));
}
void scale_factor(detail::WindowInner& w, Invoke& call) {
  // The integer factor is resolved as a floating-point JSON number.
  call.resolve(static_cast<double>(scale_of(w)));
}

void title(detail::WindowInner& w, Invoke& call) {
  const char* t = gtk_window_get_title(w.window);
  // A window without a title reports an empty string.
  call.resolve(t ? t : "");
}

void theme(detail::WindowInner& w, Invoke& call) {
  GtkSettings* settings = gtk_widget_get_settings(GTK_WIDGET(w.window));
  gchar* name = nullptr;
  gboolean prefer_dark = FALSE;
  if (settings)
    g_object_get(settings, "gtk-theme-name", &name, "gtk-application-prefer-dark-theme",
                 &prefer_dark, nullptr);
  // A non-empty GTK_THEME takes the place of the settings' theme name. Example: with
  // GTK_THEME="Adwaita:dark", the result is "dark" even when prefer_dark is false.
  const char* env = std::getenv("GTK_THEME");
  std::string theme = theme_for(env && *env ? env : (name ? name : ""), prefer_dark);
  // g_object_get handed over a newly allocated copy of the name. It is freed only after theme_for
  // has finished with the view into it.
  g_free(name);
  call.resolve(theme);
}

// Turns a bool query into a Command. Each instantiation is its own function pointer, so every is_*
// entry in the table gets one.
template <bool (*Query)(detail::WindowInner&)>
void flag(detail::WindowInner& w, Invoke& call) {
  call.resolve(Query(w));
}
bool decorated(detail::WindowInner& w) { return gtk_window_get_decorated(w.window); }
bool resizable(detail::WindowInner& w) { return gtk_window_get_resizable(w.window); }
bool closable(detail::WindowInner& w) { return gtk_window_get_deletable(w.window); }
bool enabled(detail::WindowInner& w) { return gtk_widget_is_sensitive(GTK_WIDGET(w.window)); }
bool focused(detail::WindowInner& w) { return gtk_window_is_active(w.window); }
bool visible(detail::WindowInner& w) { return gtk_widget_get_visible(GTK_WIDGET(w.window)); }
bool minimizable(detail::WindowInner&) { return true; }  // X11 offers iconifying to every window
// GDK tracks "above" only while the window is unmapped; mapped, the window manager's state
// list (_NET_WM_STATE) has it.
bool always_on_top(detail::WindowInner& w) {
  // GDK's own state bit settles the answer first. The property is read only when that bit is
  // clear.
  if (state_of(w) & GDK_WINDOW_STATE_ABOVE) return true;
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.window));
  if (!g) return false;
  GdkAtom type{};
  gint format = 0, length = 0;
  guchar* data = nullptr;
  bool above = false;
  // Reads up to 1024 units of _NET_WM_STATE as atoms without deleting it. The loop below reads the
  // data as GdkAtom values, with length taken as a byte count.
  if (gdk_property_get(g, gdk_atom_intern_static_string("_NET_WM_STATE"),
                       gdk_atom_intern_static_string("ATOM"), 0, 1024, FALSE, &type, &format,
                       &length, &data) &&
      data && format == 32) {
    const GdkAtom wanted = gdk_atom_intern_static_string("_NET_WM_STATE_ABOVE");
    const auto* atoms = reinterpret_cast<const GdkAtom*>(data);
    // Checks every atom in the list; one match with _NET_WM_STATE_ABOVE makes the answer true.
    for (size_t i = 0; i < static_cast<size_t>(length) / sizeof(GdkAtom); ++i)
      above = above || atoms[i] == wanted;
  }
  // Runs whether or not the property was read. g_free ignores a null pointer.
  g_free(data);
  return above;
}
bool fullscreen(detail::WindowInner& w) { return state_of(w) & GDK_WINDOW_STATE_FULLSCREEN; }
bool minimized(detail::WindowInner& w) { return state_of(w) & GDK_WINDOW_STATE_ICONIFIED; }

// Lists the monitors in the display's index order. Without a display the list is empty.
void available_monitors(detail::WindowInner& w, Invoke& call) {
  GdkDisplay* d = display_of(w);
  json list = json::array();
  for (int i = 0, n = d ? gdk_display_get_n_monitors(d) : 0; i < n; ++i)
    list.push_back(monitor_json(gdk_display_get_monitor(d, i)));
  call.resolve(std::move(list));
}
void current_monitor(detail::WindowInner& w, Invoke& call) {
  GdkDisplay* d = display_of(w);
  GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w.window));
  // Without a display or a realized window the answer is null; otherwise it is the monitor GDK
  // assigns to the window.
  call.resolve(d && g ? monitor_json(gdk_display_get_monitor_at_window(d, g)) : json(nullptr));
}
void primary_monitor(detail::WindowInner& w, Invoke& call) {
  GdkDisplay* d = display_of(w);
  call.resolve(d ? monitor_json(gdk_display_get_primary_monitor(d)) : json(nullptr));
}
// The monitor showing the physical point {x, y}, or null when none does.
void monitor_from_point(detail::WindowInner& w, Invoke& call) {
  // on_command has already checked the point, so this rejection repeats point_argument's message.
  auto point = point_argument(call.args());
  if (!point) {
    call.reject(point.error().what());
    return;
  }
  GdkDisplay* d = display_of(w);
  // Monitors are tried in index order and the first one containing the point wins. Each monitor's
  // logical geometry is scaled by that monitor's own factor, so it can be compared with the
  // physical point.
  for (int i = 0, n = d ? gdk_display_get_n_monitors(d) : 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(d, i);
    const int scale = gdk_monitor_get_scale_factor(m);
    GdkRectangle g{};
    gdk_monitor_get_geometry(m, &g);
    const double x = point.value().first, y = point.value().second;
    // The rectangle is half-open. For a monitor at logical x 1920, width 1920, scale 1, x = 1920
    // is inside and x = 3840 is not.
    if (x >= g.x * scale && x < (g.x + g.width) * scale && y >= g.y * scale &&
        y < (g.y + g.height) * scale) {
      call.resolve(monitor_json(m));
      return;
    }
  }
  call.resolve(nullptr);
}

// The pointer's logical position is scaled by the calling window's factor, not by the factor of
// the monitor under the pointer.
void cursor_position(detail::WindowInner& w, Invoke& call) {
  GdkDisplay* d = display_of(w);
  GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) {
    call.reject("the display has no pointer");
    return;
  }
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  call.resolve(position(x, y, scale_of(w)));
}

// The application is held weakly. Once it is gone the list is empty; otherwise it holds every
// window that still has a GtkWindow.
void get_all_windows(detail::WindowInner& w, Invoke& call) {
  json labels = json::array();
  if (auto app = w.app.lock())
    for (const auto& other : gtk::windows(*app))
      if (other->window) labels.push_back(other->label);
  call.resolve(std::move(labels));
}

// Resolves with null right after the close request, even when a delete-event handler keeps the
// window open.
void close_window(detail::WindowInner& w, Invoke& call) {
  gtk_window_close(w.window);  // as if the user closed it: delete-event runs
  call.resolve(nullptr);
}

void minimize(detail::WindowInner& w, Invoke& call) {
  // gtk_window_iconify only asks the window manager. The iconified state bit that is_minimized
  // reads changes when the window manager acts.
  gtk_window_iconify(w.window);
  call.resolve(nullptr);
}

void toggle_maximize(detail::WindowInner& w, Invoke& call) {
  // The choice follows gtk_window_is_maximized at the moment of the call.
  if (gtk_window_is_maximized(w.window))
    gtk_window_unmaximize(w.window);
  else
    gtk_window_maximize(w.window);
  call.resolve(nullptr);
}

// The drag region's double click: only a resizable window maximizes.
void internal_toggle_maximize(detail::WindowInner& w, Invoke& call) {
  // For a window that cannot be resized, the call still resolves with null, so the page sees
  // success.
  if (gtk_window_get_resizable(w.window))
    toggle_maximize(w, call);
  else
    call.resolve(nullptr);
}

void is_maximized(detail::WindowInner& w, Invoke& call) {
  call.resolve(static_cast<bool>(gtk_window_is_maximized(w.window)));
}

// A press waiting for the pointer to pass the drag threshold; kept on the web view (under
// kPendingDragKey) until the move starts or the button is released.

struct PendingDrag {
  // The widget whose handlers and object data hold this drag.
  GtkWidget* webview;
  GtkWindow* window;
  // The press's button, which pending_motion must find still held.
  guint button;
  // The press's screen position in logical pixels. The move starts from here, and the threshold is
  // measured from here.
  double x_root, y_root;
  // The handler ids of the two connections; each is 0 until it is connected.
  gulong motion = 0, release = 0;
  ~PendingDrag() {  // (a web view being finalized has lost its handlers already)
    // Runs from the object data's destroy notify, whenever the key is reset or the web view is
    // finalized.
    for (gulong id : {motion, release})
      if (g_signal_handler_is_connected(webview, id)) g_signal_handler_disconnect(webview, id);
  }
};

// GTK's own rule for when a press becomes a drag.
bool past_threshold(GtkWidget* widget, double dx, double dy) {
  // The threshold is in logical pixels and the test is strict. With threshold 8, a move of 9
  // starts a drag and a move of 8 does not.
  gint threshold = 8;
  g_object_get(gtk_widget_get_settings(widget), "gtk-dnd-drag-threshold", &threshold, nullptr);
  return std::abs(dx) > threshold || std::abs(dy) > threshold;
}

void begin_move(GtkWindow* window, guint button, double x_root, double y_root, guint32 time) {
  // The root coordinates are truncated to whole pixels. The time comes from the event that started
  // the move.
  gtk_window_begin_move_drag(window, static_cast<gint>(button), static_cast<gint>(x_root),
                             static_cast<gint>(y_root), time);
}

gboolean pending_motion(GtkWidget* widget, GdkEventMotion* event, gpointer) {
  auto* drag = static_cast<PendingDrag*>(g_object_get_data(G_OBJECT(widget), kPendingDragKey));
  // Motion with no waiting drag is ignored.
  if (!drag) return FALSE;
  // The button is no longer held, so its release was missed; the drag is forgotten without moving
  // the window.
  if (!(event->state & (GDK_BUTTON1_MASK << (drag->button - 1)))) {
    g_object_set_data(G_OBJECT(widget), kPendingDragKey, nullptr);
  } else if (past_threshold(widget, event->x_root - drag->x_root, event->y_root - drag->y_root)) {
    // From the press's point, so that the window catches up with the pointer.
    GtkWindow* window = drag->window;
    guint button = drag->button;
    // The fields are copied before the key is cleared. Clearing deletes the PendingDrag and
    // disconnects this handler.
    double x = drag->x_root, y = drag->y_root;
    g_object_set_data(G_OBJECT(widget), kPendingDragKey, nullptr);
    begin_move(window, button, x, y, event->time);
  }
  // FALSE lets the motion go on to the page.
  return FALSE;
}

gboolean pending_release(GtkWidget* widget, GdkEventButton*, gpointer) {
  // A release before the threshold is passed leaves the press a plain click and forgets the drag.
  g_object_set_data(G_OBJECT(widget), kPendingDragKey, nullptr);
  return FALSE;
}

// Hands the pointer to the window manager's move, from the press that the page reported, once
// the pointer has moved past the drag threshold (at once when it already has), as GTK's title
// bars do: a click or a double click never starts a move. Whether a maximized window moves
// (restored) or stays is the window manager's choice, as for GTK's title bars.
void start_dragging(detail::WindowInner& w, Invoke& call) {
  GtkWidget* view = GTK_WIDGET(w.webview);
  // This is the latest single press remember_press stored on this web view, whichever page script
  // triggered the call.
  auto* press = static_cast<GdkEvent*>(g_object_get_data(G_OBJECT(view), kLastPressKey));
  if (!press) {
    call.reject("no mouse button is pressed on the window");
    return;
  }
  const GdkEventButton& b = press->button;
  // The stored press's button must still be held now. A page that calls after a quick click is
  // rejected here.
  if (!button_held(view, b.button)) {
    call.reject("the mouse button was released before the drag could start");
    return;
  }
  GdkDisplay* display = gtk_widget_get_display(view);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // The current pointer position is compared with the press point. Past the threshold, the move
  // starts at once; otherwise a PendingDrag waits for further motion.
  if (past_threshold(view, x - b.x_root, y - b.y_root)) {
    // Clearing first drops any older waiting drag, so its handlers cannot start a second move.
    g_object_set_data(G_OBJECT(view), kPendingDragKey, nullptr);
    begin_move(w.window, b.button, b.x_root, b.y_root, b.time);
  } else {
    auto* drag = new PendingDrag{view, w.window, b.button, b.x_root, b.y_root};
    drag->motion = g_signal_connect(view, "motion-notify-event", G_CALLBACK(pending_motion), nullptr);
    drag->release = g_signal_connect(view, "button-release-event", G_CALLBACK(pending_release), nullptr);
    // Storing this drag under the key deletes any earlier PendingDrag, which disconnects that
    // drag's handlers.
    g_object_set_data_full(G_OBJECT(view), kPendingDragKey, drag,
                           [](gpointer p) { delete static_cast<PendingDrag*>(p); });
  }
  // Resolves once the move has started or is waiting. Whether a waiting move ever starts is not
  // reported to the page.
  call.resolve(nullptr);
}

const std::map<std::string, Command, std::less<>>& commands() {
  // A function-local static, built on first use. std::less<> allows lookup without building a key
  // string. is_resizable and is_maximizable share one query.
  static const std::map<std::string, Command, std::less<>> table = {
      {"available_monitors", available_monitors},
      {"close", close_window},
      {"current_monitor", current_monitor},
      {"cursor_position", cursor_position},
      {"get_all_windows", get_all_windows},
      {"inner_position", inner_position},
      {"inner_size", inner_size},
      {"internal_toggle_maximize", internal_toggle_maximize},
      {"is_always_on_top", flag<always_on_top>},
      {"is_closable", flag<closable>},
      {"is_decorated", flag<decorated>},
      {"is_enabled", flag<enabled>},
      {"is_focused", flag<focused>},
      {"is_fullscreen", flag<fullscreen>},
      {"is_maximizable", flag<resizable>},  // GTK maximizes resizable windows only
      {"is_maximized", is_maximized},
      {"is_minimizable", flag<minimizable>},
      {"is_minimized", flag<minimized>},
      {"is_resizable", flag<resizable>},
      {"is_visible", flag<visible>},
      {"minimize", minimize},
      {"monitor_from_point", monitor_from_point},
      {"outer_position", outer_position},
      {"outer_size", outer_size},
      {"primary_monitor", primary_monitor},
      {"scale_factor", scale_factor},
      {"start_dragging", start_dragging},
      {"theme", theme},
      {"title", title},
      {"toggle_maximize", toggle_maximize},
  };
  return table;
}

class WindowPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "window"; }

  void initialize(AppHandle& app) override {
    if (!app.inner()) return;
    // Each web view attached after this call gets remember_press. Without it no press is stored,
    // and start_dragging always rejects.
    gtk::add_webview_attach_hook(
        *app.inner(), [](WebKitWebView* webview, const std::shared_ptr<detail::WindowInner>&) {
          g_signal_connect(webview, "button-press-event", G_CALLBACK(remember_press), nullptr);
        });
  }

  bool on_command(const std::string& command, Invoke& call) override {
    // These two commands are reported as handled, with a rejection that says why.
    if (command == "activity_name") {
      call.reject("activity_name is Android-only: a Linux window has no activity");
      return true;
    }
    if (command == "scene_identifier") {
      call.reject("scene_identifier is iOS- and visionOS-only: a Linux window has no scene");
      return true;
    }
    // A bad point is rejected before the window lookup, so it gets this message even when the
    // calling window is closed.
    if (command == "monitor_from_point")
      if (auto point = point_argument(call.args()); !point) {
        call.reject(point.error().what());
        return true;
      }
    auto it = commands().find(command);
    // An unknown command is reported as not handled.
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
  // Returns the first window whose label matches the caller's and that still has both its
  // GtkWindow and its web view.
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

std::string theme_for(std::string_view gtk_theme, bool prefer_dark) {
  auto ends_with_dark = [&](char sep) {
    constexpr std::string_view dark = "dark";
    // A separator must come right before the last four characters, and "dark" alone is too short.
    // "-dark" and "Adwaita-dark" qualify; "Adwaitadark" and "Darkly" do not.
    if (gtk_theme.size() <= dark.size() || gtk_theme[gtk_theme.size() - dark.size() - 1] != sep)
      return false;
    std::string_view tail = gtk_theme.substr(gtk_theme.size() - dark.size());
    // The comparison ignores ASCII case, so "Adwaita:Dark" counts as dark.
    for (size_t i = 0; i < dark.size(); ++i)
      if (g_ascii_tolower(tail[i]) != dark[i]) return false;
    return true;
  };
  return prefer_dark || ends_with_dark('-') || ends_with_dark(':') ? "dark" : "light";
}

Result<std::pair<double, double>> point_argument(const nlohmann::json& args) {
  if (!args.is_object()) return Error("the arguments must be an object {x, y}");
  auto coordinate = [&](const char* key) -> std::optional<double> {
    auto it = args.find(key);
    // A missing key or a non-number, such as the string "5", gives no coordinate. Integers count
    // as numbers.
    if (it == args.end() || !it->is_number()) return std::nullopt;
    double v = it->get<double>();
    // NaN and infinities are refused, so every accepted point can be compared with monitor
    // rectangles.
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
  };
  auto x = coordinate("x"), y = coordinate("y");
  if (!x || !y) return Error("monitor_from_point needs finite numbers x and y (physical pixels)");
  return std::pair<double, double>{*x, *y};
}

std::unique_ptr<Plugin> make_window_plugin() { return std::make_unique<WindowPlugin>(); }

}  // namespace pane::plugins
