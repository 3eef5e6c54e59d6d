/*
 * Rewrites the configuration's kebab-case keys in camelCase, recursing through arrays and objects;
 * under keys whose children are names, the values are copied unchanged.
 */
#include "tools/contextgen/config_keys.hpp"

#include <cctype>
#include <stdexcept>
#include <string>
#include <string_view>

namespace pane::gen {
namespace {

using nlohmann::json;

bool names_its_keys(std::string_view key) {
  return key == "plugins" || key == "headers" || key == "files";
}

// Each '-' followed by a character is dropped and that character upper-cased, so "a-b-c" becomes
// "aBC". A trailing '-' is kept, and keys starting with '$' are left as they are.
std::string camel(const std::string& key) {
  if (key.starts_with('$')) return key;
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    if (key[i] == '-' && i + 1 < key.size())
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(key[++i])));
    else
      out += key[i];
  }
  return out;
}

}  // namespace

json camel_keys(const json& v) {
  if (v.is_array()) {
    json out = json::array();
    for (const auto& e : v) out.push_back(camel_keys(e));
    return out;
  }
  if (!v.is_object()) return v;
  json out = json::object();
  for (const auto& [k, e] : v.items()) {
    const std::string key = camel(k);
    // Compares converted keys, so "product-name" and "productName" in one object collide.
    if (out.contains(key))
      throw std::runtime_error("configuration key \"" + k + "\" repeats \"" + key + "\"");
    out[key] = names_its_keys(key) ? e : camel_keys(e);
  }
  return out;
}

}  // namespace pane::gen
