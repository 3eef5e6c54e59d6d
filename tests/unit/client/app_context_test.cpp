/*
 * Checks build_app_context against the embedded assets: that two builds give equal results, that
 * the package identity and configuration hold the expected values, that the default window icon
 * matches the first image decoded from the source icon file, and that the global scripts and start
 * page come out in the expected order and form. Expected values that depend on source files are
 * read from the source directory at test time, so the checks follow those files rather than copies
 * kept in the test.
 */
#include "lib/app_context.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/service.hpp"
#include "tools/contextgen/ico.hpp"

namespace {

// Reads the whole file in binary mode by streaming its buffer into a string; a file that can't be
// opened gives an empty string, so a later comparison fails instead of throwing.
std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Two independent builds compared field by field, so any order or content that differs from one
// build to the next shows up here, down to the resolved command list.
TEST(AppContext, TwoBuildsAreEqual) {
  auto a = kelvara::build_app_context(kelvara::embedded_assets());
  auto b = kelvara::build_app_context(kelvara::embedded_assets());
  EXPECT_EQ(a.config, b.config);
  EXPECT_EQ(a.package_info, b.package_info);
  EXPECT_EQ(a.default_window_icon, b.default_window_icon);
  EXPECT_EQ(a.global_scripts, b.global_scripts);
  EXPECT_EQ(a.acl.manifests(), b.acl.manifests());
  EXPECT_EQ(a.acl.resolved().allowed_commands, b.acl.resolved().allowed_commands);
}

TEST(AppContext, IdentityAndConfiguration) {
  auto ctx = kelvara::build_app_context(kelvara::embedded_assets());
  const auto& info = ctx.package_info;
  EXPECT_EQ(info.name, "Kelvara");
  // The version is checked both as a parsed value with empty pre-release and build parts and as
  // its printed form, covering the parse and to_string together.
  EXPECT_EQ(info.version, (pane::SemVer{1, 1, 1, "", ""}));
  EXPECT_EQ(info.version.to_string(), "1.1.1");
  EXPECT_EQ(info.authors, "Kelvara");
  EXPECT_EQ(info.description, "Kelvara Desktop");
  EXPECT_EQ(info.crate_name, "kelvara");

  const auto& c = ctx.config;
  EXPECT_EQ(c.product_name, "Kelvara");
  EXPECT_EQ(c.version, "1.1.1");
  EXPECT_FALSE(c.identifier.empty());
  EXPECT_TRUE(c.app.windows.empty());
  EXPECT_FALSE(c.app.tray_icon);
  EXPECT_TRUE(c.app.with_global_pane);
  EXPECT_FALSE(c.app.security.csp);
  EXPECT_FALSE(c.app.security.freeze_prototype);
  EXPECT_EQ(c.app.security.pattern, "brownfield");
  EXPECT_FALSE(c.app.security.asset_protocol.enable);
  EXPECT_EQ(c.build.dev_url, "http://localhost:3300/app");
  EXPECT_EQ(c.build.frontend_dist, "../dist");
  EXPECT_TRUE(c.bundle.active);
  EXPECT_EQ(c.bundle.targets, "all");
  EXPECT_EQ(c.bundle.icon, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                     "icons/128x128@2x.png", "icons/icon.icns",
                                                     "icons/icon.ico"}));
  // bundle.rest keeps the settings that have no field of their own, reached as a nested map by
  // key.
  EXPECT_EQ(c.bundle.rest["windows"]["webviewInstallMode"]["type"], "downloadBootstrapper");
  EXPECT_TRUE(c.plugins.empty());

  EXPECT_FALSE(ctx.tray_icon);
  EXPECT_FALSE(ctx.pinned_bytes);
}

TEST(AppContext, WindowIconIsTheIcoFirstImage) {
  auto ctx = kelvara::build_app_context(kelvara::embedded_assets());
  ASSERT_TRUE(ctx.default_window_icon);
  const auto& icon = *ctx.default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // A 32 by 32 image at four bytes per pixel is 32 * 32 * 4 = 4096 bytes.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  const std::string ico = read(KELVARA_SOURCE_DIR "/icons/icon.ico");
  // The expected pixels come from decoding the same icon file, so the test ties the icon to the
  // file's first image rather than to fixed bytes.
  auto expected =
      pane::gen::ico_first_image({reinterpret_cast<const uint8_t*>(ico.data()), ico.size()});
  EXPECT_TRUE(std::equal(icon.rgba.begin(), icon.rgba.end(), expected.rgba.begin(),
                         expected.rgba.end()));
}

TEST(AppContext, ScriptsAndStartPage) {
  auto ctx = kelvara::build_app_context(kelvara::embedded_assets());
  ASSERT_TRUE(ctx.global_scripts);
  ASSERT_EQ(ctx.global_scripts->size(), 5u);
  for (auto s : *ctx.global_scripts) EXPECT_TRUE(s.ends_with("\n"));
  // The framework's script, then the core plugins' scripts in name order.
  std::string framework = read(KELVARA_SOURCE_DIR "/pane/js/pane.js");
  // If the core directory is missing, the first script must equal the framework script alone.
  std::vector<std::filesystem::path> core;
  if (std::filesystem::is_directory(KELVARA_SOURCE_DIR "/pane/js/core"))
    for (const auto& e : std::filesystem::directory_iterator(KELVARA_SOURCE_DIR "/pane/js/core"))
      if (e.path().extension() == ".js") core.push_back(e.path());
  std::sort(core.begin(), core.end());
  for (const auto& path : core) framework += read(path.string());
  EXPECT_EQ((*ctx.global_scripts)[0], framework);

  // Only the start page is served, it is found by its exact key, and it has no CSP hashes.
  EXPECT_EQ(ctx.assets->keys(), (std::vector<std::string_view>{"/index.html"}));
  auto page = ctx.assets->get("/index.html");
  ASSERT_TRUE(page);
  const std::string html(page->begin(), page->end());
  EXPECT_NE(html.find("<title>Kelvara</title>"), std::string::npos);
  EXPECT_FALSE(ctx.assets->get("index.html"));  // keys match exactly
  EXPECT_TRUE(ctx.assets->csp_hashes("/index.html").empty());
}

}  // namespace
