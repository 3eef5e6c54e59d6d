/*
 * Builds the text of a Windows resource script from the parsed application configuration: an icon,
 * a version resource and the application manifest embedded line by line. windows_resource_script
 * reads the product name, version and identifier with text, splits the version with
 * version_numbers, derives the company name and icon path, and quotes each configuration-derived
 * string through literal. Every error throws std::runtime_error with a common prefix, so bad
 * configuration stops generation.
 */
#include "tools/contextgen/rc.hpp"

#include <array>
#include <charconv>
#include <stdexcept>
#include <string_view>

namespace pane::gen {
namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("resource script: " + what);
}

// Tries key, then alias; an empty alias or a non-object is skipped. A key that is present but not
// a string fails at once instead of falling back to the alias, and if neither is found the error
// names key.
std::string text(const nlohmann::json& object, std::string_view key, std::string_view alias = {}) {
  for (std::string_view k : {key, alias}) {
    if (k.empty() || !object.is_object()) continue;
    const auto it = object.find(k);
    if (it == object.end()) continue;
    if (!it->is_string()) fail("\"" + std::string(k) + "\" is not a string");
    return it->get<std::string>();
  }
  fail("missing \"" + std::string(key) + "\"");
}

// A string literal of the script: quotes doubled, backslashes escaped.
std::string literal(std::string_view s) {
  // Quotes are doubled and backslashes escaped, so a"b\c becomes "a""b\\c"; control characters are
  // refused, which is why line breaks are added as escapes afterwards.
  std::string out = "\"";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) fail("control character in \"" + std::string(s) + "\"");
    if (c == '"') out += '"';
    if (c == '\\') out += '\\';
    out += c;
  }
  return out + '"';
}

// Major, minor and patch of a semantic version; each must fit the 16 bits
// that a Windows version field has.
std::array<unsigned, 3> version_numbers(const std::string& version) {
  std::array<unsigned, 3> parts{};
  const char* p = version.data();
  const char* end = p + version.size();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) {
      if (p == end || *p != '.') fail("version \"" + version + "\" is not major.minor.patch");
      ++p;
    }
    const char* start = p;
    // from_chars rejects a sign and reports values too large for unsigned; a leading zero is
    // refused unless the number is just 0, so 1.02.3 fails.
    const auto [next, ec] = std::from_chars(p, end, parts[i]);
    if (ec != std::errc{} || (next - start > 1 && *start == '0') || parts[i] > 0xffff)
      fail("version \"" + version + "\" needs numbers from 0 to 65535");
    p = next;
  }
  if (p != end && *p != '-' && *p != '+') fail("version \"" + version + "\" is not major.minor.patch");
  return parts;
}

// The publisher, else the organisation of a reverse-domain identifier
// ("app.kelvara" -> "kelvara").
std::string company(const nlohmann::json& bundle, const std::string& identifier) {
  // A present publisher must be a string; a null value fails in text instead of falling through to
  // the identifier.
  if (bundle.contains("publisher")) return text(bundle, "publisher");
  const auto first = identifier.find('.');
  const auto second = first == std::string::npos ? first : identifier.find('.', first + 1);
  // Refused: no dot, a leading dot, nothing after the first dot, or an empty second label;
  // com.example.app gives example and a.b gives b.
  if (first == 0 || first == std::string::npos || first + 1 == identifier.size() || second == first + 1)
    fail("identifier \"" + identifier + "\" is not in reverse-domain form");
  return identifier.substr(first + 1, second == std::string::npos ? second : second - first - 1);
}

std::string icon_path(const nlohmann::json& bundle) {
  // Without an icon key the default path is used; otherwise the first string entry ending in .ico
  // wins and non-strings are skipped.
  if (!bundle.contains("icon")) return "icons/icon.ico";
  const auto& icons = bundle["icon"];
  if (!icons.is_array()) fail("\"bundle.icon\" is not a list");
  for (const auto& icon : icons)
    if (icon.is_string() && icon.get<std::string>().ends_with(".ico")) return icon.get<std::string>();
  fail("\"bundle.icon\" names no .ico file");
}

constexpr std::string_view kManifest =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<assembly xmlns="urn:schemas-microsoft-com:asm.v1" manifestVersion="1.0">
  <dependency>
    <dependentAssembly>
      <assemblyIdentity type="win32" name="Microsoft.Windows.Common-Controls" version="6.0.0.0" processorArchitecture="*" publicKeyToken="6595b64144ccf1df" language="*"/>
    </dependentAssembly>
  </dependency>
  <application xmlns="urn:schemas-microsoft-com:asm.v3">
    <windowsSettings>
      <longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>
    </windowsSettings>
  </application>
</assembly>
)";

// The embedding loop finds each line by its newline; a last line without one would make find
// return npos, remove_prefix(npos + 1) remove nothing, and the loop never end.
static_assert(kManifest.ends_with('\n'));

}  // namespace

// Returns a copy of the same manifest text that the resource script embeds.
std::string windows_manifest() { return std::string(kManifest); }

std::string windows_resource_script(const nlohmann::json& config) {
  if (!config.is_object()) fail("the configuration is not an object");
  const std::string product = text(config, "productName", "product-name");
  const std::string version = text(config, "version");
  const std::string identifier = text(config, "identifier");
  const auto [major, minor, patch] = version_numbers(version);
  static const nlohmann::json no_bundle = nlohmann::json::object();
  const nlohmann::json& bundle = config.contains("bundle") ? config["bundle"] : no_bundle;
  if (!bundle.is_object()) fail("\"bundle\" is not an object");
  const std::string copyright =
      bundle.contains("copyright") ? text(bundle, "copyright") : "Copyright \u00a9 2026 " + product;
  // The fourth field is always zero: 1.2.3 becomes 1,2,3,0.
  const std::string numbers =
      std::to_string(major) + "," + std::to_string(minor) + "," + std::to_string(patch) + ",0";

  std::string rc;
  rc += "// Generated from the application configuration.\n";
  rc += "#pragma code_page(65001)\n";
  rc += "LANGUAGE 0, 0\n\n";
  // Each symbol is defined only if the including context has not already defined it.
  rc += "#ifndef VS_VERSION_INFO\n#define VS_VERSION_INFO 1\n#endif\n";
  rc += "#ifndef VOS_NT_WINDOWS32\n#define VOS_NT_WINDOWS32 0x40004L\n#endif\n";
  rc += "#ifndef VFT_APP\n#define VFT_APP 0x1L\n#endif\n";
  rc += "#ifndef RT_MANIFEST\n#define RT_MANIFEST 24\n#endif\n\n";
  rc += "// Images 32, 16, 24, 48, 64 and 256 px, PNG-compressed, 32 bits per pixel.\n";
  rc += "32512 ICON " + literal(icon_path(bundle)) + "\n\n";
  rc += "VS_VERSION_INFO VERSIONINFO\n";
  rc += "FILEVERSION " + numbers + "\n";
  rc += "PRODUCTVERSION " + numbers + "\n";
  rc += "FILEFLAGSMASK 0x3fL\nFILEFLAGS 0x0L\nFILEOS VOS_NT_WINDOWS32\nFILETYPE VFT_APP\nFILESUBTYPE 0x0L\n";
  rc += "BEGIN\n  BLOCK \"StringFileInfo\"\n  BEGIN\n    BLOCK \"000004b0\"\n    BEGIN\n";
  const std::pair<const char*, std::string> strings[] = {
      {"CompanyName", company(bundle, identifier)},
      {"FileDescription", product},
      {"FileVersion", version},
      {"LegalCopyright", copyright},
      {"ProductName", product},
      {"ProductVersion", version},
  };
  for (const auto& [key, value] : strings)
    rc += std::string("      VALUE \"") + key + "\", " + literal(value) + "\n";
  rc += "    END\n  END\n  BLOCK \"VarFileInfo\"\n  BEGIN\n    VALUE \"Translation\", 0x0000, 1200\n  END\nEND\n\n";
  rc += "1 RT_MANIFEST\nBEGIN\n";
  for (std::string_view m = kManifest; !m.empty();) {
    const auto eol = m.find('\n');
    std::string line = literal(m.substr(0, eol));
    // The escape goes before the closing quote, so each stored manifest line keeps its newline
    // inside the string.
    line.insert(line.size() - 1, "\\n");
    rc += "  " + line + "\n";
    m.remove_prefix(eol + 1);
  }
  rc += "END\n";
  return rc;
}

}  // namespace pane::gen
