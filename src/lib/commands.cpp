/*
 * Implements the client's two sign-in commands. start_desktop_oauth opens the service's sign-in
 * URL through the shell plugin, then starts a detached thread running the callback server, which
 * stores the credential in OAuthState. poll_desktop_oauth takes whatever credential is waiting and
 * resolves with it, or with null. handle_command dispatches on the command name.
 */
#include "lib/commands.hpp"

#include <pthread.h>

#include <cstring>

#include "lib/callback_server.hpp"
#include "lib/debug_log.hpp"
#include "lib/oauth_state.hpp"
#include "lib/service.hpp"
#include "pane/plugins.hpp"

namespace kelvara {
namespace {

void* callback_thread_main(void* arg) {
  // The thread owns the heap handle and frees it when the server returns.
  std::unique_ptr<pane::AppHandle> app(static_cast<pane::AppHandle*>(arg));
  serve_oauth_callback(std::move(*app));
  return nullptr;
}

void start_desktop_oauth(pane::Invoke& call) {
  pane::AppHandle app = call.app();
  debug_log("start_desktop_oauth: called");
  const pane::Shell& shell = app.state<pane::Shell>();
  auto opened = shell.open(desktop_auth_url());
  if (!opened) {
    debug_log(std::string("start_desktop_oauth: shell open() FAILED: ") + opened.error().what());
    call.reject(opened.error().what());
    return;
  }
  debug_log("start_desktop_oauth: shell open() returned Ok");

  // The handle goes on the heap so it outlives this call. If thread creation fails it is deleted
  // here; otherwise the thread owns it.
  auto* handle = new pane::AppHandle(std::move(app));
  pthread_t thread;
  int rc = pthread_create(&thread, nullptr, callback_thread_main, handle);
  if (rc != 0) {
    delete handle;
    pane::fatal(std::string("failed to spawn thread: ") + std::strerror(rc));
  }
  pthread_detach(thread);
  // Resolves as soon as the server thread starts; the credential itself arrives through
  // poll_desktop_oauth.
  call.resolve(nullptr);
}

void poll_desktop_oauth(pane::Invoke& call) {
  OAuthState* state = call.app().try_state<OAuthState>();
  if (!state) {
    call.reject("state not managed: parameter `state` (OAuthState) of command `poll_desktop_oauth`");
    return;
  }
  // take empties the slot, so each credential is handed to one poll only.
  auto credential = state->take();
  if (credential) call.resolve(std::move(*credential));
  else call.resolve(nullptr);
}

}  // namespace

bool handle_command(pane::Invoke& call) {
  const std::string& name = call.command();
  if (name == "start_desktop_oauth") {
    start_desktop_oauth(call);
    return true;
  }
  if (name == "poll_desktop_oauth") {
    poll_desktop_oauth(call);
    return true;
  }
  return false;
}

}  // namespace kelvara
