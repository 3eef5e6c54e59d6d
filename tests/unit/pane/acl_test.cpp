/*
 * Tests the access-control tables built from the project's capability and permission manifests.
 * The generator loads the inputs, resolves them into a model and emits C++ source;
 * build_access_control turns literals into an AccessControl, and check decides for each caller and
 * command. Project resolves the inputs once and builds the tables through AclLiteralsView, the
 * same builder the generated literals go through, and project() shares it among all tests through
 * a function-local static. The tests pin the command keys and their entries, the manifests'
 * permission counts and default sets, the generator's error messages, how it escapes text, pattern
 * parse failures and which calls the gate admits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "pane/acl.hpp"
#include "pane/core/acl_literals.hpp"
#include "pane/result.hpp"
#include "tools/contextgen/acl_gen.hpp"

namespace {

using pane::gen::AclInputs;
using pane::gen::AclModel;

// The origin is passed to the generator, and kFirst and kSecond are the two remote patterns it
// derives from it: any path on the origin, and any path on any subdomain.
const std::string kOrigin = "https://kelvara.app";
const std::string kFirst = "https://kelvara.app/*";
const std::string kSecond = "https://*.kelvara.app/*";

AclInputs project_inputs() {
  // The project's data lies in the parent of PANE_SOURCE_DIR, and "kAclLiterals" is the symbol
  // name the generated source would declare.
  return pane::gen::load_acl_inputs(PANE_SOURCE_DIR "/..", kOrigin, "kAclLiterals");
}

// The project's data resolved once, and the access-control tables built from it through the
// same builder the generated literals go through.
struct Project {
  // Members are initialised in the order they are declared: the model first, then the view over
  // it, then the tables built from the view's literals. Reordering them would build from members
  // not yet initialised.
  AclModel model = pane::gen::resolve_acl(project_inputs());
  pane::gen::AclLiteralsView view{model};
  pane::AccessControl acl = pane::build_access_control(view.literals());
};

const Project& project() {
  // Built on first use and shared by every test in this file; it is const, so no test can change
  // what the others see.
  static const Project p;
  return p;
}

const pane::AccessControl& acl() { return project().acl; }

// The expected keys in byte order. Keys starting with "plugin:" sort before the two bare commands
// because 'l' (0x6C) comes before 'o' (0x6F), which is why poll_desktop_oauth and
// start_desktop_oauth come last.
const std::vector<std::string> kKeys = {
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|pane_version",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    "plugin:app|version",
    "plugin:dialog|message",
    "plugin:dialog|open",
    "plugin:dialog|save",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:notification|batch",
    "plugin:notification|cancel",
    "plugin:notification|check_permissions",
    "plugin:notification|create_channel",
    "plugin:notification|delete_channel",
    "plugin:notification|get_active",
    "plugin:notification|get_pending",
    "plugin:notification|is_permission_granted",
    "plugin:notification|list_channels",
    "plugin:notification|notify",
    "plugin:notification|permission_state",
    "plugin:notification|register_action_types",
    "plugin:notification|register_listener",
    "plugin:notification|remove_active",
    "plugin:notification|request_permission",
    "plugin:notification|show",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:process|exit",
    "plugin:process|restart",
    "plugin:resources|close",
    "plugin:shell|open",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|close",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|minimize",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|start_dragging",
    "plugin:window|theme",
    "plugin:window|title",
    "plugin:window|toggle_maximize",
    "poll_desktop_oauth",
    "start_desktop_oauth",
};

TEST(AclTable, HoldsTheHundredTwentyKeysInByteOrder) {
  // The keys are read in the table's own iteration order, so equality with kKeys, which is itself
  // checked sorted, shows that the table keeps byte order.
  const auto& table = acl().resolved().allowed_commands;
  std::vector<std::string> keys;
  for (const auto& [key, entries] : table) keys.push_back(key);
  EXPECT_EQ(keys.size(), 120u);
  EXPECT_EQ(keys, kKeys);
  EXPECT_TRUE(std::is_sorted(kKeys.begin(), kKeys.end()));
}

// Each key's entries come in threes, one per context: local pages, kFirst and kSecond. The two
// window commands named below have the three twice, six entries. In total that is 118 keys times 3
// plus 2 times 6, which gives 366.
TEST(AclTable, EveryKeyHoldsTheCapabilityEntriesOnceOrTwice) {
  const auto& table = acl().resolved().allowed_commands;
  size_t entries = 0, windows = 0, first = 0, second = 0;
  for (const auto& [key, list] : table) {
    const bool doubled =
        key == "plugin:window|internal_toggle_maximize" || key == "plugin:window|is_maximized";
    ASSERT_EQ(list.size(), doubled ? 6u : 3u) << key;
    for (size_t i = 0; i < list.size(); ++i) {
      const auto& e = list[i];
      // i % 3 gives the place within each three: 0 is the local entry with an empty URL, 1 is
      // kFirst and 2 is kSecond.
      EXPECT_EQ(e.context.local, i % 3 == 0) << key;
      EXPECT_EQ(e.context.url, i % 3 == 0 ? "" : i % 3 == 1 ? kFirst : kSecond) << key;
      // Only remote entries carry a parsed pattern; local entries have none.
      EXPECT_EQ(e.context.pattern != nullptr, !e.context.local) << key;
      ASSERT_EQ(e.windows.size(), 1u);
      // Every entry is limited to the window "main", names no web view and carries no scope.
      EXPECT_EQ(e.windows[0].pattern(), "main");
      EXPECT_TRUE(e.webviews.empty());
      EXPECT_FALSE(e.scope_id.has_value());
      windows += e.windows.size();
      first += e.context.url == kFirst;
      second += e.context.url == kSecond;
    }
    entries += list.size();
  }
  // One window per entry gives 366 windows as well; each remote pattern appears 118 plus 2 times
  // 2, which gives 122.
  EXPECT_EQ(entries, 366u);
  EXPECT_EQ(windows, 366u);
  EXPECT_EQ(first, 122u);
  EXPECT_EQ(second, 122u);
}

// All 244 remote entries, 122 plus 122, must hold pattern objects of their own: after sorting,
// unique finds no two equal pointers.
TEST(AclTable, EveryEntryOwnsItsPattern) {
  std::vector<const pane::UrlPattern*> patterns;
  for (const auto& [key, list] : acl().resolved().allowed_commands)
    for (const auto& e : list)
      if (e.context.pattern) patterns.push_back(e.context.pattern.get());
  std::sort(patterns.begin(), patterns.end());
  EXPECT_EQ(patterns.size(), 244u);
  EXPECT_EQ(std::unique(patterns.begin(), patterns.end()), patterns.end());
}

// The capability only allows commands, so the deny and scope tables stay empty while the
// application flag is set.
TEST(AclTable, RestOfTheTablesIsEmptyAndTheAppFlagSet) {
  const auto& r = acl().resolved();
  EXPECT_TRUE(r.denied_commands.empty());
  EXPECT_TRUE(r.command_scope.empty());
  EXPECT_TRUE(r.global_scope.empty());
  EXPECT_TRUE(r.has_app_acl);
}

// Two builds from the same literals must give equal manifests and equal resolved tables, so the
// result depends on nothing but its input.
TEST(AclTable, TwoBuildsAreEqual) {
  const auto again = pane::build_access_control(project().view.literals());
  EXPECT_EQ(again.manifests(), acl().manifests());
  EXPECT_EQ(again.resolved(), acl().resolved());
}

TEST(AclTable, RemotePatternsFollowTheServiceOrigin) {
  auto inputs = project_inputs();
  inputs.service_origin = "https://127.0.0.1:8443";
  const auto model = pane::gen::resolve_acl(inputs);
  const auto& entries = model.allowed_commands.at("start_desktop_oauth");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].url, "https://127.0.0.1:8443/*");
  EXPECT_EQ(entries[2].url, "https://*.127.0.0.1:8443/*");
}

// --- manifests ---

TEST(AclManifests, FifteenManifestsWithTheirCounts) {
  // Expected in the order manifests() iterates. The permission counts add up to 383: 1, 0, 30, 8,
  // 10, 44, 16, 2, 24, 36, 156, 10, 32, 4 and 10.
  const struct {
    const char* key;
    size_t permissions;
    int default_members;  // -1: no default set
  } expected[] = {
      {pane::kAppManifestKey, 1, -1}, {"core", 0, 9},           {"core:app", 30, 8},
      {"core:event", 8, 4},           {"core:image", 10, 5},    {"core:menu", 44, 22},
      {"core:path", 16, 8},           {"core:resources", 2, 1}, {"core:tray", 24, 12},
      {"core:webview", 36, 4},        {"core:window", 156, 28}, {"dialog", 10, 3},
      {"notification", 32, 16},       {"process", 4, 2},        {"shell", 10, 1},
  };
  const auto& manifests = acl().manifests();
  ASSERT_EQ(manifests.size(), std::size(expected));
  size_t total = 0;
  auto it = manifests.begin();
  for (const auto& e : expected) {
    EXPECT_EQ(it->first, e.key);
    const auto& m = it->second;
    EXPECT_EQ(m.permissions.size(), e.permissions) << e.key;
    // Only the application manifest has no default set; every other manifest's set is named
    // "default", has an empty description and holds the given number of members.
    ASSERT_EQ(m.default_permission.has_value(), e.default_members >= 0) << e.key;
    if (m.default_permission) {
      EXPECT_EQ(m.default_permission->identifier, "default");
      EXPECT_EQ(m.default_permission->description, "");
      EXPECT_EQ(m.default_permission->permissions.size(), size_t(e.default_members)) << e.key;
    }
    EXPECT_FALSE(m.global_scope_schema.has_value());
    EXPECT_TRUE(m.permission_sets.empty());
    for (const auto& [id, p] : m.permissions) {
      EXPECT_EQ(id, p.identifier);
      // Generated permissions carry only an identifier and commands; description, scopes,
      // platforms and version are all unset.
      EXPECT_FALSE(p.description || p.scope_allow || p.scope_deny || p.platforms || p.version)
          << id;
    }
    total += m.permissions.size();
    ++it;
  }
  EXPECT_EQ(total, 383u);
}

// Apart from the application and dialog manifests, each permission is allow-X or deny-X with
// exactly one command, where X is that command with underscores turned into dashes;
// "set_as_app_menu", for example, gives allow-set-as-app-menu and deny-set-as-app-menu, and each
// of the two must exist.
TEST(AclManifests, PluginPermissionsFollowTheAllowDenyRule) {
  for (const auto& [key, m] : acl().manifests()) {
    if (key == pane::kAppManifestKey || key == "dialog") continue;
    for (const auto& [id, p] : m.permissions) {
      const bool allow = id.starts_with("allow-");
      ASSERT_TRUE(allow || id.starts_with("deny-")) << key << " " << id;
      const auto& commands = allow ? p.commands_allow : p.commands_deny;
      ASSERT_EQ(commands.size(), 1u) << id;
      EXPECT_TRUE((allow ? p.commands_deny : p.commands_allow).empty()) << id;
      std::string stem = commands[0];
      std::replace(stem.begin(), stem.end(), '_', '-');
      EXPECT_EQ(id, (allow ? "allow-" : "deny-") + stem) << key;
      // Its counterpart exists.
      EXPECT_TRUE(m.permissions.contains((allow ? "deny-" : "allow-") + stem)) << key << " " << id;
    }
  }
}

TEST(AclManifests, DialogAsksAndConfirmsThroughMessage) {
  using V = std::vector<std::string>;
  // In the manifest's byte order: the ask and confirm permissions both cover the message command,
  // so they do not follow the one-command naming rule.
  const std::vector<std::tuple<std::string, V, V>> expected = {
      {"allow-ask", {"message"}, {}},     {"allow-confirm", {"message"}, {}},
      {"allow-message", {"message"}, {}}, {"allow-open", {"open"}, {}},
      {"allow-save", {"save"}, {}},       {"deny-ask", {}, {"message"}},
      {"deny-confirm", {}, {"message"}},  {"deny-message", {}, {"message"}},
      {"deny-open", {}, {"open"}},        {"deny-save", {}, {"save"}},
  };
  const auto& dialog = acl().manifests().at("dialog");
  std::vector<std::tuple<std::string, V, V>> actual;
  for (const auto& [id, p] : dialog.permissions)
    actual.emplace_back(id, p.commands_allow, p.commands_deny);
  EXPECT_EQ(actual, expected);
  // The default set keeps its stored order of message, save and open, not sorted order.
  EXPECT_EQ(dialog.default_permission->permissions,
            (V{"allow-message", "allow-save", "allow-open"}));
}

TEST(AclManifests, ApplicationManifestHoldsOnlyTheSignInPermission) {
  const auto& app = acl().manifests().at(pane::kAppManifestKey);
  EXPECT_FALSE(app.default_permission.has_value());
  ASSERT_EQ(app.permissions.size(), 1u);
  const auto& p = app.permissions.at("allow-desktop-oauth");
  EXPECT_EQ(p.commands_allow,
            (std::vector<std::string>{"start_desktop_oauth", "poll_desktop_oauth"}));
  EXPECT_TRUE(p.commands_deny.empty());
}

TEST(AclManifests, DefaultSetsKeepTheirStoredOrder) {
  // Returns a manifest's default set members; the at() call throws if the key is missing, and the
  // dereference assumes the manifest has a default set.
  const auto members = [](const char* key) {
    return acl().manifests().at(key).default_permission->permissions;
  };
  // Listed in the order stored, which is not alphabetical, so any sorting in the pipeline would
  // fail here.
  EXPECT_EQ(members("core"),
            (std::vector<std::string>{
                "core:path:default", "core:event:default", "core:window:default",
                "core:webview:default", "core:app:default", "core:image:default",
                "core:resources:default", "core:menu:default", "core:tray:default"}));
  EXPECT_EQ(members("core:app")[2], "allow-pane-version");
  EXPECT_EQ(members("core:path").front(), "allow-resolve-directory");
  EXPECT_EQ(members("shell"), std::vector<std::string>{"allow-open"});
  const auto window = members("core:window");
  const auto has = [&](const char* id) {
    return std::find(window.begin(), window.end(), id) != window.end();
  };
  EXPECT_TRUE(has("allow-internal-toggle-maximize"));
  EXPECT_TRUE(has("allow-is-maximized"));
  EXPECT_FALSE(has("allow-toggle-maximize"));
  EXPECT_FALSE(has("allow-close"));
}

// The model lists each manifest's permissions in std::string byte order. In core:menu,
// allow-remove comes before allow-remove-at because a prefix sorts first, allow-set-as-window-menu
// comes before allow-set-as-windows-menu-for-nsapp because '-' (0x2D) is below 's' (0x73), and
// every allow- comes before any deny-.
TEST(AclManifests, LiteralsListPermissionsInByteOrder) {
  for (const auto& m : project().model.manifests) {
    std::vector<std::string> ids;
    for (const auto& p : m.permissions) ids.push_back(p.identifier);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << m.key;
    if (m.key != "core:menu") continue;
    const auto at = [&](const char* id) {
      return std::find(ids.begin(), ids.end(), id) - ids.begin();
    };
    EXPECT_LT(at("allow-remove"), at("allow-remove-at"));
    EXPECT_LT(at("allow-set-as-window-menu"), at("allow-set-as-windows-menu-for-nsapp"));
    EXPECT_LT(at("allow-text"), at("deny-append"));
    EXPECT_EQ(ids.size(), 44u);
  }
}

// --- generator input errors ---

TEST(AclGenerator, RejectsBadInputWithAClearMessage) {
  using nlohmann::json;
  // Each case changes a copy of the project's inputs in one way, and generate_acl_source must then
  // throw a pane::Error whose text contains the given message.
  const struct {
    const char* what;
    void (*change)(AclInputs&);
    const char* message;
  } cases[] = {
      {"unknown permission",
       [](AclInputs& in) { in.capability["permissions"].push_back("core:window:allow-nope"); },
       "manifest \"core:window\" has no permission \"allow-nope\""},
      {"unknown manifest",
       [](AclInputs& in) { in.capability["permissions"].push_back("nope:default"); },
       "no manifest \"nope\""},
      {"no application manifest", [](AclInputs& in) { in.app_manifest = nullptr; },
       "the application has no permission manifest"},
      {"unknown placeholder",
       [](AclInputs& in) { in.capability["remote"]["urls"].push_back("https://${HOST}/*"); },
       "unknown placeholder ${HOST}"},
      {"plain http origin", [](AclInputs& in) { in.service_origin = "http://kelvara.app"; },
       "must begin with https://"},
      {"origin with a slash", [](AclInputs& in) { in.service_origin = "https://kelvara.app/"; },
       "without path"},
      {"permission twice",
       [](AclInputs& in) {
         // Adds a second permission with an identifier the dialog manifest already defines.
         in.plugin_manifests["dialog"]["permissions"].push_back(
             json{{"identifier", "allow-message"}, {"commands", {{"allow", {"message"}}}}});
       },
       "permission \"allow-message\" is defined twice"},
      {"default set cycle",
       [](AclInputs& in) {
         // The process default set names its own manifest's default set, which makes it contain
         // itself.
         in.plugin_manifests["process"]["default"].push_back("process:default");
       },
       "contains itself"},
      {"misspelt field",
       [](AclInputs& in) { in.plugin_manifests["shell"]["defualt"] = json::array(); },
       "unknown field \"defualt\""},
      {"member of a default set missing",
       [](AclInputs& in) { in.plugin_manifests["tray"]["default"].push_back("allow-fly"); },
       "has no permission \"allow-fly\""},
      {"no window", [](AclInputs& in) { in.capability.erase("windows"); },
       "names neither windows nor web views"},
      {"bad symbol", [](AclInputs& in) { in.literals_symbol = "k Acl"; }, "not a C++ identifier"},
  };
  const auto base = project_inputs();
  for (const auto& c : cases) {
    // A fresh copy for each case, so no change carries over into the next one.
    auto inputs = base;
    c.change(inputs);
    try {
      pane::gen::generate_acl_source(inputs);
      // Reached only when nothing was thrown; an exception of any type other than pane::Error
      // leaves the test and fails it.
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const pane::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << c.what << ": " << e.what();
    }
  }
}

// emit_acl_source writes texts as C++ string literals with the sv suffix: a quote and a backslash
// get a backslash in front, while the non-ASCII bytes and the line feed become three-digit octal
// escapes, so the emitted source stays ASCII.
TEST(AclGenerator, EscapesTextsInTheSource) {
  static const std::string_view windows[] = {"ma\"in\\"};
  static const pane::EntryLiteral entries[] = {{true, "", windows, {}}};
  static const pane::CommandLiteral commands[] = {{"caf\xc3\xa9\n", entries}};
  const pane::AclLiterals literals{{}, commands, {}, true};
  const auto source = pane::gen::emit_acl_source(literals, "kAcl");
  EXPECT_NE(source.find(R"("ma\"in\\"sv)"), std::string::npos) << source;
  EXPECT_NE(source.find(R"("caf\303\251\012"sv)"), std::string::npos) << source;
  // The table is declared constinit under the symbol name it was given.
  EXPECT_NE(source.find("constinit const pane::AclLiterals kAcl{"), std::string::npos) << source;
}

// --- building failures ---

TEST(AclBuild, AFailedParseNamesThePattern) {
  // Patterns are parsed when the tables are built, not when the literals are defined, so
  // build_access_control throws here; the message must name the kind of pattern, its text and the
  // command it belongs to.
  static const std::string_view main_window[] = {"main"};
  static const std::string_view empty_glob[] = {""};
  static const pane::EntryLiteral bad_url[] = {{false, "https://(kelvara.app/*", main_window, {}}};
  static const pane::EntryLiteral bad_glob[] = {{true, "", empty_glob, {}}};
  static const pane::CommandLiteral url_table[] = {{"start_desktop_oauth", bad_url}};
  static const pane::CommandLiteral glob_table[] = {{"poll_desktop_oauth", bad_glob}};
  const struct {
    pane::AclLiterals literals;
    const char* message;
  } cases[] = {
      {{{}, url_table, {}, true},
       "remote URL pattern \"https://(kelvara.app/*\" of command start_desktop_oauth"},
      {{{}, glob_table, {}, true}, "window pattern \"\" of command poll_desktop_oauth"},
  };
  // Each literal table must make the build throw a pane::Error containing its message; a build
  // that succeeds is reported as a failure.
  for (const auto& c : cases) {
    try {
      pane::build_access_control(c.literals);
      ADD_FAILURE() << c.message << ": built";
    } catch (const pane::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// --- the gate ---

struct Call {
  // One call to check: the caller's window label, web view label and page URL, the command, and
  // whether it should be admitted.
  const char* window;
  const char* webview;
  const char* url;
  const char* command;
  bool allowed;
};

TEST(AclGate, AdmitsExactlyTheGrantedCalls) {
  constexpr const char* kLocal = "pane://localhost/index.html";
  // Covers the remote patterns, with or without a path, query or subdomain; refusals for plain
  // http, host-suffix tricks and other hosts; window "other" refused even from a matching page,
  // while the web view label does not matter; local-page rules; commands the capability does not
  // grant; and names differing by case, spaces or prefix.
  const Call calls[] = {
      {"main", "main", "https://kelvara.app/app", "start_desktop_oauth", true},
      {"main", "main", "https://kelvara.app/app?x=1#top", "start_desktop_oauth", true},
      {"main", "main", "https://kelvara.app/settings/profile", "poll_desktop_oauth", true},
      {"main", "main", "https://kelvara.app", "start_desktop_oauth", true},
      {"main", "main", "https://sub.kelvara.app/", "start_desktop_oauth", true},
      {"main", "main", "https://a.b.kelvara.app/x?y", "start_desktop_oauth", true},
      {"main", "main", "http://kelvara.app/app", "start_desktop_oauth", false},
      {"main", "main", "https://evilkelvara.app/app", "start_desktop_oauth", false},
      {"main", "main", "https://other.example/", "start_desktop_oauth", false},
      {"main", "main", "https://kelvara.app.other.example/", "start_desktop_oauth", false},
      {"other", "other", "https://kelvara.app/app", "start_desktop_oauth", false},
      {"other", "main", kLocal, "plugin:window|close", false},
      {"main", "other", "https://kelvara.app/app", "start_desktop_oauth", true},
      {"main", "main", kLocal, "plugin:window|close", true},
      {"main", "main", kLocal, "plugin:window|start_dragging", true},
      {"main", "main", kLocal, "plugin:window|internal_toggle_maximize", true},
      {"main", "main", kLocal, "start_desktop_oauth", true},
      {"main", "main", kLocal, "poll_desktop_oauth", true},
      {"main", "main", "pane://localhost/", "plugin:window|minimize", true},
      {"main", "main", "pane://other/index.html", "plugin:window|close", false},
      {"main", "main", "", "plugin:window|close", false},
      {"main", "main", "https://kelvara.app/app", "plugin:window|toggle_maximize", true},
      {"main", "main", "https://kelvara.app/app", "plugin:shell|open", true},
      {"main", "main", "https://kelvara.app/app", "plugin:webview|internal_toggle_devtools", true},
      {"main", "main", "https://kelvara.app/app", "plugin:window|set_title", false},
      {"main", "main", "https://kelvara.app/app", "plugin:window|maximize", false},
      {"main", "main", "https://kelvara.app/app", "plugin:shell|execute", false},
      {"main", "main", kLocal, "plugin:shell|execute", false},
      {"main", "main", "https://kelvara.app/app", "Start_desktop_oauth", false},
      {"main", "main", "https://kelvara.app/app", "START_DESKTOP_OAUTH", false},
      {"main", "main", "https://kelvara.app/app", " start_desktop_oauth", false},
      {"main", "main", "https://kelvara.app/app", "start_desktop_oauth ", false},
      {"main", "main", "https://kelvara.app/app", "plugin:Window|close", false},
      {"main", "main", "https://kelvara.app/app", "plugin:core:window|close", false},
      {"main", "main", "https://kelvara.app/app", "", false},
  };
  for (const auto& c : calls) {
    // check takes the command and a Caller made of window, web view and URL, and returns the
    // decision with the entries that matched.
    const auto d = acl().check(c.command, {c.window, c.webview, c.url});
    EXPECT_EQ(d.allowed, c.allowed) << c.command << " from " << c.window << " at " << c.url;
    if (c.allowed) {
      EXPECT_FALSE(d.entries.empty()) << c.command;
      EXPECT_TRUE(d.error.empty());
    } else {
      EXPECT_TRUE(d.entries.empty());
      // Every refusal carries the same message, with the command name set in the middle.
      EXPECT_EQ(d.error, std::string("Command ") + c.command + " not allowed by ACL");
    }
  }
}

// For every caller, the two doubled keys are admitted exactly when an ordinary window command is,
// and match twice as many entries.
TEST(AclGate, DoubledKeysAdmitWhatTheOthersAdmit) {
  const pane::Caller callers[] = {
      {"main", "main", "pane://localhost/index.html"}, {"main", "main", "https://kelvara.app/app"},
      {"main", "main", "https://sub.kelvara.app/"},    {"main", "main", "http://kelvara.app/"},
      {"other", "main", "https://kelvara.app/app"},    {"main", "main", "https://other.example/"},
  };
  for (const auto& caller : callers) {
    const auto common = acl().check("plugin:window|title", caller);
    for (const char* doubled :
         {"plugin:window|is_maximized", "plugin:window|internal_toggle_maximize"}) {
      const auto d = acl().check(doubled, caller);
      EXPECT_EQ(d.allowed, common.allowed) << doubled << " at " << caller.url;
      EXPECT_EQ(d.entries.size(), 2 * common.entries.size()) << doubled << " at " << caller.url;
    }
  }
}

// The channel fetch command passes for any caller, even one with empty labels and URL, and even
// through a default-constructed AccessControl, which has no tables and refuses an ordinary
// command.
TEST(AclGate, ChannelFetchPassesFromAnyPage) {
  for (const pane::Caller& caller :
       {pane::Caller{"other", "other", "https://other.example/"},
        pane::Caller{"main", "main", "pane://localhost/"}, pane::Caller{"", "", ""}}) {
    const auto d = acl().check(pane::kChannelFetchCommand, caller);
    EXPECT_TRUE(d.allowed) << caller.url;
    EXPECT_TRUE(d.error.empty());
  }
  EXPECT_FALSE(pane::AccessControl().check("plugin:window|close", {"main", "main", ""}).allowed);
  EXPECT_TRUE(pane::AccessControl().check(pane::kChannelFetchCommand, {"x", "y", ""}).allowed);
}

// The scheme is compared without regard to case, but the host must be exactly the lowercase
// "localhost", and the "//" after the scheme is required; other schemes, an empty string and text
// that is not a URL are not local.
TEST(AclGate, LocalPagesAreThoseOfTheLocalScheme) {
  const struct {
    const char* url;
    bool local;
  } cases[] = {
      {"pane://localhost/index.html", true},
      {"pane://localhost/", true},
      {"PANE://localhost/a?b#c", true},
      {"pane://LOCALHOST/", false},
      {"pane://other/index.html", false},
      {"pane:localhost/index.html", false},
      {"https://localhost/", false},
      {"http://localhost/index.html", false},
      {"file:///index.html", false},
      {"about:blank", false},
      {"", false},
      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pane::is_local_page(c.url), c.local) << c.url;
}

}  // namespace
