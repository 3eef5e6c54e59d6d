// The Windows resource script of the program, made from the configuration.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace pane::gen {

// A resource script (.rc, UTF-8) with the program's icon group (id 32512,
// the bundle's .ico file), its version information (language neutral,
// UTF-16) and its application manifest (id 1). Reads `productName`,
// `version` and `identifier`, and from `bundle` the `icon` list, `publisher`
// and `copyright` when present. Relative paths in the script are left to the
// resource compiler's include path (the repository root).
// Throws std::runtime_error if a value is missing or unusable.
std::string windows_resource_script(const nlohmann::json& config);

// The application manifest that the script embeds: Common Controls 6 and
// long path awareness.
std::string windows_manifest();

}  // namespace pane::gen
