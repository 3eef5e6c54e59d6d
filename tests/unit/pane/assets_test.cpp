/*
 * Tests for embedded assets and the lookup built on them. Files are stored as brotli-compressed
 * bytes in EmbeddedFile entries, and EmbeddedAssets finds them by exact key and decompresses on
 * each get. resolve_asset maps request paths to keys, falling back to index pages and finally
 * /index.html. mime_type_for_path picks a content type from the extension. The helpers compress
 * test text with the brotli encoder, so every stored entry is a real brotli stream.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pane/context.hpp"
#include "pane/core/mime.hpp"

namespace {

std::vector<uint8_t> brotli(const std::string& text) {
  // The buffer is sized to the encoder's worst-case bound plus slack. BrotliEncoderCompress writes
  // the real output length back into size, which then trims the vector.
  std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                    text.size(), reinterpret_cast<const uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

std::string text(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// A table of files whose content is their own key, plus the compressed bytes kept alive.
struct Table {
  std::vector<std::vector<uint8_t>> data;
  std::vector<pane::EmbeddedFile> files;
  explicit Table(std::vector<std::string_view> keys) {
    data.reserve(keys.size());
    for (auto k : keys) data.push_back(brotli(std::string(k)));
    // Entries pair key i with data[i], so each file's decompressed content equals its own key.
    for (size_t i = 0; i < keys.size(); ++i) files.push_back({keys[i], data[i]});
  }
  pane::EmbeddedAssets assets() const { return pane::EmbeddedAssets(files); }
};

}  // namespace

TEST(EmbeddedAssets, DecompressesOnEveryLookup) {
  std::string big;
  // The loop grows about 300 KB of lines whose numbers vary (i*7919 mod 10007), far larger than
  // the other cases.
  for (int i = 0; big.size() < 300000; ++i) big += "line " + std::to_string(i * 7919 % 10007) + "\n";
  // Covers empty content, short HTML, content with embedded NUL bytes (length 5 given so they are
  // kept) and the large text.
  const std::string contents[] = {"", "<!doctype html><title>x</title>", std::string("a\0b\0c", 5), big};
  for (const auto& c : contents) {
    auto compressed = brotli(c);
    pane::EmbeddedFile file{"/f", compressed};
    pane::EmbeddedAssets assets(std::span(&file, 1));
    // A second lookup must return the same bytes, so get works again after its first use.
    for (int round = 0; round < 2; ++round) {
      auto got = assets.get("/f");
      ASSERT_TRUE(got) << c.size();
      EXPECT_EQ(text(*got), c);
    }
  }
}

TEST(EmbeddedAssets, KeysMatchExactly) {
  Table t({"/index.html", "/a/b.js"});
  auto assets = t.assets();
  EXPECT_EQ(assets.keys(), (std::vector<std::string_view>{"/index.html", "/a/b.js"}));
  // Keys match byte for byte: a missing leading slash, changed case, trailing slash, missing
  // extension, empty key or trailing space all miss.
  for (std::string_view miss : {"index.html", "/Index.html", "/index.html/", "/index", "", "/a/b.js "})
    EXPECT_FALSE(assets.get(miss)) << miss;
  EXPECT_EQ(text(*assets.get("/a/b.js")), "/a/b.js");
}

TEST(EmbeddedAssets, BadBrotliIsAbsentNotACrash) {
  auto good = brotli("hello hello hello hello");
  // Three broken inputs: the last two bytes cut off, one extra byte after a complete stream, and
  // bytes that are not a brotli stream; each must read as absent.
  std::vector<uint8_t> truncated(good.begin(), good.end() - 2);
  std::vector<uint8_t> trailing = good;
  trailing.push_back(0x42);
  std::vector<uint8_t> garbage{0xff, 0xff, 0xff, 0x00, 0x13};
  for (const auto* bytes : {&truncated, &trailing, &garbage}) {
    pane::EmbeddedFile file{"/f", *bytes};
    EXPECT_FALSE(pane::EmbeddedAssets(std::span(&file, 1)).get("/f"));
  }
}

TEST(EmbeddedAssets, CspHashesAreTheGlobalList) {
  const std::string_view global[] = {"'sha256-a'", "'sha256-b'"};
  // The hashes for a path are the global list given at construction, and an empty list when none
  // was given.
  pane::EmbeddedAssets assets({}, global);
  EXPECT_EQ(assets.csp_hashes("/index.html"), (std::vector<std::string_view>{"'sha256-a'", "'sha256-b'"}));
  EXPECT_TRUE(pane::EmbeddedAssets({}).csp_hashes("/index.html").empty());
}

TEST(ResolveAsset, LookupChain) {
  Table t({"/index.html", "/about.html", "/docs/index.html", "/app.js", "/about"});
  auto assets = t.assets();
  // Worked cases: "/docs" has no key, so "/docs/index.html" is found; "?v=3#x" is dropped before
  // lookup; "/" and "" give /index.html; unmatched paths, including wrong-case "/APP.JS", fall
  // back to /index.html.
  const struct {
    const char* path;
    const char* key;
  } cases[] = {
      {"/index.html", "/index.html"},   {"index.html", "/index.html"},
      {"/about", "/about"},             {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},   {"/app.js?v=3#x", "/app.js"},
      {"/", "/index.html"},             {"", "/index.html"},
      {"/missing/page", "/index.html"}, {"/APP.JS", "/index.html"},
  };
  for (const auto& c : cases) {
    auto found = pane::resolve_asset(assets, c.path);
    ASSERT_TRUE(found) << c.path;
    EXPECT_EQ(found->first, c.key) << c.path;
    EXPECT_EQ(text(found->second), c.key) << c.path;
  }
  Table only_about({"/about.html"});
  // Without /index.html, "/about" still finds "/about.html" by the added extension, while "/other"
  // has nothing to fall back to and yields no result.
  EXPECT_EQ(pane::resolve_asset(only_about.assets(), "/about")->first, "/about.html");
  EXPECT_FALSE(pane::resolve_asset(only_about.assets(), "/other"));
}

TEST(ResolveAsset, OneEntryServesEveryPath) {
  Table t({"/index.html"});
  // With only /index.html present, every path resolves to it, including "/.." and "/%2e".
  for (const char* path : {"/", "/index.html", "/x", "/a/b/c.css", "/..", "/%2e"})
    EXPECT_EQ(pane::resolve_asset(t.assets(), path)->first, "/index.html") << path;
}

TEST(MimeType, ByExtension) {
  const struct {
    const char* path;
    // Extensions match regardless of case ("/A.HTM"), a dot in a directory name does not count,
    // and unknown or missing extensions give application/octet-stream.
    const char* type;
  } cases[] = {
      {"/index.html", "text/html"},      {"/A.HTM", "text/html"},
      {"/app.js", "text/javascript"},    {"/s.css", "text/css"},
      {"/i.svg", "image/svg+xml"},       {"/x.woff2", "font/woff2"},
      {"/m.wasm", "application/wasm"},   {"/noext", "application/octet-stream"},
      {"/dir.d/file", "application/octet-stream"}, {"/a.unknown", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(pane::mime_type_for_path(c.path), c.type) << c.path;
}
