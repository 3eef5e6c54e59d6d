// Command bridge round trip as a page sees it: __PANE__.invoke -> web-process extension -> UI
// process gate and dispatch -> reply -> promise settled. Timed inside the page
// (performance.now) over a batch of sequential calls; needs a display.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "pane/gtk/bridge.hpp"

namespace {

using nlohmann::json;

// Calls per timed batch; the per-call time is the batch time divided by this.
constexpr int kBatch = 200;

// Reads the whole file as bytes; a file that cannot be opened yields an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Answers every pane: request with the same small HTML page, whatever its path. The data is
// static, so the memory stream gets no free function, and sizeof minus one drops the terminating
// NUL.
void serve(WebKitURISchemeRequest* request, gpointer) {
  static const char page[] = "<!doctype html><title>bench</title><p>bench";
  GInputStream* s = g_memory_input_stream_new_from_data(page, sizeof page - 1, nullptr);
  webkit_uri_scheme_request_finish(request, s, sizeof page - 1, "text/html");
  g_object_unref(s);
}

// Iterates the default main context until done() holds or 60 seconds pass, and returns false on
// timeout. On success the guard timer is removed before its flag on this frame goes away; on
// expiry the timer removes itself.
template <class Done>
bool spin_until(Done done) {
  bool expired = false;
  guint guard = g_timeout_add_seconds(
      60, [](gpointer p) { *static_cast<bool*>(p) = true; return G_SOURCE_REMOVE; }, &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(guard);
  return !expired;
}

// One web view on a local page, with the real extension, page script and gate-shaped dispatch.
WebKitWebView* bench_view() {
  // Built once on first use and kept for the process. Returns null without a display, when GTK
  // fails to start, or when the page does not finish loading within the wait. The gate and the
  // echo handler stand in for the application's, so the timing covers the transport and dispatch
  // path.
  static WebKitWebView* view = [] () -> WebKitWebView* {
    if (!std::getenv("DISPLAY") || !gtk_init_check(nullptr, nullptr)) return nullptr;
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_web_extensions_directory(context, PANE_WEBEXT_DIR);
    // Registered as secure, so the page served over the pane scheme counts as a secure origin.
    webkit_web_context_register_uri_scheme(context, "pane", serve, nullptr, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(
        webkit_web_context_get_security_manager(context), "pane");
    WebKitUserContentManager* scripts = webkit_user_content_manager_new();
    // Injected at document start in every frame, so __PANE__ exists before any benchmark code runs
    // in the page.
    std::string source = read_file(std::string(PANE_SOURCE_DIR) + "/js/pane.js");
    WebKitUserScript* s = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                                 nullptr, nullptr);
    webkit_user_content_manager_add_script(scripts, s);
    webkit_user_script_unref(s);
    auto* v = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                           "user-content-manager", scripts, nullptr));
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(v));
    gtk_widget_show_all(window);

    auto endpoint = std::make_shared<pane::gtk::BridgeEndpoint>();
    endpoint->window_label = "main";
    endpoint->webview_label = "main";
    // Admits a call only from a local page, and this view loads one.
    endpoint->targets.gate = [](const std::string&, const pane::Caller& caller) {
      pane::AccessControl::Decision d;
      d.allowed = pane::is_local_page(caller.url);
      return d;
    };
    // Echo handler: resolves with the arguments it received and reports the call as taken.
    endpoint->targets.handler = [](pane::Invoke& call) {
      call.resolve(call.args());
      return true;
    };
    pane::gtk::connect_bridge(v, std::move(endpoint));

    bool finished = false;
    g_signal_connect(v, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                       if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(p) = true;
                     }),
                     &finished);
    // The gate's local check needs exactly this scheme and host.
    webkit_web_view_load_uri(v, "pane://localhost/index.html");
    if (!spin_until([&] { return finished; })) return nullptr;
    return v;
  }();
  return view;
}

// Milliseconds the page spent on kBatch sequential calls, or a negative value on failure.
double page_batch_ms(WebKitWebView* view, size_t payload) {
  // Runs as the body of an async function, so each invoke is awaited before the next one starts.
  // It returns the elapsed milliseconds measured in the page.
  std::string body =
      "const args = {data: 'x'.repeat(" + std::to_string(payload) + ")};"
      "const t0 = performance.now();"
      "for (let i = 0; i < " + std::to_string(kBatch) + "; ++i) await __PANE__.invoke('echo', args);"
      "return performance.now() - t0;";
  struct Out {
    bool done = false;
    double ms = -1;
  } out;
  // On an error or a non-number result, ms stays -1; done is set in every case so the wait below
  // can end.
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        auto* o = static_cast<Out*>(p);
        if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(src), res, nullptr)) {
          if (jsc_value_is_number(v)) o->ms = jsc_value_to_double(v);
          g_object_unref(v);
        }
        o->done = true;
      },
      &out);
  // If the wait times out, ms is still negative, and the caller skips the benchmark.
  spin_until([&] { return out.done; });
  return out.ms;
}

void BM_BridgeRoundTrip(benchmark::State& state) {
  WebKitWebView* view = bench_view();
  if (!view) {
    state.SkipWithError("no display");
    return;
  }
  const auto payload = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    double ms = page_batch_ms(view, payload);
    if (ms < 0) {
      state.SkipWithError("the page's calls failed");
      return;
    }
    // For example, a 40 ms batch of 200 calls gives 0.0002 s, which is reported as 200
    // microseconds per call.
    state.SetIterationTime(ms / 1000.0 / kBatch);  // one round trip
  }
  state.SetLabel("args " + std::to_string(payload) + " B");
}
// Runs with 0-byte and 16 KiB payloads, 10 batches each, using the time measured in the page
// instead of the wall clock.
BENCHMARK(BM_BridgeRoundTrip)->Arg(0)->Arg(16 * 1024)->UseManualTime()->Iterations(10)->Unit(benchmark::kMicrosecond);

}  // namespace
