#pragma once
// Constant tables from which the access-control tables are built at start-up. The build-time
// generator writes them as literals; every text and list is borrowed from static storage.

#include <span>
#include <string_view>

#include "pane/acl.hpp"

namespace pane {

struct PermissionLiteral {
  std::string_view identifier;
  std::span<const std::string_view> commands_allow;
  std::span<const std::string_view> commands_deny;
};

struct ManifestLiteral {
  std::string_view key;
  bool has_default_set = false;
  std::span<const std::string_view> default_set;   // members, in their stored order
  std::span<const PermissionLiteral> permissions;  // ascending byte order of identifiers
};

struct EntryLiteral {
  bool local = true;
  std::string_view url;  // remote: the URL pattern's text
  std::span<const std::string_view> windows;
  std::span<const std::string_view> webviews;
};

struct CommandLiteral {
  std::string_view key;
  std::span<const EntryLiteral> entries;
};

struct AclLiterals {
  std::span<const ManifestLiteral> manifests;
  std::span<const CommandLiteral> allowed_commands;  // ascending byte order of keys
  std::span<const CommandLiteral> denied_commands;
  bool has_app_acl = false;
};

// Builds the manifest map and the command tables in one pass, compiling every window and
// web-view glob and every remote URL pattern once. Throws pane::Error naming the text that
// failed to parse, or a duplicate key.
AccessControl build_access_control(const AclLiterals& literals);

}  // namespace pane
