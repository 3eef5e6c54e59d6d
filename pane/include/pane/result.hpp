#pragma once
// Error values of the shell's fallible operations.

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace pane {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value or an Error.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error error) : v_(std::move(error)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error)) {}
  bool ok() const { return !e_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *e_; }

 private:
  std::optional<Error> e_;
};

// Writes `message` to standard error and ends the process with exit code 101.
[[noreturn]] void fatal(const std::string& message);

}  // namespace pane
