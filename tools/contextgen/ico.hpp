// Readers of the bundle icons at build time: Windows icon files (.ico) and PNG.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pane::gen {

// Pixels in rows, top row first, four bytes per pixel: R, G, B, A
// (alpha not premultiplied).
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;
};

// One entry of an icon file's directory.
struct IcoEntry {
  uint32_t width = 0;      // 1..256, as the directory gives it
  uint32_t height = 0;
  uint16_t bit_count = 0;  // as the directory gives it (0 if unstated)
  bool png = false;        // PNG-compressed image, else a DIB
  std::span<const uint8_t> data;  // the image's bytes inside the file
};

// The directory of an icon file, in file order. Throws std::runtime_error if
// the file is not an icon or any entry lies outside it.
std::vector<IcoEntry> ico_directory(std::span<const uint8_t> ico_bytes);

// The image of entry `index`, decoded. Throws std::runtime_error on a
// malformed file or image, or an index out of range.
RgbaImage ico_image(std::span<const uint8_t> ico_bytes, std::size_t index);

// The first image of an icon file, decoded.
RgbaImage ico_first_image(std::span<const uint8_t> ico_bytes);

// A PNG image, decoded. Throws std::runtime_error on malformed input.
RgbaImage png_decode(std::span<const uint8_t> png_bytes);

// A device-independent bitmap as stored in an icon file: a BITMAPINFOHEADER,
// a palette for up to 8 bits per pixel, the colour rows bottom-up, then the
// 1-bit transparency (AND) mask. The header's height counts both bitmaps.
// Supports 1, 4, 8, 24 and 32 bits per pixel, uncompressed.
RgbaImage dib_decode(std::span<const uint8_t> dib_bytes);

}  // namespace pane::gen
