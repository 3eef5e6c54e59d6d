// The dialog plugin: native message and file dialogs.

#include "pane/plugins.hpp"

namespace pane {
namespace {

class DialogPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "dialog"; }
  bool on_command(const std::string&, Invoke&) override { return false; }
};

}  // namespace

std::unique_ptr<Plugin> plugins::dialog() { return std::make_unique<DialogPlugin>(); }

}  // namespace pane
