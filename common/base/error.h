// Errors as values: every failing call returns Result<T>, never throws.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace quillo {

// An error text with an optional cause. Copies share one identity, so a
// sentinel (a named Error made once, such as the store's not-found error) can
// be recognised by `Is`, also when it was wrapped by a caller.
class Error {
 public:
  explicit Error(std::string text);

  // An error whose text is `text` and whose cause stays reachable.
  static Error Wrap(std::string text, const Error& cause);
  // "<prefix><cause's text>", keeping the cause: the "%w" of the error formats.
  static Error Prefix(std::string_view prefix, const Error& cause);
  // An operating-system failure: "<what>: <strerror(code)>" with the code kept.
  static Error FromErrno(std::string_view what, int code);

  const std::string& Text() const { return impl_->text; }
  // The wrapped error, or nullptr.
  const Error* Cause() const { return impl_->cause.get(); }
  // The errno of an operating-system failure in the chain, or 0.
  int Code() const;
  // True when this error or any of its causes is `sentinel` itself.
  bool Is(const Error& sentinel) const;

 private:
  struct Impl {
    std::string text;
    std::shared_ptr<const Error> cause;
    int code = 0;
  };
  std::shared_ptr<const Impl> impl_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return Fail(Error(std::move(text))); }

// A success value for Result<void>.
inline Result<void> Ok() { return {}; }

}  // namespace quillo
