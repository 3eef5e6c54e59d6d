// Embedded front-end files: Brotli-compressed, decompressed on every lookup.
#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

#include "pane/context.hpp"
#include "pane/core/mime.hpp"

namespace pane {

namespace {

// Streams the whole input through one decoder and appends each 16 KiB chunk of output. The loop
// repeats while the decoder reports that its output buffer filled up.
std::optional<std::vector<uint8_t>> brotli_decompress(std::span<const uint8_t> in) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::vector<uint8_t> out;
  size_t avail_in = in.size();
  const uint8_t* next_in = in.data();
  uint8_t buf[16384];
  BrotliDecoderResult r;
  do {
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // next_out has moved past the bytes written, so buf up to next_out is exactly this round's
    // output.
    out.insert(out.end(), buf, next_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // Truncated input (NEEDS_MORE_INPUT), corrupt input and trailing bytes all fail.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

}  // namespace

// Scans the files linearly and decompresses the matching one on every call. A corrupt entry is
// reported on stderr and returns nullopt, which the caller cannot tell apart from a missing key.
std::optional<std::vector<uint8_t>> EmbeddedAssets::get(std::string_view key) const {
  for (const EmbeddedFile& f : files_) {
    if (f.key != key) continue;
    auto bytes = brotli_decompress(f.brotli);
    if (!bytes)
      std::fprintf(stderr, "pane: embedded asset %.*s is not valid Brotli data\n",
                   static_cast<int>(key.size()), key.data());
    return bytes;
  }
  return std::nullopt;
}

std::vector<std::string_view> EmbeddedAssets::keys() const {
  std::vector<std::string_view> out;
  out.reserve(files_.size());
  for (const EmbeddedFile& f : files_) out.push_back(f.key);
  return out;
}

// No per-page hashes are embedded, so every page gets the global list.
std::vector<std::string_view> EmbeddedAssets::csp_hashes(std::string_view) const {
  return {global_csp_.begin(), global_csp_.end()};
}

// Strips the query and fragment, forces a leading slash and drops trailing slashes. It then tries
// the path, the path plus .html and the path plus /index.html, and finally falls back to
// /index.html. For example, /docs/?x=1 becomes /docs and tries /docs, /docs.html,
// /docs/index.html, then /index.html; a bare / becomes empty and tries only /index.html.
std::optional<std::pair<std::string, std::vector<uint8_t>>> resolve_asset(const Assets& assets,
                                                                           std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  std::string p(path);
  if (!p.starts_with('/')) p.insert(p.begin(), '/');
  while (!p.empty() && p.back() == '/') p.pop_back();  // "/" and "/dir/" name the folder

  std::vector<std::string> candidates;
  if (!p.empty()) candidates = {p, p + ".html", p + "/index.html"};
  candidates.push_back("/index.html");
  // The first key that decodes wins; a corrupt candidate falls through to the next one.
  for (std::string& key : candidates)
    if (auto bytes = assets.get(key)) return std::make_pair(std::move(key), std::move(*bytes));
  return std::nullopt;
}

// Matches the extension after the last dot of the last path segment, ignoring case. No dot, or an
// unknown extension, gives application/octet-stream. For example, /img/Logo.PNG gives image/png,
// while /a.b/file gives octet-stream.
std::string_view mime_type_for_path(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {"html", "text/html"},        {"htm", "text/html"},
      {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"css", "text/css"},          {"json", "application/json"},
      {"map", "application/json"},  {"webmanifest", "application/manifest+json"},
      {"svg", "image/svg+xml"},     {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"webp", "image/webp"},
      {"avif", "image/avif"},       {"ico", "image/vnd.microsoft.icon"},
      {"woff", "font/woff"},        {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},          {"otf", "font/otf"},
      {"wasm", "application/wasm"}, {"txt", "text/plain"},
      {"xml", "application/xml"},   {"pdf", "application/pdf"},
      {"mp3", "audio/mpeg"},        {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},         {"mp4", "video/mp4"},
      {"webm", "video/webm"},
  };
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

}  // namespace pane
