// What the application context costs at start-up: one build_app_context call.

#include <benchmark/benchmark.h>

#include "lib/app_context.hpp"

// Times a full context build from the embedded assets on each iteration.
static void BM_BuildAppContext(benchmark::State& state) {
  for (auto _ : state) {
    auto ctx = kelvara::build_app_context(kelvara::embedded_assets());
    benchmark::DoNotOptimize(ctx);
  }
}
BENCHMARK(BM_BuildAppContext)->Unit(benchmark::kMicrosecond);

// Times resolving /index.html through resolve_asset, which tries its candidate keys in order and
// returns the first one found.
static void BM_StartPageLookup(benchmark::State& state) {
  auto assets = kelvara::embedded_assets();
  for (auto _ : state) {
    auto page = pane::resolve_asset(*assets, "/index.html");
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_StartPageLookup)->Unit(benchmark::kMicrosecond);
