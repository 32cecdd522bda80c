/*
 * Splits a byte stream into lines under a length limit, and supplies a descriptor source whose
 * wait another thread can end. ReadLine and ScanLines share one buffer and its two positions, so a
 * scan picks up right after the last line read. When the positions meet, the buffer is refilled
 * from the source, and a line may span several refills.
 */
#include "shellproto/lines.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "base/context.h"

namespace quillo::shellproto {

const Error& ErrEOF() {
  static const Error e("EOF");
  return e;
}

const Error& ErrLineTooLong() {
  static const Error e("line too long");
  return e;
}

Result<std::size_t> BufferedReader::fill() {
  // Drops whatever is buffered, so call it only when `r_` equals `w_`. Resetting first also leaves
  // the buffer empty when the read fails or ends.
  r_ = w_ = 0;
  auto n = src_.Read(buf_, sizeof buf_);
  if (!n) return Fail(n.error());
  w_ = *n;
  return *n;
}

BufferedReader::Line BufferedReader::ReadLine(std::size_t maxLine) {
  Line line;
  for (;;) {
    if (r_ == w_) {
      auto n = fill();
      if (!n) {
        line.err = n.error();
        return line;
      }
      if (*n == 0) {
        line.err = ErrEOF();
        return line;
      }
    }
    const char* start = buf_ + r_;
    const void* lf = std::memchr(start, '\n', w_ - r_);
    std::size_t take = lf ? static_cast<const char*>(lf) - start + 1 : w_ - r_;
    // The line feed must fit too: maxLine bytes without one are over.
    std::size_t size = line.text.size() + take;
    // With a limit of 4, "abc" and its line feed pass, while "abcd" fails before its line feed is
    // even seen. The offending bytes stay unread in the buffer.
    if (size > maxLine || (!lf && size == maxLine)) {
      line.err = ErrLineTooLong();
      return line;
    }
    line.text.append(start, take);
    r_ += take;
    if (lf) return line;
  }
}

Result<void> BufferedReader::ScanLines(const std::function<void(std::string_view)>& fn,
                                       std::size_t maxLine) {
  std::string line;
  auto emit = [&] {
    std::string_view v = line;
    if (!v.empty() && v.back() == '\r') v.remove_suffix(1);
    fn(v);
    line.clear();
  };
  for (;;) {
    if (r_ == w_) {
      auto n = fill();
      if (!n) return Fail(n.error());
      if (*n == 0) {
        // An empty remainder is not a line, so input ending in a line feed yields no extra one.
        if (!line.empty()) emit();
        return {};
      }
    }
    const char* start = buf_ + r_;
    const void* lf = std::memchr(start, '\n', w_ - r_);
    std::size_t take = lf ? static_cast<const char*>(lf) - start : w_ - r_;
    line.append(start, take);
    r_ += take;
    // The line feed must fit too: a line of maxLine bytes without one is over.
    if (line.size() >= maxLine) return Fail(ErrLineTooLong());
    if (lf) {
      // Steps over the line feed before `fn` runs; it was not counted in `take`.
      ++r_;
      emit();
    }
  }
}

Result<std::unique_ptr<InterruptibleInput>> InterruptibleInput::New(int fd) {
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return Fail(Error::FromErrno("eventfd", errno));
  return std::unique_ptr<InterruptibleInput>(new InterruptibleInput(fd, Fd(wake)));
}

Result<std::size_t> InterruptibleInput::Read(void* buf, std::size_t n) {
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("poll", errno));
    }
    // Tested before the input, so an interrupt wins over waiting data. The eventfd is not drained,
    // so later reads fail the same way.
    if (fds[1].revents != 0) return Fail(ErrCanceled());
    // Events other than POLLIN also go on to the read: a hang-up then shows up as 0 bytes, the end
    // of input.
    if (fds[0].revents == 0) continue;
    ssize_t k = ::read(fd_, buf, n);
    if (k >= 0) return static_cast<std::size_t>(k);
    // On a non-blocking descriptor the data may be gone by now; go back to waiting.
    if (errno == EINTR || errno == EAGAIN) continue;
    return Fail(Error::FromErrno("read", errno));
  }
}

void InterruptibleInput::Interrupt() {
  // An eventfd takes writes of exactly eight bytes. Only EINTR is retried: if the counter is full,
  // the descriptor is readable already.
  std::uint64_t one = 1;
  while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

}  // namespace quillo::shellproto
