/*
 * Returns the temporary directory: TMPDIR when set and non-empty, otherwise "/tmp".
 */
#include "pane/platform.hpp"

#include <cstdlib>

namespace pane {

std::string temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir && *dir) return dir;
  return "/tmp";
}

}  // namespace pane
