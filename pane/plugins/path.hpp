#pragma once
// The core path plugin ("path"): POSIX path strings with the semantics of Node's path.posix,
// and the user's and the application's folders.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pane/app.hpp"
#include "pane/result.hpp"

namespace pane::path {

std::string normalize(std::string_view p);
std::string join(const std::vector<std::string>& parts);
// Right to left until absolute, then from `cwd`; normalized, no trailing '/'.
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd);
std::string dirname(std::string_view p);
// The last segment, without `suffix` when it ends with it (and is more than it).
std::string basename(std::string_view p, std::string_view suffix = {});
std::string extname(std::string_view p);
bool is_absolute(std::string_view p);

// The folder of a base directory by name ("AppData", "Download", ...). The App* folders are
// the user's folder followed by `identifier`; Resource is the program's folder, or
// <prefix>/lib/<identifier> for a program installed in <prefix>/bin. An error names an unknown
// directory, or why the folder is not known here.
Result<std::string> base_directory(std::string_view name, std::string_view identifier);
// The names base_directory knows, in the order the page API lists them.
const std::vector<std::string_view>& base_directory_names();

}  // namespace pane::path

namespace pane::plugins {
std::unique_ptr<Plugin> make_path_plugin();
}
