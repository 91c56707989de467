// Errors as values: a message, an optional cause and joined errors.
//
// Error mirrors the wrapping idiom the whole daemon uses: Wrap(cause, "step")
// makes "step: <cause>" and keeps the cause recognisable, so callers can test
// for a sentinel through any depth with Is(). Errors are cheap to copy (shared
// immutable nodes); a sentinel keeps its identity across copies.
#pragma once

#include <fmt/format.h>

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

namespace qm::base {

class Error {
 public:
  // A new error with this message and no cause.
  explicit Error(std::string message);

  // The full text: for a wrap "prefix: cause", for a join the joined
  // messages separated by a line feed.
  const std::string& message() const { return node_->message; }

  // The wrapped cause, or nullptr.
  const Error* cause() const { return node_->cause ? &*node_->cause : nullptr; }

  // The errors this one joins (empty unless made by Join).
  const std::vector<Error>& joined() const { return node_->joined; }

  // True when both are the very same error (same origin), not just equal text.
  bool SameAs(const Error& other) const { return node_ == other.node_; }

  // Attaches a typed detail (an HTTP status, an OS error number...) that
  // callers can read back with As<T>(); returns the error for chaining.
  template <class T>
  static Error WithDetail(std::string message, T detail) {
    Error e(std::move(message));
    e.mutable_node().detail = std::move(detail);
    return e;
  }

  // The nearest detail of type T along the cause and join chains, or nullptr.
  template <class T>
  const T* As() const;

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;  // shared_ptr: Error is incomplete here
    std::vector<Error> joined;
    std::any detail;
  };
  Node& mutable_node() { return const_cast<Node&>(*node_); }
  const std::any* FindDetail(const std::type_info& type) const;

  std::shared_ptr<const Node> node_;

  friend Error Wrap(const Error& cause, std::string prefix);
  friend Error Join(std::vector<Error> errors);
  friend Error WrapMessage(std::string message, const Error& cause, std::any detail);
  friend Error WrapWithDetail(const Error& cause, std::string prefix, std::any detail);
};

// What a fallible call returns: the value, or the error. Ignoring one is a
// compile-time warning, so a failure cannot be dropped by accident.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  Result(const std::expected<T, Error>& e) : std::expected<T, Error>(e) {}  // NOLINT: implicit
  Result(std::expected<T, Error>&& e)
      : std::expected<T, Error>(std::move(e)) {}  // NOLINT: implicit
};

// Shorthand for the failure side of a Result.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// A new error from a fmt format string.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// "prefix: <cause message>", keeping cause recognisable.
Error Wrap(const Error& cause, std::string prefix);

template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Wrap(cause, fmt::format(format, std::forward<Args>(args)...));
}

// An error with exactly this message that wraps cause, for formats where the
// cause's text is not a plain prefix ("<sentinel>: executable ..."), and
// carries detail when one is given (readable through As<T>()).
Error WrapMessage(std::string message, const Error& cause, std::any detail = {});

// As Wrap, and attaches a detail readable through As<T>().
Error WrapWithDetail(const Error& cause, std::string prefix, std::any detail);

// Joins independent failures; the message is each message on its own line.
// Precondition: errors is not empty.
Error Join(std::vector<Error> errors);

// True when err is target or wraps or joins it, at any depth.
bool Is(const Error& err, const Error& target);

template <class T>
const T* Error::As() const {
  const std::any* found = FindDetail(typeid(T));
  return found ? std::any_cast<T>(found) : nullptr;
}

}  // namespace qm::base

template <>
struct fmt::formatter<qm::base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const qm::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
