/*
 * Turns the borrowed literal tables into owned access-control tables. Texts are copied into
 * strings, window and web-view labels are compiled into globs, and each remote entry's URL text
 * becomes a shared compiled pattern. Manifests are keyed by name and their permissions by
 * identifier. Any parse failure or duplicate key throws pane::Error naming the text involved, so
 * no AccessControl is built from a bad table.
 */
#include <memory>
#include <string>
#include <utility>

#include "pane/core/acl_literals.hpp"
#include "pane/core/urlpattern.hpp"
#include "pane/result.hpp"

namespace pane {
namespace {

// Copies each borrowed view into an owned string.
std::vector<std::string> copy_texts(std::span<const std::string_view> texts) {
  return {texts.begin(), texts.end()};
}

// Compiles each text into a Glob. An empty text or one holding a NUL byte throws, and that is
// rethrown as Error naming the kind, the text and the command.
std::vector<Glob> parse_globs(std::span<const std::string_view> texts, std::string_view kind,
                              std::string_view key) {
  std::vector<Glob> globs;
  globs.reserve(texts.size());
  for (const auto text : texts) {
    try {
      globs.emplace_back(std::string(text));
    } catch (const std::exception& e) {
      throw Error("access control: " + std::string(kind) + " pattern \"" + std::string(text) +
                  "\" of command " + std::string(key) + " failed to parse: " + e.what());
    }
  }
  return globs;
}

// Each command needs at least one entry and may occur only once. A remote entry keeps its URL text
// beside the compiled pattern; a local entry has neither.
CommandTable build_table(std::span<const CommandLiteral> commands) {
  CommandTable table;
  for (const auto& command : commands) {
    std::vector<CommandEntry> entries;
    entries.reserve(command.entries.size());
    for (const auto& literal : command.entries) {
      CommandEntry entry;
      entry.context.local = literal.local;
      if (!literal.local) {
        entry.context.url = literal.url;
        try {
          // Held as shared_ptr to const, so copies of an entry share one compiled pattern.
          entry.context.pattern =
              std::make_shared<const UrlPattern>(UrlPattern::parse_remote(literal.url));
        } catch (const std::exception& e) {
          throw Error("access control: remote URL pattern \"" + entry.context.url +
                      "\" of command " + std::string(command.key) +
                      " failed to parse: " + e.what());
        }
      }
      entry.windows = parse_globs(literal.windows, "window", command.key);
      entry.webviews = parse_globs(literal.webviews, "web-view", command.key);
      entries.push_back(std::move(entry));
    }
    if (entries.empty())
      throw Error("access control: command " + std::string(command.key) + " has no entries");
    if (!table.emplace(std::string(command.key), std::move(entries)).second)
      throw Error("access control: command " + std::string(command.key) + " occurs twice");
  }
  return table;
}

ManifestMap build_manifests(std::span<const ManifestLiteral> literals) {
  ManifestMap manifests;
  for (const auto& literal : literals) {
    Manifest manifest;
    if (literal.has_default_set)
      manifest.default_permission = PermissionSet{"default", "", copy_texts(literal.default_set)};
    for (const auto& p : literal.permissions) {
      Permission permission;
      permission.identifier = p.identifier;
      permission.commands_allow = copy_texts(p.commands_allow);
      permission.commands_deny = copy_texts(p.commands_deny);
      // The key is copied first because the permission itself is moved into the map in the same
      // call.
      std::string id = permission.identifier;
      if (!manifest.permissions.emplace(std::move(id), std::move(permission)).second)
        throw Error("access control: permission " + std::string(p.identifier) +
                    " occurs twice in " + std::string(literal.key));
    }
    if (!manifests.emplace(std::string(literal.key), std::move(manifest)).second)
      throw Error("access control: manifest " + std::string(literal.key) + " occurs twice");
  }
  return manifests;
}

}  // namespace

AccessControl build_access_control(const AclLiterals& literals) {
  ManifestMap manifests = build_manifests(literals.manifests);
  ResolvedTables resolved;
  // The two tables are built independently, so a command may appear in both; check then lets an
  // admitting deny entry win.
  resolved.allowed_commands = build_table(literals.allowed_commands);
  resolved.denied_commands = build_table(literals.denied_commands);
  resolved.has_app_acl = literals.has_app_acl;
  return AccessControl(std::move(manifests), std::move(resolved));
}

}  // namespace pane
