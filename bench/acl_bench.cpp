// The command gate and the URL pattern match it relies on.

#include <benchmark/benchmark.h>

#include "pane/acl.hpp"
#include "pane/core/acl_literals.hpp"
#include "pane/core/urlpattern.hpp"
#include "tools/contextgen/acl_gen.hpp"

namespace {

// Builds the gate once per process from the project's own ACL inputs and keeps it in
// function-local statics, so the timed loops measure only the check and not the build.
const pane::AccessControl& project_acl() {
  static const auto model = pane::gen::resolve_acl(
      pane::gen::load_acl_inputs(PANE_SOURCE_DIR "/..", "https://kelvara.app", "kAclLiterals"));
  static const pane::gen::AclLiteralsView view(model);
  static const auto acl = pane::build_access_control(view.literals());
  return acl;
}

// Times the gate's decision for one command from a caller labelled main on a remote page, so each
// remote entry reached is tested against the page URL.
void BM_GateAdmitsRemoteCall(benchmark::State& state, const char* command_text) {
  const auto& acl = project_acl();
  const std::string command = command_text;
  const pane::Caller caller{"main", "main", "https://kelvara.app/app?tab=inbox"};
  for (auto _ : state) {
    auto decision = acl.check(command, caller);
    benchmark::DoNotOptimize(decision);
  }
}
BENCHMARK_CAPTURE(BM_GateAdmitsRemoteCall, three_entries, "start_desktop_oauth");
BENCHMARK_CAPTURE(BM_GateAdmitsRemoteCall, six_entries, "plugin:window|is_maximized");

// Times one match of a wildcard-subdomain pattern against a URL with a path and a query; the
// pattern is parsed outside the loop.
void BM_UrlPatternTest(benchmark::State& state) {
  const auto pattern = pane::UrlPattern::parse_remote("https://*.kelvara.app/*");
  const std::string url = "https://sub.kelvara.app/app?tab=inbox";
  for (auto _ : state) {
    bool matched = pattern.test(url);
    benchmark::DoNotOptimize(matched);
  }
}
BENCHMARK(BM_UrlPatternTest);

}  // namespace
