/*
 * Decodes icon-file and PNG images into top-down, non-premultiplied RGBA buffers, checking offsets
 * and sizes read from the input against the buffer before using them. ico_image parses the
 * directory with ico_directory, then passes each entry's bytes to png_decode when they start with
 * the PNG signature and to dib_decode otherwise, prefixing any error with the entry index. Both
 * decoders call check_size before allocating pixels. The entries from ico_directory point into the
 * caller's buffer, which must outlive them.
 */
#include "tools/contextgen/ico.hpp"

#include <png.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <string>

namespace pane::gen {
namespace {

constexpr std::array<uint8_t, 8> kPngSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Decoded images are bounded so that a header cannot ask for an absurd buffer.
constexpr uint64_t kMaxSide = 1u << 16;
// For example 8192 x 8192 needs exactly 2^28 bytes and passes, while 8192 x 8193 is refused; with
// both sides capped at 2^16, width * height * 4 stays below 2^35, so check_size cannot overflow 64
// bits.
constexpr uint64_t kMaxBytes = 1u << 28;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

uint16_t le16(std::span<const uint8_t> b, std::size_t at) {
  // The operands promote to int before the shift, so the high byte is kept; the caller must ensure
  // at + 1 is in range.
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

uint32_t le32(std::span<const uint8_t> b, std::size_t at) {
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

bool is_png(std::span<const uint8_t> b) {
  return b.size() >= kPngSignature.size() &&
         std::memcmp(b.data(), kPngSignature.data(), kPngSignature.size()) == 0;
}

void check_size(const char* what, uint64_t width, uint64_t height) {
  // Zero-sized images are refused as well as oversized ones.
  if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide ||
      width * height * 4 > kMaxBytes)
    fail(std::string(what) + ": unsupported image size " + std::to_string(width) + "x" +
         std::to_string(height));
}

uint32_t be32(std::span<const uint8_t> b, std::size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
         static_cast<uint32_t>(b[at + 2]) << 8 | static_cast<uint32_t>(b[at + 3]);
}

// libpng stops reading at the end of the image data; a file cut after that
// point would pass unnoticed, so the chunk sequence is walked up to IEND.
void check_png_chunks(std::span<const uint8_t> b) {
  std::size_t at = kPngSignature.size();
  while (true) {
    // at never exceeds b.size(), so this subtraction cannot wrap; each chunk needs 12 bytes
    // besides its data: length, type and CRC.
    if (b.size() - at < 12) fail("png: truncated file (no IEND chunk)");
    const uint32_t length = be32(b, at);
    if (length > 0x7fffffffu) fail("png: bad chunk length");
    // Comparing against the remaining space avoids computing at + 12 + length; passing guarantees
    // the next at stays inside the buffer.
    if (b.size() - at - 12 < length) fail("png: truncated chunk");
    // Only the chunk type is compared; the walk ends at the first IEND and bytes after it are not
    // looked at.
    if (std::memcmp(b.data() + at + 4, "IEND", 4) == 0) return;
    at += 12 + std::size_t{length};
  }
}

}  // namespace

RgbaImage png_decode(std::span<const uint8_t> png_bytes) {
  if (!is_png(png_bytes)) fail("png: missing PNG signature");
  check_png_chunks(png_bytes);
  png_image image;
  // The simplified libpng API needs a zeroed png_image with version set before begin_read.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png_bytes.data(), png_bytes.size())) {
    std::string msg = image.message;
    png_image_free(&image);
    fail("png: " + msg);
  }
  try {
    // check_size throws, so libpng's state is released before rethrowing, as on the other failure
    // paths after begin_read.
    check_size("png", image.width, image.height);
  } catch (...) {
    png_image_free(&image);
    throw;
  }
  // The format is set after the header is read and before PNG_IMAGE_SIZE, which sizes the buffer
  // from it as width * height * 4.
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out{image.width, image.height, {}};
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 asks for tightly packed rows, matching RgbaImage; no background colour or
  // colour map is passed.
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string msg = image.message;
    png_image_free(&image);
    fail("png: " + msg);
  }
  png_image_free(&image);
  return out;
}

RgbaImage dib_decode(std::span<const uint8_t> dib) {
  if (dib.size() < 40) fail("dib: truncated header (" + std::to_string(dib.size()) + " bytes)");
  const uint32_t header_size = le32(dib, 0);
  const auto width = static_cast<int32_t>(le32(dib, 4));
  const auto full_height = static_cast<int32_t>(le32(dib, 8));
  const uint16_t bits = le16(dib, 14);
  const uint32_t compression = le32(dib, 16);
  const uint32_t colours_used = le32(dib, 32);

  if (header_size < 40 || header_size > dib.size())
    fail("dib: bad header size " + std::to_string(header_size));
  // The height counts colour rows plus mask rows, hence must be even; negative values, which would
  // mean top-down rows, are refused.
  if (width <= 0 || full_height <= 0 || full_height % 2 != 0)
    fail("dib: bad dimensions " + std::to_string(width) + "x" + std::to_string(full_height));
  const uint32_t w = static_cast<uint32_t>(width);
  const uint32_t h = static_cast<uint32_t>(full_height) / 2;
  check_size("dib", w, h);
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32)
    fail("dib: unsupported bit count " + std::to_string(bits));
  if (compression != 0)  // only BI_RGB
    fail("dib: unsupported compression " + std::to_string(compression));

  // A zero colour count means the full 2^bits entries, e.g. 16 for 4 bits; each entry is 4 bytes:
  // blue, green, red, unused.
  uint64_t palette_size = 0;
  if (bits <= 8) {
    const uint64_t max = 1u << bits;
    palette_size = colours_used == 0 ? max : colours_used;
    if (palette_size > max) fail("dib: palette of " + std::to_string(colours_used) + " colours");
  }
  const uint64_t palette_at = header_size;
  const uint64_t pixels_at = palette_at + palette_size * 4;
  // Rows are padded to whole 32-bit words: 10 pixels at 4 bits take 40 bits, so (40 + 31) / 32 * 4
  // = 8 bytes; the 10-pixel mask row takes 4 bytes.
  const uint64_t stride = (uint64_t{w} * bits + 31) / 32 * 4;
  const uint64_t mask_at = pixels_at + stride * h;
  const uint64_t mask_stride = (uint64_t{w} + 31) / 32 * 4;
  const uint64_t end = mask_at + mask_stride * h;
  // This covers the palette and colour rows; the mask is checked later, and only if it is read.
  if (mask_at > dib.size()) fail("dib: truncated pixel data");

  RgbaImage out{w, h, std::vector<uint8_t>(std::size_t{w} * h * 4)};
  bool any_alpha = false;
  for (uint32_t y = 0; y < h; ++y) {
    // Stored rows run bottom-up, so output row 0 reads the last stored row.
    const uint8_t* row = dib.data() + pixels_at + stride * (h - 1 - y);  // bottom-up
    uint8_t* dst = out.rgba.data() + std::size_t{y} * w * 4;
    for (uint32_t x = 0; x < w; ++x, dst += 4) {
      if (bits >= 24) {
        const uint8_t* p = row + std::size_t{x} * (bits / 8);
        dst[0] = p[2];
        dst[1] = p[1];
        dst[2] = p[0];
        // 24-bit pixels get alpha 0 and take it from the mask later; any non-zero alpha in a
        // 32-bit image means it carries its own alpha channel.
        dst[3] = bits == 32 ? p[3] : 0;
        any_alpha = any_alpha || dst[3] != 0;
      } else {
        const uint64_t bit = uint64_t{x} * bits;
        // Pixels pack from the high bits: at 4 bits, x = 3 gives bit 12, byte 1, shift 8 - 4 - 4 =
        // 0, the low nibble; at 1 bit, x = 0 gives shift 7.
        const unsigned shift = 8 - bits - bit % 8;
        const unsigned index = (row[bit / 8] >> shift) & ((1u << bits) - 1);
        if (index >= palette_size) fail("dib: palette index " + std::to_string(index) + " out of range");
        // Palette pixels keep the zero alpha the buffer was filled with until the mask pass sets
        // it.
        const uint8_t* c = dib.data() + palette_at + index * 4;
        dst[0] = c[2];
        dst[1] = c[1];
        dst[2] = c[0];
      }
    }
  }
  // A 32-bit image with an alpha channel needs no mask; everything else
  // takes its transparency from the mask.
  if (bits == 32 && any_alpha) return out;
  if (end > dib.size()) fail("dib: truncated transparency mask");
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = dib.data() + mask_at + mask_stride * (h - 1 - y);
    uint8_t* dst = out.rgba.data() + std::size_t{y} * w * 4;
    for (uint32_t x = 0; x < w; ++x, dst += 4) {
      // A set mask bit makes the pixel fully transparent with zeroed colour; a clear bit makes it
      // opaque.
      if ((row[x / 8] >> (7 - x % 8)) & 1)
        std::memset(dst, 0, 4);
      else
        dst[3] = 0xff;
    }
  }
  return out;
}

std::vector<IcoEntry> ico_directory(std::span<const uint8_t> b) {
  if (b.size() < 6) fail("ico: truncated header (" + std::to_string(b.size()) + " bytes)");
  // Reserved word 0 and type 1 identify an icon file.
  if (le16(b, 0) != 0 || le16(b, 2) != 1) fail("ico: not an icon file");
  const uint16_t count = le16(b, 4);
  if (count == 0) fail("ico: no images");
  // Directory entries are 16 bytes each after the 6-byte header; e.g. 2 entries end at byte 38,
  // the earliest place image data may start.
  const uint64_t directory_end = 6 + uint64_t{count} * 16;
  if (directory_end > b.size())
    fail("ico: truncated directory (" + std::to_string(count) + " entries, " +
         std::to_string(b.size()) + " bytes)");

  std::vector<IcoEntry> entries;
  entries.reserve(count);
  for (uint16_t i = 0; i < count; ++i) {
    const std::size_t at = 6 + std::size_t{i} * 16;
    const uint32_t size = le32(b, at + 8);
    const uint32_t offset = le32(b, at + 12);
    // The sum is taken in 64 bits so a large offset plus size cannot wrap past the check.
    if (offset < directory_end || size == 0 || uint64_t{offset} + size > b.size())
      fail("ico: image " + std::to_string(i) + " lies outside the file (offset " +
           std::to_string(offset) + ", size " + std::to_string(size) + ", file " +
           std::to_string(b.size()) + " bytes)");
    IcoEntry e;
    // A width or height byte of 0 stands for 256.
    e.width = b[at] == 0 ? 256 : b[at];
    e.height = b[at + 1] == 0 ? 256 : b[at + 1];
    e.bit_count = le16(b, at + 6);
    // The span borrows the caller's bytes; no copy is made.
    e.data = b.subspan(offset, size);
    e.png = is_png(e.data);
    entries.push_back(e);
  }
  return entries;
}

RgbaImage ico_image(std::span<const uint8_t> ico_bytes, std::size_t index) {
  const auto entries = ico_directory(ico_bytes);
  if (index >= entries.size())
    fail("ico: no image " + std::to_string(index) + " (the file has " +
         std::to_string(entries.size()) + ")");
  const IcoEntry& e = entries[index];
  try {
    // Decoder errors are rethrown with the entry index prepended; fail never returns, so no return
    // is needed after the catch.
    return e.png ? png_decode(e.data) : dib_decode(e.data);
  } catch (const std::runtime_error& err) {
    fail("ico: image " + std::to_string(index) + ": " + err.what());
  }
}

// ico_directory refuses files with no entries, so index 0 exists whenever it returns.
RgbaImage ico_first_image(std::span<const uint8_t> ico_bytes) { return ico_image(ico_bytes, 0); }

}  // namespace pane::gen
