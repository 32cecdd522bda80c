// Writers for handlers under test: one that keeps every Write as one entry,
// and an answer kept in memory.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/io.h"
#include "http/server.h"

namespace quillo::testing {

// Keeps every Write as one entry, so a test can tell whole lines from pieces.
class WriteRecorder : public Writer {
 public:
  using Writer::Write;
  Result<void> Write(const void* buf, std::size_t n) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(static_cast<const char*>(buf), n);
    return {};
  }
  std::vector<std::string> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> writes_;
};

// An answer kept in memory.
class RecordingWriter : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  Result<void> Write(const void* buf, std::size_t n) override {
    if (status == 0) status = 200;
    body.append(static_cast<const char*>(buf), n);
    return {};
  }
  Result<void> Flush() override {
    if (status == 0) status = 200;
    return {};
  }
  void Abort() override { aborted = true; }
  bool HeaderWritten() const override { return status != 0; }
  int Status() const override { return status; }

  http::Headers headers;
  int status = 0;
  std::string body;
  bool aborted = false;
};

}  // namespace quillo::testing
