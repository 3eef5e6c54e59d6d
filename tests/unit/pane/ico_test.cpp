/*
 * Tests the ICO decoder in two ways. The bundled icon is read from the source tree and checked
 * entry by entry against its 32-pixel PNG. Small hand-built icons, each wrapping one 2x2
 * BITMAPINFOHEADER image, cover every supported bit depth. The helpers build on each other: put16
 * and put32 write little-endian fields, dib builds the bitmap, and ico_of puts a one-entry
 * directory in front of it, so each case gives ico_first_image a complete file. Malformed inputs
 * come from patching bytes of these files, and error_of turns the thrown runtime_error into text
 * for substring matching.
 */
#include "tools/contextgen/ico.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

using pane::gen::RgbaImage;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes read_icon(const std::string& name) {
  // Icons are read from the icons folder one level above PANE_SOURCE_DIR. A file that cannot be
  // opened throws rather than returning empty bytes, which the decoder would report as a truncated
  // header and so match the error tests by accident.
  std::ifstream in(std::string(PANE_SOURCE_DIR) + "/../icons/" + name, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open icons/" + name);
  // A default-constructed istreambuf_iterator marks end of stream, so the whole file is read
  // unchanged in binary mode.
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Writes the low 16 bits, low byte first; any higher bits are dropped.
void put16(Bytes& b, uint32_t v) {
  b.push_back(v & 0xff);
  b.push_back(v >> 8 & 0xff);
}

// Writes 32 bits as two little-endian halves, low half first.
void put32(Bytes& b, uint32_t v) {
  put16(b, v & 0xffff);
  put16(b, v >> 16);
}

// A 2x2 bitmap: BITMAPINFOHEADER, palette, then `pixels` (colour rows and mask).
Bytes dib(uint16_t bits, const Bytes& palette, const Bytes& pixels, int32_t height = 4,
          uint32_t compression = 0) {
  Bytes b;
  put32(b, 40);
  put32(b, 2);
  // The header height counts the colour rows plus the mask rows, so the default 4 describes a
  // 2-row image. Tests pass 3 or -4 here to reach the dimension checks.
  put32(b, static_cast<uint32_t>(height));
  put16(b, 1);
  put16(b, bits);
  put32(b, compression);
  put32(b, 0);
  put32(b, 0);
  put32(b, 0);
  // The colour count is the palette length in 4-byte entries; for example, 12 bytes give 3
  // colours.
  put32(b, static_cast<uint32_t>(palette.size() / 4));
  put32(b, 0);
  b.insert(b.end(), palette.begin(), palette.end());
  b.insert(b.end(), pixels.begin(), pixels.end());
  return b;
}

// Builds the 6-byte header (reserved 0, type 1, count 1), then one 16-byte entry for a 2x2, 32-bit
// image. The image data therefore starts at 6 + 16 = 22.
Bytes ico_of(const Bytes& image) {
  Bytes b;
  put16(b, 0);
  put16(b, 1);
  put16(b, 1);
  b.insert(b.end(), {2, 2, 0, 0});
  put16(b, 1);
  put16(b, 32);
  put32(b, static_cast<uint32_t>(image.size()));
  put32(b, 22);
  b.insert(b.end(), image.begin(), image.end());
  return b;
}

// Only runtime_error is caught, so any other exception ends the test. A call that returns normally
// yields a marker that matches none of the expected messages.
std::string error_of(auto&& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

}  // namespace

// The entries must be stored in this order. The next test relies on entry 0 being the 32-pixel
// image.
TEST(BundleIcon, HoldsSixPngImagesInOrder) {
  const Bytes ico = read_icon("icon.ico");
  const auto entries = pane::gen::ico_directory(ico);
  const std::vector<uint32_t> sizes = {32, 16, 24, 48, 64, 256};
  ASSERT_EQ(entries.size(), sizes.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].width, sizes[i]);
    EXPECT_EQ(entries[i].height, sizes[i]);
    EXPECT_EQ(entries[i].bit_count, 32);
    EXPECT_TRUE(entries[i].png);
    const RgbaImage img = pane::gen::ico_image(ico, i);
    EXPECT_EQ(img.width, sizes[i]);
    EXPECT_EQ(img.height, sizes[i]);
    // Decoded images are packed RGBA; for the 256-pixel entry that is 256 * 256 * 4 = 262144
    // bytes.
    EXPECT_EQ(img.rgba.size(), std::size_t{sizes[i]} * sizes[i] * 4);
  }
}

TEST(BundleIcon, FirstImageIsThe32PixelPng) {
  const RgbaImage first = pane::gen::ico_first_image(read_icon("icon.ico"));
  const RgbaImage png = pane::gen::png_decode(read_icon("32x32.png"));
  EXPECT_EQ(first.width, 32u);
  EXPECT_EQ(first.height, 32u);
  // 32 * 32 * 4 = 4096. This is asserted first so the pixel reads below stay in bounds.
  ASSERT_EQ(first.rgba.size(), 4096u);
  EXPECT_EQ(first.rgba, png.rgba);

  auto px = [&](uint32_t x, uint32_t y) {
    // Row-major RGBA offset: pixel (16, 2) starts at (2 * 32 + 16) * 4 = 320.
    const uint8_t* p = &first.rgba[(y * 32 + x) * 4];
    return Bytes(p, p + 4);
  };
  EXPECT_EQ(px(0, 0), (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(px(16, 16), (Bytes{0xf0, 0x62, 0x3c, 0xff}));  // the dot
  EXPECT_EQ(px(16, 2), (Bytes{0xf0, 0x62, 0x3c, 0xff}));   // the ring
  EXPECT_EQ(px(16, 8)[3], 0);                              // between them
  // Edge pixels keep the full colour: alpha is not premultiplied.
  std::size_t partial = 0;
  for (uint32_t i = 0; i < 32 * 32; ++i) {
    const uint8_t* p = &first.rgba[i * 4];
    // Only partly transparent pixels are checked; fully clear and fully opaque ones are skipped.
    if (p[3] == 0 || p[3] == 0xff) continue;
    ++partial;
    EXPECT_EQ(Bytes(p, p + 3), (Bytes{0xf0, 0x62, 0x3c}));
  }
  // At least one partial pixel must exist, or the loop above would prove nothing.
  EXPECT_GT(partial, 0u);
}

TEST(IcoDecode, DibEntriesDecodeTopRowFirst) {
  // Top row: red, green (opaque). Bottom row: blue, then a transparent pixel.
  const Bytes mask = {0x40, 0, 0, 0, 0, 0, 0, 0};  // bottom row, then top row
  // The AND mask follows the colour rows. It has one bit per pixel and each row is padded to 4
  // bytes, so 2 rows take 8 bytes; a set bit marks a transparent pixel.
  auto with_mask = [&](Bytes rows) {
    rows.insert(rows.end(), mask.begin(), mask.end());
    return rows;
  };
  // Palette entries are 4 bytes each, in blue, green, red, reserved order, so 12 bytes hold 3
  // colours.
  const Bytes rgb_palette = {0, 0, 0xff, 0, 0, 0xff, 0, 0, 0xff, 0, 0, 0};
  struct Case {
    const char* name;
    Bytes dib;
    Bytes rgba;
  };
  const Bytes opaque_blue = {0xff, 0, 0, 0xff, 0, 0xff, 0, 0xff, 0, 0, 0xff, 0xff, 0, 0, 0, 0};
  // All five encodings must decode to the same top-row-first RGBA, although DIB rows are stored
  // bottom row first with colours in blue, green, red order. A 32-bit image whose alpha bytes are
  // all zero takes its transparency from the mask. 24-bit rows hold 6 colour bytes padded to 8.
  const Case cases[] = {
      {"32-bit with alpha",
       dib(32, {}, {0xff, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0xff, 0, 0xff, 0, 0, 0, 0, 0, 0, 0, 0}),
       {0xff, 0, 0, 0xff, 0, 0xff, 0, 0xff, 0, 0, 0xff, 0x80, 0, 0, 0, 0}},
      {"32-bit without alpha uses the mask",
       dib(32, {}, with_mask({0xff, 0, 0, 0, 9, 9, 9, 0, 0, 0, 0xff, 0, 0, 0xff, 0, 0})),
       opaque_blue},
      {"24-bit", dib(24, {}, with_mask({0xff, 0, 0, 9, 9, 9, 0, 0, 0, 0, 0xff, 0, 0xff, 0, 0, 0})),
       opaque_blue},
      {"4-bit palette", dib(4, rgb_palette, with_mask({0x20, 0, 0, 0, 0x01, 0, 0, 0})), opaque_blue},
      {"1-bit palette", dib(1, {0xff, 0, 0, 0, 0, 0, 0xff, 0}, with_mask({0x00, 0, 0, 0, 0x40, 0, 0, 0})),
       {0, 0, 0xff, 0xff, 0xff, 0, 0, 0xff, 0, 0, 0xff, 0xff, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RgbaImage img = pane::gen::ico_first_image(ico_of(c.dib));
    EXPECT_EQ(img.width, 2u);
    EXPECT_EQ(img.height, 2u);
    EXPECT_EQ(img.rgba, c.rgba);
  }
}

// Each case breaks one field, and the thrown message is matched as a substring.
TEST(IcoDecode, MalformedInputIsAnError) {
  const Bytes ico = read_icon("icon.ico");
  const Bytes png = read_icon("32x32.png");
  // Takes b by value so each case patches its own copy; the patch must fit inside b.
  auto patched = [](Bytes b, std::size_t at, std::initializer_list<uint8_t> v) {
    std::copy(v.begin(), v.end(), b.begin() + static_cast<std::ptrdiff_t>(at));
    return b;
  };
  // Two 24-bit rows of 2 pixels, each 6 bytes padded to 8, with no mask: 16 colour bytes in all.
  const Bytes rows24(16, 0);
  struct Case {
    const char* name;
    Bytes ico;
    const char* error;
  };
  // Directory offsets follow the ICO layout: a 6-byte header, then 16-byte entries with the image
  // size at +8 and the image offset at +12. 6 + 96 lands in the first image, past the six entries.
  // IEND is a PNG's last 12 bytes. 15 bytes stop inside the 16 colour bytes, and 20 stop inside
  // the 8-byte mask that should follow them.
  const Case cases[] = {
      {"empty", {}, "ico: truncated header"},
      {"short header", {0, 0, 1, 0, 1}, "ico: truncated header"},
      {"cursor", patched(ico, 2, {2}), "ico: not an icon file"},
      {"garbage", Bytes(64, 0xa5), "ico: not an icon file"},
      {"no images", {0, 0, 1, 0, 0, 0}, "ico: no images"},
      {"directory cut", Bytes(ico.begin(), ico.begin() + 40), "ico: truncated directory"},
      {"image past the end", patched(ico, 6 + 8, {0xff, 0xff, 0, 0}), "lies outside the file"},
      {"image inside the directory", patched(ico, 6 + 12, {6, 0, 0, 0}), "lies outside the file"},
      {"empty image", patched(ico, 6 + 8, {0, 0, 0, 0}), "lies outside the file"},
      {"corrupt png data", patched(ico, 6 + 96 + 60, {0xde, 0xad}), "ico: image 0: png: "},
      {"png without IEND", ico_of(Bytes(png.begin(), png.end() - 12)), "ico: image 0: png: "},
      {"dib header cut", ico_of(Bytes(39, 0)), "ico: image 0: dib: truncated header"},
      {"dib header size", ico_of(patched(dib(24, {}, rows24), 0, {12})), "dib: bad header size"},
      {"dib odd height", ico_of(dib(24, {}, rows24, 3)), "dib: bad dimensions"},
      {"dib negative height", ico_of(dib(24, {}, rows24, -4)), "dib: bad dimensions"},
      {"dib 16-bit", ico_of(dib(16, {}, rows24)), "dib: unsupported bit count 16"},
      {"dib compressed", ico_of(dib(8, {}, rows24, 4, 1)), "dib: unsupported compression 1"},
      {"dib pixels cut", ico_of(dib(24, {}, Bytes(15, 0))), "dib: truncated pixel data"},
      {"dib mask cut", ico_of(dib(24, {}, Bytes(20, 0))), "dib: truncated transparency mask"},
      {"dib palette index", ico_of(dib(1, {0, 0, 0, 0}, {0x80, 0, 0, 0, 0, 0, 0, 0})),
       "dib: palette index 1 out of range"},
      {"dib palette too big", ico_of(dib(1, Bytes(12, 0), rows24)), "dib: palette of 3 colours"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The streamed second error_of call runs only when the match fails, to print the actual
    // message.
    EXPECT_NE(error_of([&] { pane::gen::ico_first_image(c.ico); }).find(c.error), std::string::npos)
        << error_of([&] { pane::gen::ico_first_image(c.ico); });
  }
}

// Every proper prefix, from empty to one byte short, must throw. ASSERT_THROW stops at the first
// prefix that decodes and reports its length.
TEST(IcoDecode, EveryTruncationIsAnError) {
  const Bytes ico = read_icon("icon.ico");
  for (std::size_t n = 0; n < ico.size(); ++n)
    ASSERT_THROW(pane::gen::ico_first_image(std::span(ico).first(n)), std::runtime_error) << n;
  const Bytes png = read_icon("32x32.png");
  for (std::size_t n = 0; n < png.size(); ++n)
    ASSERT_THROW(pane::gen::png_decode(std::span(png).first(n)), std::runtime_error) << n;
}
