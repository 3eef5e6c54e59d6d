/*
 * Renders bytes and JSON values as C++ expressions for generated source: cpp_string gives a sized
 * string_view literal, cpp_bytes a brace list of byte values, and cpp_json nlohmann constructor
 * calls that rebuild the value.
 */
#include "tools/contextgen/emit.hpp"

#include <cstdio>

namespace pane::gen {

// The explicit size keeps embedded NUL bytes part of the view. The literal is split into adjacent
// pieces at about 100 columns, and octal escapes are always three digits, so a following digit
// cannot join them.
std::string cpp_string(std::string_view bytes) {
  std::string out = "std::string_view(\"";
  size_t col = 0;
  for (unsigned char c : bytes) {
    if (col >= 100) {
      out += "\"\n    \"";
      col = 0;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      col += 2;
    } else if (c == '\n') {
      out += "\\n";
      // Forces a break before the next byte, so each newline ends a source line.
      col = 100;  // keep source lines close to the text's own lines
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      ++col;
    } else {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\%03o", c);
      out += esc;
      col += 4;
    }
  }
  out += "\", " + std::to_string(bytes.size()) + ")";
  return out;
}

std::string cpp_bytes(std::string_view bytes) {
  std::string out = "{";
  size_t i = 0;
  for (unsigned char c : bytes) {
    // Starts a new line every 24 values; the trailing comma after the last value is valid in a
    // brace list.
    if (i++ % 24 == 0) out += "\n    ";
    out += std::to_string(c);
    out += ',';
  }
  out += "\n}";
  return out;
}

std::string cpp_json(const nlohmann::json& v) {
  using nlohmann::json;
  switch (v.type()) {
    case json::value_t::null:
      return "nlohmann::json(nullptr)";
    case json::value_t::boolean:
      return v.get<bool>() ? "nlohmann::json(true)" : "nlohmann::json(false)";
    case json::value_t::number_integer:
      // The explicit int64_t and uint64_t keep the rebuilt value's signed or unsigned number type.
      return "nlohmann::json(int64_t{" + std::to_string(v.get<int64_t>()) + "})";
    case json::value_t::number_unsigned:
      return "nlohmann::json(uint64_t{" + std::to_string(v.get<uint64_t>()) + "u})";
    case json::value_t::number_float:
      return "nlohmann::json(" + v.dump() + ")";
    case json::value_t::string:
      return "nlohmann::json(std::string(" + cpp_string(v.get<std::string>()) + "))";
    case json::value_t::array: {
      if (v.empty()) return "nlohmann::json::array()";
      std::string out = "nlohmann::json::array({";
      for (const auto& e : v) out += cpp_json(e) + ", ";
      return out + "})";
    }
    case json::value_t::object: {
      if (v.empty()) return "nlohmann::json::object()";
      std::string out = "nlohmann::json::object({";
      for (const auto& [k, e] : v.items())
        out += "{std::string(" + cpp_string(k) + "), " + cpp_json(e) + "}, ";
      return out + "})";
    }
    default:
      throw std::runtime_error("contextgen: cannot emit a binary JSON value");
  }
}

}  // namespace pane::gen
