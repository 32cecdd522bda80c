/*
 * Builds error values around a shared constant record, which a factory copies, changes and swaps
 * in, and answers queries by walking the cause chain from the outermost error inward.
 */
#include "base/error.h"

#include <cstring>

namespace quillo {

Error::Error(std::string text) : impl_(std::make_shared<Impl>(Impl{std::move(text), nullptr, 0})) {}

Error Error::Wrap(std::string text, const Error& cause) {
  Error e(std::move(text));
  auto impl = std::make_shared<Impl>(*e.impl_);
  impl->cause = std::make_shared<const Error>(cause);
  e.impl_ = std::move(impl);
  return e;
}

Error Error::Prefix(std::string_view prefix, const Error& cause) {
  return Wrap(std::string(prefix) + cause.Text(), cause);
}

Error Error::FromErrno(std::string_view what, int code) {
  Error e(std::string(what) + ": " + std::strerror(code));
  auto impl = std::make_shared<Impl>(*e.impl_);
  impl->code = code;
  e.impl_ = std::move(impl);
  return e;
}

int Error::Code() const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // The outermost non-zero code wins, so a wrapper's own code hides that of its cause.
    if (e->impl_->code != 0) return e->impl_->code;
  }
  return 0;
}

bool Error::Is(const Error& sentinel) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    // Compares record addresses, not texts: two errors made separately from the same text do not
    // match.
    if (e->impl_ == sentinel.impl_) return true;
  }
  return false;
}

}  // namespace quillo
