// The notification plugin: desktop notifications.

#include "pane/plugins.hpp"

namespace pane {
namespace {

class NotificationPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "notification"; }
  bool on_command(const std::string&, Invoke&) override { return false; }
};

}  // namespace

std::unique_ptr<Plugin> plugins::notification() { return std::make_unique<NotificationPlugin>(); }

}  // namespace pane
