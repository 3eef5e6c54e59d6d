// The GTK backend against a real display: runs only when DISPLAY is set. Each scenario runs the
// application in a child process (App::run ends the process) and judges it by its exit code.
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <cstdlib>
#include <filesystem>

#include "pane/gtk/runtime.hpp"
#include "pane/webview.hpp"

namespace {

std::vector<uint8_t> brotli(const std::string& text) {
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

struct Scenario {
  std::vector<std::pair<std::string, std::string>> files = {};  // key, content
  std::vector<std::string_view> global_scripts = {};
  std::function<void(pane::WebviewWindowBuilder&)> configure = {};
  std::function<void(pane::WebviewWindow&)> after_build = {};
  // Called on each title change; returns the exit code, or -1 to wait for the next one.
  std::function<int(const std::string& title, pane::WebviewWindow&)> on_title = {};
};

void fail(const std::string& why) {
  std::fprintf(stderr, "scenario failed: %s\n", why.c_str());
  std::_Exit(1);
}

// Builds and runs the application; never returns.
void run_scenario(Scenario s) {
  auto root = std::filesystem::temp_directory_path() / ("pane-smoke-" + std::to_string(getpid()));
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);

  static std::vector<std::string> keys;
  static std::vector<std::vector<uint8_t>> blobs;
  static std::vector<pane::EmbeddedFile> files;
  for (auto& [k, v] : s.files) {
    keys.push_back(k);
    blobs.push_back(brotli(v));
  }
  for (size_t i = 0; i < keys.size(); ++i) files.push_back({keys[i], blobs[i]});

  static const uint8_t icon[4 * 4 * 4] = {255, 0, 0, 255};
  pane::Context ctx;
  ctx.config.identifier = "dev.pane.smoke";
  ctx.assets = std::make_unique<pane::EmbeddedAssets>(files);
  ctx.default_window_icon = pane::Image{icon, 4, 4};
  if (!s.global_scripts.empty()) ctx.global_scripts = s.global_scripts;

  static Scenario scenario;
  scenario = std::move(s);
  pane::Builder builder;
  builder.setup([](pane::App& app) -> pane::Result<void> {
    pane::WebviewWindowBuilder b(app, "main", pane::WebviewUrl::app("index.html"));
    if (scenario.configure) scenario.configure(b);
    auto built = b.build();
    if (!built) return built.error();
    static pane::WebviewWindow window = built.value();
    WebKitWebView* webview = window.inner()->webview;
    g_signal_connect(webview, "notify::title", G_CALLBACK(+[](WebKitWebView* wv, GParamSpec*, gpointer) {
      const char* t = webkit_web_view_get_title(wv);
      if (!t || !*t || !scenario.on_title) return;
      int code = scenario.on_title(t, window);
      if (code >= 0) window.app().exit(code);
    }), nullptr);
    if (scenario.after_build) scenario.after_build(window);
    return {};
  });
  g_timeout_add_seconds(60, [](gpointer) -> gboolean { fail("timed out"); return FALSE; }, nullptr);
  auto app = builder.build(std::move(ctx));
  if (!app) fail(std::string("build: ") + app.error().what());
  app.value().run();
}

class WindowSmoke : public testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
  }
};

constexpr const char* kReportPage = R"html(<!doctype html><html><head><meta charset="utf-8">
<script>
  window.__order.push('page');
  function report() {
    fetch('/app.js').then(r => {
      document.title = JSON.stringify({order: window.__order, ua: navigator.userAgent,
        secure: window.isSecureContext, type: r.headers.get('content-type'), url: location.href,
        child: window.__child || null});
    });
  }
</script></head><body><iframe src="/frame" onload="report()"></iframe></body></html>)html";

// The child frame gets the shell's scripts but not the main-frame-only one.
constexpr const char* kFramePage = R"(<script>window.__order.push('frame');
  parent.__child = window.__order;</script>)";

}  // namespace

TEST_F(WindowSmoke, ServesTheStartPageWithScriptsInOrder) {
  EXPECT_EXIT(
      run_scenario({
          .files = {{"/index.html", kReportPage}, {"/frame.html", kFramePage}, {"/app.js", "1"}},
          .global_scripts = {"window.__order = ['global'];"},
          .configure =
              [](pane::WebviewWindowBuilder& b) {
                b.title("Smoke").inner_size(640, 480).min_inner_size(320, 240).decorations(false)
                    .transparent(true).user_agent("PaneSmoke/1.0")
                    .effects(pane::EffectsBuilder().effect(pane::Effect::Acrylic).build())
                    .initialization_script("window.__order.push('init');", true);
              },
          .on_title =
              [](const std::string& title, pane::WebviewWindow& w) {
                auto got = nlohmann::json::parse(title);
                nlohmann::json want = {{"order", {"global", "init", "page"}}, {"ua", "PaneSmoke/1.0"},
                                       {"secure", true}, {"type", "text/javascript"},
                                       {"url", "pane://localhost/index.html"},
                                       {"child", {"global", "frame"}}};
                if (got != want) fail("page saw " + got.dump());
                GtkWindow* win = w.inner()->window;
                int width = 0, height = 0;
                gtk_window_get_size(win, &width, &height);
                if (width != 640 || height != 480) fail("size " + std::to_string(width) + "x" + std::to_string(height));
                if (gtk_window_get_decorated(win) || !gtk_window_get_icon(win) ||
                    std::string(gtk_window_get_title(win)) != "Smoke")
                  fail("window settings");
                return 0;
              },
      }),
      testing::ExitedWithCode(0), "");
}

TEST_F(WindowSmoke, SetupHookErrorIsFatal) {
  EXPECT_EXIT(
      {
        pane::Context ctx;
        ctx.config.identifier = "dev.pane.smoke";
        pane::Builder b;
        b.setup([](pane::App&) -> pane::Result<void> { return pane::Error("nope"); });
        auto app = b.build(std::move(ctx));
        if (!app) fail(app.error().what());
        app.value().run();
      },
      testing::ExitedWithCode(101), "Failed to setup app: nope");
}

TEST_F(WindowSmoke, BuildWithoutDisplayIsAnError) {
  EXPECT_EXIT(
      {
        setenv("DISPLAY", ":4711", 1);
        unsetenv("WAYLAND_DISPLAY");
        pane::Context ctx;
        ctx.config.identifier = "dev.pane.smoke";
        auto app = pane::Builder().build(std::move(ctx));
        if (app) fail("built without a display");
        std::fprintf(stderr, "%s\n", app.error().what());
        std::_Exit(7);
      },
      testing::ExitedWithCode(7), "cannot open display ':4711'");
}

TEST_F(WindowSmoke, ClosingTheLastWindowEndsWithZero) {
  EXPECT_EXIT(run_scenario({
                  .files = {{"/index.html", "<title>up</title>"}},
                  .on_title = [](const std::string&, pane::WebviewWindow& w) {
                    w.close();
                    return -1;
                  },
              }),
              testing::ExitedWithCode(0), "");
}

// Camera and microphone in one request reach the handler once per kind; the request is allowed
// only when every kind was allowed, and otherwise left to WebKit's default (a refusal).
TEST_F(WindowSmoke, MediaPermissionRequests) {
  for (bool allow_microphone : {true, false}) {
    EXPECT_EXIT(
        {
          setenv("PANE_MOCK_CAPTURE", "1", 1);
          static bool allow_mic = allow_microphone;
          static std::vector<pane::PermissionKind> kinds;
          static std::string uri;
          run_scenario({
              .files = {{"/index.html", R"(<script>
                navigator.mediaDevices.getUserMedia({video: true, audio: true})
                  .then(s => document.title = 'granted:' + s.getTracks().length)
                  .catch(e => document.title = 'refused:' + e.name);
              </script>)"}},
              .after_build =
                  [](pane::WebviewWindow& w) {
                    struct Handler : pane::PermissionRequestedHandler {
                      pane::Status invoke(pane::CoreWebView*, pane::PermissionRequestedEventArgs* args) override {
                        pane::PermissionKind kind;
                        args->get_permission_kind(&kind);
                        args->get_uri(&uri);
                        kinds.push_back(kind);
                        if (kind == pane::PermissionKind::Camera || allow_mic)
                          args->put_state(pane::PermissionState::Allow);
                        return pane::Status::success();
                      }
                    };
                    bool ran = false;
                    auto r = w.with_webview([&](pane::PlatformWebview pw) {
                      std::shared_ptr<pane::CoreWebView> core;
                      if (!pw.controller->core_webview(&core).ok() || !pw.environment) fail("core_webview");
                      int64_t token = 0;
                      if (!core->add_permission_requested(std::make_shared<Handler>(), &token).ok() || token == 0)
                        fail("add_permission_requested");
                      ran = true;
                    });
                    if (!r || !ran) fail("with_webview did not run at once on the main thread");
                  },
              .on_title =
                  [](const std::string& title, pane::WebviewWindow&) {
                    std::string want = allow_mic ? "granted:2" : "refused:NotAllowedError";
                    if (title != want) fail("title " + title);
                    if (kinds != std::vector{pane::PermissionKind::Camera, pane::PermissionKind::Microphone})
                      fail("kinds " + std::to_string(kinds.size()));
                    if (uri != "pane://localhost/index.html") fail("uri " + uri);
                    return 0;
                  },
          });
        },
        testing::ExitedWithCode(0), "")
        << "allow microphone: " << allow_microphone;
  }
}

namespace {

// A configured window, refused labels, and a window built from another thread.
void run_configured_windows() {
  static const std::string page = "<title>t</title>";
  static auto blob = brotli(page);
  static pane::EmbeddedFile file{"/index.html", blob};
  pane::Context ctx;
  ctx.config.identifier = "dev.pane.smoke";
  ctx.assets = std::make_unique<pane::EmbeddedAssets>(std::span(&file, 1));
  ctx.config.app.windows = {{{"label", "cfg"}, {"title", "Configured"}, {"width", 300}, {"height", 200}}};
  pane::Builder b;
  b.setup([](pane::App& app) -> pane::Result<void> {
    auto cfg = app.handle().get_webview_window("cfg");
    if (!cfg) fail("configured window missing");
    if (std::string(gtk_window_get_title(cfg->inner()->window)) != "Configured") fail("title");
    for (const char* label : {"cfg", "", "with space"})
      if (pane::WebviewWindowBuilder(app, label, pane::WebviewUrl::app("index.html")).build())
        fail(std::string("built a window labelled '") + label + "'");
    std::thread([&app] {
      auto w = pane::WebviewWindowBuilder(app, "second", pane::WebviewUrl::app("index.html")).build();
      if (!w) fail(std::string("build from a thread: ") + w.error().what());
      if (!app.handle().get_webview_window("second")) fail("second window missing");
      app.handle().exit(0);
    }).detach();
    return {};
  });
  auto app = b.build(std::move(ctx));
  if (!app) fail(app.error().what());
  app.value().run();
}

}  // namespace

TEST_F(WindowSmoke, ConfiguredWindowsLabelsAndOtherThreads) {
  EXPECT_EXIT(run_configured_windows(), testing::ExitedWithCode(0), "");
}
