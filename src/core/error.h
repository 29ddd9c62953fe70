// Errors as values.
//
// An Error is an immutable, cheaply copied handle to an error node: a text and
// zero, one or two causes. Layers wrap errors with a short lower-case context
// ("initiate upload: <cause>") and keep the cause, so callers can test for a
// shared error value with Is() or for a typed error with As<T>() anywhere in
// the chain. Typed errors derive from ErrorNode and add their own fields.
//
// Result<T> is std::expected<T, Error>; Status is Result<void>.

#ifndef TOLVENAR_CORE_ERROR_H_
#define TOLVENAR_CORE_ERROR_H_

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace tv {

class Error;

// Base of every error node. Message() is the whole text of the error,
// causes included; Causes() the wrapped errors (at most two).
class ErrorNode {
 public:
  virtual ~ErrorNode() = default;
  virtual std::string Message() const = 0;
  virtual std::vector<Error> Causes() const;
};

class Error {
 public:
  // A plain error with the given text and no cause.
  explicit Error(std::string text);
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  // Builds a typed error node in place: Error::Make<CodedError>(code, msg).
  template <class T, class... Args>
  static Error Make(Args&&... args) {
    return Error(std::shared_ptr<const ErrorNode>(std::make_shared<T>(std::forward<Args>(args)...)));
  }

  std::string Message() const { return node_->Message(); }
  std::vector<Error> Causes() const { return node_->Causes(); }
  const ErrorNode* node() const { return node_.get(); }

  // Identity: two handles are equal when they share one node.
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// The success value of a Status.
inline Status Ok() { return {}; }

// std::unexpected for an error, so that `return Fail(err);` works in any Result.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Fail(std::string text) { return Fail(Error(std::move(text))); }

// A plain error formatted with fmt: Errorf("bad size {}", n).
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error(fmt::format(f, std::forward<Args>(args)...));
}

// "context: cause", keeping the cause.
Error Wrap(Error cause, std::string_view context);

// An error whose whole text is `text` and which keeps `cause` (for messages
// that place the cause's text elsewhere than at the end).
Error WithCause(std::string text, Error cause);

// An error whose whole text is `text` and which keeps two causes.
Error WithCauses(std::string text, Error first, Error second);

// True when `target` (by identity) stands anywhere in the chain of `err`.
bool Is(const Error& err, const Error& target);

// Visits err and every cause, depth first; stops when fn returns true.
template <class Fn>
bool Walk(const Error& err, Fn&& fn) {
  if (fn(err)) return true;
  for (const Error& c : err.Causes()) {
    if (Walk(c, fn)) return true;
  }
  return false;
}

// The first node of type T in the chain of `err`, or nullptr.
template <class T>
const T* As(const Error& err) {
  const T* found = nullptr;
  Walk(err, [&](const Error& e) {
    found = dynamic_cast<const T*>(e.node());
    return found != nullptr;
  });
  return found;
}

// An error that carries a wire error code and a message; its text is
// "<code>: <message>". Executors return it to choose the code a client sees.
class CodedError : public ErrorNode {
 public:
  CodedError(std::string code, std::string message, std::shared_ptr<Error> cause = nullptr)
      : code_(std::move(code)), message_(std::move(message)), cause_(std::move(cause)) {}
  std::string Message() const override { return code_ + ": " + message_; }
  std::vector<Error> Causes() const override;
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  std::string code_;
  std::string message_;
  std::shared_ptr<Error> cause_;
};

// Shorthand for Error::Make<CodedError>(code, message).
Error Coded(std::string code, std::string message);

}  // namespace tv

// Evaluates a Status or Result expression and returns its error from the
// enclosing function when it failed.
#define TV_RETURN_IF_ERROR(expr)                            \
  do {                                                      \
    auto&& tv_status_ = (expr);                             \
    if (!tv_status_) return ::tv::Fail(tv_status_.error()); \
  } while (0)

#define TV_CONCAT_INNER_(a, b) a##b
#define TV_CONCAT_(a, b) TV_CONCAT_INNER_(a, b)

// TV_ASSIGN_OR_RETURN(auto x, Compute()); — declares x from a Result's value
// or returns its error.
#define TV_ASSIGN_OR_RETURN(lhs, expr) TV_ASSIGN_OR_RETURN_IMPL_(TV_CONCAT_(tv_result_, __LINE__), lhs, expr)
#define TV_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)      \
  auto tmp = (expr);                                   \
  if (!tmp) return ::tv::Fail(std::move(tmp).error()); \
  lhs = std::move(*tmp)

#endif  // TOLVENAR_CORE_ERROR_H_
