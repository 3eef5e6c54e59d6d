#include "pane/acl.hpp"

#include <algorithm>
#include <utility>

#include "pane/core/url.hpp"
#include "pane/core/urlpattern.hpp"

namespace pane {
namespace {

bool any_matches(const std::vector<Glob>& globs, const std::string& label) {
  return std::any_of(globs.begin(), globs.end(), [&](const Glob& g) { return g.matches(label); });
}

bool admits(const CommandEntry& entry, bool local_page, const Caller& caller) {
  if (entry.context.local != local_page) return false;
  if (!any_matches(entry.webviews, caller.webview_label) &&
      !any_matches(entry.windows, caller.window_label))
    return false;
  return local_page || (entry.context.pattern && entry.context.pattern->test(caller.url));
}

}  // namespace

AccessControl::AccessControl(ManifestMap manifests, ResolvedTables resolved)
    : manifests_(std::move(manifests)), resolved_(std::move(resolved)) {}

AccessControl::Decision AccessControl::check(const std::string& command,
                                             const Caller& caller) const {
  Decision decision;
  if (command == kChannelFetchCommand) {
    decision.allowed = true;
    return decision;
  }
  const bool local_page = is_local_page(caller.url);
  const auto refuse = [&] {
    decision.entries.clear();
    decision.error = "Command " + command + " not allowed by ACL";
    return decision;
  };
  if (const auto denied = resolved_.denied_commands.find(command);
      denied != resolved_.denied_commands.end()) {
    for (const auto& entry : denied->second)
      if (admits(entry, local_page, caller)) return refuse();
  }
  const auto allowed = resolved_.allowed_commands.find(command);
  if (allowed == resolved_.allowed_commands.end()) return refuse();
  for (const auto& entry : allowed->second)
    if (admits(entry, local_page, caller)) decision.entries.push_back(&entry);
  if (decision.entries.empty()) return refuse();
  decision.allowed = true;
  return decision;
}

bool is_local_page(const std::string& url) {
  const auto parsed = Url::parse(url);
  return parsed && parsed->scheme() == "pane" && parsed->hostname() == "localhost";
}

}  // namespace pane
