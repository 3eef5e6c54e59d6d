#pragma once
// The core event plugin ("event"): emit, emit_to, listen, unlisten from pages.

#include <memory>
#include <string>

#include "pane/events.hpp"

namespace pane {

// The script that hands `event` to callback `handler` of document `token` in a page.
std::string delivery_script(const std::string& token, uint64_t handler, const Event& event);

// Shared with the app plugin: listen/unlisten from a page call, in one scope.
void page_listen(Events::Scope scope, Invoke& call);
void page_unlisten(Events::Scope scope, Invoke& call);

namespace plugins {
std::unique_ptr<Plugin> make_event_plugin();
}

}  // namespace pane
