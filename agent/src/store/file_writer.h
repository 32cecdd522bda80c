// The writer of an entry's temporary file. The first MiB is written at once;
// beyond it, a background thread writes each full buffer while the caller
// encrypts the next, so a large Put costs about the slower of encryption and
// writing instead of their sum. Small entries never start a thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/io.h"

namespace quillo::store {

class FileWriter : public Writer {
 public:
  // Writes to `fd`, which the caller owns and closes after Close.
  explicit FileWriter(int fd);
  // Writes to `out`, which outlives the writer.
  explicit FileWriter(Writer& out);
  ~FileWriter() override;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  using Writer::Write;
  // Fails with the error of an earlier background write, if any.
  Result<void> Write(const void* buf, std::size_t n) override;
  // Writes what is buffered, waits for the background write, and reports the
  // first error of all writes. Later calls do nothing.
  Result<void> Close();

  static constexpr std::size_t kBufSize = 1 << 20;
  static constexpr std::size_t kSyncLimit = 1 << 20;

 private:
  // Hands the full buffer to the background thread, starting it if needed,
  // and takes the other one once it is free.
  Result<void> handOver();
  void loop();

  std::optional<FdStream> own_;  // when given a descriptor
  Writer* out_;
  std::size_t written_ = 0;               // bytes taken so far, until the thread starts
  std::unique_ptr<std::uint8_t[]> fill_;  // the caller's side, once asynchronous
  std::size_t used_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<std::uint8_t[]> pending_;  // the thread's side; guarded by mu_
  std::size_t pendingLen_ = 0;               // bytes waiting to be written; guarded by mu_
  bool busy_ = false;                        // the thread has a buffer; guarded by mu_
  bool stop_ = false;                        // guarded by mu_
  std::optional<Error> err_;                 // first failed write; guarded by mu_
  std::thread thread_;
  bool closed_ = false;
};

}  // namespace quillo::store
