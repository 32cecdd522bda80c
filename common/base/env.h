// The file system as the agent's storage sees it: one interface, so that the
// operating system's errors become values in one place and tests can make
// any single call fail.
//
// Every operation returns its error as a value whose text names the call and
// the path ("rename <from> <to>: <reason>"); a failed operation leaves no
// temporary file behind. Implementations are safe for any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/time.h"

namespace quillo {

// A file being written; its descriptor is closed when it goes.
class WritableFile : public Writer {
 public:
  using Writer::Write;
  // Writes all n bytes or fails.
  Result<void> Write(const void* buf, std::size_t n) override = 0;
  // Flushes the file's data to the disk.
  virtual Result<void> Sync() = 0;
  // Closes the file and reports the close's error. Later calls do nothing.
  virtual Result<void> Close() = 0;
  virtual const std::string& path() const = 0;
};

struct ReplaceOptions {
  mode_t mode = 0600;
  // Flush the new file before the rename and the folder after it, so that a
  // crash of the machine also leaves the old or the new file, never none.
  bool sync = true;
};

class Env {
 public:
  virtual ~Env() = default;

  // The operating system's file system.
  static Env& Posix();

  // Creates `dir` and its missing parents with `mode`; existing ones stay as
  // they are. A path that exists and is no folder is an error.
  virtual Result<void> mkdirAll(const std::string& dir, mode_t mode) = 0;
  // A new file in `dir` named `prefix` and a random decimal number, created
  // exclusively with `mode`. It is held with an exclusive flock while open,
  // so a temporary file whose lock can be taken is a dead writer's.
  virtual Result<std::unique_ptr<WritableFile>> createTemp(const std::string& dir,
                                                           std::string_view prefix,
                                                           mode_t mode) = 0;
  // Creates or truncates `path` with `mode`, open for writing.
  virtual Result<std::unique_ptr<WritableFile>> createFile(const std::string& path,
                                                           mode_t mode) = 0;
  // Renames `from` over `to` in one step.
  virtual Result<void> rename(const std::string& from, const std::string& to) = 0;
  // Flushes the folder itself (the names in it) to the disk.
  virtual Result<void> syncDir(const std::string& dir) = 0;
  // Opens `path` for reading; a missing file gives an error whose Code() is
  // ENOENT.
  virtual Result<Fd> openRead(const std::string& path) = 0;
  // The whole file; a missing file gives an error whose Code() is ENOENT.
  virtual Result<std::string> readFile(const std::string& path) = 0;
  // The names in `dir` (without "." and ".."), in no particular order.
  virtual Result<std::vector<std::string>> list(const std::string& dir) = 0;
  // Removes a file (or an empty folder); a missing one is no error.
  virtual Result<void> remove(const std::string& path) = 0;
  // Removes `path` and everything under it; a missing one is no error.
  virtual Result<void> removeAll(const std::string& path) = 0;
  // The last modification time of `path` (not following a final symbolic
  // link); a missing one gives an error whose Code() is ENOENT.
  virtual Result<Time> modTime(const std::string& path) = 0;

  // Replaces `path` with `data` in one step: written to "<path>.tmp" beside
  // it (created or truncated), flushed when `o.sync`, renamed over `path`,
  // then the folder flushed. On failure `path` is as it was.
  Result<void> replaceFile(const std::string& path, std::string_view data,
                           const ReplaceOptions& o = {});
};

// An Env for tests that passes every call on to another one and makes the
// Nth call (counting from 1, over all operations and over the writes, syncs
// and closes of the files they made) fail with an error of its own instead.
// With no N set it only counts.
class FaultEnv : public Env {
 public:
  explicit FaultEnv(Env& base = Env::Posix()) : base_(base) {}

  // The error every injected failure carries as its cause.
  static const Error& ErrInjected();

  // Makes call `n` fail (0: none).
  void failAt(long n) { failAt_ = n; }
  // The calls made so far.
  long calls() const { return calls_; }
  // True once a failure was injected.
  bool injected() const { return injected_; }
  // Starts counting anew, with no failure set.
  void reset() {
    calls_ = 0;
    failAt_ = 0;
    injected_ = false;
  }

  // One call: true when it is to fail. Used by the files it hands out.
  bool fail();

  Result<void> mkdirAll(const std::string& dir, mode_t mode) override;
  Result<std::unique_ptr<WritableFile>> createTemp(const std::string& dir, std::string_view prefix,
                                                   mode_t mode) override;
  Result<std::unique_ptr<WritableFile>> createFile(const std::string& path, mode_t mode) override;
  Result<void> rename(const std::string& from, const std::string& to) override;
  Result<void> syncDir(const std::string& dir) override;
  Result<Fd> openRead(const std::string& path) override;
  Result<std::string> readFile(const std::string& path) override;
  Result<std::vector<std::string>> list(const std::string& dir) override;
  Result<void> remove(const std::string& path) override;
  Result<void> removeAll(const std::string& path) override;
  Result<Time> modTime(const std::string& path) override;

 private:
  Env& base_;
  std::atomic<long> calls_{0};
  std::atomic<long> failAt_{0};
  std::atomic<bool> injected_{false};
};

}  // namespace quillo
