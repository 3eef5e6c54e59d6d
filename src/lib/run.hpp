#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "pane/context.hpp"

namespace kelvara {

// What start-up may vary; tests use it to drive the failure paths.
struct StartOptions {
  size_t context_stack_size = size_t{8} << 20;
  std::function<pane::Context(std::unique_ptr<pane::Assets>)> build_context;  // default: build_app_context
};

// Assembles the application, builds its context on the context thread and hands the main
// thread to the event loop. Does not return while the application runs.
void run();
void run_with(StartOptions options);

}  // namespace kelvara
