// Byte streams and an owned file descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillo {

// The end of a stream reached before the bytes asked for: "unexpected EOF".
const Error& ErrUnexpectedEOF();

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to n bytes; 0 means the end of the stream.
  virtual Result<std::size_t> Read(void* buf, std::size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all n bytes or fails.
  virtual Result<void> Write(const void* buf, std::size_t n) = 0;
  Result<void> Write(std::string_view s) { return Write(s.data(), s.size()); }
};

// Reads exactly n bytes; a short stream gives ErrUnexpectedEOF (also when it
// ends before the first byte).
Result<void> ReadFull(Reader& r, void* buf, std::size_t n);
// Reads to the end; more than `limit` bytes is an error "body too large".
Result<std::string> ReadAll(Reader& r, std::size_t limit = SIZE_MAX);

// An open file descriptor, closed when the owner goes away.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  // Closes now and reports the close's error.
  Result<void> Close();

 private:
  int fd_ = -1;
};

// A Reader and Writer over a descriptor it does not own.
class FdStream : public Reader, public Writer {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  using Writer::Write;
  Result<std::size_t> Read(void* buf, std::size_t n) override;
  Result<void> Write(const void* buf, std::size_t n) override;

 private:
  int fd_;
};

// Opens a file with open(2) flags; errors read "open <path>: <reason>".
Result<Fd> OpenFile(const std::string& path, int flags, int mode = 0600);

}  // namespace quillo
