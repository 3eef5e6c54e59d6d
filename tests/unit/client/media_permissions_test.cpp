/*
 * Tests setup_media_permissions and the PermissionRequested handler it registers. Through a
 * hand-off function, setup gets the CoreWebView from the platform controller, registers the
 * handler and logs each step; the handler grants camera and microphone requests only from pages
 * that match the client's remote URL patterns. FakeArgs, FakeCore and FakeController record or
 * fail according to a Status the test sets on them. The fixture gives each test a fresh TMPDIR, so
 * the debug log can be read back line by line.
 */
#include "lib/media_permissions.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/app_context.hpp"
#include "lib/debug_log.hpp"
#include "lib/service.hpp"

namespace fs = std::filesystem;
using pane::PermissionKind;
using pane::PermissionState;
using pane::Status;

namespace {

// The patterns the client's own access-control tables hold.
const kelvara::UrlPatterns& client_patterns() {
  // Built from the embedded assets' application context, so the handler is tested against the
  // patterns the client really ships; the static builds them once for all tests.
  static const kelvara::UrlPatterns patterns =
      kelvara::remote_patterns(kelvara::build_app_context(kelvara::embedded_assets()).acl);
  return patterns;
}

// Returns the kind and URI it was given; put_state records the state only when put_result is a
// success, so state stays empty both when the handler never calls it and when the call fails.
struct FakeArgs : pane::PermissionRequestedEventArgs {
  PermissionKind kind;
  std::string uri;
  Status put_result;
  std::optional<PermissionState> state;
  // A default Status is a success, so by default put_state succeeds.
  FakeArgs(PermissionKind k, std::string u, Status put = {}) : kind(k), uri(std::move(u)), put_result(put) {}
  Status get_permission_kind(PermissionKind* k) override { *k = kind; return {}; }
  Status get_uri(std::string* u) override { *u = uri; return {}; }
  Status put_state(PermissionState s) override {
    if (put_result.ok()) state = s;
    return put_result;
  }
};

// Keeps the handler only when registration succeeds, so a test can check that a failed
// registration leaves nothing behind; the token must be zero when the handler is added.
struct FakeCore : pane::CoreWebView {
  Status add_result;
  std::shared_ptr<pane::PermissionRequestedHandler> handler;
  Status add_permission_requested(std::shared_ptr<pane::PermissionRequestedHandler> h,
                                  int64_t* token) override {
    EXPECT_EQ(*token, 0);
    if (add_result.ok()) handler = std::move(h);
    return add_result;
  }
};

// Hands out its core only when result is a success; otherwise out is left untouched.
struct FakeController : pane::Controller {
  std::shared_ptr<FakeCore> core = std::make_shared<FakeCore>();
  Status result;
  Status core_webview(std::shared_ptr<pane::CoreWebView>* out) override {
    if (result.ok()) *out = core;
    return result;
  }
};

class MediaPermissions : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kvr-media-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TMPDIR");
    fs::remove_all(dir_);
  }
  std::vector<std::string> log_lines() const {
    std::ifstream in(fs::path(dir_) / kelvara::kDebugLogName);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // Sets up over a hand-off that runs the callback at once, as on the event-loop thread.
  void setup(const std::shared_ptr<FakeController>& controller) {
    kelvara::setup_media_permissions(
        [&](std::function<void(pane::PlatformWebview)> fn) -> pane::Result<void> {
          fn(pane::PlatformWebview{controller, nullptr});
          return {};
        },
        client_patterns());
  }
  std::string dir_;
};

const std::string kOrigin(kelvara::kServiceOrigin);
const std::string kDomain = kOrigin.substr(8);

TEST_F(MediaPermissions, StartUpLinesInOrder) {
  auto controller = std::make_shared<FakeController>();
  setup(controller);
  // On success exactly these four lines are written, in this order.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "setup_media_permissions: registering handler",
                             "setup_media_permissions: CoreWebView2() OK",
                             "setup_media_permissions: add_PermissionRequested OK",
                             "setup_media_permissions: with_webview dispatched OK"}));
  EXPECT_TRUE(controller->core->handler);
}

TEST_F(MediaPermissions, FailedStepsAreLoggedAndAbandoned) {
  auto no_core = std::make_shared<FakeController>();
  // The controller refuses to give a core, so registration is skipped; the hand-off itself still
  // succeeded, which gives three lines in all.
  no_core->result = Status::failure(-2147467259, "Unspecified error");
  setup(no_core);
  auto lines = log_lines();
  ASSERT_EQ(lines.size(), 3u);
  // rfind with position 0 can only match at the start, so this checks that the line begins with
  // the prefix.
  EXPECT_EQ(lines[1].rfind("setup_media_permissions: CoreWebView2() FAILED: ", 0), 0u);
  EXPECT_NE(lines[1].find("Unspecified error"), std::string::npos);
  EXPECT_EQ(lines[2], "setup_media_permissions: with_webview dispatched OK");

  // Removing the log lets the next scenario count its lines from zero.
  fs::remove(fs::path(dir_) / kelvara::kDebugLogName);
  auto add_fails = std::make_shared<FakeController>();
  add_fails->core->add_result = Status::failure(-2147024809, "The parameter is incorrect.");
  setup(add_fails);
  lines = log_lines();
  // Registering, CoreWebView2 OK, add FAILED, then dispatched OK.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[2].rfind("setup_media_permissions: add_PermissionRequested FAILED: ", 0), 0u);
  EXPECT_FALSE(add_fails->core->handler);

  fs::remove(fs::path(dir_) / kelvara::kDebugLogName);
  // The hand-off fails without running fn, so only the first line and the failure line appear.
  kelvara::setup_media_permissions(
      [](std::function<void(pane::PlatformWebview)>) -> pane::Result<void> {
        return pane::Error("the event loop is gone");
      },
      client_patterns());
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "setup_media_permissions: registering handler",
                             "setup_media_permissions: with_webview FAILED: the event loop is gone"}));
}

TEST_F(MediaPermissions, PatternsAreTheCapabilitys) {
  ASSERT_EQ(client_patterns().size(), 2u);  // the origin and its subdomains
}

TEST_F(MediaPermissions, GrantsOnlyServiceMediaRequests) {
  auto controller = std::make_shared<FakeController>();
  setup(controller);
  auto& handler = *controller->core->handler;
  // Clears setup's four lines, so that only the lines the handler writes for each request are
  // counted.
  fs::remove(fs::path(dir_) / kelvara::kDebugLogName);

  // Refused cases: plain http, a host that only ends with the domain, another host, the local
  // page, and permission kinds other than camera and microphone on the service origin itself.
  const struct {
    PermissionKind kind;
    std::string uri;
    bool granted;
  } cases[] = {
      {PermissionKind::Camera, kOrigin + "/app", true},
      {PermissionKind::Microphone, kOrigin + "/app?x=1#f", true},
      {PermissionKind::Microphone, "https://sub." + kDomain + "/call", true},
      {PermissionKind::Camera, "http://" + kDomain + "/app", false},
      {PermissionKind::Camera, "https://evil" + kDomain + "/", false},
      {PermissionKind::Camera, "https://other.example/", false},
      {PermissionKind::Camera, "pane://localhost/index.html", false},
      {PermissionKind::Geolocation, kOrigin + "/app", false},
      {PermissionKind::Notifications, kOrigin + "/app", false},
      {PermissionKind::ClipboardRead, kOrigin + "/app", false},
  };
  size_t grants = 0;
  for (const auto& c : cases) {
    FakeArgs args(c.kind, c.uri);
    // The handler reports success whether or not it grants.
    EXPECT_TRUE(handler.invoke(nullptr, &args).ok());
    EXPECT_EQ(args.state == PermissionState::Allow, c.granted) << c.uri;
    if (!c.granted) {
      EXPECT_FALSE(args.state) << c.uri;  // default handling: untouched
    }
    grants += c.granted;
  }
  auto lines = log_lines();
  // Exactly one log line for each grant, and none for a refusal.
  EXPECT_EQ(lines.size(), grants);
  for (const auto& l : lines)
    EXPECT_EQ(l, "setup_media_permissions: PermissionRequested fired \u2014 granting");

  EXPECT_TRUE(handler.invoke(nullptr, nullptr).ok());  // null arguments change nothing

  // A request that would be granted, but whose put_state fails with code -5.
  FakeArgs refused(PermissionKind::Camera, kOrigin + "/app", Status::failure(-5, "put failed"));
  Status s = handler.invoke(nullptr, &refused);
  EXPECT_EQ(s.code, -5);  // put_state's failure is the handler's result
  EXPECT_EQ(log_lines().size(), grants + 1);  // the granting line came first
}

}  // namespace
