// Path strings (POSIX, as Node's path.posix) and base directories for the core path plugin.

#include "pane/plugins/path.hpp"

#include <filesystem>
#include <functional>
#include <map>

#include <glib.h>

namespace pane::path {

namespace {

// The segments of `p` with "." and empty ones dropped and ".." applied; ".." that climbs
// above the start is kept when `above_root` holds.
std::string normalize_segments(std::string_view p, bool above_root) {
  // Splitting runs until i passes p.size(), so the last segment is read even when it is empty.
  // With above_root, "a/./b/../../.." gives ".."; without it, "". The first ".." drops b, the
  // second drops a, and the third has nothing to drop.
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." after a kept ".." cannot cancel it, so "../.." stays "../.." when above_root holds.
      if (!out.empty() && out.back() != "..")
        out.pop_back();
      else if (above_root)
        out.push_back(seg);
      continue;
    }
    out.push_back(seg);
  }
  std::string s;
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) s += '/';
    s += out[k];
  }
  return s;
}

}  // namespace

bool is_absolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

// An absolute path never climbs above "/", so "/../a" gives "/a". A relative path keeps leading
// "..", and one trailing slash survives: "/a/b/../" gives "/a/", "./" stays "./", and "" gives
// ".".
std::string normalize(std::string_view p) {
  if (p.empty()) return ".";
  bool absolute = is_absolute(p);
  bool trailing = p.back() == '/';
  std::string s = normalize_segments(p, !absolute);
  if (s.empty()) {
    if (absolute) return "/";
    return trailing ? "./" : ".";
  }
  if (trailing) s += '/';
  return absolute ? "/" + s : s;
}

// Empty parts are skipped and the rest are joined with '/' and normalized: {"a", "", "../b"} gives
// "b". With no non-empty part, the result is ".".
std::string join(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined.empty() ? "." : normalize(joined);
}

// Parts are taken from the right until one is absolute, and cwd is prefixed only when none was.
// {"/x", "y", "/z", "w"} gives "/z/w". The result has no trailing slash and is "." only when a
// relative result comes out empty.
std::string resolve(const std::vector<std::string>& parts, std::string_view cwd) {
  std::string resolved;
  bool absolute = false;
  for (auto it = parts.rbegin(); it != parts.rend() && !absolute; ++it) {
    if (it->empty()) continue;
    resolved = resolved.empty() ? *it : *it + "/" + resolved;
    absolute = is_absolute(*it);
  }
  if (!absolute) {
    resolved = resolved.empty() ? std::string(cwd) : std::string(cwd) + "/" + resolved;
    // A relative cwd leaves the result relative, keeping any leading "..".
    absolute = is_absolute(cwd);
  }
  std::string s = normalize_segments(resolved, !absolute);
  if (absolute) return "/" + s;
  return s.empty() ? "." : s;
}

// The scan skips trailing slashes, then stops at the slash before the last name; index 0 is never
// examined. "/a/b/" gives "/a", "a" gives ".", "/a" gives "/", and "//a" gives "//".
std::string dirname(std::string_view p) {
  if (p.empty()) return ".";
  bool root = p.front() == '/';
  size_t end = std::string_view::npos;
  bool matched_slash = true;
  for (size_t i = p.size() - 1; i >= 1; --i) {
    if (p[i] == '/') {
      if (!matched_slash) {
        end = i;
        break;
      }
    } else {
      matched_slash = false;
    }
  }
  if (end == std::string_view::npos) return root ? "/" : ".";
  if (root && end == 1) return "//";
  return std::string(p.substr(0, end));
}

// Trailing slashes are dropped except for a lone "/", which has no name. The suffix is cut only
// from a longer name: ("/x/file.txt/", ".txt") gives "file", but ("a/.txt", ".txt") keeps ".txt".
std::string basename(std::string_view p, std::string_view suffix) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "";
  size_t slash = p.rfind('/');
  std::string_view name = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (!suffix.empty() && name.size() > suffix.size() && name.ends_with(suffix))
    name.remove_suffix(suffix.size());
  return std::string(name);
}

std::string extname(std::string_view p) {
  // Scan from the end of the last segment: the last '.' counts unless it begins the segment
  // (".profile") or the segment is "..".
  size_t start_part = 0, end = std::string_view::npos, start_dot = std::string_view::npos;
  bool matched_slash = true;
  int pre_dot = 0;  // 0: nothing seen before the dot, 1: only dots, -1: other characters
  for (size_t n = p.size(); n-- > 0;) {
    char c = p[n];
    if (c == '/') {
      if (!matched_slash) {
        start_part = n + 1;
        break;
      }
      continue;
    }
    if (end == std::string_view::npos) {
      matched_slash = false;
      end = n + 1;
    }
    if (c == '.') {
      if (start_dot == std::string_view::npos)
        start_dot = n;
      else if (pre_dot != 1)
        pre_dot = 1;
    } else if (start_dot != std::string_view::npos) {
      pre_dot = -1;
    }
  }
  // Traced from the end, "a.b.c" yields ".c". ".profile" has nothing before its dot (pre_dot 0)
  // and gives "". ".." is refused by the second clause, and "a." gives ".".
  if (start_dot == std::string_view::npos || end == std::string_view::npos || pre_dot == 0 ||
      (pre_dot == 1 && start_dot == end - 1 && start_dot == start_part + 1))
    return "";
  return std::string(p.substr(start_dot, end - start_dot));
}

// --- base directories ---

namespace {

using Folder = std::function<Result<std::string>()>;

// Fails when the XDG entry is unset or empty. A returned path is not checked for existence.
Result<std::string> special(GUserDirectory dir, const char* what) {
  const char* path = g_get_user_special_dir(dir);
  if (!path || !*path)
    return Error(std::string("the user's ") + what +
                 " folder is not set (see the XDG user directories, user-dirs.dirs)");
  // A user directory set to the home folder is disabled.
  if (std::string_view(path) == g_get_home_dir())
    return Error(std::string("the user's ") + what + " folder is disabled (set to the home folder)");
  return std::string(path);
}

// A null path from GLib becomes an empty string rather than an error.
Result<std::string> plain(const char* path) { return std::string(path ? path : ""); }

// Allows only a single path segment, so an identifier appended to a folder can neither leave it
// nor add levels.
bool usable_identifier(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  for (char c : id)
    if (c == '/' || c == '\0') return false;
  return true;
}

// The program's folder; for a program installed in <prefix>/bin, <prefix>/lib/<identifier>.
Result<std::string> resource_folder(std::string_view identifier) {
  // /proc/self/exe gives the executable's location. /usr/bin/app with identifier "demo" gives
  // /usr/lib/demo; a program outside a "bin" folder gets its own folder, and the identifier is not
  // checked.
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error("the program's own folder is unknown: " + ec.message());
  std::filesystem::path dir = exe.parent_path();
  if (dir.filename() != "bin") return dir.string();
  if (!usable_identifier(identifier))
    return Error("the application's identifier '" + std::string(identifier) +
                 "' cannot name a folder");
  return (dir.parent_path() / "lib" / std::string(identifier)).string();
}

Result<std::string> env_folder(const char* var) {
  const char* v = g_getenv(var);
  // Requires a non-empty absolute value; XDG_RUNTIME_DIR=run/user fails.
  if (!v || !*v) return Error(std::string("the runtime folder is not set ($") + var + " is empty)");
  if (v[0] != '/') return Error(std::string("$") + var + " is not an absolute path");
  return std::string(v);
}

Result<std::string> user_bin_folder() {
  // A relative or unset XDG_BIN_HOME falls back to ~/.local/bin without error.
  const char* v = g_getenv("XDG_BIN_HOME");
  if (v && v[0] == '/') return std::string(v);
  return std::string(g_get_home_dir()) + "/.local/bin";
}

const std::map<std::string_view, Folder, std::less<>>& user_folders() {
  // Data and LocalData map to the same user data folder. Font and Executable are derived paths
  // that are not checked for existence.
  static const std::map<std::string_view, Folder, std::less<>> table = {
      {"Audio", [] { return special(G_USER_DIRECTORY_MUSIC, "music"); }},
      {"Cache", [] { return plain(g_get_user_cache_dir()); }},
      {"Config", [] { return plain(g_get_user_config_dir()); }},
      {"Data", [] { return plain(g_get_user_data_dir()); }},
      {"LocalData", [] { return plain(g_get_user_data_dir()); }},
      {"Desktop", [] { return special(G_USER_DIRECTORY_DESKTOP, "desktop"); }},
      {"Document", [] { return special(G_USER_DIRECTORY_DOCUMENTS, "documents"); }},
      {"Download", [] { return special(G_USER_DIRECTORY_DOWNLOAD, "downloads"); }},
      {"Picture", [] { return special(G_USER_DIRECTORY_PICTURES, "pictures"); }},
      {"Public", [] { return special(G_USER_DIRECTORY_PUBLIC_SHARE, "public share"); }},
      {"Video", [] { return special(G_USER_DIRECTORY_VIDEOS, "videos"); }},
      {"Template", [] { return special(G_USER_DIRECTORY_TEMPLATES, "templates"); }},
      {"Temp", [] { return plain(g_get_tmp_dir()); }},
      {"Home", [] { return plain(g_get_home_dir()); }},
      {"Runtime", [] { return env_folder("XDG_RUNTIME_DIR"); }},
      {"Executable", user_bin_folder},
      {"Font", [] { return Result<std::string>(std::string(g_get_user_data_dir()) + "/fonts"); }},
  };
  return table;
}

// App* -> the user folder it extends, and what follows the identifier.
struct AppFolder {
  std::string_view base;
  std::string_view tail;
};
const std::map<std::string_view, AppFolder, std::less<>>& app_folders() {
  // Every base here is a key of user_folders, which base_directory relies on when it dereferences
  // its lookup unchecked. AppLog with identifier "demo" and data folder /home/u/.local/share gives
  // /home/u/.local/share/demo/logs.
  static const std::map<std::string_view, AppFolder, std::less<>> table = {
      {"AppConfig", {"Config", ""}},     {"AppData", {"Data", ""}},
      {"AppLocalData", {"LocalData", ""}}, {"AppCache", {"Cache", ""}},
      {"AppLog", {"LocalData", "/logs"}},
  };
  return table;
}

}  // namespace

// Every name base_directory accepts, in the order its error message lists them.
const std::vector<std::string_view>& base_directory_names() {
  static const std::vector<std::string_view> names = {
      "Audio",    "Cache",     "Config",    "Data",      "LocalData",    "Document", "Download",
      "Picture",  "Public",    "Video",     "Resource",  "Temp",         "AppConfig", "AppData",
      "AppLocalData", "AppCache", "AppLog", "Desktop", "Executable", "Font", "Home", "Runtime",
      "Template"};
  return names;
}

// Resource is checked first, then the user folders, then the App* folders. Only Resource and App*
// use the identifier. An unknown name gets an error listing every known one.
Result<std::string> base_directory(std::string_view name, std::string_view identifier) {
  if (name == "Resource") return resource_folder(identifier);
  if (auto it = user_folders().find(name); it != user_folders().end()) return it->second();
  auto app = app_folders().find(name);
  if (app == app_folders().end()) {
    std::string known;
    for (std::string_view n : base_directory_names()) known += (known.empty() ? "" : ", ") + std::string(n);
    return Error("unknown base directory '" + std::string(name) + "' (known: " + known + ")");
  }
  if (!usable_identifier(identifier))
    return Error("the application's identifier '" + std::string(identifier) +
                 "' cannot name a folder");
  Result<std::string> base = user_folders().find(app->second.base)->second();
  if (!base) return base;
  return base.value() + "/" + std::string(identifier) + std::string(app->second.tail);
}

}  // namespace pane::path

namespace pane::plugins {
namespace {

// Arguments that are not an object count as missing the key.
Result<std::string> string_arg(const nlohmann::json& args, const char* key) {
  auto it = args.is_object() ? args.find(key) : args.end();
  if (!args.is_object() || it == args.end()) return Error(std::string("missing argument '") + key + "'");
  if (!it->is_string()) return Error(std::string("argument '") + key + "' must be a string");
  return it->get<std::string>();
}

Result<std::vector<std::string>> strings_arg(const nlohmann::json& args, const char* key) {
  auto it = args.is_object() ? args.find(key) : args.end();
  if (!args.is_object() || it == args.end()) return Error(std::string("missing argument '") + key + "'");
  if (!it->is_array()) return Error(std::string("argument '") + key + "' must be a list of strings");
  std::vector<std::string> out;
  for (const auto& v : *it) {
    // One non-string element rejects the whole list.
    if (!v.is_string()) return Error(std::string("argument '") + key + "' must be a list of strings");
    out.push_back(v.get<std::string>());
  }
  return out;
}

Result<std::string> current_dir() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return Error("the current folder is unknown: " + ec.message());
  return cwd.string();
}

// The folder of a base directory, and below it the page's relative path, which must stay inside.
Result<std::string> resolve_directory(const nlohmann::json& args, std::string_view identifier) {
  // A missing, null or empty "path" yields the base folder itself. Otherwise the path must hold no
  // NUL, must be relative, and after normalizing must not start with "..". "a/../../b" normalizes
  // to "../b" and is refused, while "a/../b" becomes "b" and is joined below the folder.
  Result<std::string> name = string_arg(args, "directory");
  if (!name) return name;
  Result<std::string> folder = path::base_directory(name.value(), identifier);
  if (!folder) return folder;
  if (!args.contains("path") || args["path"].is_null() ||
      (args["path"].is_string() && args["path"].get<std::string>().empty()))
    return folder;
  Result<std::string> sub = string_arg(args, "path");
  if (!sub) return sub;
  const std::string& p = sub.value();
  if (p.find('\0') != std::string::npos) return Error("argument 'path' holds a NUL character");
  if (path::is_absolute(p)) return Error("argument 'path' must be relative to the folder");
  std::string rel = path::normalize(p);
  if (rel == ".." || rel.starts_with("../"))
    return Error("argument 'path' leaves the folder ('" + p + "')");
  return path::join({folder.value(), rel});
}

class PathPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "path"; }

  // Each handled command reads its own arguments and sets r; a value resolves the call and an
  // error rejects it. Unknown commands return false and leave the call unanswered.
  bool on_command(const std::string& command, Invoke& call) override {
    const nlohmann::json& args = call.args();
    // A placeholder; every branch below either assigns r or returns.
    Result<nlohmann::json> r = Error("");
    if (command == "join" || command == "resolve") {
      Result<std::vector<std::string>> parts = strings_arg(args, "paths");
      if (!parts) {
        r = parts.error();
      } else if (command == "join") {
        r = nlohmann::json(path::join(parts.value()));
      } else {
        // resolve's base is the process's current folder, read afresh at each call.
        Result<std::string> cwd = current_dir();
        r = cwd ? Result<nlohmann::json>(nlohmann::json(path::resolve(parts.value(), cwd.value())))
                : Result<nlohmann::json>(cwd.error());
      }
    } else if (command == "resolve_directory") {
      AppHandle app = call.app();
      // Without a valid application the identifier is empty, which usable_identifier refuses. App*
      // names then fail, while user folders still resolve.
      Result<std::string> dir = resolve_directory(args, app.valid() ? app.config().identifier : "");
      r = dir ? Result<nlohmann::json>(nlohmann::json(dir.value())) : Result<nlohmann::json>(dir.error());
    } else if (command == "basename" || command == "dirname" || command == "extname" ||
               command == "is_absolute" || command == "normalize") {
      Result<std::string> p = string_arg(args, "path");
      if (!p) {
        r = p.error();
      } else if (command == "basename") {
        std::string suffix;
        // A missing or null "ext" means no suffix; any other non-string value rejects the call at
        // once.
        if (args.contains("ext") && !args["ext"].is_null()) {
          if (!args["ext"].is_string()) {
            call.reject("argument 'ext' must be a string");
            return true;
          }
          suffix = args["ext"].get<std::string>();
        }
        r = nlohmann::json(path::basename(p.value(), suffix));
      } else if (command == "dirname") {
        r = nlohmann::json(path::dirname(p.value()));
      } else if (command == "extname") {
        r = nlohmann::json(path::extname(p.value()));
      } else if (command == "is_absolute") {
        r = nlohmann::json(path::is_absolute(p.value()));
      } else {
        r = nlohmann::json(path::normalize(p.value()));
      }
    } else {
      return false;
    }
    if (r) call.resolve(std::move(r.value()));
    else call.reject(r.error().what());
    return true;
  }
};

}  // namespace

std::unique_ptr<Plugin> make_path_plugin() { return std::make_unique<PathPlugin>(); }

}  // namespace pane::plugins
