// A command call: its text, arguments, caller and the responder that answers it once.

#include <atomic>

#include "pane/app.hpp"

namespace pane {

namespace detail {
struct InvokeInner {
  std::string command;
  nlohmann::json args;
  AppHandle app;
  Caller caller;
  Invoke::Reply reply;
  std::atomic<bool> answered{false};
};
}  // namespace detail

Invoke::Invoke(std::string command, nlohmann::json args, AppHandle app, Caller caller,
               Reply reply)
    : inner_(std::make_unique<detail::InvokeInner>()) {
  inner_->command = std::move(command);
  inner_->args = std::move(args);
  inner_->app = std::move(app);
  inner_->caller = std::move(caller);
  inner_->reply = std::move(reply);
}

Invoke::Invoke(Invoke&&) noexcept = default;

Invoke& Invoke::operator=(Invoke&& other) noexcept {
  if (this != &other) {
    Invoke dropped(std::move(*this));  // an unanswered call being replaced is released
    inner_ = std::move(other.inner_);
  }
  return *this;
}

// Released without an answer: the page must not wait for ever.
Invoke::~Invoke() {
  if (inner_ && !inner_->answered.load())
    reject("Command " + inner_->command + " was released without an answer");
}

namespace {
const std::string& empty_text() {
  static const std::string s;
  return s;
}
const nlohmann::json& null_json() {
  static const nlohmann::json j;
  return j;
}
const Caller& empty_caller() {
  static const Caller c;
  return c;
}
}  // namespace

const std::string& Invoke::command() const { return inner_ ? inner_->command : empty_text(); }
const nlohmann::json& Invoke::args() const { return inner_ ? inner_->args : null_json(); }
const Caller& Invoke::caller() const { return inner_ ? inner_->caller : empty_caller(); }
AppHandle Invoke::app() const { return inner_ ? inner_->app : AppHandle(); }

void Invoke::resolve(nlohmann::json value) {
  if (!inner_ || inner_->answered.exchange(true)) return;
  if (inner_->reply) inner_->reply(true, std::move(value));
}

void Invoke::reject(nlohmann::json value) {
  if (!inner_ || inner_->answered.exchange(true)) return;
  if (inner_->reply) inner_->reply(false, std::move(value));
}

// A moved-from call has nothing left to answer.
bool Invoke::answered() const { return !inner_ || inner_->answered.load(); }

}  // namespace pane
void pane::Plugin::initialize(AppHandle&) {}
