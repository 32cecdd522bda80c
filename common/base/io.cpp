/*
 * Moves bytes through streams and POSIX descriptors, hiding short transfers and interrupted calls
 * from the caller. ReadFull and ReadAll loop over any Reader, and FdStream is the one backed by a
 * descriptor. OpenFile returns an Fd, which owns its descriptor until it is closed, released or
 * moved from.
 */
#include "base/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace quillo {

const Error& ErrUnexpectedEOF() {
  static const Error e("unexpected EOF");
  return e;
}

Result<void> ReadFull(Reader& r, void* buf, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(buf);
  std::size_t got = 0;
  while (got < n) {
    auto k = r.Read(p + got, n - got);
    if (!k) return Fail(k.error());
    if (*k == 0) return Fail(ErrUnexpectedEOF());
    got += *k;
  }
  return {};
}

Result<std::string> ReadAll(Reader& r, std::size_t limit) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto k = r.Read(buf, sizeof buf);
    if (!k) return Fail(k.error());
    if (*k == 0) return out;
    // Tested before appending, so exactly `limit` bytes still pass: with limit 10 and 8 bytes
    // held, a chunk of 2 fits and one of 3 fails.
    if (out.size() + *k > limit) return Fail("body too large");
    out.append(buf, *k);
  }
}

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this check, a self-move would keep the number of a descriptor it had just closed.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

int Fd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<void> Fd::Close() {
  if (fd_ < 0) return {};
  // Given up before the close, so the destructor cannot close the same number again after another
  // open has reused it.
  int fd = release();
  // Linux frees the descriptor even when close reports EINTR, so that counts as closed and is not
  // retried.
  if (::close(fd) != 0 && errno != EINTR) return Fail(Error::FromErrno("close", errno));
  return {};
}

Result<std::size_t> FdStream::Read(void* buf, std::size_t n) {
  for (;;) {
    ssize_t k = ::read(fd_, buf, n);
    if (k >= 0) return static_cast<std::size_t>(k);
    if (errno != EINTR) return Fail(Error::FromErrno("read", errno));
  }
}

Result<void> FdStream::Write(const void* buf, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(buf);
  while (n > 0) {
    ssize_t k = ::write(fd_, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write", errno));
    }
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return {};
}

Result<Fd> OpenFile(const std::string& path, int flags, int mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  return Fd(fd);
}

}  // namespace quillo
