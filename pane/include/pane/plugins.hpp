#pragma once
// The plugins an application registers on its builder.

#include <memory>
#include <optional>
#include <string>

#include "pane/app.hpp"
#include "pane/result.hpp"

namespace pane {

// Opens addresses in the user's default browser (GIO's default handler for the scheme).
// Fails with the system's description when no handler takes the address.
Result<void> open_in_default_browser(const std::string& url);

// The shell plugin's state, reachable through AppHandle::state<Shell>().
class Shell {
 public:
  // Opens `url` with the default handler, or with `with` when given. Native callers may open
  // any address; page calls are limited to http, https, mailto and tel.
  Result<void> open(const std::string& url, const std::optional<std::string>& with = {}) const;
};

namespace plugins {

std::unique_ptr<Plugin> shell();
std::unique_ptr<Plugin> notification();
std::unique_ptr<Plugin> dialog();
std::unique_ptr<Plugin> process();

}  // namespace plugins
}  // namespace pane
