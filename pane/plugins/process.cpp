// The process plugin: exit and restart.

#include "pane/plugins.hpp"
#include "pane/plugins/support.hpp"

namespace pane {
namespace {

class ProcessPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "process"; }
  bool on_command(const std::string& command, Invoke& call) override {
    if (command == "exit") {
      int code = 0;
      try {
        // The code must be an integer in int32 range (ArgReader's default bounds); absent or null
        // gives 0. A wrong type or an out-of-range value throws Error, which becomes a rejection,
        // and the app does not exit.
        code = static_cast<int>(plugins::ArgReader(call.args(), "exit").integer("code").value_or(0));
      } catch (const Error& e) {
        call.reject(e.what());
        return true;
      }
      // The call is answered before exit is requested, and only once a valid code has been read.
      call.resolve(nullptr);
      call.app().exit(code);
      return true;
    }
    if (command == "restart") {
      // Restart takes no arguments, so it cannot be rejected.
      call.resolve(nullptr);
      call.app().restart();
      return true;
    }
    return false;
  }
};

}  // namespace

std::unique_ptr<Plugin> plugins::process() { return std::make_unique<ProcessPlugin>(); }

}  // namespace pane
