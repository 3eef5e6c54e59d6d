#pragma once
// Shell-style wildcard patterns matched against a whole label.

#include <string>
#include <string_view>

namespace pane {

class Glob {
 public:
  // Throws std::invalid_argument for an empty pattern.
  explicit Glob(std::string pattern);
  bool matches(std::string_view label) const;
  const std::string& pattern() const { return pattern_; }
  bool operator==(const Glob&) const = default;

 private:
  std::string pattern_;
};

}  // namespace pane
