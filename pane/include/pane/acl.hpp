#pragma once
// Access-control tables: permission manifests, the resolved command tables and the command gate.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pane/core/glob.hpp"

namespace pane {

class UrlPattern;

// Key under which the application's own manifest is stored in the manifest map.
inline constexpr const char* kAppManifestKey = "__app-acl__";

// The shell's own command by which page script reads channel data; the gate admits it from
// every page without an entry.
inline constexpr const char* kChannelFetchCommand = "plugin:__pane|fetch_channel";

struct Permission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  std::optional<std::vector<nlohmann::json>> scope_allow;
  std::optional<std::vector<nlohmann::json>> scope_deny;
  std::optional<std::vector<uint8_t>> platforms;  // absent: every platform
  std::optional<uint64_t> version;
  bool operator==(const Permission&) const = default;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;  // references, in the order given
  bool operator==(const PermissionSet&) const = default;
};

struct Manifest {
  std::optional<PermissionSet> default_permission;
  std::optional<nlohmann::json> global_scope_schema;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> permission_sets;
  bool operator==(const Manifest&) const = default;
};

using ManifestMap = std::map<std::string, Manifest>;

// Which pages an entry admits: the local pages, or remote pages whose URL a pattern matches.
struct PageContext {
  bool local = true;
  std::string url;                            // remote: the pattern's text
  std::shared_ptr<const UrlPattern> pattern;  // remote: compiled, owned by this entry
  bool operator==(const PageContext& o) const { return local == o.local && url == o.url; }
};

struct CommandEntry {
  PageContext context;
  std::vector<Glob> windows;
  std::vector<Glob> webviews;
  std::optional<uint64_t> scope_id;
  bool operator==(const CommandEntry&) const = default;
};

using CommandTable = std::map<std::string, std::vector<CommandEntry>>;

struct ResolvedTables {
  CommandTable allowed_commands;
  CommandTable denied_commands;
  std::map<uint64_t, nlohmann::json> command_scope;
  std::map<std::string, nlohmann::json> global_scope;
  bool has_app_acl = false;
  bool operator==(const ResolvedTables&) const = default;
};

// The calling side of a command, as the bridge knows it.
struct Caller {
  std::string window_label;
  std::string webview_label;
  std::string url;  // the calling frame's URL, as the web process reports it
};

class AccessControl {
 public:
  AccessControl() = default;
  AccessControl(ManifestMap manifests, ResolvedTables resolved);

  const ManifestMap& manifests() const { return manifests_; }
  const ResolvedTables& resolved() const { return resolved_; }

  // The gate. Returns the entries that admit `command` for `caller` (none for the channel-fetch
  // command), or the refusal text "Command <command> not allowed by ACL".
  struct Decision {
    bool allowed = false;
    std::vector<const CommandEntry*> entries;
    std::string error;
  };
  Decision check(const std::string& command, const Caller& caller) const;

 private:
  ManifestMap manifests_;
  ResolvedTables resolved_;
};

// The local app scheme's pages (pane://localhost/...) are the local pages; every other URL,
// an unparsable one included, is a remote page.
bool is_local_page(const std::string& url);

}  // namespace pane
