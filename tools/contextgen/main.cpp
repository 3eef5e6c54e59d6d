// contextgen: turns the build-time inputs into the C++ literals of the application context.
//
//   contextgen --root DIR --origin URL --out FILE
//
// Reads DIR/config/pane.conf.json, DIR/config/package.json, the front-end folder the
// configuration names, the bundle's .ico, and the shell's page scripts in DIR/pane/js.

#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/contextgen/acl_gen.hpp"
#include "tools/contextgen/config_keys.hpp"
#include "tools/contextgen/emit.hpp"
#include "tools/contextgen/ico.hpp"
#include "tools/contextgen/rc.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using pane::gen::camel_keys;
using pane::gen::cpp_bytes;
using pane::gen::cpp_json;
using pane::gen::cpp_string;
using pane::gen::cpp_text;

namespace {

// The literal the start page carries as its built-in application address.
constexpr std::string_view kBuiltInAppUrl = "https://kelvara.app/app";

// The global script API first, then the plugins' members.
const char* const kScripts[] = {"pane.js", "dialog.js", "notification.js", "process.js",
                                "shell.js"};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

json read_json(const fs::path& p) {
  try {
    return json::parse(read_file(p));
  } catch (const json::exception& e) {
    throw std::runtime_error(p.string() + ": " + e.what());
  }
}

json bundle_defaults() {
  return {
      {"active", false},
      {"targets", "all"},
      {"icon", json::array()},
      {"createUpdaterArtifacts", false},
      {"publisher", nullptr},
      {"homepage", nullptr},
      {"resources", nullptr},
      {"copyright", nullptr},
      {"license", nullptr},
      {"licenseFile", nullptr},
      {"category", nullptr},
      {"fileAssociations", nullptr},
      {"shortDescription", nullptr},
      {"longDescription", nullptr},
      {"useLocalToolsDir", false},
      {"externalBin", nullptr},
      {"linux",
       {{"appimage", {{"bundleMediaFramework", false}, {"files", json::object()}}},
        {"deb", {{"files", json::object()}}},
        {"rpm", {{"release", "1"}, {"epoch", 0}, {"files", json::object()}}}}},
      {"macOS",
       {{"frameworks", nullptr},
        {"files", json::object()},
        {"minimumSystemVersion", "10.13"},
        {"hardenedRuntime", true},
        {"dmg",
         {{"windowSize", {{"width", 660}, {"height", 400}}},
          {"appPosition", {{"x", 180}, {"y", 170}}},
          {"applicationFolderPosition", {{"x", 480}, {"y", 170}}}}}}},
      {"iOS", {{"minimumSystemVersion", "14.0"}}},
      {"android", {{"minSdkVersion", 24}, {"autoIncrementVersionCode", false}}},
      {"windows",
       {{"digestAlgorithm", nullptr},
        {"certificateThumbprint", nullptr},
        {"timestampUrl", nullptr},
        {"tsp", false},
        {"webviewInstallMode", {{"type", "downloadBootstrapper"}, {"silent", true}}},
        {"allowDowngrades", true},
        {"minimumWebview2Version", nullptr},
        {"wix", nullptr},
        {"nsis", nullptr},
        {"signCommand", nullptr}}},
  };
}

// Objects merge key by key; anything else replaces.
void merge(json& base, const json& over) {
  for (const auto& [k, v] : over.items()) {
    if (v.is_object() && base.contains(k) && base[k].is_object()) {
      merge(base[k], v);
    } else {
      base[k] = v;
    }
  }
}

std::string opt_string(const json& obj, const char* key) {
  if (!obj.contains(key) || obj[key].is_null()) return "std::nullopt";
  return cpp_string(obj[key].get<std::string>());
}

void require_keys(const json& obj, const std::string& where, std::initializer_list<const char*> keys) {
  if (!obj.is_object()) throw std::runtime_error(where + ": expected an object");
  for (const auto& [k, v] : obj.items()) {
    if (std::find_if(keys.begin(), keys.end(), [&](const char* x) { return k == x; }) == keys.end())
      throw std::runtime_error(where + ": unknown key \"" + k + "\"");
  }
}

std::string brotli(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                             bytes.size(), reinterpret_cast<const uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != s.npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Leaves an unchanged file alone so nothing downstream rebuilds.
void write_if_changed(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ifstream old(path, std::ios::binary);
  std::ostringstream prev;
  if (old) prev << old.rdbuf();
  if (old && prev.str() == text) return;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

struct Args {
  fs::path root, out;
  std::string origin;
};

Args parse_args(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "--root") a.root = argv[i + 1];
    else if (k == "--out") a.out = argv[i + 1];
    else if (k == "--origin") a.origin = argv[i + 1];
    else throw std::runtime_error("unknown argument " + k);
  }
  if (a.root.empty() || a.out.empty() || a.origin.empty())
    throw std::runtime_error("usage: contextgen --root DIR --origin URL --out FILE");
  if (a.origin.rfind("https://", 0) != 0 || a.origin.back() == '/' ||
      a.origin.find_first_of("/?#", 8) != std::string::npos)
    throw std::runtime_error("the service origin must be https://<domain> without a path");
  return a;
}

void generate(const Args& args) {
  const fs::path config_dir = args.root / "config";
  const json config = camel_keys(read_json(config_dir / "pane.conf.json"));
  const json package = read_json(config_dir / "package.json");
  require_keys(config, "pane.conf.json",
               {"$schema", "productName", "mainBinaryName", "version", "identifier", "app",
                "build", "bundle", "plugins"});
  const json& app = config.at("app");
  require_keys(app, "app",
               {"windows", "security", "trayIcon", "macOSPrivateApi", "withGlobalPane",
                "enableGTKAppId"});
  const json security = app.value("security", json::object());
  require_keys(security, "app.security",
               {"csp", "devCsp", "freezePrototype", "dangerousDisableAssetCspModification",
                "assetProtocol", "pattern", "capabilities", "headers"});
  const json& build = config.at("build");
  require_keys(build, "build",
               {"runner", "devUrl", "frontendDist", "beforeDevCommand", "beforeBuildCommand",
                "beforeBundleCommand", "features", "removeUnusedCommands",
                "additionalWatchFolders"});
  json bundle = bundle_defaults();
  merge(bundle, config.value("bundle", json::object()));

  std::ostringstream o;
  o << std::boolalpha;
  o << "// Generated by contextgen. Do not edit.\n"
       "#include \"lib/generated.hpp\"\n\n"
       "#include <array>\n\n"
       "namespace kelvara::gen {\n\n";

  o << "const std::string_view kProductName = " << cpp_text(config.at("productName")) << ";\n";
  o << "const std::string_view kVersion = " << cpp_text(config.at("version")) << ";\n";
  o << "const std::string_view kIdentifier = " << cpp_text(config.at("identifier")) << ";\n";
  o << "const std::string_view kDevUrl = " << cpp_text(build.at("devUrl")) << ";\n";
  o << "const std::string_view kFrontendDist = " << cpp_text(build.at("frontendDist")) << ";\n";
  o << "static constexpr std::string_view kBundleIconList[] = {";
  for (const auto& p : bundle.at("icon")) o << cpp_string(p.get<std::string>()) << ", ";
  o << "};\nconst std::span<const std::string_view> kBundleIcons = kBundleIconList;\n\n";

  o << "const std::string_view kPackageName = " << cpp_text(package.at("name")) << ";\n";
  o << "const std::string_view kAuthors = " << cpp_text(package.at("authors")) << ";\n";
  o << "const std::string_view kDescription = " << cpp_text(package.at("description"))
    << ";\n\n";

  // The configuration sections, with the shell's defaults.
  const json asset_protocol = security.value("assetProtocol", json::object());
  const json pattern = security.value("pattern", json{{"use", "brownfield"}});
  o << "pane::Config make_config_sections() {\n  pane::Config c;\n";
  o << "  c.schema = " << opt_string(config, "$schema") << ";\n";
  o << "  c.main_binary_name = " << opt_string(config, "mainBinaryName") << ";\n";
  o << "  c.app.windows = " << cpp_json(app.value("windows", json::array()))
    << ".get<std::vector<nlohmann::json>>();\n";
  o << "  c.app.security.csp = " << opt_string(security, "csp") << ";\n";
  o << "  c.app.security.dev_csp = " << opt_string(security, "devCsp") << ";\n";
  o << "  c.app.security.freeze_prototype = " << security.value("freezePrototype", false) << ";\n";
  o << "  c.app.security.dangerous_disable_asset_csp_modification = "
    << security.value("dangerousDisableAssetCspModification", false) << ";\n";
  o << "  c.app.security.asset_protocol.enable = " << asset_protocol.value("enable", false)
    << ";\n";
  for (const auto& s : asset_protocol.value("scope", json::array()))
    o << "  c.app.security.asset_protocol.scope.push_back(" << cpp_text(s) << ");\n";
  o << "  c.app.security.pattern = " << cpp_text(pattern.at("use")) << ";\n";
  for (const auto& s : security.value("capabilities", json::array()))
    o << "  c.app.security.capabilities.push_back(" << cpp_text(s) << ");\n";
  if (security.contains("headers") && !security["headers"].is_null())
    o << "  c.app.security.headers = " << cpp_json(security["headers"]) << ";\n";
  if (app.contains("trayIcon") && !app["trayIcon"].is_null())
    o << "  c.app.tray_icon = " << cpp_json(app["trayIcon"]) << ";\n";
  o << "  c.app.macos_private_api = " << app.value("macOSPrivateApi", false) << ";\n";
  o << "  c.app.with_global_pane = " << app.value("withGlobalPane", false) << ";\n";
  o << "  c.app.enable_gtk_app_id = " << app.value("enableGTKAppId", false) << ";\n";
  o << "  c.build.runner = " << opt_string(build, "runner") << ";\n";
  o << "  c.build.before_dev_command = " << opt_string(build, "beforeDevCommand") << ";\n";
  o << "  c.build.before_build_command = " << opt_string(build, "beforeBuildCommand") << ";\n";
  o << "  c.build.before_bundle_command = " << opt_string(build, "beforeBundleCommand") << ";\n";
  if (build.contains("features") && !build["features"].is_null())
    o << "  c.build.features = " << cpp_json(build["features"])
      << ".get<std::vector<std::string>>();\n";
  o << "  c.build.remove_unused_commands = " << build.value("removeUnusedCommands", false)
    << ";\n";
  for (const auto& s : build.value("additionalWatchFolders", json::array()))
    o << "  c.build.additional_watch_folders.push_back(" << cpp_text(s) << ");\n";
  o << "  c.bundle.active = " << bundle.at("active").get<bool>() << ";\n";
  const json& targets = bundle.at("targets");
  o << "  c.bundle.targets = "
    << cpp_string(targets.is_string() ? targets.get<std::string>() : targets.dump()) << ";\n";
  json rest = bundle;
  for (const char* k : {"active", "targets", "icon"}) rest.erase(k);
  o << "  c.bundle.rest = " << cpp_json(rest) << ";\n";
  const json plugins = config.value("plugins", json::object());
  for (const auto& [name, settings] : plugins.items())
    o << "  c.plugins.emplace(" << cpp_string(name) << ", " << cpp_json(settings) << ");\n";
  o << "  return c;\n}\n\n";

  // Default window icon: the first image of the bundle's .ico.
  fs::path ico;
  for (const auto& p : bundle.at("icon"))
    if (p.get<std::string>().ends_with(".ico")) ico = args.root / p.get<std::string>();
  if (ico.empty()) throw std::runtime_error("the bundle icon list names no .ico file");
  const std::string ico_bytes = read_file(ico);
  const auto image = pane::gen::ico_first_image(
      {reinterpret_cast<const uint8_t*>(ico_bytes.data()), ico_bytes.size()});
  o << "static constexpr uint8_t kIconPixels[] = "
    << cpp_bytes({reinterpret_cast<const char*>(image.rgba.data()), image.rgba.size()}) << ";\n";
  o << "const std::span<const uint8_t> kWindowIconRgba = kIconPixels;\n";
  o << "const uint32_t kWindowIconWidth = " << image.width << ";\n";
  o << "const uint32_t kWindowIconHeight = " << image.height << ";\n\n";

  // Embedded front-end files, keyed "/<relative path>".
  const fs::path dist = (config_dir / build.at("frontendDist").get<std::string>()).lexically_normal();
  std::map<std::string, fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dist))
    if (e.is_regular_file()) files["/" + e.path().lexically_relative(dist).generic_string()] = e.path();
  if (files.empty()) throw std::runtime_error(dist.string() + " holds no files");
  int n = 0;
  for (const auto& [key, path] : files) {
    std::string bytes = read_file(path);
    if (path.extension() == ".html")
      bytes = replace_all(std::move(bytes), kBuiltInAppUrl, args.origin + "/app");
    o << "static constexpr uint8_t kAsset" << n++ << "[] = " << cpp_bytes(brotli(bytes)) << ";\n";
  }
  o << "static const pane::EmbeddedFile kAssetTable[] = {\n";
  n = 0;
  for (const auto& [key, path] : files) o << "    {" << cpp_string(key) << ", kAsset" << n++ << "},\n";
  o << "};\nconst std::span<const pane::EmbeddedFile> kAssetFiles = kAssetTable;\n\n";

  // The shell's page scripts, in list order.
  o << "static constexpr std::string_view kScriptList[] = {\n";
  for (const char* name : kScripts) {
    std::string src = read_file(args.root / "pane" / "js" / name);
    if (src.empty() || src.back() != '\n') src += '\n';
    // The framework's script carries the core plugins' page APIs too: pane/js/core/*.js.
    if (name == std::string_view("pane.js") && fs::is_directory(args.root / "pane" / "js" / "core")) {
      std::vector<fs::path> parts;
      for (const auto& e : fs::directory_iterator(args.root / "pane" / "js" / "core"))
        if (e.path().extension() == ".js") parts.push_back(e.path());
      std::sort(parts.begin(), parts.end());
      for (const auto& part : parts) {
        src += read_file(part);
        if (src.back() != '\n') src += '\n';
      }
    }
    o << "    " << cpp_string(src) << ",\n";
  }
  o << "};\nconst std::span<const std::string_view> kGlobalScripts = kScriptList;\n\n";

  o << "}  // namespace kelvara::gen\n";

  write_if_changed(args.out, o.str());
  // The access-control tables: the manifests and the capability, resolved.
  fs::path acl = args.out;
  acl.replace_filename(args.out.stem().string() + "_acl.cpp");
  write_if_changed(acl, pane::gen::generate_acl_source(
                            pane::gen::load_acl_inputs(args.root, args.origin, "kAcl")));
  // The Windows program resources, for a Windows build of the client.
  fs::path rc = args.out;
  write_if_changed(rc.replace_extension(".rc"), pane::gen::windows_resource_script(config));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    generate(parse_args(argc, argv));
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "contextgen: " << e.what() << "\n";
    return 1;
  }
}
