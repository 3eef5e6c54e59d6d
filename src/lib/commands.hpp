#pragma once

#include "pane/app.hpp"

namespace kelvara {

// The command handler of the client's own commands: start_desktop_oauth and
// poll_desktop_oauth. Returns false for any other name, leaving the call unanswered.
bool handle_command(pane::Invoke& call);

}  // namespace kelvara
