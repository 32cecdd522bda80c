// A record with its one mutex: the fields can only be reached with the lock
// held, for as long as the returned handle lives.
#pragma once

#include <mutex>

namespace quillo::shell {

template <typename T>
class Guarded {
 public:
  class Locked {
   public:
    T* operator->() { return value_; }
    T& operator*() { return *value_; }

   private:
    friend class Guarded;
    Locked(std::mutex& mu, T* value) : lock_(mu), value_(value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  Locked lock() { return Locked(mu_, &value_); }

 private:
  std::mutex mu_;
  T value_{};
};

}  // namespace quillo::shell
