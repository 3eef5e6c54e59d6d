#pragma once
// The spellings the configuration schema accepts for its keys.

#include <nlohmann/json.hpp>

namespace pane::gen {

// `config` with its kebab-case keys ("product-name") in camelCase ("productName"). The keys of
// the maps whose keys are names (plugin settings, response headers, bundled file maps) are kept
// as written. Throws std::runtime_error when one object spells a key both ways.
nlohmann::json camel_keys(const nlohmann::json& config);

}  // namespace pane::gen
