/*
 * Writes the message to stderr, then ends the process with status 101 without running exit
 * handlers.
 */
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pane/result.hpp"

namespace pane {

void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace pane
