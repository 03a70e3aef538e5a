// The one error type of the program.
//
// An Error is either ok (no error) or carries a short snake_case code (may be
// empty), a message, and optionally the error it wraps. Wrapping keeps the
// cause inside the new error, so callers can still recognise a known error
// value anywhere in the chain with Is(): identity, not text, decides.
//
// An error may also carry one typed detail record (an HTTP reply's status
// and Retry-After, a chip's failure status bytes), which callers read back
// as data with Detail<T>() instead of parsing it out of the text.
//
// Errors are cheap to copy (one shared, immutable node) and safe to share
// between threads.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace base {

class [[nodiscard]] Error {
 public:
  // The ok value.
  Error() = default;

  // A new error value. Each call makes a distinct identity, so a module can
  // keep a few of these as named values and test for them with Is().
  static Error New(std::string code, std::string message);
  static Error New(std::string message) { return New("", std::move(message)); }

  // "<context>: <cause text>", with the cause kept; the code is the cause's.
  static Error Wrap(std::string_view context, const Error& cause);
  // Same, with a code of its own.
  static Error Wrap(std::string code, std::string_view context, const Error& cause);
  // An error whose text is exactly `message` but that still wraps `cause`
  // (a "%w" placed somewhere other than the end).
  static Error WithCause(std::string code, std::string message, const Error& cause);
  // A new error carrying `detail`, optionally wrapping `cause`.
  template <typename T>
  static Error WithDetail(std::string code, std::string message, T detail,
                          const Error& cause = Error()) {
    return Error(std::make_shared<const Node>(
        Node{std::move(code), std::move(message), cause.node_, std::any(std::move(detail))}));
  }

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }  // true when failed

  // The error's full text (its message already includes wrapped causes).
  const std::string& message() const;
  // The code of this error; empty for ok.
  const std::string& code() const;
  // The first non-empty code along the chain, outermost first.
  std::string AnyCode() const;
  // The wrapped error, or ok.
  Error cause() const;

  // True when `target` (an error value made by New) is this error or any
  // error it wraps.
  bool Is(const Error& target) const;

  // The first detail record of type T along the chain, outermost first;
  // null when there is none. Valid as long as this error (or a copy) lives.
  template <typename T>
  const T* Detail() const {
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
      if (const T* d = std::any_cast<T>(&n->detail)) return d;
    }
    return nullptr;
  }

 private:
  struct Node {
    std::string code;
    std::string message;
    std::shared_ptr<const Node> cause;
    std::any detail;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// A value or an error; like absl::StatusOr. Made from an ok Error it holds
// a failure all the same ("internal: ok error as a result"), so a forgotten
// check upstream never passes for a value.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error err)                          // NOLINT: implicit by design
      : v_(err.ok() ? Error::New("internal", "internal: ok error as a result") : std::move(err)) {}

  bool ok() const { return std::holds_alternative<T>(v_); }
  const Error& error() const {
    static const Error kOk;
    return ok() ? kOk : std::get<Error>(v_);
  }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace base
