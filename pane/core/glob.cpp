/*
 * Stores a shell wildcard pattern, refusing empty patterns and those with NUL bytes. It matches
 * whole labels with fnmatch and no flags, so * also matches across slashes and leading dots.
 */
#include "pane/core/glob.hpp"

#include <fnmatch.h>

#include <stdexcept>

namespace pane {

Glob::Glob(std::string pattern) : pattern_(std::move(pattern)) {
  if (pattern_.empty()) throw std::invalid_argument("empty glob pattern");
  if (pattern_.find('\0') != std::string::npos)
    throw std::invalid_argument("glob pattern contains a NUL byte");
}

bool Glob::matches(std::string_view label) const {
  if (label.find('\0') != std::string_view::npos) return false;
  const std::string text(label);
  return fnmatch(pattern_.c_str(), text.c_str(), 0) == 0;
}

}  // namespace pane
