// Inside the HTTP server: the writer of one answer on a connection. It picks
// the framing (declared length, chunked, or to the end of the connection),
// sends every write at once, and tells the session whether the connection
// can carry another request. Not for use outside http/.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "http/headers.h"
#include "http/server.h"

namespace quillo::http::detail {

class SessionWriter final : public ResponseWriter {
 public:
  // Writes to the socket `fd`; `stopping` is the server's, read when the
  // headers go out (a stopping server closes the connection after the answer).
  SessionWriter(int fd, const std::atomic<bool>& stopping, bool head, unsigned version,
                bool keepAlive)
      : fd_(fd), stopping_(stopping), head_(head), version_(version), close_(!keepAlive) {}

  Headers& Header() override { return h_; }

  void WriteHeader(int status) override {
    if (wrote_) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    wrote_ = true;
  }

  Result<void> Write(const void* buf, std::size_t n) override;
  Result<void> Flush() override;
  void Abort() override;
  bool HeaderWritten() const override { return wrote_; }
  int Status() const override { return status_; }

  // Ends the answer after the handler returned; true when the connection may
  // carry another request.
  bool Finish();
  bool Sent() const { return sent_; }

 private:
  // Decides the framing and serialises the status line and headers.
  std::string Head(bool finishing);
  Result<void> Send(iovec* iov, int count);

  int fd_;
  const std::atomic<bool>& stopping_;
  Headers h_;
  bool head_;
  unsigned version_;
  bool close_;
  int status_ = 0;
  bool wrote_ = false;
  bool sent_ = false;
  bool chunked_ = false;
  bool bodyAllowed_ = true;
  bool aborted_ = false;
  std::int64_t declared_ = -1;
  std::int64_t written_ = 0;
  std::optional<Error> err_;
};

}  // namespace quillo::http::detail
