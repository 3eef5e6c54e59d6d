// The core image plugin: new, from_bytes, from_path, rgba, size. Decoding and file reading run
// on worker threads.

#include "pane/plugins/image.hpp"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "pane/plugins/args.hpp"
#include "pane/plugins/path.hpp"

namespace pane {

namespace {

// Takes the GError's message, or a fallback when there is none, then frees the error with
// g_clear_error, so the caller must not use or free that error afterwards.
std::string gerror_text(GError* error) {
  std::string text = error ? error->message : "unknown error";
  g_clear_error(&error);
  return text;
}

// The GdkPixbuf loader for the bytes' signature, or null.
const char* loader_type(std::span<const uint8_t> b) {
  // The eight-byte PNG signature; the size check runs first, so a shorter buffer never lets memcmp
  // read past its end.
  static const uint8_t png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (b.size() >= sizeof png && std::memcmp(b.data(), png, sizeof png) == 0) return "png";
  // JPEG is recognized by its first three bytes; anything else, including an empty span, yields
  // null, and decode_image refuses it before any loader is made.
  if (b.size() >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff) return "jpeg";
  return nullptr;
}

// Filled in by on_size_prepared while the loader reads the header; it lives on decode_image's
// stack, and the loader is unref'd before that frame returns.
struct SizeCheck {
  int width = 0, height = 0;
  bool too_big = false;
};

// Runs on the loader's "size-prepared" signal, before the pixel memory is allocated. It records
// the size the header declares and flags anything outside the limits: 20000x10 fails the side
// limit, and 8192x4096 (33554432 pixels) fails the pixel limit although both of its sides pass.
void on_size_prepared(GdkPixbufLoader* loader, gint width, gint height, gpointer data) {
  auto* check = static_cast<SizeCheck*>(data);
  check->width = width;
  check->height = height;
  // The casts to uint64_t come before the multiplication, so the product of two int sides cannot
  // overflow int arithmetic.
  if (width <= 0 || height <= 0 || static_cast<uint64_t>(width) > kMaxImageSide ||
      static_cast<uint64_t>(height) > kMaxImageSide ||
      static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > kMaxImagePixels) {
    // The flag, not the loader's success, decides the answer later, because a load shrunk to 1x1
    // can still succeed.
    check->too_big = true;
    gdk_pixbuf_loader_set_size(loader, 1, 1);  // do not allocate the full image
  }
}

// Text shared by every size error, so the limits are worded in one place.
std::string size_limits() {
  return "sides up to " + std::to_string(kMaxImageSide) + " pixels, at most " +
         std::to_string(kMaxImagePixels) + " pixels";
}

}  // namespace

// Checks run in this order: zero sides, then the size limits, then the buffer length. For example,
// a 2x3 image needs exactly 24 bytes; 23 or 25 bytes are refused with the expected count.
Result<std::shared_ptr<ImageResource>> image_from_rgba(std::vector<uint8_t> rgba, uint64_t width,
                                                       uint64_t height) {
  if (width == 0 || height == 0) return Error("an image needs a width and a height of at least 1");
  // The side checks come first in the || chain, so width * height is only computed when both sides
  // are at most kMaxImageSide, which keeps it far from overflow.
  if (width > kMaxImageSide || height > kMaxImageSide || width * height > kMaxImagePixels)
    return Error("the image is too large (" + std::to_string(width) + "x" + std::to_string(height) +
                 "; " + size_limits() + ")");
  // Both sides are at most 16384 here, so the product is at most 2^30 and fits easily.
  uint64_t expected = width * height * 4;
  if (rgba.size() != expected)
    return Error("a " + std::to_string(width) + "x" + std::to_string(height) + " image needs " +
                 std::to_string(expected) + " RGBA bytes, not " + std::to_string(rgba.size()));
  // The narrowing casts to uint32_t lose nothing after the side checks.
  return std::make_shared<ImageResource>(std::move(rgba), static_cast<uint32_t>(width),
                                         static_cast<uint32_t>(height));
}

// Picks the loader from the signature and feeds all bytes in one write, then closes the loader. It
// applies the embedded orientation and adds an alpha channel. Finally it copies the rows into a
// tightly packed buffer and validates that buffer through image_from_rgba.
Result<std::shared_ptr<ImageResource>> decode_image(std::span<const uint8_t> bytes) {
  const char* type = loader_type(bytes);
  if (!type) return Error("unsupported image format: only PNG and JPEG images are read");
  GError* error = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(type, &error);
  if (!loader) return Error(std::string("no ") + type + " decoder: " + gerror_text(error));
  SizeCheck check;
  // The handler gets a pointer to the local check; each return below unrefs the loader first, so
  // the callback never sees a dead frame.
  g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &check);
  bool wrote = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &error);
  // A failed write still closes the loader, ignoring close's error, before the unref; if the size
  // callback flagged the image, the size reason is reported instead of the loader's message.
  if (!wrote) {
    std::string why = gerror_text(error);
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    if (check.too_big) return Error("the image is too large (" + size_limits() + ")");
    return Error(std::string("the ") + type + " image cannot be decoded: " + why);
  }
  // Close can fail on truncated data; its message is kept before the pixbuf is fetched.
  bool closed = gdk_pixbuf_loader_close(loader, &error);
  std::string why = closed ? "" : gerror_text(error);
  // Borrowed from the loader; apply_embedded_orientation below returns a new reference before the
  // loader is released.
  GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader);
  // Checked after close because a shrunk 1x1 load may have succeeded; the message uses the size
  // the header declared.
  if (check.too_big) {
    g_object_unref(loader);
    return Error("the image is too large (" + std::to_string(check.width) + "x" +
                 std::to_string(check.height) + "; " + size_limits() + ")");
  }
  // An empty why means close succeeded but no pixbuf came out, which is reported as incomplete
  // data.
  if (!closed || !decoded) {
    g_object_unref(loader);
    return Error(std::string("the ") + type + " image cannot be decoded: " +
                 (why.empty() ? "incomplete data" : why));
  }
  GdkPixbuf* oriented = gdk_pixbuf_apply_embedded_orientation(decoded);
  g_object_unref(loader);
  if (!oriented) return Error("the image cannot be decoded: out of memory");
  // With FALSE no color is made transparent; the result has four channels whether or not the
  // source had alpha.
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(oriented, FALSE, 0, 0, 0);
  g_object_unref(oriented);
  if (!rgba) return Error("the image cannot be converted to RGBA");

  const int w = gdk_pixbuf_get_width(rgba), h = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
  // GdkPixbuf rows can be longer than their pixels (the rowstride), so each row's w * 4 bytes are
  // copied on their own; a row 3 pixels wide is 12 bytes in out, whatever the stride.
  std::vector<uint8_t> out(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    std::memcpy(out.data() + static_cast<size_t>(y) * w * 4, pixels + static_cast<size_t>(y) * stride,
                static_cast<size_t>(w) * 4);
  g_object_unref(rgba);
  // The limits are applied again to the oriented size; a rotation swaps the sides but keeps the
  // pixel count.
  return image_from_rgba(std::move(out), static_cast<uint64_t>(w), static_cast<uint64_t>(h));
}

// The path is rejected if it is relative or holds NUL. Otherwise it is resolved and must lie
// inside a root. Only then are the file's existence, type and size examined, so outside paths
// reveal nothing about the file.
Result<std::string> image_file_path(const std::string& path, const std::vector<std::string>& roots) {
  namespace fs = std::filesystem;
  if (path.empty() || path.front() != '/') return Error("from_path needs an absolute path");
  if (path.find('\0') != std::string::npos) return Error("the path holds a NUL character");
  // Outside the folders, a missing file and an existing one get the same answer.
  std::error_code ec;
  // weakly_canonical resolves symbolic links in the part of the path that exists, so a link inside
  // a root that points elsewhere is judged by its target.
  fs::path real = fs::weakly_canonical(path, ec);
  if (ec) real = fs::path(path).lexically_normal();  // decided below, as for a missing file
  bool inside = false;
  for (const std::string& root : roots) {
    // Roots are resolved the same way, so a root reached through a link still matches; a root that
    // fails to resolve or comes out empty is skipped.
    fs::path base = fs::weakly_canonical(root, ec);
    if (ec || base.empty()) continue;
    // Comparison is by path component: the path is inside when all of the root's components match
    // its leading ones and at least one more follows. Root /a/b contains /a/b/c.png but not /a/b
    // itself, nor /a/bc.
    auto [r, b] = std::mismatch(real.begin(), real.end(), base.begin(), base.end());
    if (b == base.end() && r != real.end()) inside = true;
  }
  if (!inside) {
    std::string list;
    // The roots are joined with ", " for the message.
    for (const std::string& root : roots) list += (list.empty() ? "" : ", ") + root;
    return Error("'" + path + "' is outside the application's folders (" + list + ")");
  }
  if (!fs::exists(real, ec)) return Error("cannot open '" + path + "': no such file");
  if (!fs::is_regular_file(real, ec)) return Error("'" + path + "' is not a regular file");
  // The error_code overload resets ec, so an error left over from the root loop does not affect
  // this check.
  uintmax_t size = fs::file_size(real, ec);
  if (ec) return Error("cannot read '" + path + "': " + ec.message());
  // Checked before reading; read_bytes checks the size again after reading.
  if (size > kMaxImageFileSize)
    return Error("'" + path + "' is larger than " + std::to_string(kMaxImageFileSize) + " bytes");
  return real.string();
}

// Directories that cannot be resolved are left out, and a directory that several names resolve to
// is kept once, in the listed order.
std::vector<std::string> image_roots(const std::string& identifier) {
  std::vector<std::string> roots;
  for (const char* name : {"Resource", "AppData", "AppLocalData", "AppCache", "AppConfig"}) {
    Result<std::string> dir = path::base_directory(name, identifier);
    if (dir && std::find(roots.begin(), roots.end(), dir.value()) == roots.end())
      roots.push_back(dir.value());
  }
  return roots;
}

namespace plugins {
namespace {

// Decoding and file reading run on these workers, at most two at a time.
void in_background(std::function<void()> task) {
  // Created on first use as a function-local static; it runs at most two jobs at once on
  // non-exclusive threads. Each job is a heap std::function that the worker takes over and deletes
  // after it runs.
  static GThreadPool* pool = g_thread_pool_new(
      [](gpointer data, gpointer) {
        // The unique_ptr deletes the job once it has run, even if it throws.
        std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(data));
        (*job)();
      },
      nullptr, 2, FALSE, nullptr);
  // The task moves to the heap because the pool carries only a pointer.
  g_thread_pool_push(pool, new std::function<void()>(std::move(task)), nullptr);
}

// Reads a required non-negative integer by args::safe_unsigned's rules; an absent key and a bad
// value give different messages.
Result<uint64_t> size_arg(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) return Error(std::string("missing argument '") + key + "'");
  if (auto n = args::safe_unsigned(*it)) return *n;
  return Error(std::string("argument '") + key + "' must be a non-negative integer");
}

// Bytes from a page: a list of integers 0..255.
Result<std::vector<uint8_t>> bytes_arg(const nlohmann::json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end()) return Error(std::string("missing argument '") + key + "'");
  if (!it->is_array()) return Error(std::string("argument '") + key + "' must be a list of bytes");
  std::vector<uint8_t> out;
  out.reserve(it->size());
  for (const auto& v : *it) {
    std::optional<uint64_t> n = args::safe_unsigned(v);
    // Each element must be an integer that safe_unsigned accepts and at most 255; the first bad
    // element rejects the whole list.
    if (!n || *n > 255)
      return Error(std::string("argument '") + key + "' must be a list of bytes (integers 0 to 255)");
    out.push_back(static_cast<uint8_t>(*n));
  }
  return out;
}

// A failure rejects with its message; a success stores the image in the app's resource table and
// resolves with the id that add returns. from_bytes and from_path call this on a worker thread.
void answer_image(Invoke& call, Result<std::shared_ptr<ImageResource>> image) {
  if (!image) return call.reject(image.error().what());
  call.resolve(resource_table(call.app()).add(std::move(image.value())));
}

// Reads the whole file, then checks the size again, because the file can change after
// image_file_path measured it.
Result<std::vector<uint8_t>> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("cannot open '" + path + "'");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Error("cannot read '" + path + "'");
  if (bytes.size() > kMaxImageFileSize)
    return Error("'" + path + "' is larger than " + std::to_string(kMaxImageFileSize) + " bytes");
  return bytes;
}

class ImagePlugin final : public Plugin {
 public:
  std::string_view name() const override { return "image"; }

  void initialize(AppHandle& app) override {
    // Calls resource_table once for a valid app before any command runs.
    if (app.valid()) resource_table(app);
  }

  bool on_command(const std::string& command, Invoke& call) override {
    // Non-object arguments are rejected only for this plugin's commands; any other command returns
    // false and is left unhandled here.
    if (!call.args().is_object()) {
      if (command == "new" || command == "from_bytes" || command == "from_path" ||
          command == "rgba" || command == "size") {
        call.reject("the arguments of " + command + " must be an object");
        return true;
      }
      return false;
    }
    const nlohmann::json& args = call.args();
    if (command == "new") {
      // All three arguments are parsed first, then reported in rgba, width, height order, so only
      // the first error reaches the page.
      Result<std::vector<uint8_t>> rgba = bytes_arg(args, "rgba");
      Result<uint64_t> width = size_arg(args, "width");
      Result<uint64_t> height = size_arg(args, "height");
      if (!rgba) call.reject(rgba.error().what());
      else if (!width) call.reject(width.error().what());
      else if (!height) call.reject(height.error().what());
      else answer_image(call, image_from_rgba(std::move(rgba.value()), width.value(), height.value()));
    } else if (command == "from_bytes") {
      Result<std::vector<uint8_t>> bytes = bytes_arg(args, "bytes");
      if (!bytes) {
        call.reject(bytes.error().what());
        return true;
      }
      // The Invoke moves into a shared_ptr so the worker's lambda can own it and answer after
      // on_command returns; call must not be used after this move.
      auto held = std::make_shared<Invoke>(std::move(call));
      in_background([held, bytes = std::move(bytes.value())] { answer_image(*held, decode_image(bytes)); });
    } else if (command == "from_path") {
      auto path = args.find("path");
      if (path == args.end() || !path->is_string()) {
        call.reject("argument 'path' must be a string");
        return true;
      }
      AppHandle app = call.app();
      // The identifier is read here, on the calling thread, and copied into the job; an invalid
      // app gives an empty identifier.
      std::string identifier = app.valid() ? app.config().identifier : "";
      auto held = std::make_shared<Invoke>(std::move(call));
      in_background([held, path = path->get<std::string>(), identifier] {
        // The path checks, the read and the decode all run on the worker, in that order, and the
        // first failure rejects.
        Result<std::string> file = image_file_path(path, image_roots(identifier));
        if (!file) return held->reject(file.error().what());
        Result<std::vector<uint8_t>> bytes = read_bytes(file.value());
        if (!bytes) return held->reject(bytes.error().what());
        answer_image(*held, decode_image(bytes.value()));
      });
    } else if (command == "rgba" || command == "size") {
      Result<ResourceId> id = resource_id_arg(args);
      if (!id) {
        call.reject(id.error().what());
        return true;
      }
      // get_as refuses an id whose resource is not an image.
      auto image = resource_table(call.app()).get_as<ImageResource>(id.value(), "image");
      if (!image) call.reject(image.error().what());
      else if (command == "rgba") call.resolve(image.value()->rgba());
      else call.resolve({{"width", image.value()->width()}, {"height", image.value()->height()}});
    } else {
      return false;
    }
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_image_plugin() { return std::make_unique<ImagePlugin>(); }

}  // namespace plugins
}  // namespace pane
