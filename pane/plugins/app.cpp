// The core app plugin: name, version, identifier, shell version, bundle type, multiple windows,
// and page listeners for application events.

#include "pane/plugins/app.hpp"

#include <cstdlib>
#include <filesystem>

#include "pane/plugins/event.hpp"
#include "pane/version.hpp"

namespace pane {

// Answers "appimage" only when APPIMAGE is set, non-empty and names a regular file. The error_code
// overload keeps an unreadable or dangling path from throwing, so such a path gives nullopt.
std::optional<std::string> bundle_type() {
  const char* image = std::getenv("APPIMAGE");
  std::error_code ec;
  if (image && *image && std::filesystem::is_regular_file(image, ec)) return "appimage";
  return std::nullopt;
}

namespace plugins {
namespace {

class AppPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "app"; }

  bool on_command(const std::string& command, Invoke& call) override {
    const AppHandle app = call.app();
    // This check comes before the command name is looked at, so while the app is not running every
    // command, even one this plugin does not know, is claimed and rejected.
    if (!app.valid()) {
      call.reject("the application is not running");
      return true;
    }
    if (command == "name") {
      call.resolve(app.package_info().name);
    } else if (command == "version") {
      call.resolve(app.package_info().version.to_string());
    } else if (command == "identifier") {
      call.resolve(app.config().identifier);
    } else if (command == "pane_version") {
      call.resolve(std::string(kPaneVersion));
    } else if (command == "supports_multiple_windows") {
      call.resolve(true);
    } else if (command == "bundle_type") {
      std::optional<std::string> type = bundle_type();
      // An unpackaged run reaches the page as JSON null.
      call.resolve(type ? nlohmann::json(*type) : nlohmann::json(nullptr));
    } else if (command == "register_listener") {
      // App scope: these listeners receive only emit_app events such as window-created, and no
      // target is read for them.
      page_listen(Events::Scope::App, call);
    } else if (command == "remove_listener") {
      page_unlisten(Events::Scope::App, call);
    } else {
      // Returning false lets the next plugin try the command.
      return false;
    }
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_app_plugin() { return std::make_unique<AppPlugin>(); }

}  // namespace plugins
}  // namespace pane
