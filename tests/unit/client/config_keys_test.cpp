// The generator's reading of the configuration's key spellings.
#include "tools/contextgen/config_keys.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;

// Dashed keys become camelCase at every depth, including inside array elements such as the windows
// list, while "$schema" and all values are left as they are.
TEST(ConfigKeys, SchemaKeysTakeTheirCamelCaseForm) {
  const json in = json::parse(R"({
    "$schema": "x", "product-name": "Kelvara", "version": "1.1.1",
    "app": {"windows": [{"min-width": 1}], "security": {"freeze-prototype": false,
            "asset-protocol": {"enable": false}}, "with-global-pane": true},
    "bundle": {"active": true, "linux": {"deb": {"files": {"/usr/share/a-b": "x-y"}}}}
  })");
  const json out = pane::gen::camel_keys(in);
  EXPECT_EQ(out["$schema"], "x");
  EXPECT_EQ(out["productName"], "Kelvara");
  EXPECT_EQ(out["app"]["windows"][0]["minWidth"], 1);
  EXPECT_EQ(out["app"]["security"]["freezePrototype"], false);
  EXPECT_EQ(out["app"]["security"]["assetProtocol"]["enable"], false);
  EXPECT_EQ(out["app"]["withGlobalPane"], true);
  // The keys under files are paths, not field names, so they keep their dashes.
  EXPECT_EQ(out["bundle"]["linux"]["deb"]["files"], json({{"/usr/share/a-b", "x-y"}}));
}

// Plugin names, the settings under them and HTTP header names are not schema fields, so these
// subtrees come out identical to the input.
TEST(ConfigKeys, NamesKeepTheirSpelling) {
  const json in = json::parse(R"({
    "plugins": {"my-plugin": {"some-setting": 1}},
    "app": {"security": {"headers": {"Cross-Origin-Opener-Policy": "same-origin"}}}
  })");
  const json out = pane::gen::camel_keys(in);
  EXPECT_EQ(out["plugins"], in["plugins"]);
  EXPECT_EQ(out["app"]["security"]["headers"], in["app"]["security"]["headers"]);
}

// Both spellings would turn into the same key, so camel_keys throws runtime_error rather than
// keeping one of the two values.
TEST(ConfigKeys, AKeySpelledBothWaysIsAnError) {
  const json in = json::parse(R"({"productName": "A", "product-name": "B"})");
  EXPECT_THROW(pane::gen::camel_keys(in), std::runtime_error);
}

}  // namespace
