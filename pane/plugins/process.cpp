// The process plugin: exit and restart.

#include "pane/plugins.hpp"

namespace pane {
namespace {

class ProcessPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "process"; }
  bool on_command(const std::string& command, Invoke& call) override {
    if (command == "exit") {
      int code = 0;
      const auto& args = call.args();
      if (args.is_object() && args.contains("code")) {
        if (!args["code"].is_number_integer()) {
          call.reject("exit: \"code\" must be an integer");
          return true;
        }
        code = args["code"].get<int>();
      }
      call.resolve(nullptr);
      call.app().exit(code);
      return true;
    }
    if (command == "restart") {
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
