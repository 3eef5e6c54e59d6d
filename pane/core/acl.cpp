/*
 * Decides whether a caller may run a command. A command with no entry in either the allowed or the
 * denied table is refused. If any denied entry admits the caller, the command is refused.
 * Otherwise every allowed entry that admits the caller is collected into the decision, and at
 * least one is required. An entry admits a caller when its local or remote kind matches the page,
 * one of its web-view or window globs matches the caller's label, and, for a remote page, its URL
 * pattern matches.
 */
#include "pane/acl.hpp"

#include <algorithm>
#include <utility>

#include "pane/core/url.hpp"
#include "pane/core/urlpattern.hpp"

namespace pane {
namespace {

// Local means the pane scheme on host localhost; an unparsable URL is never local.
bool is_local(const std::optional<Url>& url) {
  return url && url->scheme() == "pane" && url->hostname() == "localhost";
}

bool any_matches(const std::vector<Glob>& globs, const std::string& label) {
  return std::any_of(globs.begin(), globs.end(), [&](const Glob& g) { return g.matches(label); });
}

// The calling page, parsed once per call.
struct Page {
  std::optional<Url> url;  // nullopt: unparsable, matched by no remote pattern
  bool local;
};

// A local entry never admits a remote page, and a remote entry never admits a local one. A remote
// entry without a compiled pattern, or a page URL that did not parse, admits nothing.
bool admits(const CommandEntry& entry, const Page& page, const Caller& caller) {
  if (entry.context.local != page.local) return false;
  if (!any_matches(entry.webviews, caller.webview_label) &&
      !any_matches(entry.windows, caller.window_label))
    return false;
  return page.local ||
         (page.url && entry.context.pattern && entry.context.pattern->test(*page.url));
}

}  // namespace

AccessControl::AccessControl(ManifestMap manifests, ResolvedTables resolved)
    : manifests_(std::move(manifests)), resolved_(std::move(resolved)) {}

AccessControl::Decision AccessControl::check(const std::string& command,
                                             const Caller& caller) const {
  Decision decision;
  // The channel-fetch command skips both tables and is allowed with an empty entry list.
  if (command == kChannelFetchCommand) {
    decision.allowed = true;
    return decision;
  }
  const auto refuse = [&] {
    decision.entries.clear();
    decision.error = "Command " + command + " not allowed by ACL";
    return decision;
  };
  const auto denied = resolved_.denied_commands.find(command);
  const auto allowed = resolved_.allowed_commands.find(command);
  if (allowed == resolved_.allowed_commands.end() && denied == resolved_.denied_commands.end())
    return refuse();

  Page page{Url::parse(caller.url), false};
  page.local = is_local(page.url);
  // Deny wins: one admitting deny entry refuses the call even when allowed entries would also
  // admit it.
  if (denied != resolved_.denied_commands.end()) {
    for (const auto& entry : denied->second)
      if (admits(entry, page, caller)) return refuse();
  }
  // A command that is only in the denied table reaches here with no deny entry admitting it, and
  // is still refused.
  if (allowed == resolved_.allowed_commands.end()) return refuse();
  for (const auto& entry : allowed->second)
    if (admits(entry, page, caller)) decision.entries.push_back(&entry);
  // Allowed entries that did not admit the caller are left out; if none remain, the call is
  // refused.
  if (decision.entries.empty()) return refuse();
  decision.allowed = true;
  return decision;
}

bool is_local_page(const std::string& url) { return is_local(Url::parse(url)); }

}  // namespace pane
