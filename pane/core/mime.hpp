#pragma once
#include <string_view>

namespace pane {

// The MIME type for a file path by its extension (case-insensitive);
// "application/octet-stream" when unknown.
std::string_view mime_type_for_path(std::string_view path);

}  // namespace pane
