/*
 * Writes one HTTP answer and decides whether the connection can carry another. The first Write or
 * Flush, or else Finish, has Head build the status line and headers, which fixes how the body is
 * delimited: by a declared length, by chunks or by the end of the connection. A failed send is
 * kept in err_, so later writes fail and Finish returns false.
 */
#include "http/writer.h"

#include <sys/socket.h>

#include <cstdio>

#include "http/server_state.h"

namespace quillo::http::detail {

std::string SessionWriter::Head(bool finishing) {
  bodyAllowed_ = !(head_ || status_ < 200 || status_ == 204 || status_ == 304);
  // The framing is ours to choose.
  h_.Del("Transfer-Encoding");
  if (h_.Has("Content-Length")) {
    auto v = ParseLength(h_.Get("Content-Length"));
    // HEAD and 304 answers keep a valid length though they carry no body; 1xx and 204 may not have
    // one, and an unreadable value is dropped.
    if (v && !(status_ < 200 || status_ == 204)) {
      declared_ = *v;
      h_.Set("Content-Length", std::to_string(*v));
    } else {
      h_.Del("Content-Length");
    }
  }
  if (bodyAllowed_ && declared_ < 0) {
    // Nothing was written before the end, so the length is known to be 0 and no chunking is
    // needed.
    if (finishing) {
      h_.Set("Content-Length", "0");
      declared_ = 0;
    } else if (version_ >= 11) {
      chunked_ = true;
    } else {
      close_ = true;  // an HTTP/1.0 client reads to the end of the connection
    }
  }
  if (HasToken(h_, "Connection", "close") || stopping_.load()) close_ = true;

  std::string out = "HTTP/1.1 " + std::to_string(status_) + " ";
  auto text = StatusText(status_);
  out += text.empty() ? "status code " + std::to_string(status_) : std::string(text);
  out += "\r\n";
  for (const auto& f : h_) {
    if (!IsToken(f.name)) continue;
    out += f.name;
    out += ": ";
    // A line break inside a value would start a new header line, so each CR or LF becomes a space.
    for (char ch : f.value) out += (ch == '\r' || ch == '\n') ? ' ' : ch;
    out += "\r\n";
  }
  if (chunked_) out += "Transfer-Encoding: chunked\r\n";
  if (close_ && !HasToken(h_, "Connection", "close")) out += "Connection: close\r\n";
  if (!close_ && version_ < 11) out += "Connection: keep-alive\r\n";
  out += "\r\n";
  return out;
}

Result<void> SessionWriter::Send(iovec* iov, int count) {
  auto r = SendAll(fd_, iov, count);
  if (!r) err_ = r.error();
  return r;
}

Result<void> SessionWriter::Write(const void* buf, std::size_t n) {
  if (!wrote_) WriteHeader(200);
  if (err_) return Fail(*err_);
  std::string head;
  if (!sent_) {
    head = Head(false);
    sent_ = true;
  }
  iovec iov[4];
  int count = 0;
  if (!head.empty()) iov[count++] = iovec{head.data(), head.size()};
  // An empty write sends at most the head: a chunk of size 0 would end the body.
  if (!bodyAllowed_ || n == 0) {
    Result<void> r;
    if (count > 0) r = Send(iov, count);
    if (r && !bodyAllowed_ && !head_ && n > 0) {
      return Fail("http: request method or response status code does not allow body");
    }
    return r;
  }
  // Nothing of an oversized write is sent. With 10 declared and 8 written, 5 more are refused, and
  // Finish then sees 8 < 10 and gives up the connection.
  if (declared_ >= 0 && written_ + static_cast<std::int64_t>(n) > declared_) {
    if (count > 0) (void)Send(iov, count);
    return Fail("http: wrote more than the declared Content-Length");
  }
  char size[24];
  static char crlf[] = "\r\n";
  if (chunked_) {
    // The size is in hex, so 26 bytes are announced as "1a".
    int k = std::snprintf(size, sizeof size, "%zx\r\n", n);
    iov[count++] = iovec{size, static_cast<std::size_t>(k)};
  }
  iov[count++] = iovec{const_cast<void*>(buf), n};
  if (chunked_) iov[count++] = iovec{crlf, 2};
  auto r = Send(iov, count);
  if (r) written_ += static_cast<std::int64_t>(n);
  return r;
}

Result<void> SessionWriter::Flush() {
  if (!wrote_) WriteHeader(200);
  if (err_) return Fail(*err_);
  if (sent_) return {};
  return Write(nullptr, 0);
}

void SessionWriter::Abort() {
  if (aborted_) return;
  aborted_ = true;
  if (!err_) err_ = Error("http: answer aborted");
  // The client sees the connection end at once, whatever the handler does next.
  ::shutdown(fd_, SHUT_RDWR);
}

bool SessionWriter::Finish() {
  if (!wrote_) WriteHeader(200);
  if (err_) return false;
  std::string head;
  if (!sent_) {
    head = Head(true);
    sent_ = true;
  }
  static char last[] = "0\r\n\r\n";
  iovec iov[2];
  int count = 0;
  if (!head.empty()) iov[count++] = iovec{head.data(), head.size()};
  if (chunked_) iov[count++] = iovec{last, 5};
  if (count > 0 && !Send(iov, count)) return false;
  // On a kept connection the client would take the next answer as the missing bytes.
  if (bodyAllowed_ && declared_ >= 0 && written_ < declared_) return false;  // short body
  return !close_;
}

}  // namespace quillo::http::detail
