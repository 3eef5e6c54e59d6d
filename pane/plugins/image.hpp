#pragma once
// The core image plugin ("image"): RGBA images held as resources.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pane/app.hpp"
#include "pane/plugins/resources.hpp"
#include "pane/result.hpp"

namespace pane {

inline constexpr uint32_t kMaxImageSide = 16384;
inline constexpr uint64_t kMaxImagePixels = uint64_t{16} << 20;  // 64 MiB of RGBA
inline constexpr uint64_t kMaxImageFileSize = uint64_t{64} << 20;

// RGBA pixels, not premultiplied, top row first.
class ImageResource final : public Resource {
 public:
  ImageResource(std::vector<uint8_t> rgba, uint32_t width, uint32_t height)
      : rgba_(std::move(rgba)), width_(width), height_(height) {}
  std::string_view kind() const override { return "image"; }
  const std::vector<uint8_t>& rgba() const { return rgba_; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }

 private:
  std::vector<uint8_t> rgba_;
  uint32_t width_, height_;
};

// An image from raw pixels: both sides 1..kMaxImageSide, at most kMaxImagePixels, and exactly
// width * height * 4 bytes.
Result<std::shared_ptr<ImageResource>> image_from_rgba(std::vector<uint8_t> rgba, uint64_t width,
                                                       uint64_t height);
// Decodes PNG or JPEG bytes (recognized by their signature) with GdkPixbuf; other formats are
// refused. The embedded orientation is applied. Safe on any thread.
Result<std::shared_ptr<ImageResource>> decode_image(std::span<const uint8_t> bytes);
// The file a page may read as an image: an absolute path whose real location (symbolic links
// resolved) is a regular file inside one of `roots`, at most kMaxImageFileSize bytes.
Result<std::string> image_file_path(const std::string& path, const std::vector<std::string>& roots);
// The application's folders that from_path reads from: Resource, AppData, AppLocalData,
// AppCache, AppConfig.
std::vector<std::string> image_roots(const std::string& identifier);

namespace plugins {
std::unique_ptr<Plugin> make_image_plugin();
}

}  // namespace pane
