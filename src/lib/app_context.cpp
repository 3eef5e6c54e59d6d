/*
 * Assembles the application's pane::Context from the build-generated literals in gen:
 * configuration sections, product identity, development URL, package info, access control, window
 * icon, assets and global scripts. The three parses of fixed text (the URL, the version and the
 * access-control tables) each run inside expect_parse, so a failure throws pane::Error naming the
 * file and line of that call. build_app_context takes the asset source as a parameter, and
 * embedded_assets is one such source.
 */
#include "lib/app_context.hpp"

#include "lib/generated.hpp"
#include "pane/core/url.hpp"
#include "pane/result.hpp"

#include <source_location>

namespace kelvara {
namespace {

// Runs a parse of fixed texts; a failure names this call's source position.
template <class F>
auto expect_parse(F&& parse, std::source_location at = std::source_location::current()) {
  try {
    return parse();
  } catch (const std::exception& e) {
    std::string_view file = at.file_name();
    // Trims the path to begin at "src/lib/", giving e.g. "src/lib/app_context.cpp:113: expected a
    // successful parse: ...". A path without that part is kept whole.
    if (size_t src = file.rfind("src/lib/"); src != file.npos) file.remove_prefix(src);
    throw pane::Error(std::string(file) + ":" + std::to_string(at.line()) +
                      ": expected a successful parse: " + e.what());
  }
}

}  // namespace

std::unique_ptr<pane::Assets> embedded_assets() {
  return std::make_unique<pane::EmbeddedAssets>(gen::kAssetFiles);
}

pane::Context build_app_context(std::unique_ptr<pane::Assets> assets) {
  pane::Context ctx;

  // The generated sections come first, so the five identity fields assigned after them are the
  // values that stay.
  ctx.config = gen::make_config_sections();
  ctx.config.product_name = std::string(gen::kProductName);
  ctx.config.version = std::string(gen::kVersion);
  ctx.config.identifier = std::string(gen::kIdentifier);
  ctx.config.build.frontend_dist = std::string(gen::kFrontendDist);
  for (std::string_view icon : gen::kBundleIcons) ctx.config.bundle.icon.emplace_back(icon);

  ctx.config.build.dev_url = expect_parse([] {
    auto url = pane::Url::parse(gen::kDevUrl);
    if (!url) throw pane::Error("invalid URL \"" + std::string(gen::kDevUrl) + "\"");
    // The stored development URL is the parsed href, not the literal text.
    return url->href();
  });

  pane::SemVer version = expect_parse([] {
    std::string error;
    auto v = pane::SemVer::parse(gen::kVersion, &error);
    if (!v) throw pane::Error(error);
    return std::move(*v);
  });
  // The version is moved in from the parse above, not parsed again.
  ctx.package_info = pane::PackageInfo{std::string(gen::kProductName), std::move(version),
                                       gen::kAuthors, gen::kDescription, gen::kPackageName};

  ctx.acl = expect_parse([] { return pane::build_access_control(gen::kAcl); });
  ctx.default_window_icon =
      pane::Image{gen::kWindowIconRgba, gen::kWindowIconWidth, gen::kWindowIconHeight};
  ctx.assets = std::move(assets);
  ctx.global_scripts.emplace(gen::kGlobalScripts.begin(), gen::kGlobalScripts.end());
  return ctx;
}

}  // namespace kelvara
