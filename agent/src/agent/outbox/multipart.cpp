#include "agent/outbox/multipart.h"

#include <algorithm>
#include <cstring>

#include "base/strings.h"

namespace quillo::agent {

namespace {

// Room for a read, the longest header block, and the look-ahead that tells a
// delimiter from content.
constexpr std::size_t kBufSize = 128 << 10;
constexpr std::size_t kMaxHeaderBytes = 64 << 10;
constexpr std::size_t kMaxFields = 1000;
// Transport padding allowed after a delimiter before its line ends.
constexpr std::size_t kMaxPadding = 256;
constexpr std::size_t kMaxBoundary = 70;

bool boundaryChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("'()+_,-./:=? ").find(c) != std::string_view::npos;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool validBoundary(std::string_view b) {
  if (b.empty() || b.size() > kMaxBoundary || b.back() == ' ') return false;
  return std::all_of(b.begin(), b.end(), boundaryChar);
}

MultipartReader::MultipartReader(Reader& body, std::string_view boundary)
    : body_(body), boundary_(boundary), buf_(kBufSize) {
  // A delimiter is a line, so the first one may also begin the body: a line
  // feed in front makes both cases one.
  delim_ = "\n--" + boundary_;
  buf_[0] = '\n';
  end_ = 1;
}

Result<bool> MultipartReader::failWith(Error e) {
  state_ = State::Failed;
  err_ = e;
  return Fail(std::move(e));
}

Result<bool> MultipartReader::fill() {
  if (pos_ > 0) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    clean_ -= pos_;
    end_ -= pos_;
    pos_ = 0;
  }
  if (eof_) return false;
  if (end_ == buf_.size()) return Fail(Error("multipart: line too long"));
  auto k = body_.Read(buf_.data() + end_, buf_.size() - end_);
  if (!k) return Fail(k.error());
  if (*k == 0) {
    eof_ = true;
    return false;
  }
  end_ += *k;
  return true;
}

MultipartReader::Tail MultipartReader::tailAt(std::size_t at, std::size_t& lineEnd,
                                              bool& lfOnly) const {
  const std::size_t i = at + delim_.size();
  if (end_ - i < 2 && !eof_) return Tail::NeedMore;
  // The closing delimiter; what follows it is no one's.
  if (end_ - i >= 2 && buf_[i] == '-' && buf_[i + 1] == '-') {
    lineEnd = i + 2;
    return Tail::Close;
  }
  // A body that ends right after a delimiter has no more parts.
  if (i == end_) {
    lineEnd = i;
    return Tail::Close;
  }
  std::size_t j = i;
  while (j < end_ && blank(buf_[j]) && j - i <= kMaxPadding) ++j;
  if (j - i > kMaxPadding) return Tail::NotDelimiter;
  if (j == end_ || (buf_[j] == '\r' && j + 1 == end_)) {
    return eof_ ? Tail::NotDelimiter : Tail::NeedMore;
  }
  if (buf_[j] == '\n') {
    lineEnd = j + 1;
    lfOnly = true;
    return Tail::Delimiter;
  }
  if (buf_[j] == '\r' && buf_[j + 1] == '\n') {
    lineEnd = j + 2;
    lfOnly = false;
    return Tail::Delimiter;
  }
  return Tail::NotDelimiter;
}

Result<bool> MultipartReader::advance() {
  for (;;) {
    if (clean_ > pos_) return true;
    const char* hay = buf_.data() + pos_;
    const std::size_t len = end_ - pos_;
    const void* m =
        len >= delim_.size() ? ::memmem(hay, len, delim_.data(), delim_.size()) : nullptr;
    if (m != nullptr) {
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(m) - buf_.data());
      if (at > pos_) {
        clean_ = at;
        return true;
      }
      std::size_t lineEnd = 0;
      bool lfOnly = false;
      const Tail tail = tailAt(at, lineEnd, lfOnly);
      switch (tail) {
        case Tail::NeedMore:
          if (auto f = fill(); !f) return Fail(f.error());
          continue;
        case Tail::NotDelimiter:
          clean_ = pos_ + 1;
          return true;
        case Tail::Delimiter:
        case Tail::Close: {
          if (state_ == State::Start) {
            // The first delimiter line tells how lines end from now on.
            delim_ = (lfOnly ? "\n--" : "\r\n--") + boundary_;
          }
          pos_ = clean_ = lineEnd;
          state_ = tail == Tail::Close ? State::Done : State::BetweenParts;
          return false;
        }
      }
    }
    // No delimiter starts here unless in the last bytes, which a later read
    // may complete.
    const std::size_t keep = delim_.size() - 1;
    if (len > keep) {
      clean_ = end_ - keep;
      return true;
    }
    auto more = fill();
    if (!more) return Fail(more.error());
    if (!*more) return Fail(ErrUnexpectedEOF());
  }
}

Result<std::size_t> MultipartReader::readPart(void* buf, std::size_t n) {
  if (err_) return Fail(*err_);
  if (state_ != State::InPart || n == 0) return std::size_t{0};
  auto content = advance();
  if (!content) {
    (void)failWith(content.error());
    return Fail(content.error());
  }
  if (!*content) return std::size_t{0};
  const std::size_t k = std::min(n, clean_ - pos_);
  std::memcpy(buf, buf_.data() + pos_, k);
  pos_ += k;
  return k;
}

Result<void> MultipartReader::readHeader() {
  std::vector<http::Field> fields;
  std::size_t total = 0;
  std::size_t searched = 0;  // bytes after pos_ known to hold no line feed
  for (;;) {
    const void* nl = ::memchr(buf_.data() + pos_ + searched, '\n', end_ - pos_ - searched);
    if (nl == nullptr) {
      searched = end_ - pos_;
      if (total + searched > kMaxHeaderBytes) return Fail(Error("multipart: header too long"));
      auto more = fill();
      if (!more) return Fail(more.error());
      if (!*more) return Fail(ErrUnexpectedEOF());
      continue;
    }
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data());
    std::string_view line(buf_.data() + pos_, at - pos_);
    total += line.size() + 1;
    pos_ = clean_ = at + 1;
    searched = 0;
    if (total > kMaxHeaderBytes) return Fail(Error("multipart: header too long"));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (blank(line.front())) {
      // A folded line continues the field before it.
      if (fields.empty()) return Fail(Error("multipart: malformed header"));
      fields.back().value += ' ';
      fields.back().value += TrimSpace(line);
      continue;
    }
    const auto colon = line.find(':');
    std::string_view name = colon == std::string_view::npos ? "" : TrimSpace(line.substr(0, colon));
    if (name.empty()) return Fail(Error("multipart: malformed header"));
    if (fields.size() == kMaxFields) return Fail(Error("multipart: too many header fields"));
    fields.push_back({std::string(name), std::string(TrimSpace(line.substr(colon + 1)))});
  }
  header_ = http::Headers();
  for (const auto& f : fields) header_.Add(f.name, f.value);
  return Ok();
}

Result<bool> MultipartReader::NextPart() {
  if (err_) return Fail(*err_);
  if (!validBoundary(boundary_)) return failWith(Error("multipart: bad boundary"));
  // What is left of the current part, or the lines before the first one.
  while (state_ == State::Start || state_ == State::InPart) {
    auto content = advance();
    if (!content) return failWith(content.error());
    if (*content) pos_ = clean_;
  }
  if (state_ == State::Done) return false;
  if (auto h = readHeader(); !h) return failWith(h.error());
  state_ = State::InPart;
  return true;
}

}  // namespace quillo::agent
