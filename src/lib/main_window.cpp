/*
 * Creates the main window: a frameless, transparent, acrylic-backed web view of the app's
 * index.html, with the desktop user agent and the init script. It then attaches the
 * media-permission handler to that window.
 */
#include "lib/main_window.hpp"

#include "lib/init_script.hpp"
#include "lib/media_permissions.hpp"
#include "lib/service.hpp"
#include "pane/webview.hpp"

namespace kelvara {

pane::Result<void> setup_main_window(pane::App& app) {
  // The version comes from package_info, which build_app_context parsed from the build's version
  // literal.
  const std::string version = app.handle().package_info().version.to_string();
  std::string script = desktop_init_script(version, app_url());
  pane::Effects effects = pane::EffectsBuilder().effect(pane::Effect::Acrylic).build();

  // The init script is given main_frame_only true, so it is not injected into embedded frames.
  auto window = pane::WebviewWindowBuilder(app, "main", pane::WebviewUrl::app("index.html"))
                    .title("Kelvara")
                    .min_inner_size(1024, 680)
                    .inner_size(1280, 820)
                    .resizable(true)
                    .fullscreen(false)
                    .decorations(false)
                    .transparent(true)
                    .shadow(true)
                    .effects(std::move(effects))
                    .user_agent(std::string(DESKTOP_USER_AGENT))
                    .initialization_script(std::move(script), /*main_frame_only=*/true)
                    .build();
  // On failure the error is returned before any permission handler is set up.
  if (!window) return window.error();
  setup_media_permissions(window.value());
  return {};
}

}  // namespace kelvara
