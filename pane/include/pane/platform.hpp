#pragma once
// Small platform queries the application uses directly.

#include <string>

namespace pane {

// The user's temporary folder: $TMPDIR when set and not empty, else /tmp.
std::string temp_dir();

}  // namespace pane
