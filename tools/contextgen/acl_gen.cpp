/*
 * Turns the permission manifests and the one capability into C++ source for the access-control
 * literal tables. resolve_acl parses each manifest into a Manifest stored under its key, checks
 * that every default set resolves, then expands each permission the capability grants into
 * commands and attaches the capability's page entries to each command key. AclLiteralsView
 * re-expresses that model as spans of string_views kept alive by deques. emit_acl_source writes
 * those spans as constexpr arrays through SourceWriter, which shares one array among equal lists.
 * load_acl_inputs gathers the files, and generate_acl_source runs resolve, view and emit in that
 * order.
 */
#include "tools/contextgen/acl_gen.hpp"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "pane/result.hpp"

namespace pane::gen {
namespace {

using nlohmann::json;

// Every validation failure goes through here, so every error this file raises is an Error whose
// message names the manifest, capability, field or reference involved.
[[noreturn]] void fail(const std::string& message) { throw Error(message); }

// Rejects any field not in `known`, so a misspelt field fails instead of being silently ignored;
// the lookup is linear, which suits the short lists passed in.
void check_keys(const json& object, std::initializer_list<std::string_view> known,
                const std::string& where) {
  for (const auto& [key, value] : object.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end())
      fail(where + ": unknown field \"" + key + "\"");
  }
}

// An absent field gives an empty list, or fails when `required`. A present field must be an array
// of non-empty strings. A present but empty array passes even when required, so callers that need
// members check emptiness themselves.
std::vector<std::string> string_list(const json& object, const std::string& field,
                                     const std::string& where, bool required = false) {
  std::vector<std::string> out;
  const auto it = object.find(field);
  if (it == object.end()) {
    if (required) fail(where + ": missing field \"" + field + "\"");
    return out;
  }
  if (!it->is_array()) fail(where + ": \"" + field + "\" must be a list of texts");
  for (const auto& item : *it) {
    if (!item.is_string() || item.get_ref<const std::string&>().empty())
      fail(where + ": \"" + field + "\" must hold non-empty texts");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// A parsed manifest. Permissions are keyed by identifier, so iteration is in ascending byte order.
// An absent default_set (no "default" field) differs from an empty one, though both resolve to no
// permission.
struct Manifest {
  std::string key;
  std::string plugin;  // the name in "plugin:<plugin>|<command>"; empty for the application
  std::optional<std::vector<std::string>> default_set;
  std::map<std::string, AclModel::Permission> permissions;
};

// The identifier is copied before the move, because it is still needed for the error message.
// Generated and explicit permissions share this map, so a command "open_file" and an explicit
// "allow-open-file" collide here.
void add_permission(Manifest& manifest, AclModel::Permission permission, const std::string& where) {
  const std::string id = permission.identifier;
  if (!manifest.permissions.emplace(id, std::move(permission)).second)
    fail(where + ": permission \"" + id + "\" is defined twice");
}

Manifest read_manifest(const json& doc, std::string key, std::string plugin,
                       const std::string& where) {
  if (!doc.is_object()) fail(where + ": a manifest must be a JSON object");
  // "core" is accepted here but read by resolve_acl before this call.
  check_keys(doc, {"core", "commands", "permissions", "default"}, where);
  Manifest manifest{std::move(key), std::move(plugin), std::nullopt, {}};

  const auto commands = string_list(doc, "commands", where);
  for (const auto& command : commands) {
    // ':' would later be taken as the manifest separator in references to the generated
    // identifiers, and '|' separates plugin from command in plugin command keys.
    if (command.find_first_of("|:") != std::string::npos)
      fail(where + ": command \"" + command + "\" holds '|' or ':'");
    std::string stem = command;
    // For example, "read_file" yields "allow-read-file", which allows "read_file", and
    // "deny-read-file", which denies it.
    std::replace(stem.begin(), stem.end(), '_', '-');
    add_permission(manifest, {"allow-" + stem, {command}, {}}, where);
    add_permission(manifest, {"deny-" + stem, {}, {command}}, where);
  }

  if (const auto it = doc.find("permissions"); it != doc.end()) {
    if (!it->is_array()) fail(where + ": \"permissions\" must be a list");
    for (const auto& item : *it) {
      if (!item.is_object() || !item.contains("identifier") || !item["identifier"].is_string())
        fail(where + ": every permission needs an \"identifier\" text");
      const std::string id = item["identifier"].get<std::string>();
      const std::string at = where + ": permission \"" + id + "\"";
      // "default" names the default set in references, and resolve_reference splits references at
      // the last ':', so an identifier containing one could never be reached.
      if (id.empty() || id == "default" || id.find(':') != std::string::npos)
        fail(at + ": not a valid identifier");
      check_keys(item, {"identifier", "commands"}, at);
      AclModel::Permission permission{id, {}, {}};
      if (const auto cmds = item.find("commands"); cmds != item.end()) {
        if (!cmds->is_object()) fail(at + ": \"commands\" must be an object");
        check_keys(*cmds, {"allow", "deny"}, at + " commands");
        permission.commands_allow = string_list(*cmds, "allow", at);
        permission.commands_deny = string_list(*cmds, "deny", at);
      }
      add_permission(manifest, std::move(permission), where);
    }
  }

  // Even an empty "default" list sets default_set; only the absence of the field leaves it unset.
  if (doc.contains("default")) manifest.default_set = string_list(doc, "default", where);
  return manifest;
}

using Manifests = std::map<std::string, Manifest>;

// Points into the Manifests map; std::map nodes do not move, and the map is not changed after
// resolution starts, so these pointers stay valid for the rest of resolve_acl.
struct Reached {
  const Manifest* manifest;
  const AclModel::Permission* permission;
};

// Resolves `ref` (named from within `context`) into permissions, in order.
void resolve_reference(const Manifests& manifests, const std::string& ref,
                       const std::string& context, std::vector<Reached>& out,
                       std::vector<std::string>& open_sets) {
  // rfind splits at the last ':' so that keys which hold one still work: "core:fs:allow-read"
  // gives key "core:fs" and name "allow-read". A reference without ':' is looked up in `context`.
  const auto colon = ref.rfind(':');
  const std::string key = colon == std::string::npos ? context : ref.substr(0, colon);
  const std::string name = colon == std::string::npos ? ref : ref.substr(colon + 1);
  const auto manifest_it = manifests.find(key);
  if (manifest_it == manifests.end()) {
    if (key == kAppManifestKey)
      fail("permission reference \"" + ref + "\": the application has no permission manifest");
    fail("permission reference \"" + ref + "\": no manifest \"" + key + "\"");
  }
  const Manifest& manifest = manifest_it->second;
  if (name == "default") {
    // Naming a missing default set is not an error; it simply adds nothing to `out`.
    if (!manifest.default_set) return;  // no default set: stands for no permission
    const std::string set = key + ":default";
    // open_sets is the stack of default sets being expanded on this path; meeting one again means
    // a cycle, such as a:default naming b:default, which names a:default again.
    if (std::find(open_sets.begin(), open_sets.end(), set) != open_sets.end())
      fail("permission set \"" + set + "\" contains itself");
    open_sets.push_back(set);
    // Members are resolved with this manifest's key as context, so unqualified members name
    // permissions of the same manifest. Duplicates are kept, so a permission reached twice is
    // reported twice.
    for (const auto& member : *manifest.default_set)
      resolve_reference(manifests, member, key, out, open_sets);
    open_sets.pop_back();
    return;
  }
  const auto permission_it = manifest.permissions.find(name);
  if (permission_it == manifest.permissions.end())
    fail("permission reference \"" + ref + "\": manifest \"" + key + "\" has no permission \"" +
         name + "\"");
  out.push_back({&manifest, &permission_it->second});
}

// Starts each top-level resolution with an empty cycle stack.
std::vector<Reached> resolve_reference(const Manifests& manifests, const std::string& ref,
                                       const std::string& context) {
  std::vector<Reached> out;
  std::vector<std::string> open_sets;
  resolve_reference(manifests, ref, context, out, open_sets);
  return out;
}

// The application manifest has an empty plugin, so its commands keep their bare names. Every other
// manifest gives "plugin:<plugin>|<command>", so a core plugin stored as "core:fs" still produces
// "plugin:fs|read".
std::string command_key(const Manifest& manifest, const std::string& command) {
  if (manifest.plugin.empty()) return command;
  return "plugin:" + manifest.plugin + "|" + command;
}

// Replaces each "${NAME}" with the origin or the domain. The name runs to the first '}' after
// "${", so placeholders do not nest. A '$' not followed by '{' is copied as it is, and any other
// name fails.
std::string substitute(const std::string& text, const std::string& origin,
                       const std::string& domain, const std::string& where) {
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t open = text.find("${", pos);
    // Copies the text up to the next placeholder, or the rest of the text when there is none.
    out.append(text, pos, open == std::string::npos ? std::string::npos : open - pos);
    if (open == std::string::npos) break;
    const size_t close = text.find('}', open);
    if (close == std::string::npos) fail(where + ": unterminated placeholder in \"" + text + "\"");
    const std::string name = text.substr(open + 2, close - open - 2);
    if (name == "SERVICE_ORIGIN")
      out += origin;
    else if (name == "SERVICE_DOMAIN")
      out += domain;
    else
      fail(where + ": unknown placeholder ${" + name + "} in \"" + text + "\"");
    // Scanning resumes after the '}', so replaced text is never scanned again.
    pos = close + 1;
  }
  return out;
}

// The capability's entries, one per page context: local first, then the remote URLs in order.
std::vector<AclModel::Entry> capability_entries(const json& cap, const std::string& origin,
                                                const std::string& where) {
  // Every entry carries the same windows and webviews lists; only the local flag and the URL
  // differ between entries.
  const auto windows = string_list(cap, "windows", where);
  const auto webviews = string_list(cap, "webviews", where);
  if (windows.empty() && webviews.empty()) fail(where + ": names neither windows nor web views");
  bool local = true;
  if (const auto it = cap.find("local"); it != cap.end()) {
    if (!it->is_boolean()) fail(where + ": \"local\" must be true or false");
    local = it->get<bool>();
  }
  std::vector<AclModel::Entry> entries;
  if (local) entries.push_back({true, "", windows, webviews});
  if (const auto it = cap.find("remote"); it != cap.end()) {
    if (!it->is_object()) fail(where + ": \"remote\" must be an object");
    check_keys(*it, {"urls"}, where + " remote");
    // Computed once per remote block, so an invalid service origin fails here even when no URL
    // uses a placeholder.
    const std::string domain = service_domain(origin);
    for (const auto& url : string_list(*it, "urls", where + " remote", true))
      entries.push_back({false, substitute(url, origin, domain, where), windows, webviews});
  }
  // Reached when "local" is false and there is no "remote" block; an empty "urls" list fails
  // earlier as a required field.
  if (entries.empty()) fail(where + ": admits no page (local is false and no remote URLs)");
  return entries;
}

// Accepts ASCII letters, digits and '_' with no leading digit, for example "kAcl_1" but not "1acl"
// or "acl-x".
bool is_identifier(std::string_view s) {
  if (s.empty() || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Writes a string_view literal with the sv suffix. Bytes outside printable ASCII become fixed
// three-digit octal escapes, so a following digit can never join the escape: byte 10 becomes
// "\012".
void append_literal(std::string& out, std::string_view text) {
  static const char* const kOctal = "01234567";
  out += '"';
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += '\\';
      out += kOctal[c >> 6];
      out += kOctal[(c >> 3) & 7];
      out += kOctal[c & 7];
    }
  }
  out += "\"sv";
}

// Turns an unreadable file or a JSON parse error into an Error that names the path.
json read_json(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path.string());
  try {
    return json::parse(in);
  } catch (const json::exception& e) {
    fail(path.string() + ": " + e.what());
  }
}

}  // namespace

std::string service_domain(std::string_view origin) {
  constexpr std::string_view kScheme = "https://";
  const auto bad = [&](const char* why) {
    fail("service origin \"" + std::string(origin) + "\": " + why);
  };
  if (!origin.starts_with(kScheme)) bad("must begin with https://");
  const std::string_view domain = origin.substr(kScheme.size());
  if (domain.empty()) bad("has no host");
  if (domain.find_first_of("/?#@\\ \t\r\n") != std::string_view::npos)
    bad("must be scheme and host only, without path, query, fragment or user information");
  return std::string(domain);
}

// The insert helper fails on a repeated key, for example a plugin stem equal to the application
// manifest's key.
AclModel resolve_acl(const AclInputs& in) {
  Manifests manifests;
  const auto insert = [&](Manifest m) {
    const std::string key = m.key;
    if (!manifests.emplace(key, std::move(m)).second) fail("manifest \"" + key + "\" occurs twice");
  };
  // A null app manifest means there is no application ACL; this is recorded in the model, and
  // grants without a qualifying key then fail in resolve_reference.
  const bool has_app_acl = !in.app_manifest.is_null();
  if (has_app_acl) {
    const std::string where = "application manifest";
    if (in.app_manifest.is_object() && in.app_manifest.contains("core"))
      fail(where + ": \"core\" is for plugin manifests");
    insert(read_manifest(in.app_manifest, kAppManifestKey, "", where));
  }
  for (const auto& [stem, doc] : in.plugin_manifests) {
    const std::string where = "plugin manifest \"" + stem + "\"";
    // ':' and '|' would break both the "core:<stem>" keys and the "plugin:<stem>|" command keys.
    if (stem.empty() || stem.find_first_of(":|") != std::string::npos)
      fail(where + ": not a valid plugin name");
    bool core = false;
    if (doc.is_object() && doc.contains("core")) {
      if (!doc["core"].is_boolean()) fail(where + ": \"core\" must be true or false");
      core = doc["core"].get<bool>();
    }
    // The manifest named "core" is stored under "core" with plugin "core". A core plugin "fs" is
    // stored under "core:fs" but keeps plugin "fs" for its command keys.
    if (stem == "core") {
      if (core) fail(where + ": the core manifest is not a core plugin");
      insert(read_manifest(doc, "core", "core", where));
    } else {
      insert(read_manifest(doc, core ? "core:" + stem : stem, stem, where));
    }
  }
  // Every default set must resolve, granted or not.
  for (const auto& [key, manifest] : manifests) resolve_reference(manifests, key + ":default", key);

  AclModel model;
  model.has_app_acl = has_app_acl;
  // Manifests come out in key order and permissions in identifier order, because both come from
  // std::map.
  for (const auto& [key, manifest] : manifests) {
    AclModel::Manifest m{key, manifest.default_set, {}};
    for (const auto& [id, permission] : manifest.permissions) m.permissions.push_back(permission);
    model.manifests.push_back(std::move(m));
  }

  const json& cap = in.capability;
  if (!cap.is_object()) fail("capability: must be a JSON object");
  if (!cap.contains("identifier") || !cap["identifier"].is_string() ||
      cap["identifier"].get_ref<const std::string&>().empty())
    fail("capability: needs a non-empty \"identifier\"");
  const std::string where = "capability \"" + cap["identifier"].get<std::string>() + "\"";
  // Any field outside this list makes the capability fail.
  check_keys(cap,
             {"$schema", "identifier", "description", "windows", "webviews", "local", "remote",
              "permissions", "platforms"},
             where);
  if (cap.contains("description") && !cap["description"].is_string())
    fail(where + ": \"description\" must be a text");
  // "platforms" is only checked to be a list of texts; its value is not used.
  string_list(cap, "platforms", where);
  // Computed before the grants, so every command reached by any grant receives the same list of
  // entries.
  const auto entries = capability_entries(cap, in.service_origin, where);
  const auto grants = string_list(cap, "permissions", where, true);
  if (grants.empty()) fail(where + ": grants no permission");
  for (const auto& grant : grants) {
    // Unqualified grants are resolved against the application's manifest; "fs:allow-read" names
    // another manifest explicitly.
    for (const auto& reached : resolve_reference(manifests, grant, kAppManifestKey)) {
      for (const auto& command : reached.permission->commands_allow) {
        auto& list = model.allowed_commands[command_key(*reached.manifest, command)];
        // Entries are appended on each occurrence, so a command reached through two grants carries
        // the entries twice.
        list.insert(list.end(), entries.begin(), entries.end());
      }
      for (const auto& command : reached.permission->commands_deny) {
        auto& list = model.denied_commands[command_key(*reached.manifest, command)];
        list.insert(list.end(), entries.begin(), entries.end());
      }
    }
  }
  return model;
}

// Each list lives in a deque element, and emplace_back on a deque never moves existing elements,
// so the spans handed out earlier stay valid. manifests_ is complete before literals_ takes its
// span.
AclLiteralsView::AclLiteralsView(const AclModel& model) {
  for (const auto& m : model.manifests) {
    auto& permissions = permissions_.emplace_back();
    for (const auto& p : m.permissions)
      permissions.push_back({p.identifier, list(p.commands_allow), list(p.commands_deny)});
    manifests_.push_back(
        {m.key, m.default_set.has_value(),
         m.default_set ? list(*m.default_set) : std::span<const std::string_view>{}, permissions});
  }
  literals_ = {manifests_, table(model.allowed_commands), table(model.denied_commands),
               model.has_app_acl};
}

// The views point into the model's strings, so the model must outlive this view.
std::span<const std::string_view> AclLiteralsView::list(const std::vector<std::string>& texts) {
  auto& views = lists_.emplace_back(texts.begin(), texts.end());
  return views;
}

std::span<const EntryLiteral> AclLiteralsView::entries(
    const std::vector<AclModel::Entry>& list_in) {
  // Builds in the deque element itself, so the span returned refers to storage that later calls
  // will not move.
  auto& out = entries_.emplace_back();
  for (const auto& e : list_in) out.push_back({e.local, e.url, list(e.windows), list(e.webviews)});
  return out;
}

std::span<const CommandLiteral> AclLiteralsView::table(
    const std::map<std::string, std::vector<AclModel::Entry>>& commands) {
  auto& out = tables_.emplace_back();
  for (const auto& [key, list_in] : commands) out.push_back({key, entries(list_in)});
  return out;
}

namespace {

// Writes the arrays the literals refer to, sharing one array among equal lists.
class SourceWriter {
 public:
  // An empty list becomes "{}", an empty span, because a zero-length array is not valid C++.
  std::string list(std::span<const std::string_view> texts) {
    if (texts.empty()) return "{}";
    std::string body;
    for (const auto text : texts) {
      if (!body.empty()) body += ", ";
      append_literal(body, text);
    }
    // Nested arrays are written while the outer body is built, so each definition precedes its
    // first use in the output.
    return array("std::string_view", "kText", body);
  }

  std::string entries(std::span<const EntryLiteral> list_in) {
    if (list_in.empty()) return "{}";
    std::string body;
    for (const auto& e : list_in) {
      body += "\n    {";
      body += e.local ? "true, " : "false, ";
      append_literal(body, e.url);
      body += ", " + list(e.windows) + ", " + list(e.webviews) + "},";
    }
    // Each entry's window and web-view lists are written as their own shared text arrays first.
    return array("pane::EntryLiteral", "kEntries", body + "\n");
  }

  std::string permissions(std::span<const PermissionLiteral> list_in) {
    if (list_in.empty()) return "{}";
    std::string body;
    for (const auto& p : list_in) {
      body += "\n    {";
      append_literal(body, p.identifier);
      body += ", " + list(p.commands_allow) + ", " + list(p.commands_deny) + "},";
    }
    return array("pane::PermissionLiteral", "kPermissions", body + "\n");
  }

  std::string manifests(std::span<const ManifestLiteral> list_in) {
    if (list_in.empty()) return "{}";
    std::string body;
    for (const auto& m : list_in) {
      std::string row = "\n    {";
      append_literal(row, m.key);
      // has_default_set keeps an absent default set apart from an empty one, since both write "{}"
      // as the list.
      row += m.has_default_set ? ", true, " : ", false, ";
      row += list(m.default_set) + ", " + permissions(m.permissions) + "},";
      body += row;
    }
    return array("pane::ManifestLiteral", "kManifests", body + "\n");
  }

  std::string commands(std::span<const CommandLiteral> list_in) {
    if (list_in.empty()) return "{}";
    std::string body;
    for (const auto& c : list_in) {
      std::string row = "\n    {";
      append_literal(row, c.key);
      row += ", " + entries(c.entries) + "},";
      body += row;
    }
    return array("pane::CommandLiteral", "kCommands", body + "\n");
  }

  const std::string& definitions() const { return out_; }

 private:
  // Equal type and body reuse the earlier name; otherwise names are numbered per prefix, kText0,
  // kText1 and so on. Keying on the type keeps equal bodies of different element types apart.
  std::string array(const std::string& type, const std::string& prefix, const std::string& body) {
    const std::string key = type + '\n' + body;
    if (const auto it = names_.find(key); it != names_.end()) return it->second;
    const std::string name = prefix + std::to_string(count_[prefix]++);
    out_ += "constexpr " + type + " " + name + "[] = {" + body + "};\n";
    return names_.emplace(key, name).first->second;
  }

  std::string out_;
  std::map<std::string, std::string> names_;
  std::map<std::string, int> count_;
};

}  // namespace

// Writer calls run manifests, then allowed, then denied commands, which fixes the numbering of the
// array names. The extern declaration gives the namespace-scope const object external linkage,
// which it would otherwise lack.
std::string emit_acl_source(const AclLiterals& literals, std::string_view symbol) {
  if (!is_identifier(symbol))
    fail("literals symbol \"" + std::string(symbol) + "\" is not a C++ identifier");
  SourceWriter writer;
  const std::string manifests = writer.manifests(literals.manifests);
  const std::string allowed = writer.commands(literals.allowed_commands);
  const std::string denied = writer.commands(literals.denied_commands);
  const std::string name(symbol);
  std::string out;
  out += "// Generated by contextgen from the permission manifests and the capability.\n";
  out += "#include <string_view>\n\n#include \"pane/core/acl_literals.hpp\"\n\n";
  out += "namespace kelvara::gen {\nnamespace {\n\nusing namespace std::string_view_literals;\n\n";
  out += writer.definitions();
  out += "\n}  // namespace\n\n";
  out += "extern const pane::AclLiterals " + name + ";\n";
  out += "constinit const pane::AclLiterals " + name + "{" + manifests + ", " + allowed + ", " +
         denied + ", " + (literals.has_app_acl ? "true" : "false") + "};\n\n";
  out += "}  // namespace kelvara::gen\n";
  return out;
}

std::string generate_acl_source(const AclInputs& inputs) {
  const AclModel model = resolve_acl(inputs);
  const AclLiteralsView view(model);
  // The view borrows from `model`, so both must stay alive until emit_acl_source returns.
  return emit_acl_source(view.literals(), inputs.literals_symbol);
}

// Files are sorted so output does not depend on directory order. Only regular ".json" files count,
// and plugin manifests are keyed by file stem. A missing directory sets the error code and fails.
AclInputs load_acl_inputs(const std::filesystem::path& root, std::string service_origin,
                          std::string literals_symbol) {
  namespace fs = std::filesystem;
  AclInputs in;
  in.service_origin = std::move(service_origin);
  in.literals_symbol = std::move(literals_symbol);
  in.app_manifest = read_json(root / "config" / "permissions" / "app.json");
  const auto json_files = [&](const fs::path& dir) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(dir, ec))
      if (item.is_regular_file() && item.path().extension() == ".json")
        files.push_back(item.path());
    if (ec) fail("cannot list " + dir.string() + ": " + ec.message());
    std::sort(files.begin(), files.end());
    return files;
  };
  for (const auto& file : json_files(root / "pane" / "permissions"))
    in.plugin_manifests.emplace(file.stem().string(), read_json(file));
  const auto capabilities = json_files(root / "config" / "capabilities");
  // Zero or several capability files both fail, because resolve_acl takes a single capability.
  if (capabilities.size() != 1)
    fail((root / "config" / "capabilities").string() +
         ": expected exactly one capability file, found " + std::to_string(capabilities.size()));
  in.capability = read_json(capabilities.front());
  return in;
}

}  // namespace pane::gen
