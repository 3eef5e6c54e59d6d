/*
 * Checks the Windows resource script generated from an app configuration: first as text, then for
 * configuration errors, and, when the MinGW windres tool is installed, by compiling the script and
 * reading the binary .res file back. parse_res splits the compiled file into typed entries, and
 * find picks one by numeric type and name. parse_version walks the nested version-information
 * block so that its fixed numbers and string table can be compared with what the configuration
 * implies. Tests that need windres are skipped when it is absent.
 */
#include "tools/contextgen/ico.hpp"
#include "tools/contextgen/rc.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

using nlohmann::json;
using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

namespace {

// Repository root, used as the windres include folder so that the script's relative icon path
// resolves.
const std::string kRepo = std::string(PANE_SOURCE_DIR) + "/..";
constexpr const char* kWindres = "x86_64-w64-mingw32-windres";

// A configuration with every field the script needs; cases below vary single fields of it.
json kelvara_config() {
  return json{{"productName", "Kelvara"},
              {"version", "1.1.1"},
              {"identifier", "app.kelvara"},
              {"bundle",
               {{"active", true},
                {"icon",
                 {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                  "icons/icon.ico"}}}}};
}

Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Throws instead of returning an empty buffer, so a missing file can't pass as an empty one.
  if (!in) throw std::runtime_error("cannot open " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Little-endian reads. at() throws on a read past the end, so a truncated file fails instead of
// yielding garbage. le32 joins two 16-bit halves, low one first.
uint16_t le16(const Bytes& b, std::size_t at) { return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8); }
uint32_t le32(const Bytes& b, std::size_t at) { return le16(b, at) | uint32_t{le16(b, at + 2)} << 16; }
// Rounds up to a multiple of 4: 13 becomes 16, and 16 stays 16.
std::size_t align4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// One compiled entry: numeric type, numeric name, language, and the entry's data bytes.
struct Resource {
  uint16_t type, name, language;
  Bytes data;
};

// The entries of a compiled .res file (numeric types and names only).
std::vector<Resource> parse_res(const Bytes& b) {
  std::vector<Resource> out;
  // Each entry header starts with the data size and then the header size; the loop stops when
  // fewer than 8 bytes remain.
  for (std::size_t at = 0; at + 8 <= b.size();) {
    const uint32_t data_size = le32(b, at);
    const uint32_t header_size = le32(b, at + 4);
    // 0xffff before the type and before the name marks a numeric id in the next 16 bits; anything
    // else throws.
    if (le16(b, at + 8) != 0xffff || le16(b, at + 12) != 0xffff)
      throw std::runtime_error("named resource");
    // Type is at offset 10 and name at 14; after the name come a 4-byte data version and 2-byte
    // memory flags, so the language sits at 16 + 6.
    Resource r{le16(b, at + 10), le16(b, at + 14), le16(b, at + 16 + 6), {}};
    r.data.assign(b.begin() + static_cast<std::ptrdiff_t>(at + header_size),
                  b.begin() + static_cast<std::ptrdiff_t>(at + header_size + data_size));
    // Entries of type 0 are dropped, such as the empty entry a .res file begins with.
    if (r.type != 0) out.push_back(std::move(r));
    // Data follows the header, and the next entry starts on a 4-byte boundary.
    at = align4(at + header_size + data_size);
  }
  return out;
}

// A node of a version-information block: key, value, children.
struct VersionNode {
  // The key, read up to its null terminator.
  std::u16string key;
  std::u16string text;  // text values, without the terminating null
  Bytes binary;         // binary values
  std::vector<VersionNode> children;
  // Byte length of this node with its children, as stored; it marks where the node ends and where
  // the next sibling starts.
  std::size_t length = 0;
};

VersionNode parse_version(const Bytes& b, std::size_t at) {
  VersionNode n;
  // Header: total length, value length, then a type word where 1 means text.
  n.length = le16(b, at);
  const std::size_t value_length = le16(b, at + 2);
  const bool is_text = le16(b, at + 4) == 1;
  std::size_t p = at + 6;
  // The key is UTF-16 up to a null; the value begins on the next 4-byte boundary after that null.
  for (; le16(b, p) != 0; p += 2) n.key += static_cast<char16_t>(le16(b, p));
  p = align4(p + 2);
  if (is_text) {
    // For text, the value length counts 16-bit characters, null included; nulls are skipped so
    // that text holds only the characters.
    for (std::size_t i = 0; i < value_length; ++i, p += 2)
      if (uint16_t c = le16(b, p)) n.text += static_cast<char16_t>(c);
  } else {
    // For binary, the value length counts bytes.
    n.binary.assign(b.begin() + static_cast<std::ptrdiff_t>(p),
                    b.begin() + static_cast<std::ptrdiff_t>(p + value_length));
    p += value_length;
  }
  // Children follow on 4-byte boundaries until the node's stored length is used up; each step
  // skips the child just parsed by that child's own length. Alignment counts from the start of the
  // entry's data.
  for (p = align4(p); p < at + n.length; p = align4(p + n.children.back().length))
    n.children.push_back(parse_version(b, p));
  return n;
}

// First child with the key; throws when there is none, so a missing block fails the test instead
// of being read as empty.
const VersionNode& child(const VersionNode& n, std::u16string_view key) {
  for (const auto& c : n.children)
    if (c.key == key) return c;
  throw std::runtime_error("no version block child");
}

bool have_windres() {
  // Any non-zero status, including command not found, counts as absent.
  return std::system((std::string(kWindres) + " --version >/dev/null 2>&1").c_str()) == 0;
}

// Compiles a resource script with windres; returns the .res entries.
std::vector<Resource> compile(const std::string& script) {
  // The process id keeps this folder apart from that of another test run going on at the same
  // time.
  const fs::path dir = fs::temp_directory_path() / ("rc_test_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "app.rc", std::ios::binary) << script;
  // The script is run through cpp with the repository root on the include path, and windres's
  // error output goes to a file so that it can be shown.
  const std::string cmd = std::string(kWindres) + " --preprocessor=cpp -I '" + kRepo + "' -O res '" +
                          (dir / "app.rc").string() + "' '" + (dir / "app.res").string() + "' 2>'" +
                          (dir / "err").string() + "'";
  const int status = std::system(cmd.c_str());
  const Bytes err = read_bytes(dir / "err");
  Bytes res;
  if (status == 0) res = read_bytes(dir / "app.res");
  // The folder is removed before throwing, so a failed compile leaves nothing behind.
  fs::remove_all(dir);
  if (status != 0) throw std::runtime_error("windres failed: " + std::string(err.begin(), err.end()));
  return parse_res(res);
}

const Resource& find(const std::vector<Resource>& rs, uint16_t type, uint16_t name) {
  for (const auto& r : rs)
    if (r.type == type && r.name == name) return r;
  throw std::runtime_error("no resource " + std::to_string(type) + "/" + std::to_string(name));
}

}  // namespace

TEST(WindowsResources, ScriptDeclaresIconVersionAndManifest) {
  const std::string rc = pane::gen::windows_resource_script(kelvara_config());
  // The icon gets name 32512, version 1.1.1 becomes 1,1,1,0, and the string block and Translation
  // value both use code page 1200 (0x04b0).
  for (const char* line : {"32512 ICON \"icons/icon.ico\"\n", "FILEVERSION 1,1,1,0\n", "PRODUCTVERSION 1,1,1,0\n",
                           "FILETYPE VFT_APP\n", "BLOCK \"000004b0\"\n", "VALUE \"Translation\", 0x0000, 1200\n",
                           "1 RT_MANIFEST\n", "VALUE \"LegalCopyright\", \"Copyright \u00a9 2026 Kelvara\"\n"})
    EXPECT_NE(rc.find(line), std::string::npos) << line;
}

TEST(WindowsResources, BadConfigurationIsAnError) {
  auto with = [](const char* key, json value) {
    json c = kelvara_config();
    c[key] = std::move(value);
    return c;
  };
  json no_name = kelvara_config();
  no_name.erase("productName");
  struct Case {
    json config;
    const char* error;
  };
  // Versions need exactly three parts, each a number without a leading zero or sign that fits in
  // 16 bits, so 65536 is refused. Identifiers need a dot with non-empty parts on both sides, and
  // the icon list must name an .ico file.
  const Case cases[] = {
      {json::array(), "not an object"},
      {no_name, "missing \"productName\""},
      {with("productName", 7), "\"productName\" is not a string"},
      {with("productName", "Kel\nvara"), "control character"},
      {with("version", "1.1"), "is not major.minor.patch"},
      {with("version", "1.1.1.1"), "is not major.minor.patch"},
      {with("version", ""), "needs numbers"},
      {with("version", "1.65536.0"), "needs numbers"},
      {with("version", "01.1.1"), "needs numbers"},
      {with("version", "1.-1.1"), "needs numbers"},
      {with("identifier", "kelvara"), "not in reverse-domain form"},
      {with("identifier", "app."), "not in reverse-domain form"},
      {with("identifier", "app..x"), "not in reverse-domain form"},
      {with("bundle", json::array()), "\"bundle\" is not an object"},
      {with("bundle", {{"icon", {"icons/32x32.png"}}}), "names no .ico file"},
  };
  for (const Case& c : cases) {
    // The configuration dump labels failures with the row under test.
    SCOPED_TRACE(c.config.dump());
    try {
      pane::gen::windows_resource_script(c.config);
      // Reached only if no exception was thrown.
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

TEST(WindowsResources, WindresBuildsIconGroupAndManifest) {
  if (!have_windres()) GTEST_SKIP() << kWindres << " is not installed";
  const auto rs = compile(pane::gen::windows_resource_script(kelvara_config()));
  // Every entry, icons included, is stored under language 0.
  for (const auto& r : rs) EXPECT_EQ(r.language, 0) << r.type << "/" << r.name;

  // The six images, as stored in the icon file, and a group listing them in order.
  const Bytes ico = read_bytes(kRepo + "/icons/icon.ico");
  const auto entries = pane::gen::ico_directory(ico);
  // The icon file in the repository is expected to hold six images.
  ASSERT_EQ(entries.size(), 6u);
  const Resource& group = find(rs, 14, 32512);
  // Group data: a 6-byte header of reserved word, type and count, then a 14-byte record per image.
  ASSERT_EQ(group.data.size(), 6u + 14 * entries.size());
  EXPECT_EQ(le16(group.data, 2), 1);
  EXPECT_EQ(le16(group.data, 4), entries.size());
  // Widths in the file's own order, not sorted; 0 is how the icon format writes a width of 256.
  const uint8_t widths[] = {32, 16, 24, 48, 64, 0};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    SCOPED_TRACE(i);
    const std::size_t at = 6 + 14 * i;
    EXPECT_EQ(group.data[at], widths[i]);
    EXPECT_EQ(le16(group.data, at + 6), 32);  // bits per pixel
    // The last word of each record is the id of a type 3 image entry, whose bytes must equal that
    // image's data in the .ico file; the size field at offset 8 must match their count.
    const uint16_t id = le16(group.data, at + 12);
    const Bytes& image = find(rs, 3, id).data;
    EXPECT_EQ(image, Bytes(entries[i].data.begin(), entries[i].data.end()));
    EXPECT_EQ(le32(group.data, at + 8), image.size());
  }

  const std::string manifest = pane::gen::windows_manifest();
  // The manifest is stored as entry 1 of type 24 and holds exactly the generated text.
  const Bytes& stored = find(rs, 24, 1).data;
  EXPECT_EQ(std::string(stored.begin(), stored.end()), manifest);
  EXPECT_NE(manifest.find(R"(name="Microsoft.Windows.Common-Controls" version="6.0.0.0")"), std::string::npos);
  EXPECT_NE(manifest.find(">true</longPathAware>"), std::string::npos);
}

TEST(WindowsResources, WindresBuildsVersionInformation) {
  if (!have_windres()) GTEST_SKIP() << kWindres << " is not installed";
  json odd = kelvara_config();
  // Quotes, a backslash and a non-ASCII letter test the escaping in the script; the version
  // carries a pre-release and build suffix.
  odd["productName"] = "K\"el\\vara \u00f6";
  odd["version"] = "2.10.300-rc.1+build.5";
  odd["identifier"] = "com.example.desktop";
  odd["bundle"]["copyright"] = "(c) \"us\"";
  struct Case {
    json config;
    uint32_t version_ms, version_ls;
    std::map<std::u16string, std::u16string> strings;
  };
  // Each version word packs two 16-bit parts, high one first. 1.1.1 gives 0x00010001 and
  // 0x00010000, and 2.10.300 gives 0x0002000a and 0x012c0000 since 300 is 0x12c; the suffix
  // appears only in the strings. CompanyName is the identifier's second part: 'kelvara' from
  // app.kelvara, 'example' from com.example.desktop.
  const Case cases[] = {
      {kelvara_config(), 0x00010001, 0x00010000,
       {{u"CompanyName", u"kelvara"},
        {u"FileDescription", u"Kelvara"},
        {u"FileVersion", u"1.1.1"},
        {u"LegalCopyright", u"Copyright \u00a9 2026 Kelvara"},
        {u"ProductName", u"Kelvara"},
        {u"ProductVersion", u"1.1.1"}}},
      {odd, 0x0002000a, 0x012c0000,
       {{u"CompanyName", u"example"},
        {u"FileDescription", u"K\"el\\vara \u00f6"},
        {u"FileVersion", u"2.10.300-rc.1+build.5"},
        {u"LegalCopyright", u"(c) \"us\""},
        {u"ProductName", u"K\"el\\vara \u00f6"},
        {u"ProductVersion", u"2.10.300-rc.1+build.5"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.dump());
    const auto rs = compile(pane::gen::windows_resource_script(c.config));
    const Resource& res = find(rs, 16, 1);
    const VersionNode root = parse_version(res.data, 0);
    EXPECT_EQ(root.key, u"VS_VERSION_INFO");
    const Bytes& fixed = root.binary;
    // 52 bytes: thirteen 32-bit fields of the fixed file information.
    ASSERT_EQ(fixed.size(), 52u);
    EXPECT_EQ(le32(fixed, 0), 0xfeef04bdu);
    EXPECT_EQ(le32(fixed, 8), c.version_ms);   // file version
    EXPECT_EQ(le32(fixed, 12), c.version_ls);
    EXPECT_EQ(le32(fixed, 16), c.version_ms);  // product version
    EXPECT_EQ(le32(fixed, 20), c.version_ls);
    EXPECT_EQ(le32(fixed, 32), 0x40004u);      // VOS_NT_WINDOWS32
    EXPECT_EQ(le32(fixed, 36), 1u);            // VFT_APP

    const VersionNode& table = child(child(root, u"StringFileInfo"), u"000004b0");
    std::map<std::u16string, std::u16string> strings;
    // Each child of the string table is one key-value pair.
    for (const auto& s : table.children) strings[s.key] = s.text;
    EXPECT_EQ(strings, c.strings);
    // Language 0 and code page 0x04b0, stored little-endian.
    EXPECT_EQ(child(child(root, u"VarFileInfo"), u"Translation").binary, (Bytes{0, 0, 0xb0, 0x04}));
  }
}
