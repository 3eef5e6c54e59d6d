#pragma once
// Reading page arguments (untrusted JSON).

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace pane::args {

inline constexpr uint64_t kMaxSafeInteger = (uint64_t{1} << 53) - 1;

// A non-negative integer no larger than JavaScript's largest safe integer.
inline std::optional<uint64_t> safe_unsigned(const nlohmann::json& v) {
  uint64_t n = 0;
  if (v.is_number_unsigned()) n = v.get<uint64_t>();
  else if (v.is_number_integer() && v.get<int64_t>() >= 0) n = static_cast<uint64_t>(v.get<int64_t>());
  else return std::nullopt;
  if (n > kMaxSafeInteger) return std::nullopt;
  return n;
}

}  // namespace pane::args
