#pragma once
// The application context: everything the build fixed about the application, in one record.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pane/acl.hpp"
#include "pane/semver.hpp"

namespace pane {

struct SecurityConfig {
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  bool freeze_prototype = false;
  bool dangerous_disable_asset_csp_modification = false;
  struct AssetProtocol {
    std::vector<std::string> scope;
    bool enable = false;
    bool operator==(const AssetProtocol&) const = default;
  } asset_protocol;
  std::string pattern = "brownfield";
  std::vector<std::string> capabilities;
  std::optional<nlohmann::json> headers;
  bool operator==(const SecurityConfig&) const = default;
};

struct AppConfig {
  std::vector<nlohmann::json> windows;
  SecurityConfig security;
  std::optional<nlohmann::json> tray_icon;
  bool macos_private_api = false;
  bool with_global_pane = false;  // the global script API object in every page
  bool enable_gtk_app_id = false;
  bool operator==(const AppConfig&) const = default;
};

struct BuildConfig {
  std::optional<std::string> runner;
  std::optional<std::string> dev_url;  // parsed and serialized at start-up
  std::optional<std::string> frontend_dist;
  std::optional<std::string> before_dev_command;
  std::optional<std::string> before_build_command;
  std::optional<std::string> before_bundle_command;
  std::optional<std::vector<std::string>> features;
  bool remove_unused_commands = false;
  std::vector<std::string> additional_watch_folders;
  bool operator==(const BuildConfig&) const = default;
};

struct BundleConfig {
  bool active = false;
  std::string targets = "all";
  std::vector<std::string> icon;
  // Every other key, as the configuration document holds it after defaults are applied
  // (packaging sections for Linux, macOS, iOS, Android and Windows, and the optional texts).
  nlohmann::json rest = nlohmann::json::object();
  bool operator==(const BundleConfig&) const = default;
};

struct Config {
  std::optional<std::string> schema;
  std::optional<std::string> product_name;
  std::optional<std::string> main_binary_name;
  std::optional<std::string> version;
  std::string identifier;
  AppConfig app;
  BuildConfig build;
  BundleConfig bundle;
  std::map<std::string, nlohmann::json> plugins;
  bool operator==(const Config&) const = default;
};

struct PackageInfo {
  std::string name;
  SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view crate_name;
  bool operator==(const PackageInfo&) const = default;
};

// RGBA pixels (not premultiplied), top row first, borrowed from constant data.
struct Image {
  std::span<const uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Image& o) const {
    return width == o.width && height == o.height &&
           std::equal(rgba.begin(), rgba.end(), o.rgba.begin(), o.rgba.end());
  }
};

// The embedded front-end files.
class Assets {
 public:
  virtual ~Assets() = default;
  virtual void setup() {}
  // The file stored under exactly `key` ("/index.html"), decompressed; nullopt when absent.
  virtual std::optional<std::vector<uint8_t>> get(std::string_view key) const = 0;
  virtual std::vector<std::string_view> keys() const = 0;
  virtual std::vector<std::string_view> csp_hashes(std::string_view html_path) const = 0;
};

// Brotli-compressed files compiled into the program.
struct EmbeddedFile {
  std::string_view key;
  std::span<const uint8_t> brotli;
};

class EmbeddedAssets final : public Assets {
 public:
  explicit EmbeddedAssets(std::span<const EmbeddedFile> files,
                          std::span<const std::string_view> global_csp = {})
      : files_(files), global_csp_(global_csp) {}
  std::optional<std::vector<uint8_t>> get(std::string_view key) const override;
  std::vector<std::string_view> keys() const override;
  std::vector<std::string_view> csp_hashes(std::string_view html_path) const override;

 private:
  std::span<const EmbeddedFile> files_;
  std::span<const std::string_view> global_csp_;
};

// The local scheme's lookup: the path, then path + ".html", then path + "/index.html",
// then "index.html". Returns the key found and the bytes.
std::optional<std::pair<std::string, std::vector<uint8_t>>> resolve_asset(const Assets& assets,
                                                                           std::string_view path);

struct Context {
  Config config;
  PackageInfo package_info;
  std::optional<std::vector<uint8_t>> pinned_bytes;  // kept, never read here
  std::optional<Image> default_window_icon;
  std::optional<Image> tray_icon;
  AccessControl acl;
  std::unique_ptr<Assets> assets;
  std::optional<std::vector<std::string_view>> global_scripts;
};

}  // namespace pane
