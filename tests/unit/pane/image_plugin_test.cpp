/*
 * Tests the image plugin layer. It covers raw RGBA validation, PNG and JPEG decoding, the check
 * that image files lie inside allowed roots, and the plugin commands that keep images in the app's
 * resource table. The encode helper uses GdkPixbuf to turn kPixels into file bytes for the
 * decoding and plugin tests. ImageFiles lays out a temporary tree with a symlink that escapes the
 * root. Failures are checked through ok() and substring matches on error().what().
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "core_plugin_calls.hpp"
#include "pane/plugins/image.hpp"
#include "pane/plugins/resources.hpp"

namespace pane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing_support::Answer;

// 3 x 2 pixels x 4 bytes = 24, the exact size the raw-pixel checks accept for these sides.
const std::vector<uint8_t> kPixels = {255, 0,   0,   255, 0,  255, 0,  128, 0,   0,  255, 0,
                                      10,  20,  30,  40,  50, 60,  70, 80,  90, 100, 110, 255};  // 3x2

// The pixbuf borrows rgba without a destroy function, so rgba must outlive it. It is unreferenced
// before returning, and the encoder's buffer is copied and then released with g_free. The row
// stride w * 4 means the rows have no padding.
std::vector<uint8_t> encode(const std::vector<uint8_t>& rgba, int w, int h, const char* type) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, w, h, w * 4,
                                               nullptr, nullptr);
  gchar* buffer = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, type, nullptr, nullptr));
  g_object_unref(pixbuf);
  std::vector<uint8_t> out(buffer, buffer + size);
  g_free(buffer);
  return out;
}

// Accepted cases need exactly width * height * 4 bytes. In the 2^40 by 2^40 case the byte count
// cannot be held in 64 bits, and it must still be refused as too large.
TEST(Image, RawPixelsAreValidated) {
  struct Case {
    size_t bytes;
    uint64_t width, height;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {24, 3, 2, nullptr},
      {4, 1, 1, nullptr},
      {0, 0, 1, "at least 1"},
      {0, 1, 0, "at least 1"},
      {23, 3, 2, "needs 24 RGBA bytes, not 23"},
      {25, 3, 2, "needs 24 RGBA bytes, not 25"},
      {4, kMaxImageSide + 1, 1, "too large"},
      {4, 5000, 5000, "too large"},
      {4, uint64_t{1} << 40, uint64_t{1} << 40, "too large"},
  };
  for (const auto& c : cases) {
    // The fill byte 7 does not matter; only the length and the sides are checked.
    auto image = image_from_rgba(std::vector<uint8_t>(c.bytes, 7), c.width, c.height);
    if (!c.error) {
      ASSERT_TRUE(image.ok()) << image.error().what();
      EXPECT_EQ(image.value()->width(), c.width);
      EXPECT_EQ(image.value()->rgba().size(), c.bytes);
    } else {
      ASSERT_FALSE(image.ok()) << c.width << "x" << c.height;
      EXPECT_NE(std::string(image.error().what()).find(c.error), std::string::npos) << image.error().what();
    }
  }
}

// PNG is lossless and keeps alpha, so the pixels round-trip exactly. JPEG is lossy and has no
// alpha channel, so only the size and an opaque alpha byte on the first pixel are checked.
TEST(Image, DecodesPngExactlyAndJpegBySize) {
  auto png = decode_image(encode(kPixels, 3, 2, "png"));
  ASSERT_TRUE(png.ok()) << png.error().what();
  EXPECT_EQ(png.value()->width(), 3u);
  EXPECT_EQ(png.value()->height(), 2u);
  EXPECT_EQ(png.value()->rgba(), kPixels);

  auto jpeg = decode_image(encode(kPixels, 3, 2, "jpeg"));
  ASSERT_TRUE(jpeg.ok()) << jpeg.error().what();
  EXPECT_EQ(jpeg.value()->width(), 3u);
  ASSERT_EQ(jpeg.value()->rgba().size(), 24u);
  EXPECT_EQ(jpeg.value()->rgba()[3], 255);  // opaque
}

TEST(Image, RefusesOtherFormatsBrokenDataAndHugeImages) {
  std::vector<uint8_t> png = encode(kPixels, 3, 2, "png");
  std::vector<uint8_t> truncated(png.begin(), png.begin() + 40);
  std::vector<uint8_t> corrupt = png;
  // Bytes from 33 on are scrambled, except the last 12 (IEND). The 8-byte signature and the
  // 25-byte IHDR chunk stay intact, so the data still reads as PNG but cannot be decoded.
  for (size_t i = 33; i < corrupt.size() - 12; ++i) corrupt[i] ^= 0x5a;
  // One pixel wider than kMaxImageSide and one row high, so only the side limit is crossed.
  std::vector<uint8_t> wide_pixels(size_t{kMaxImageSide + 1} * 4, 0);
  std::vector<uint8_t> wide = encode(wide_pixels, kMaxImageSide + 1, 1, "png");
  // The first three inputs fail the format check; the rest are PNG files that fail later.
  const std::pair<std::vector<uint8_t>, const char*> cases[] = {
      {{}, "only PNG and JPEG"},
      {{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0}, "only PNG and JPEG"},
      {encode(kPixels, 3, 2, "bmp"), "only PNG and JPEG"},
      {truncated, "cannot be decoded"},
      {corrupt, "cannot be decoded"},
      {wide, "too large"},
  };
  for (const auto& [bytes, error] : cases) {
    auto image = decode_image(bytes);
    ASSERT_FALSE(image.ok()) << error;
    EXPECT_NE(std::string(image.error().what()).find(error), std::string::npos) << image.error().what();
  }
}

// Each test gets a fresh temporary tree. root/sub/a.png lies inside the allowed root and
// outside/b.png beside it. root/link.png is a symlink from inside the root to the outside file.
// TearDown removes the whole tree.
class ImageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char* dir = g_dir_make_tmp("pane-image-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    base_ = dir;
    g_free(dir);
    fs::create_directories(base_ / "root" / "sub");
    fs::create_directories(base_ / "outside");
    write(base_ / "root" / "sub" / "a.png", encode(kPixels, 3, 2, "png"));
    write(base_ / "outside" / "b.png", encode(kPixels, 3, 2, "png"));
    fs::create_symlink(base_ / "outside" / "b.png", base_ / "root" / "link.png");
  }
  void TearDown() override { fs::remove_all(base_); }
  static void write(const fs::path& p, const std::vector<uint8_t>& bytes) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
  }
  // Joins rel onto the temporary base; the result may contain .. or name entries that do not
  // exist.
  std::string at(const char* rel) const { return (base_ / rel).string(); }
  fs::path base_;
};

// Only a regular file under the root is accepted. The refused cases show that .. and a symlink
// leading outside are both caught and that the root directory itself is refused. Paths are
// compared by whole components, since rootx shares the root's text prefix.
TEST_F(ImageFiles, OnlyRegularFilesInsideTheRootsAreRead) {
  std::vector<std::string> roots = {at("root")};
  EXPECT_TRUE(image_file_path(at("root/sub/a.png"), roots).ok());
  const std::pair<std::string, const char*> refused[] = {
      {"root/sub/a.png", "absolute path"},
      {at("outside/b.png"), "outside the application's folders"},
      {at("root/../outside/b.png"), "outside the application's folders"},
      {at("root/link.png"), "outside the application's folders"},
      {at("root"), "outside the application's folders"},
      {at("root/sub"), "not a regular file"},
      {at("root/missing.png"), "cannot open"},
      {at("rootx/a.png"), "outside the application's folders"},
      {"/nonexistent/a.png", "outside the application's folders"},
  };
  for (const auto& [path, error] : refused) {
    auto r = image_file_path(path, roots);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_NE(std::string(r.error().what()).find(error), std::string::npos) << r.error().what();
  }
}

// new and from_bytes each return a fresh resource id. Once an id is closed in the resource table,
// the plugin reports it as missing.
TEST(ImagePlugin, CommandsKeepImagesAsResources) {
  AppHandle app(testing_support::bare_app());
  auto plugin = plugins::make_image_plugin();
  plugin->initialize(app);

  Answer made = testing_support::call(*plugin, app, "new", {{"rgba", kPixels}, {"width", 3}, {"height", 2}});
  ASSERT_TRUE(made.ok) << made.value;
  json rid = made.value;
  EXPECT_EQ(testing_support::call(*plugin, app, "size", {{"rid", rid}}),
            (Answer{true, {{"width", 3}, {"height", 2}}}));
  EXPECT_EQ(testing_support::call(*plugin, app, "rgba", {{"rid", rid}}), (Answer{true, kPixels}));

  Answer decoded = testing_support::call(*plugin, app, "from_bytes", {{"bytes", encode(kPixels, 3, 2, "png")}});
  ASSERT_TRUE(decoded.ok) << decoded.value;
  EXPECT_NE(decoded.value, rid);
  EXPECT_EQ(testing_support::call(*plugin, app, "rgba", {{"rid", decoded.value}}), (Answer{true, kPixels}));

  // The id is closed straight through the app's resource table rather than through the plugin;
  // close returns true for an open id.
  ASSERT_TRUE(resource_table(app).close(rid.get<ResourceId>()));
  EXPECT_EQ(testing_support::call(*plugin, app, "size", {{"rid", rid}}),
            (Answer{false, "no resource with id " + rid.dump()}));

  // Each refused call must fail with a string message. The causes are bytes outside 0..255, wrong
  // JSON types, a missing height, undecodable bytes, non-object arguments, a system path and a
  // non-integer rid.
  const std::pair<const char*, json> refused[] = {
      {"new", {{"rgba", {1, 2, 3, 256}}, {"width", 1}, {"height", 1}}},
      {"new", {{"rgba", {1, 2, 3, -1}}, {"width", 1}, {"height", 1}}},
      {"new", {{"rgba", "abcd"}, {"width", 1}, {"height", 1}}},
      {"new", {{"rgba", {1, 2, 3, 4}}, {"width", "1"}, {"height", 1}}},
      {"new", {{"rgba", {1, 2, 3, 4}}, {"width", 1}}},
      {"from_bytes", {{"bytes", {1, 2, 3}}}},
      {"from_bytes", json::array()},
      {"from_path", {{"path", "/etc/passwd"}}},
      {"from_path", {{"path", 7}}},
      {"rgba", {{"rid", "x"}}},
  };
  for (const auto& [command, args] : refused) {
    Answer a = testing_support::call(*plugin, app, command, args);
    EXPECT_FALSE(a.ok) << command << " " << args.dump();
    EXPECT_TRUE(a.value.is_string()) << a.value;
  }
}

}  // namespace
}  // namespace pane
