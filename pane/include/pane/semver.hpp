#pragma once
// Semantic versions (semver.org 2.0.0).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pane {

struct SemVer {
  uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release label, without the leading '-'
  std::string build;  // build metadata, without the leading '+'

  // Returns nullopt and sets `error` (when given) for text that is not a version.
  static std::optional<SemVer> parse(std::string_view text, std::string* error = nullptr);
  std::string to_string() const;
  bool operator==(const SemVer&) const = default;
};

}  // namespace pane
