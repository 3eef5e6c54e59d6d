#pragma once
// The messages between the web-process extension and the UI process's command bridge.
//
// Call (web process -> web view), parameters "(sbss)":
//   the calling frame's URL as the web process knows it, whether it is the main frame,
//   the command text as the page sent it, the arguments as JSON text.
// Reply (web view -> web process), parameters "(bs)": resolved (true) or rejected, and the
// value as JSON text.

namespace pane::bridge_protocol {

inline constexpr const char* kCallMessage = "pane-bridge:call";
inline constexpr const char* kCallSignature = "(sbss)";
inline constexpr const char* kReplyMessage = "pane-bridge:reply";
inline constexpr const char* kReplySignature = "(bs)";

// The page-script global the extension binds in every frame: (command, argsJson, resolve, reject).
inline constexpr const char* kBridgeFunction = "__PANE_BRIDGE__";

}  // namespace pane::bridge_protocol
