// Gate and route one command call.

#include "pane/core/dispatch.hpp"

#include <exception>

namespace pane {

CommandTarget parse_command_target(std::string_view command) {
  constexpr std::string_view prefix = "plugin:";
  if (command.substr(0, prefix.size()) != prefix) return {false, {}, command};
  std::string_view rest = command.substr(prefix.size());
  size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return {true, rest, {}};
  return {true, rest.substr(0, bar), rest.substr(bar + 1)};
}

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

void dispatch_command(Invoke call, const DispatchTargets& targets) {
  const std::string command = call.command();
  if (targets.gate) {
    AccessControl::Decision decision = targets.gate(command, call.caller());
    if (!decision.allowed) {
      call.reject(not_allowed_text(command));
      return;
    }
  }

  CommandTarget target = parse_command_target(command);
  bool handled = false;
  try {
    if (target.plugin) {
      Plugin* plugin = targets.find_plugin ? targets.find_plugin(target.plugin_name) : nullptr;
      if (plugin && !target.name.empty()) handled = plugin->on_command(std::string(target.name), call);
    } else if (targets.handler) {
      handled = targets.handler(call);
    }
  } catch (const std::exception& e) {
    call.reject(std::string(e.what()));
    return;
  } catch (...) {
    call.reject("Command " + command + " failed");
    return;
  }
  // A handler that did not take the call has left it here (answer-once makes this a no-op
  // if it answered anyway). A handler that took it may have moved it away: do not touch it.
  if (!handled)
    call.reject(not_found_text(target.name.empty() ? std::string_view(command) : target.name));
}

}  // namespace pane
