#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "pane/app.hpp"

namespace kelvara {

class OAuthState;

inline constexpr const char* kCallbackAddress = "127.0.0.1:17654";

// The header every answer to the service's sign-in page carries.
std::pair<std::string, std::string> cors_header();

// The callback-server thread's body: listens on the loopback callback address for up to 300
// seconds and stores the credential the service's sign-in page posts.
void serve_oauth_callback(pane::AppHandle app);

struct CallbackServerOptions {
  std::string address = kCallbackAddress;
  std::chrono::steady_clock::duration lifetime = std::chrono::seconds(300);
  std::chrono::milliseconds receive_step{2000};
  std::function<void(uint16_t port)> on_listening;  // called once bound
};

// The server loop itself, storing into `state` (nullptr: the credential is dropped).
void serve_callback(OAuthState* state, const CallbackServerOptions& options);

}  // namespace kelvara
