// Placeholder until the command bridge lands: no page-to-native channel.
#include "pane/gtk/runtime.hpp"

namespace pane::gtk {

Result<void> install_bridge(const std::shared_ptr<detail::AppInner>&) { return {}; }

}  // namespace pane::gtk
