// Reading the lines of the shell protocol: one buffered reader serves the
// start line and then the line scanner, so bytes that arrive together with
// the start line are not lost. The agent reads its standard input with it; the
// desktop shell reads the agent's standard output with it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"

namespace quillo::shellproto {

// The end of input: "EOF".
const Error& ErrEOF();
// A line that does not fit the reader's limit: "line too long".
const Error& ErrLineTooLong();

inline constexpr std::size_t kReaderBuffer = 4096;
inline constexpr std::size_t kMaxShellLine = 1 << 20;  // a line with its line feed

class BufferedReader {
 public:
  explicit BufferedReader(Reader& src) : src_(src) {}
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  // Reads up to and including the first line feed. `err` is set when the
  // input ended (ErrEOF) or failed before one; `text` then holds what was read.
  // A line that with its line feed does not fit in `maxLine` bytes stops the
  // read with ErrLineTooLong; `text` then holds its part read before.
  struct Line {
    std::string text;
    std::optional<Error> err;
  };
  Line ReadLine(std::size_t maxLine = kMaxShellLine);

  // Calls `fn` with every line in arrival order, without its line feed and
  // one carriage return before it; a last line without a line feed counts. A
  // line that with its line feed does not fit in `maxLine` bytes ends the
  // scan with ErrLineTooLong. Returns at the end of input (no error) or with
  // the read error.
  Result<void> ScanLines(const std::function<void(std::string_view)>& fn,
                         std::size_t maxLine = kMaxShellLine);

 private:
  // Refills an empty buffer; 0 at the end of input.
  Result<std::size_t> fill();

  Reader& src_;
  char buf_[kReaderBuffer];
  std::size_t r_ = 0, w_ = 0;
};

// A Reader over a descriptor that it does not own, whose blocked Read can be
// ended from another thread: Read then fails with ErrCanceled.
class InterruptibleInput : public Reader {
 public:
  static Result<std::unique_ptr<InterruptibleInput>> New(int fd);
  Result<std::size_t> Read(void* buf, std::size_t n) override;
  void Interrupt();

 private:
  InterruptibleInput(int fd, Fd wake) : fd_(fd), wake_(std::move(wake)) {}
  int fd_;
  Fd wake_;  // an eventfd, readable once interrupted
};

}  // namespace quillo::shellproto
