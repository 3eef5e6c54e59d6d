/*
 * Tests serve_callback, a loopback HTTP server that waits for a credential post from the service
 * origin, stores the credential in an OAuthState and then stops. The fixture runs the server on
 * its own thread, learns the bound port through the on_listening callback and points TMPDIR at a
 * fresh directory, where the debug log is later read. Requests are written by hand over raw
 * sockets, so exact methods, targets, origins and encodings can be sent. The cases cover
 * preflights, rejected requests that leave it listening, body parsing, chunked bodies, a taken
 * port and the lifetime deadline.
 */
#include "lib/callback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "lib/debug_log.hpp"
#include "lib/oauth_state.hpp"
#include "lib/service.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Sent as the Origin header of accepted requests and expected back in the CORS header of replies.
const std::string kOrigin(kelvara::kServiceOrigin);

// status is parsed from the status line, head is everything before the blank line and body
// everything after it.
struct Reply {
  int status = 0;
  std::string head, body;
};

// Returns -1 when nothing listens; send_raw turns that into nullopt, which is how tests see that
// the server has stopped.
int connect_to(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends raw bytes and reads the answer until the server closes the connection.
std::optional<Reply> send_raw(uint16_t port, const std::string& raw) {
  int fd = connect_to(port);
  if (fd < 0) return std::nullopt;
  // A 5 second receive timeout keeps a server that never closes from hanging the test; the read
  // loop ends on close, error or timeout.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)!::write(fd, raw.data(), raw.size());
  std::string in;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) in.append(buf, static_cast<size_t>(n));
  ::close(fd);
  Reply r;
  size_t end = in.find("\r\n\r\n");
  // A short or headerless answer gives a Reply with status 0 rather than nullopt, so an accepted
  // but broken answer stays distinct from a refused connection.
  if (in.size() < 12 || end == std::string::npos) return r;
  // The code sits at offset 9 of the status line: in "HTTP/1.1 404 Not Found", substr(9, 3) is
  // "404".
  r.status = std::stoi(in.substr(9, 3));
  r.head = in.substr(0, end);
  r.body = in.substr(end + 4);
  return r;
}

std::string request(const std::string& method, const std::string& target,
                    const std::optional<std::string>& origin, const std::string& body = "",
                    const std::string& extra = "") {
  // Connection: close makes the server close after its reply, which is what ends the read loop in
  // send_raw.
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (origin) r += "Origin: " + *origin + "\r\n";
  r += extra;
  // Any POST gets content headers, so an empty body is sent with Content-Length: 0.
  if (!body.empty() || method == "POST")
    r += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + body;
}

// Header names and values after the status line, in order, without Server and Date.
std::vector<std::string> own_headers(const std::string& head) {
  std::vector<std::string> out;
  // Starting at the first CRLF skips the status line; each pass takes the text up to the next
  // CRLF, and the last line runs to the end. Content-Length and Connection are dropped as well.
  size_t at = head.find("\r\n");
  while (at != std::string::npos) {
    size_t next = head.find("\r\n", at + 2);
    std::string line = head.substr(at + 2, next == std::string::npos ? next : next - at - 2);
    if (!line.starts_with("Server:") && !line.starts_with("Date:") &&
        !line.starts_with("Content-Length:") && !line.starts_with("Connection:"))
      out.push_back(line);
    at = next;
  }
  return out;
}

class CallbackServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X characters in place; TMPDIR is set so that log() finds the debug log
    // in this directory.
    char tmpl[] = "/tmp/kvr-cb-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (thread_.joinable()) thread_.join();
    unsetenv("TMPDIR");
    fs::remove_all(dir_);
  }
  // Runs serve_callback on thread_ and waits up to 5 seconds for the bound port; returns 0 if the
  // server never reports listening. Port 0 in the address lets the system pick a free port.
  uint16_t start(std::chrono::steady_clock::duration lifetime = 60s,
                 std::string address = "127.0.0.1:0") {
    std::promise<uint16_t> bound;
    auto port = bound.get_future();
    kelvara::CallbackServerOptions options;
    options.address = std::move(address);
    options.lifetime = lifetime;
    options.receive_step = 200ms;
    options.on_listening = [&bound](uint16_t p) { bound.set_value(p); };
    thread_ = std::thread([this, options] {
      kelvara::serve_callback(&state_, options);
      // Set only once serve_callback returns, so a false value means the server is still running.
      done_ = true;
    });
    if (port.wait_for(5s) != std::future_status::ready) return 0;
    return port.get();
  }
  // serve_callback returns on its own after a post from the service or after its lifetime, so
  // joining here waits for that.
  void wait_stopped() {
    if (thread_.joinable()) thread_.join();
  }
  std::string log() const {
    std::ifstream in(fs::path(dir_) / kelvara::kDebugLogName);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }
  std::string dir_;
  kelvara::OAuthState state_;
  std::thread thread_;
  std::atomic<bool> done_ = false;
};

TEST_F(CallbackServer, RequestsThatKeepItListening) {
  const uint16_t port = start();
  ASSERT_NE(port, 0);
  // Every OPTIONS gets 204 whatever its path or origin. Other methods, a method or path in another
  // case, a full URL as target, and a missing or differing origin (trailing slash, other port) get
  // 404. None of them ends the server.
  const struct {
    std::string raw;
    int status;
  } cases[] = {
      {request("OPTIONS", "/callback", kOrigin), 204},
      {request("OPTIONS", "/anything", std::nullopt), 204},
      {request("GET", "/callback", kOrigin), 404},
      {request("HEAD", "/callback", kOrigin), 404},
      {request("post", "/callback", kOrigin, R"({"credential":"x"})"), 404},
      {request("POST", "/CALLBACK", kOrigin, R"({"credential":"x"})"), 404},
      {request("POST", "/", kOrigin, R"({"credential":"x"})"), 404},
      {request("POST", "http://127.0.0.1/callback", kOrigin, R"({"credential":"x"})"), 404},
      {request("POST", "/callback", std::nullopt, R"({"credential":"x"})"), 404},
      {request("POST", "/callback", kOrigin + "/", R"({"credential":"x"})"), 404},
      {request("POST", "/callback", "http://127.0.0.1:17654", R"({"credential":"x"})"), 404},
  };
  for (const auto& c : cases) {
    auto reply = send_raw(port, c.raw);
    ASSERT_TRUE(reply) << c.raw;
    EXPECT_EQ(reply->status, c.status) << c.raw;
    EXPECT_TRUE(reply->body.empty()) << c.raw;
    // Preflight replies carry exactly the three CORS headers; 404 replies carry no headers of
    // their own.
    if (c.status == 204) {
      EXPECT_EQ(own_headers(reply->head),
                (std::vector<std::string>{"Access-Control-Allow-Origin: " + kOrigin,
                                          "Access-Control-Allow-Methods: POST, OPTIONS",
                                          "Access-Control-Allow-Headers: Content-Type"}));
    } else {
      EXPECT_TRUE(own_headers(reply->head).empty()) << reply->head;
    }
  }
  // Nothing was stored by the rejected requests, and the thread is still running.
  EXPECT_EQ(state_.take(), std::nullopt);
  EXPECT_FALSE(done_);

  // Still serving: the browser's post is accepted afterwards, with a query after the path.
  auto ok = send_raw(port, request("POST", "/callback?state=1", kOrigin, R"({"credential":"tok"})"));
  ASSERT_TRUE(ok);
  // The query after the path does not stop the post from being accepted.
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body.size(), 243u);
  EXPECT_TRUE(ok->body.starts_with("<!DOCTYPE html><html><body"));
  EXPECT_NE(ok->body.find("Signed in to Kelvara"), std::string::npos);
  EXPECT_EQ(own_headers(ok->head), (std::vector<std::string>{
                                       "Content-Type: text/html",
                                       "Access-Control-Allow-Origin: " + kOrigin}));
  // The accepted post ends the server: the thread returns, the credential is stored, and a later
  // connection is refused.
  wait_stopped();
  EXPECT_EQ(state_.take(), "tok");
  EXPECT_FALSE(send_raw(port, request("POST", "/callback", kOrigin, R"({"credential":"again"})")))
      << "nothing listens after the credential post";

  // The log must hold the start and bind lines but never the credential itself.
  const std::string lines = log();
  EXPECT_EQ(lines.find("tok"), std::string::npos) << "the credential is never logged";
  EXPECT_NE(lines.find("oauth thread: starting HTTP server"), std::string::npos);
  EXPECT_NE(lines.find("oauth thread: server bound successfully, listening\n"), std::string::npos);
}

TEST_F(CallbackServer, CredentialPosts) {
  const struct {
    std::string body;
    int status;
    std::optional<std::string> stored;
  } cases[] = {
      {R"({"credential":"abc\u00e9\n"})", 200, "abc\xC3\xA9\n"},
      {R"(  {"credential":"", "other": 1}  )", 200, ""},
      {R"({"credential":42})", 400, std::nullopt},
      {R"(["credential"])", 400, std::nullopt},
      {R"({"token":"x"})", 400, std::nullopt},
      {"credential=x", 400, std::nullopt},
      {"", 400, std::nullopt},
      {"{\"credential\":\"\xff\"}", 400, std::nullopt},  // not UTF-8: counts as empty
      {"{\"credential\":\"" + std::string((1 << 20) + 1, 'a') + "\"}", 400, std::nullopt},
  };
  for (const auto& c : cases) {
    state_.store("earlier");
    const uint16_t port = start();
    ASSERT_NE(port, 0);
    auto reply = send_raw(port, request("POST", "/callback", kOrigin, c.body));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status) << c.body.substr(0, 40);
    if (c.status == 400) {
      EXPECT_EQ(reply->body, "Missing credential");
      EXPECT_EQ(own_headers(reply->head),
                (std::vector<std::string>{"Content-Type: text/plain; charset=UTF-8",
                                          "Access-Control-Allow-Origin: " + kOrigin}));
    }
    wait_stopped();  // the server stops after any post from the service
    EXPECT_EQ(state_.take(), c.stored ? *c.stored : "earlier") << c.body.substr(0, 40);
  }
}

// The body arrives in two chunks, 0x8 and 0xe (14) bytes long, that join into
// {"credential":"chunk"}, sent after an Expect: 100-continue header and to a target with an extra
// path segment; the credential must still be stored.
TEST_F(CallbackServer, ChunkedPostWithExpectContinue) {
  const uint16_t port = start();
  std::string raw =
      "POST /callback/done HTTP/1.1\r\nHost: x\r\nConnection: close\r\nOrigin: " + kOrigin +
      "\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n"
      "8\r\n{\"creden\r\ne\r\ntial\":\"chunk\"}\r\n0\r\n\r\n";
  auto reply = send_raw(port, raw);
  ASSERT_TRUE(reply);
  wait_stopped();
  EXPECT_EQ(state_.take(), "chunk");
}

TEST_F(CallbackServer, PortTakenEndsAtOnce) {
  // Holds a loopback port, bound to port 0 and listening, so the server's bind to the same address
  // fails.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  kelvara::CallbackServerOptions options;
  options.address = address;
  // Runs on the test thread, since serve_callback returns as soon as the bind fails.
  kelvara::serve_callback(&state_, options);  // returns at once
  ::close(holder);
  const std::string lines = log();
  // The failure is logged and no listening line follows it.
  EXPECT_NE(lines.find("oauth thread: server bind FAILED: "), std::string::npos) << lines;
  EXPECT_EQ(lines.find("listening"), std::string::npos);
}

TEST_F(CallbackServer, DeadlineStopsSilentlyAndFreesPort) {
  // A 1 second lifetime with no requests: after the deadline the port is free and nothing more is
  // logged after the bind line.
  const uint16_t port = start(1s);
  ASSERT_NE(port, 0);
  wait_stopped();
  EXPECT_FALSE(send_raw(port, request("OPTIONS", "/callback", kOrigin)));
  const std::string lines = log();
  EXPECT_TRUE(lines.ends_with("oauth thread: server bound successfully, listening\n")) << lines;
}

TEST(CallbackServerFixed, AddressAndHeader) {
  EXPECT_STREQ(kelvara::kCallbackAddress, "127.0.0.1:17654");
  // cors_header pairs the header name with the service origin, the same pair seen in replies.
  EXPECT_EQ(kelvara::cors_header(),
            (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", kOrigin}));
}

}  // namespace
