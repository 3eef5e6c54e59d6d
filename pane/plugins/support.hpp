/*
 * Helpers the plugins share for reading page-supplied arguments and for finding the window behind
 * a call. ArgReader wraps an argument object and treats null arguments as an empty object. Its
 * typed getters return nullopt for absent or null members and throw pane::Error, prefixed with the
 * reader's label, for a member of the wrong type. calling_window matches the caller's window label
 * against the runtime's open windows.
 */
#pragma once
// Shared pieces of the registered plugins: reading untrusted arguments, the calling window.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pane/gtk/runtime.hpp"

namespace pane::plugins {

// Reads members of an argument object (which must outlive the reader); a member of the wrong type throws pane::Error
// "<what>: \"<key>\" must be <type>". Absent and null members read as absent.
class ArgReader {
 public:
  // A null value leaves obj_ null, so every getter reads absent; any other non-object throws at
  // once.
  ArgReader(const nlohmann::json& value, std::string what) : what_(std::move(what)) {
    if (value.is_null()) return;
    if (!value.is_object()) fail("expected an object of arguments");
    obj_ = &value;
  }

  const nlohmann::json* get(std::string_view key) const {
    if (!obj_) return nullptr;
    auto it = obj_->find(key);
    // A null member is reported as absent, the same as a missing key.
    return it == obj_->end() || it->is_null() ? nullptr : &*it;
  }

  std::optional<std::string> string(std::string_view key) const {
    const nlohmann::json* v = get(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) fail_type(key, "a string");
    return v->get<std::string>();
  }
  std::string required_string(std::string_view key) const {
    // Absent, null and wrongly typed members all give the same "must be a string" error.
    if (!get(key)) fail_type(key, "a string");
    return *string(key);
  }
  std::optional<bool> boolean(std::string_view key) const {
    const nlohmann::json* v = get(key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) fail_type(key, "true or false");
    return v->get<bool>();
  }
  // The default bounds are the int32 range, so callers that want wider values must pass their own.
  std::optional<int64_t> integer(std::string_view key,
                                 int64_t min = std::numeric_limits<int32_t>::min(),
                                 int64_t max = std::numeric_limits<int32_t>::max()) const {
    const nlohmann::json* v = get(key);
    if (!v) return std::nullopt;
    return integer_value(*v, key, min, max);
  }
  // An array member (absent: null).
  const nlohmann::json* array(std::string_view key) const {
    const nlohmann::json* v = get(key);
    if (v && !v->is_array()) fail_type(key, "an array");
    return v;
  }
  const nlohmann::json* object(std::string_view key) const {
    const nlohmann::json* v = get(key);
    if (v && !v->is_object()) fail_type(key, "an object");
    return v;
  }

  int64_t integer_value(const nlohmann::json& v, std::string_view key, int64_t min,
                        int64_t max) const {
    bool fits = false;
    // For an unsigned JSON number only max is compared. A signed number must lie in [min, max]:
    // with min 0 and max 10, 3 fits while 11 and -1 fail. Floats, strings and other types are
    // neither kind, so fits stays false and they throw.
    if (v.is_number_unsigned()) fits = v.get<uint64_t>() <= static_cast<uint64_t>(max);
    else if (v.is_number_integer()) fits = v.get<int64_t>() >= min && v.get<int64_t>() <= max;
    if (!fits)
      fail_type(key, "an integer from " + std::to_string(min) + " to " + std::to_string(max));
    // Reached only when fits is true, so the returned value lies within the bounds checked above.
    return v.get<int64_t>();
  }

  // Every message begins with the reader's label, e.g. "exit: \"code\" must be an integer from
  // ...".
  [[noreturn]] void fail(const std::string& message) const { throw Error(what_ + ": " + message); }
  [[noreturn]] void fail_type(std::string_view key, const std::string& type) const {
    fail("\"" + std::string(key) + "\" must be " + type);
  }

 private:
  const nlohmann::json* obj_ = nullptr;
  std::string what_;
};

// The open window whose page made the call, or null.
inline std::shared_ptr<detail::WindowInner> calling_window(const Invoke& call) {
  AppHandle handle = call.app();
  const auto& app = handle.inner();
  // No app or no runtime means no windows to search.
  if (!app || !app->runtime) return nullptr;
  for (auto& w : gtk::windows(*app))
    if (w->label == call.caller().window_label && w->window && w->webview) return w;
  return nullptr;
}

}  // namespace pane::plugins
