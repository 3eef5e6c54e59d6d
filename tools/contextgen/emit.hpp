#pragma once
// C++ source text for literal values.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pane::gen {

// A std::string_view expression holding exactly `bytes`.
std::string cpp_string(std::string_view bytes);
inline std::string cpp_text(const nlohmann::json& s) { return cpp_string(s.get<std::string>()); }
// A brace-enclosed list of byte values, for a uint8_t array.
std::string cpp_bytes(std::string_view bytes);
// An expression that builds `value` as a nlohmann::json.
std::string cpp_json(const nlohmann::json& value);

}  // namespace pane::gen
