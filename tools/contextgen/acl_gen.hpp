#pragma once
// Build-time resolution of the permission manifests and the capability into the literal
// tables from which the client builds its access-control tables at start-up.
//
// Manifest files (pane/permissions/<plugin>.json and config/permissions/app.json) hold:
//   "core"        optional bool: a core plugin, stored under "core:<plugin>"
//   "commands"    the plugin's commands; each brings "allow-<stem>" and "deny-<stem>", the
//                 stem being the command name with "-" for "_"
//   "permissions" further permissions, spelled out:
//                 {"identifier": ..., "commands": {"allow": [...], "deny": [...]}}
//   "default"     the default set's members, in order; absent: no default set
// The capability file holds identifier, description, windows, webviews, local,
// remote.urls, permissions and platforms. In remote URLs, ${SERVICE_ORIGIN} stands for the
// service's origin and ${SERVICE_DOMAIN} for that origin without its "https://".

#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pane/core/acl_literals.hpp"

namespace pane::gen {

struct AclInputs {
  nlohmann::json app_manifest;
  std::map<std::string, nlohmann::json> plugin_manifests;  // by file stem
  nlohmann::json capability;
  std::string service_origin;   // "https://host[:port]"
  std::string literals_symbol;  // the generated AclLiterals constant, in namespace kelvara::gen
};

// The resolved tables, owning their texts.
struct AclModel {
  struct Permission {
    std::string identifier;
    std::vector<std::string> commands_allow;
    std::vector<std::string> commands_deny;
  };
  struct Manifest {
    std::string key;
    std::optional<std::vector<std::string>> default_set;
    std::vector<Permission> permissions;  // ascending byte order of identifiers
  };
  struct Entry {
    bool local = true;
    std::string url;
    std::vector<std::string> windows;
    std::vector<std::string> webviews;
  };
  std::vector<Manifest> manifests;  // ascending byte order of keys
  std::map<std::string, std::vector<Entry>> allowed_commands;
  std::map<std::string, std::vector<Entry>> denied_commands;
  bool has_app_acl = false;
};

// Throws pane::Error naming the file, field or reference at fault.
AclModel resolve_acl(const AclInputs& inputs);

// The model in the literal tables' shape, viewing the model's texts; the model must outlive it.
class AclLiteralsView {
 public:
  explicit AclLiteralsView(const AclModel& model);
  AclLiteralsView(const AclLiteralsView&) = delete;
  AclLiteralsView& operator=(const AclLiteralsView&) = delete;
  const AclLiterals& literals() const { return literals_; }

 private:
  std::span<const std::string_view> list(const std::vector<std::string>& texts);
  std::span<const EntryLiteral> entries(const std::vector<AclModel::Entry>& entries);
  std::span<const CommandLiteral> table(const std::map<std::string, std::vector<AclModel::Entry>>&);

  std::deque<std::vector<std::string_view>> lists_;
  std::deque<std::vector<PermissionLiteral>> permissions_;
  std::deque<std::vector<EntryLiteral>> entries_;
  std::deque<std::vector<CommandLiteral>> tables_;
  std::vector<ManifestLiteral> manifests_;
  AclLiterals literals_;
};

// C++ source defining `const pane::AclLiterals kelvara::gen::<symbol>` from `literals`.
std::string emit_acl_source(const AclLiterals& literals, std::string_view symbol);

// resolve_acl, then emit_acl_source with inputs.literals_symbol.
std::string generate_acl_source(const AclInputs& inputs);

// Reads <root>/config/permissions/app.json, <root>/pane/permissions/*.json and the one file in
// <root>/config/capabilities/.
AclInputs load_acl_inputs(const std::filesystem::path& source_root, std::string service_origin,
                          std::string literals_symbol);

// "https://kelvara.app" -> "kelvara.app". Throws pane::Error for anything but an https
// origin without path, query, fragment or user information.
std::string service_domain(std::string_view service_origin);

}  // namespace pane::gen
