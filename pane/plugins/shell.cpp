// The shell plugin: opening addresses in the default browser.

#include <string_view>

#include "pane/plugins.hpp"

namespace pane {

// Any named program is refused; otherwise the address goes to open_in_default_browser and its
// Result is returned as is.
Result<void> Shell::open(const std::string& url, const std::optional<std::string>& with) const {
  if (with) return Error("opening with a named program is not supported");
  return open_in_default_browser(url);
}

namespace {

bool page_may_open(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://", "mailto:", "tel:"}) {
    if (url.size() >= scheme.size()) {
      bool same = true;
      for (size_t i = 0; i < scheme.size(); ++i)
        same = same && std::tolower(static_cast<unsigned char>(url[i])) == scheme[i];
      if (same) return true;
    }
  }
  return false;
}

class ShellPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "shell"; }
  // on_command reads this state through state<Shell>(), so it must be managed before any command
  // arrives.
  void initialize(AppHandle& app) override { app.manage(Shell{}); }
  bool on_command(const std::string& command, Invoke& call) override {
    if (command != "open") return false;
    const auto& args = call.args();
    if (!args.is_object() || !args.contains("path") || !args["path"].is_string()) {
      call.reject("open: expected a string argument \"path\"");
      return true;
    }
    const std::string url = args["path"].get<std::string>();
    // The scheme is checked before `with`, so a bad address is reported even when `with` is also
    // set.
    if (!page_may_open(url)) {
      call.reject("open: only http, https, mailto and tel addresses may be opened");
      return true;
    }
    // A null `with` counts as absent; any other value is refused here, before Shell::open is
    // reached.
    if (args.contains("with") && !args["with"].is_null()) {
      call.reject("open: opening with a named program is not allowed");
      return true;
    }
    // The error from the browser launch is passed on to the page as its message.
    auto result = call.app().state<Shell>().open(url);
    if (result) call.resolve(nullptr);
    else call.reject(result.error().what());
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> plugins::shell() { return std::make_unique<ShellPlugin>(); }

}  // namespace pane
