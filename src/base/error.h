// Error values and results. No exception crosses a module boundary: an operation that can
// fail returns Result<T> (a value or an Error). An Error is a message and a kind; the message is
// for people (logs, replies), the kind is for callers that must tell one failure from another.
// wrap("failed to read config file", cause) reads "failed to read config file: <cause>" and keeps
// the cause's kind.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace luma {

// What went wrong, for the callers that branch on it. Only kinds that some caller tells apart
// are listed; every other failure is Other.
enum class ErrorKind {
  Other,
  TooLarge,  // a size limit was exceeded (e.g. an HTTP reply body longer than allowed)
  Closed,    // a server stopped on request rather than failing ("http: Server closed")
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other) : message_(std::move(message)), kind_(kind) {}

  // The whole text: this error's context followed by the text of every wrapped cause.
  const std::string& message() const { return message_; }
  // The kind of the innermost cause (wrapping does not change it).
  ErrorKind kind() const { return kind_; }

 private:
  std::string message_;
  ErrorKind kind_;
};

// "context: cause", of the cause's kind.
Error wrap(std::string_view context, const Error& cause);

// The system's text of an errno value with its first letter in lower case ("permission denied").
std::string errnoText(int errnum);

// An error for a failed system call: "<context>: <lower-case strerror(errnum)>",
// e.g. "open /etc/x: no such file or directory".
Error errnoError(std::string_view context, int errnum);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit on purpose
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// Success or an Error, for operations without a value.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::make_shared<Error>(std::move(error))) {}  // NOLINT

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *error_; }

 private:
  std::shared_ptr<Error> error_;
};

using Status = Result<void>;

}  // namespace luma
