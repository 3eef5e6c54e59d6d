#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace kelvara {

// The sign-in state: at most one credential, put in by the callback server and taken out by
// poll_desktop_oauth. The lock is held only while a text moves in or out.
class OAuthState {
 public:
  OAuthState() = default;
  OAuthState(const OAuthState&) = delete;
  OAuthState& operator=(const OAuthState&) = delete;

  // Replaces whatever is waiting.
  void store(std::string credential) {
    std::optional<std::string> old;
    {
      std::lock_guard lock(mutex_);
      old = std::exchange(pending_credential_, std::move(credential));
    }
  }
  // Moves the waiting credential out, leaving the slot empty.
  std::optional<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(pending_credential_, std::nullopt);
  }

 private:
  std::mutex mutex_;
  std::optional<std::string> pending_credential_;
};

}  // namespace kelvara
