/*
 * Implements the file system interface twice: once with POSIX calls, turning errno into error
 * values, and once as a wrapper that counts calls and fails a chosen one. The atomic file
 * replacement sits in the base class and is built from the virtual operations, so it runs
 * unchanged over either, and under the wrapper its steps are counted and can be failed one by one.
 * Files made through the wrapper are wrapped too and share its counter, so the wrapper must
 * outlive them.
 */
#include "base/env.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/random.h"

namespace quillo {

namespace {

// Owns the descriptor and keeps the path for error texts.
class PosixFile final : public WritableFile {
 public:
  PosixFile(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  using WritableFile::Write;
  Result<void> Write(const void* buf, std::size_t n) override {
    FdStream out(fd_.get());
    if (auto w = out.Write(buf, n); !w)
      return Fail(Error::Prefix("write " + path_ + ": ", w.error()));
    return Ok();
  }
  Result<void> Sync() override {
    if (::fsync(fd_.get()) != 0) return Fail(Error::FromErrno("fsync " + path_, errno));
    return Ok();
  }
  Result<void> Close() override {
    // A second Close finds no valid descriptor and succeeds, so closing twice does no harm.
    if (!fd_.valid()) return Ok();
    return fd_.Close();
  }
  const std::string& path() const override { return path_; }

 private:
  Fd fd_;
  std::string path_;
};

class PosixEnv final : public Env {
 public:
  Result<void> mkdirAll(const std::string& dir, mode_t mode) override {
    std::filesystem::path p(dir);
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) return Ok();
    // Parents first; like the folder itself they are made with `mode`.
    if (p.has_parent_path() && p.parent_path() != p) {
      // Recursion ends at the first folder that exists, or at a path without a parent. For
      // "/a/b/c" with only "/a" there, "/a/b" is made first, then "/a/b/c".
      if (auto r = mkdirAll(p.parent_path().string(), mode); !r) return r;
    }
    // EEXIST is let through because another thread or process may have made the folder since the
    // check above. The name may also belong to a plain file, which the next check catches.
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail(Error::FromErrno("mkdir " + dir, errno));
    }
    if (!std::filesystem::is_directory(p, ec)) return Fail("mkdir " + dir + ": not a directory");
    return Ok();
  }

  Result<std::unique_ptr<WritableFile>> createTemp(const std::string& dir, std::string_view prefix,
                                                   mode_t mode) override {
    // O_EXCL makes a name that is taken fail with EEXIST, and only then is another random number
    // tried. Other errors end the search at once, and the limit keeps it from running forever.
    for (int attempt = 0; attempt < 10000; ++attempt) {
      std::uint32_t n = 0;
      if (auto r = RandomFill(&n, sizeof n); !r) return Fail(r.error());
      std::string path = dir + "/" + std::string(prefix) + std::to_string(n);
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
      if (fd >= 0) {
        // Held while the file is open: a temporary file that nobody holds is
        // a leftover of a writer that is gone.
        ::flock(fd, LOCK_EX | LOCK_NB);
        return std::unique_ptr<WritableFile>(new PosixFile(Fd(fd), path));
      }
      if (errno != EEXIST) return Fail(Error::FromErrno("open " + path, errno));
    }
    return Fail(Error::FromErrno("open " + dir + "/" + std::string(prefix) + "*", EEXIST));
  }

  Result<std::unique_ptr<WritableFile>> createFile(const std::string& path, mode_t mode) override {
    // O_TRUNC lets replaceFile reuse a ".tmp" file left behind by an earlier crash.
    auto fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<int>(mode));
    if (!fd) return Fail(fd.error());
    return std::unique_ptr<WritableFile>(new PosixFile(std::move(*fd), path));
  }

  Result<void> rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return Fail(Error::FromErrno("rename " + from + " " + to, errno));
    }
    return Ok();
  }

  Result<void> syncDir(const std::string& dir) override {
    // fsync needs a descriptor, so the folder is opened for reading; O_DIRECTORY refuses anything
    // that is no folder.
    auto d = OpenFile(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!d) return Fail(d.error());
    if (::fsync(d->get()) != 0) return Fail(Error::FromErrno("fsync " + dir, errno));
    return Ok();
  }

  Result<Fd> openRead(const std::string& path) override {
    return OpenFile(path, O_RDONLY | O_CLOEXEC);
  }

  Result<std::string> readFile(const std::string& path) override {
    auto fd = openRead(path);
    if (!fd) return Fail(fd.error());
    FdStream in(fd->get());
    auto text = ReadAll(in);
    if (!text) return Fail(Error::Prefix("read " + path + ": ", text.error()));
    return std::move(*text);
  }

  Result<std::vector<std::string>> list(const std::string& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return Fail(Error::FromErrno("open " + dir, errno));
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call, since adding a name to the vector may change it.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
      errno = 0;
    }
    // Saved before closedir, which may overwrite errno.
    int err = errno;
    ::closedir(d);
    if (err != 0) return Fail(Error::FromErrno("read " + dir, err));
    return names;
  }

  Result<void> remove(const std::string& path) override {
    // A missing file counts as removed, so cleaning up needs no check beforehand.
    if (::remove(path.c_str()) != 0 && errno != ENOENT) {
      return Fail(Error::FromErrno("remove " + path, errno));
    }
    return Ok();
  }

  Result<void> removeAll(const std::string& path) override {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return Fail(Error::FromErrno("remove " + path, ec.value()));
    return Ok();
  }

  Result<Time> modTime(const std::string& path) override {
    struct stat st;
    // lstat gives the time of a symbolic link itself, not of its target.
    if (::lstat(path.c_str(), &st) != 0) return Fail(Error::FromErrno("stat " + path, errno));
    return Time(Time::Point(std::chrono::seconds(st.st_mtim.tv_sec) +
                            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  }
};

}  // namespace

// Made on first use, which the language keeps thread-safe, and alive until the program ends, so
// references to it can be kept.
Env& Env::Posix() {
  static PosixEnv env;
  return env;
}

Result<void> Env::replaceFile(const std::string& path, std::string_view data,
                              const ReplaceOptions& o) {
  // Written beside the file and renamed over it, so that a crash leaves the
  // old or the new contents, never a mixture; the flushes make that hold for
  // a crash of the machine too.
  std::string tmp = path + ".tmp";
  auto f = createFile(tmp, o.mode);
  if (!f) return Fail(f.error());
  // The first failure is the one kept: after a failed write the flush and the rename are skipped.
  Result<void> r = (*f)->Write(data);
  if (r && o.sync) r = (*f)->Sync();
  // Close runs whatever happened before, as it stands in the if's initializer; its error counts
  // only when nothing failed earlier. It comes before the rename, so a write error reported late
  // still stops the replacement.
  if (auto c = (*f)->Close(); r && !c) r = Fail(c.error());
  if (r) r = rename(tmp, path);
  // The temporary file is removed on a best-effort basis, and the caller gets the original error,
  // not the cleanup's.
  if (!r) {
    (void)remove(tmp);
    return r;
  }
  if (o.sync) {
    // The rename changes the folder, so the folder is flushed after it. A bare name such as
    // "settings" has an empty parent, which stands for the current folder ".".
    std::string dir = std::filesystem::path(path).parent_path().string();
    if (auto s = syncDir(dir.empty() ? "." : dir); !s) return s;
  }
  return Ok();
}

// FaultEnv ----------------------------------------------------------------------

namespace {

// Declared ahead because FaultFile's methods use it before its definition.
Error injectedError(const std::string& what);

// A file of a FaultEnv: its writes, syncs and close count as calls.
class FaultFile final : public WritableFile {
 public:
  FaultFile(FaultEnv& env, std::unique_ptr<WritableFile> f) : env_(env), f_(std::move(f)) {}

  using WritableFile::Write;
  Result<void> Write(const void* buf, std::size_t n) override {
    // The check comes before the real write, so an injected failure leaves the file untouched.
    if (env_.fail()) return Fail(injectedError("write " + path()));
    return f_->Write(buf, n);
  }
  Result<void> Sync() override {
    if (env_.fail()) return Fail(injectedError("fsync " + path()));
    return f_->Sync();
  }
  Result<void> Close() override {
    // The descriptor is closed either way; only the result is replaced.
    auto r = f_->Close();
    if (env_.fail()) return Fail(injectedError("close " + path()));
    return r;
  }
  const std::string& path() const override { return f_->path(); }

 private:
  FaultEnv& env_;
  std::unique_ptr<WritableFile> f_;
};

// Keeps ErrInjected as the cause, so a test can tell an injected failure from a real one while the
// text still names the call and path.
Error injectedError(const std::string& what) {
  return Error::Wrap(what + ": " + FaultEnv::ErrInjected().Text(), FaultEnv::ErrInjected());
}

}  // namespace

const Error& FaultEnv::ErrInjected() {
  static const Error e("injected fault");
  return e;
}

// The number comes from the atomic increment itself, so even with several threads exactly one call
// gets number N. After failAt(3) on a fresh count, calls 1 and 2 pass, 3 fails and 4 passes again.
// Counting starts at 1, so a setting of 0 never matches.
bool FaultEnv::fail() {
  long n = ++calls_;
  if (n != failAt_.load()) return false;
  injected_ = true;
  return true;
}

Result<void> FaultEnv::mkdirAll(const std::string& dir, mode_t mode) {
  if (fail()) return Fail(injectedError("mkdir " + dir));
  // Counts as one call however many parents are made, since the recursion stays inside the base.
  return base_.mkdirAll(dir, mode);
}

Result<std::unique_ptr<WritableFile>> FaultEnv::createTemp(const std::string& dir,
                                                           std::string_view prefix, mode_t mode) {
  if (fail()) return Fail(injectedError("open " + dir + "/" + std::string(prefix) + "*"));
  auto f = base_.createTemp(dir, prefix, mode);
  if (!f) return Fail(f.error());
  // Wrapped so that the file's writes, syncs and close go through the same counter.
  return std::unique_ptr<WritableFile>(new FaultFile(*this, std::move(*f)));
}

Result<std::unique_ptr<WritableFile>> FaultEnv::createFile(const std::string& path, mode_t mode) {
  if (fail()) return Fail(injectedError("open " + path));
  auto f = base_.createFile(path, mode);
  if (!f) return Fail(f.error());
  return std::unique_ptr<WritableFile>(new FaultFile(*this, std::move(*f)));
}

Result<void> FaultEnv::rename(const std::string& from, const std::string& to) {
  if (fail()) return Fail(injectedError("rename " + from + " " + to));
  return base_.rename(from, to);
}

Result<void> FaultEnv::syncDir(const std::string& dir) {
  if (fail()) return Fail(injectedError("fsync " + dir));
  return base_.syncDir(dir);
}

Result<Fd> FaultEnv::openRead(const std::string& path) {
  if (fail()) return Fail(injectedError("open " + path));
  return base_.openRead(path);
}

Result<std::string> FaultEnv::readFile(const std::string& path) {
  if (fail()) return Fail(injectedError("read " + path));
  // The base opens the file through its own openRead, so reading a whole file is a single counted
  // call.
  return base_.readFile(path);
}

Result<std::vector<std::string>> FaultEnv::list(const std::string& dir) {
  if (fail()) return Fail(injectedError("open " + dir));
  return base_.list(dir);
}

Result<void> FaultEnv::remove(const std::string& path) {
  if (fail()) return Fail(injectedError("remove " + path));
  return base_.remove(path);
}

Result<void> FaultEnv::removeAll(const std::string& path) {
  if (fail()) return Fail(injectedError("remove " + path));
  return base_.removeAll(path);
}

Result<Time> FaultEnv::modTime(const std::string& path) {
  if (fail()) return Fail(injectedError("stat " + path));
  return base_.modTime(path);
}

}  // namespace quillo
