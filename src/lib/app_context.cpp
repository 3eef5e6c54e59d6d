#include "lib/app_context.hpp"

#include "lib/generated.hpp"
#include "pane/result.hpp"

namespace kelvara {

std::unique_ptr<pane::Assets> embedded_assets() {
  return std::make_unique<pane::EmbeddedAssets>(gen::kAssetFiles);
}

pane::Context build_app_context(std::unique_ptr<pane::Assets> assets) {
  pane::Context ctx;

  ctx.config = gen::make_config_sections();
  ctx.config.product_name = std::string(gen::kProductName);
  ctx.config.version = std::string(gen::kVersion);
  ctx.config.identifier = std::string(gen::kIdentifier);
  ctx.config.build.dev_url = std::string(gen::kDevUrl);
  ctx.config.build.frontend_dist = std::string(gen::kFrontendDist);
  for (std::string_view icon : gen::kBundleIcons) ctx.config.bundle.icon.emplace_back(icon);

  std::string error;
  auto version = pane::SemVer::parse(gen::kVersion, &error);
  if (!version) throw pane::Error(error);
  ctx.package_info = pane::PackageInfo{std::string(gen::kProductName), std::move(*version),
                                       gen::kAuthors, gen::kDescription, gen::kPackageName};

  ctx.default_window_icon =
      pane::Image{gen::kWindowIconRgba, gen::kWindowIconWidth, gen::kWindowIconHeight};
  ctx.assets = std::move(assets);
  ctx.global_scripts.emplace(gen::kGlobalScripts.begin(), gen::kGlobalScripts.end());
  return ctx;
}

}  // namespace kelvara
