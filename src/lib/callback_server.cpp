/*
 * Runs a one-shot loopback HTTP server that waits for the service's sign-in page to post a
 * credential and hands it to OAuthState. serve_callback binds the configured address, reports the
 * bound port, then polls receive in steps until the lifetime deadline. A preflight OPTIONS gets
 * the CORS answer, and anything that is not a POST to /callback from the service origin gets 404.
 * The first credential POST ends the loop, with either the signed-in page or a 400 when the
 * credential is missing.
 */
#include "lib/callback_server.hpp"

#include <nlohmann/json.hpp>

#include "lib/debug_log.hpp"
#include "lib/oauth_state.hpp"
#include "lib/service.hpp"
#include "pane/http/server.hpp"
#include "pane/text.hpp"

namespace kelvara {
namespace {

namespace http = pane::http;

// A credential is small; a larger body counts as one without a credential.
constexpr size_t kMaxBody = size_t{1} << 20;

constexpr std::string_view kSignedInPage =
    "<!DOCTYPE html><html><body style=\"font-family:sans-serif;text-align:center;padding-top:80px;"
    "color:#5b5249;background:#f7f5f2\"><h2 style=\"color:#181613\">Signed in to Kelvara</h2>"
    "<p>You can close this tab and return to the app.</p></body></html>";

http::Header header(std::string_view name, std::string_view value) {
  // Unwraps make's result without a check; it is called here only with constant names and the CORS
  // pair.
  return http::Header::make(name, value).value();
}

http::Header cors() {
  auto [name, value] = cors_header();
  return header(name, value);
}

std::optional<std::string> credential_from(http::Request& request) {
  std::string body;
  auto read = request.read_body(body, kMaxBody);
  // A read that succeeds but reports the cap exceeded yields no credential. A read error falls
  // through with whatever the body holds.
  if (read.ok() && !read.value()) return std::nullopt;  // over the cap
  // Invalid UTF-8 is cleared, so the parse below fails and yields a non-object.
  if (!pane::is_valid_utf8(body)) body.clear();
  // With exceptions off, malformed JSON produces a value that is not an object, so it returns
  // nullopt instead of throwing.
  auto value = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("credential");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool is_credential_post(const http::Request& request) {
  if (request.method() != "POST") return false;
  // A prefix test, so "/callback?code=1" and "/callbacks" also match.
  if (!request.target().starts_with("/callback")) return false;
  auto origin = request.header("Origin");
  // The Origin header must equal kServiceOrigin exactly; a request without one is refused.
  return origin && *origin == kServiceOrigin;
}

// The result of respond is discarded, so a failed send goes unreported.
void answer(http::Request request, const http::Answer& a) { (void)http::respond(std::move(request), a); }

}  // namespace

std::pair<std::string, std::string> cors_header() {
  return {"Access-Control-Allow-Origin", std::string(kServiceOrigin)};
}

void serve_callback(OAuthState* state, const CallbackServerOptions& options) {
  debug_log("oauth thread: starting HTTP server on " + options.address);
  auto addresses = http::parse_socket_addresses(options.address);
  std::optional<http::Server> server;
  if (addresses) {
    auto created = http::Server::create(addresses.value());
    if (!created) {
      debug_log(std::string("oauth thread: server bind FAILED: ") + created.error().what());
      return;
    }
    server.emplace(std::move(created.value()));
  } else {
    debug_log(std::string("oauth thread: server bind FAILED: ") + addresses.error().what());
    return;
  }
  debug_log("oauth thread: server bound successfully, listening");
  // Reports the first bound address's port before any request, e.g. the system-chosen port when
  // the address ends in ":0".
  if (options.on_listening) options.on_listening(server->local_addresses().front().port);

  // The lifetime is counted from after binding, not from when the thread started.
  const auto deadline = std::chrono::steady_clock::now() + options.lifetime;
  while (std::chrono::steady_clock::now() < deadline) {
    auto received = server->receive(options.receive_step);
    // A receive error ends the server; an empty result means the step passed with no request, and
    // the loop rechecks the deadline.
    if (!received) break;
    if (!received.value()) continue;
    http::Request request = std::move(*received.value());

    if (request.method() == "OPTIONS") {
      http::Answer a = http::Answer::empty(204);
      a.add_header(cors())
          .add_header(header("Access-Control-Allow-Methods", "POST, OPTIONS"))
          .add_header(header("Access-Control-Allow-Headers", "Content-Type"));
      answer(std::move(request), a);
      continue;
    }
    if (!is_credential_post(request)) {
      answer(std::move(request), http::Answer::empty(404));
      continue;
    }

    auto credential = credential_from(request);
    if (!credential) {
      http::Answer a = http::Answer::text("Missing credential");
      a.set_status(400).add_header(cors());
      answer(std::move(request), a);
      // A credential POST without a usable credential also ends the server, so the page gets one
      // attempt.
      break;
    }
    // With no state, the credential is dropped but the page still gets the signed-in answer.
    if (state) state->store(std::move(*credential));
    http::Answer a = http::Answer::text(std::string(kSignedInPage));
    a.add_header(header("Content-Type", "text/html")).add_header(cors());
    answer(std::move(request), a);
    break;
  }
}

void serve_oauth_callback(pane::AppHandle app) {
  serve_callback(app.try_state<OAuthState>(), CallbackServerOptions{});
}

}  // namespace kelvara
