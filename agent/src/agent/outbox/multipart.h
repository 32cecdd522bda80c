// A MIME multipart body (multipart/form-data and its kin) read as a stream:
// each part's header fields, then its content as a Reader. Memory stays
// bounded whatever the sizes of the parts, and the time is linear in the
// length of the body, with or without a boundary in it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "http/headers.h"

namespace quillo::agent {

// True for a boundary of 1 to 70 characters of those a boundary may hold
// (letters, digits, space and '()+_,-./:=?), not ending in a space.
bool validBoundary(std::string_view boundary);

// Reads parts from `body` (which outlives the reader) delimited by
// "--<boundary>" lines. The lines before the first delimiter are skipped,
// and so is everything after the closing one. Lines may end in CRLF or, when
// the first delimiter line does, in LF alone. Not safe for concurrent use.
class MultipartReader {
 public:
  MultipartReader(Reader& body, std::string_view boundary);
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // Moves to the next part, skipping what is left of the current one, and
  // reads its header fields. False after the closing delimiter. A body that
  // ends before it gives ErrUnexpectedEOF; a bad boundary, header fields over
  // 64 KiB or a field line without a colon give an error "multipart: ...".
  // After an error every later call gives it again.
  Result<bool> NextPart();

  // The current part's header fields.
  const http::Headers& header() const { return header_; }

  // The current part's content: 0 at its end. A body that ends inside it
  // gives ErrUnexpectedEOF.
  Reader& part() { return part_; }

 private:
  enum class State { Start, InPart, BetweenParts, Done, Failed };
  enum class Tail { NeedMore, NotDelimiter, Delimiter, Close };

  class PartReader : public Reader {
   public:
    explicit PartReader(MultipartReader& m) : m_(m) {}
    Result<std::size_t> Read(void* buf, std::size_t n) override { return m_.readPart(buf, n); }

   private:
    MultipartReader& m_;
  };

  Result<std::size_t> readPart(void* buf, std::size_t n);
  // True when [pos_, clean_) holds content; false when a delimiter line began
  // at pos_, which is then consumed (state_ moves on). Reads more of the body
  // as needed.
  Result<bool> advance();
  // What the bytes after a delimiter found at `at` make of it; for a
  // delimiter, where its line ends and whether that line ends in LF alone.
  Tail tailAt(std::size_t at, std::size_t& lineEnd, bool& lfOnly) const;
  Result<void> readHeader();
  // Moves the unread bytes to the front and reads more; false at the end of
  // the body.
  Result<bool> fill();
  Result<bool> failWith(Error e);

  Reader& body_;
  const std::string boundary_;
  std::string delim_;  // "\n--<boundary>" or "\r\n--<boundary>"
  std::vector<char> buf_;
  std::size_t pos_ = 0;    // first unread byte
  std::size_t clean_ = 0;  // [pos_, clean_) holds no start of a delimiter
  std::size_t end_ = 0;    // end of the bytes read
  bool eof_ = false;
  State state_ = State::Start;
  std::optional<Error> err_;
  http::Headers header_;
  PartReader part_{*this};
};

}  // namespace quillo::agent
