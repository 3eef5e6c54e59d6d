#pragma once
// The command bridge's portable half: the gate, then routing to a plugin or to the
// application's command handler.

#include <functional>
#include <string>
#include <string_view>

#include "pane/acl.hpp"
#include "pane/app.hpp"

namespace pane {

// "plugin:NAME|cmd" -> {NAME, cmd}; a bare command -> {"", command}.
struct CommandTarget {
  bool plugin = false;
  std::string_view plugin_name;
  std::string_view name;  // the plugin's command, or the bare command
};
CommandTarget parse_command_target(std::string_view command);

std::string not_allowed_text(std::string_view command);  // "Command <command> not allowed by ACL"
std::string not_found_text(std::string_view name);       // "Command <name> not found"

struct DispatchTargets {
  // The gate; empty admits everything (tests only).
  std::function<AccessControl::Decision(const std::string& command, const Caller& caller)> gate;
  // The plugin registered under a name, or null.
  std::function<Plugin*(std::string_view name)> find_plugin;
  // The application's command handler; may be empty.
  Builder::CommandHandler handler;
};

// Gate, route and make sure the call is answered exactly once: refused calls are rejected
// with the not-allowed text, calls no one takes with the not-found text, a throwing handler
// with its message. The gate itself lets the shell's channel-fetch command through. Runs on
// the main thread; a handler may keep the call and answer later from any thread.
void dispatch_command(Invoke call, const DispatchTargets& targets);

}  // namespace pane
