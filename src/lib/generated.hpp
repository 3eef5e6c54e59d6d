#pragma once
// Literals written by the build (tools/contextgen) from config/, dist/, icons/ and pane/.

#include <cstdint>
#include <span>
#include <string_view>

#include "pane/context.hpp"
#include "pane/core/acl_literals.hpp"

namespace kelvara::gen {

extern const std::string_view kProductName;
extern const std::string_view kVersion;
extern const std::string_view kIdentifier;
extern const std::string_view kDevUrl;
extern const std::string_view kFrontendDist;
extern const std::span<const std::string_view> kBundleIcons;

extern const std::string_view kPackageName;
extern const std::string_view kAuthors;
extern const std::string_view kDescription;

// Every configuration value but the five above, with the shell's defaults applied.
pane::Config make_config_sections();

extern const std::span<const uint8_t> kWindowIconRgba;
extern const uint32_t kWindowIconWidth;
extern const uint32_t kWindowIconHeight;

extern const std::span<const pane::EmbeddedFile> kAssetFiles;
extern const std::span<const std::string_view> kGlobalScripts;

// The manifests and the allowed-command table the capability resolves to.
extern const pane::AclLiterals kAcl;


}  // namespace kelvara::gen
