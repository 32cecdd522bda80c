#include "platform/posix/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/io.h"

extern char** environ;

namespace quillo::platform::posix {
namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() > 0 && d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// What the handle, the event stream and the input writer of one child share.
struct ChildProcess {
  pid_t pid = -1;
  Fd pidfd;
  std::chrono::milliseconds input_limit{0};

  // Guards everything below. Never held across a wait for the child, except
  // for the reaping of a child that has ended.
  std::mutex mu;
  std::condition_variable input_waiting;  // the writer waits here for bytes or the close
  Fd stdin_fd;                            // closed by the writer while it runs
  std::string queued;                     // bytes the writer has not taken yet
  std::size_t in_flight = 0;              // bytes the writer is writing now
  bool writer_runs = false;
  bool input_closed = false;         // the handle is gone
  std::optional<Error> input_error;  // why writing failed; every later write fails so
  bool reaped = false;
  std::vector<std::string> notes;  // Error events for the event stream
};

// Kills the child and, while its pid (the group's id) is still its own, its
// process group. With p.mu held.
Result<void> kill_locked(ChildProcess& p) {
  int rc = pidfd_send_signal(p.pidfd.get(), SIGKILL);
  int e = errno;
  if (!p.reaped) ::kill(-p.pid, SIGKILL);
  if (rc != 0 && e != ESRCH) return Fail(Error::FromErrno("kill", e));
  return Ok();
}

// Waits until the child has ended and reaps it: its wait status.
Result<int> reap(ChildProcess& p) {
  pollfd pfd{p.pidfd.get(), POLLIN, 0};
  while (::poll(&pfd, 1, -1) < 0 && errno == EINTR) {
  }
  // Under the lock, so that kill knows whether the group's id is still taken.
  std::lock_guard lock(p.mu);
  int status = 0;
  pid_t w;
  do {
    w = ::waitpid(p.pid, &status, 0);
  } while (w < 0 && errno == EINTR);
  if (w < 0) return Fail(Error::FromErrno("wait", errno));
  p.reaped = true;
  return status;
}

// Reaps the child, once it ends, on a waiter thread that owns nothing else.
void reap_later(const std::shared_ptr<ChildProcess>& p) {
  try {
    std::thread([p] { (void)reap(*p); }).detach();
  } catch (const std::system_error&) {
    // No thread: reap it at least if it has already ended.
    std::lock_guard lock(p->mu);
    if (::waitpid(p->pid, nullptr, WNOHANG) == p->pid) p->reaped = true;
  }
}

// Writes all of `bytes` to a non-blocking descriptor. Each wait for the child to
// accept more lasts at most `limit`; `hung` tells such a timeout from a failure.
Result<void> write_within(int fd, std::string_view bytes, std::chrono::milliseconds limit,
                          bool& hung) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      return Fail(Error::FromErrno("write", errno));
    pollfd pfd{fd, POLLOUT, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(limit.count()));
    if (r < 0 && errno != EINTR) return Fail(Error::FromErrno("poll", errno));
    if (r == 0) {
      hung = true;
      return Fail("nothing read for " + duration_text(limit));
    }
  }
  return Ok();
}

// The writer thread of one child's standard input.
void write_input(const std::shared_ptr<ChildProcess>& p) {
  std::string batch;
  for (;;) {
    {
      std::unique_lock lock(p->mu);
      p->in_flight = 0;
      p->input_waiting.wait(lock, [&] { return !p->queued.empty() || p->input_closed; });
      if (p->queued.empty()) {
        p->stdin_fd = Fd();
        p->writer_runs = false;
        return;
      }
      batch.swap(p->queued);
      p->in_flight = batch.size();
    }
    bool hung = false;
    auto written = write_within(p->stdin_fd.get(), batch, p->input_limit, hung);
    batch.clear();
    if (written) continue;
    std::lock_guard lock(p->mu);
    p->input_error = Error("standard input: " + written.error().Text());
    p->queued.clear();
    p->in_flight = 0;
    p->stdin_fd = Fd();
    p->writer_runs = false;
    if (hung) {
      p->notes.push_back(p->input_error->Text() + ": killed as hung");
      (void)kill_locked(*p);
    }
    return;
  }
}

// Closes the child's standard input once the writer has written what is queued.
void close_input(ChildProcess& p) {
  std::lock_guard lock(p.mu);
  p.input_closed = true;
  if (p.writer_runs)
    p.input_waiting.notify_all();
  else
    p.stdin_fd = Fd();
}

class PosixChild final : public Child {
 public:
  explicit PosixChild(std::shared_ptr<ChildProcess> p) : p_(std::move(p)) {}
  ~PosixChild() override { close_input(*p_); }
  int pid() const override { return p_->pid; }
  Result<void> write(std::string_view bytes) override {
    std::lock_guard lock(p_->mu);
    if (p_->input_error) return Fail(*p_->input_error);
    if (p_->input_closed || !p_->stdin_fd.valid()) return Fail("standard input closed");
    if (p_->reaped) return Fail("the program has ended");
    if (p_->queued.size() + p_->in_flight + bytes.size() > kMaxQueuedInput)
      return Fail("standard input: more than " + std::to_string(kMaxQueuedInput) +
                  " bytes waiting");
    if (!p_->writer_runs) {
      try {
        std::thread([p = p_] { write_input(p); }).detach();
      } catch (const std::system_error& e) {
        return Fail(std::string("standard input: no writer: ") + e.what());
      }
      p_->writer_runs = true;
    }
    p_->queued.append(bytes);
    p_->input_waiting.notify_all();
    return Ok();
  }
  Result<void> kill() override {
    std::lock_guard lock(p_->mu);
    return kill_locked(*p_);
  }

 private:
  std::shared_ptr<ChildProcess> p_;
};

// Splits one pipe's bytes into lines.
struct LineReader {
  Fd fd;
  std::string partial;
  bool cutting = false;  // the line was too long: drop bytes up to its "\n"
  bool open = true;
};

class PosixChildEvents final : public ChildEvents {
 public:
  PosixChildEvents(std::shared_ptr<ChildProcess> p, Fd out, Fd err) : p_(std::move(p)) {
    streams_[0].fd = std::move(out);
    streams_[1].fd = std::move(err);
  }
  ~PosixChildEvents() override {
    if (!ended_) reap_later(p_);
  }

  std::optional<ChildEvent> next() override {
    while (queue_.empty()) {
      if (ended_) return std::nullopt;
      pump();
    }
    ChildEvent e = std::move(queue_.front());
    queue_.pop_front();
    return e;
  }

 private:
  static constexpr ChildEvent::Kind kKinds[2] = {ChildEvent::Kind::Stdout,
                                                 ChildEvent::Kind::Stderr};
  static constexpr const char* kNames[2] = {"standard output", "standard error"};

  // Waits for something to happen and turns it into events.
  void pump() {
    pollfd fds[3];
    int n = 0;
    int index[3];
    for (int i = 0; i < 2; ++i) {
      if (streams_[i].open) {
        fds[n] = {streams_[i].fd.get(), POLLIN, 0};
        index[n++] = i;
      }
    }
    fds[n] = {p_->pidfd.get(), POLLIN, 0};
    index[n++] = -1;
    int r = ::poll(fds, static_cast<nfds_t>(n), -1);
    take_notes();
    if (r < 0) {
      if (errno == EINTR) return;
      queue_.push_back({ChildEvent::Kind::Error, Error::FromErrno("poll", errno).Text(), {}});
      finish();
      return;
    }
    bool exited = false;
    for (int k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      if (index[k] < 0) {
        exited = true;
      } else {
        drain(index[k]);
      }
    }
    if (exited) {
      for (int i = 0; i < 2; ++i) drain(i);
      finish();
    }
  }

  // Reads what the pipe holds now, without blocking.
  void drain(int i) {
    LineReader& s = streams_[i];
    char buf[16384];
    while (s.open) {
      ssize_t got = ::read(s.fd.get(), buf, sizeof buf);
      if (got > 0) {
        split(i, std::string_view(buf, static_cast<std::size_t>(got)));
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // End of the stream (or a read error, which ends it as well).
      if (got < 0)
        queue_.push_back({ChildEvent::Kind::Error, Error::FromErrno("read", errno).Text(), {}});
      close(i);
    }
  }

  // Adds the bytes of one read to stream i's line; only these bytes are
  // searched for line ends.
  void split(int i, std::string_view bytes) {
    LineReader& s = streams_[i];
    while (!bytes.empty()) {
      std::size_t nl = bytes.find('\n');
      std::string_view piece = bytes.substr(0, nl);
      bytes.remove_prefix(nl == std::string_view::npos ? bytes.size() : nl + 1);
      if (!s.cutting && s.partial.size() + piece.size() > kMaxLineBytes) {
        s.partial.append(piece.substr(0, kMaxLineBytes - s.partial.size()));
        deliver(i);
        queue_.push_back({ChildEvent::Kind::Error,
                          std::string(kNames[i]) + ": a line longer than " +
                              std::to_string(kMaxLineBytes) + " bytes was cut",
                          {}});
        s.cutting = true;
      } else if (!s.cutting) {
        s.partial.append(piece);
      }
      if (nl == std::string_view::npos) break;
      if (!s.cutting) deliver(i);
      s.cutting = false;
    }
  }

  void deliver(int i) {
    queue_.push_back({kKinds[i], std::move(streams_[i].partial), {}});
    streams_[i].partial.clear();
  }

  void close(int i) {
    LineReader& s = streams_[i];
    if (!s.partial.empty()) deliver(i);
    s.cutting = false;
    s.open = false;
    s.fd = Fd();
  }

  // The Error events that the input writer left for the stream.
  void take_notes() {
    std::lock_guard lock(p_->mu);
    for (auto& note : p_->notes) queue_.push_back({ChildEvent::Kind::Error, std::move(note), {}});
    p_->notes.clear();
  }

  void finish() {
    for (int i = 0; i < 2; ++i)
      if (streams_[i].open && !streams_[i].partial.empty()) deliver(i);
    auto status = reap(*p_);
    take_notes();
    ChildEvent t{ChildEvent::Kind::Terminated, {}, {}};
    if (status && WIFEXITED(*status)) t.code = WEXITSTATUS(*status);
    if (!status) queue_.push_back({ChildEvent::Kind::Error, status.error().Text(), {}});
    queue_.push_back(std::move(t));
    ended_ = true;
  }

  std::shared_ptr<ChildProcess> p_;
  LineReader streams_[2];
  std::deque<ChildEvent> queue_;
  bool ended_ = false;
};

Result<std::pair<Fd, Fd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::FromErrno("pipe", errno));
  return std::pair<Fd, Fd>{Fd(fds[0]), Fd(fds[1])};
}

// A started child: what its handle and its event stream are made of.
struct Started {
  std::shared_ptr<ChildProcess> process;
  Fd out, err;
};

Result<Started> start(const std::filesystem::path& program, const std::vector<std::string>& args,
                      std::chrono::milliseconds input_limit) {
  auto in = make_pipe();
  if (!in) return Fail(in.error());
  auto out = make_pipe();
  if (!out) return Fail(out.error());
  auto err = make_pipe();
  if (!err) return Fail(err.error());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in->first.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out->second.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err->second.get(), 2);
  // Nothing else of the shell's (windows, sockets, the keychain) leaks into the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // A process group of its own, so that a kill reaches what it started.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::string path = program.string();
  std::vector<char*> argv;
  argv.push_back(path.data());
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Fail(Error::FromErrno(path, rc));

  auto p = std::make_shared<ChildProcess>();
  p->pid = pid;
  p->input_limit = input_limit;
  p->pidfd = Fd(pidfd_open(pid));
  if (!p->pidfd.valid()) {
    int e = errno;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return Fail(Error::FromErrno("pidfd_open", e));
  }
  p->stdin_fd = std::move(in->second);
  for (Fd* fd : {&p->stdin_fd, &out->first, &err->first}) ::fcntl(fd->get(), F_SETFL, O_NONBLOCK);
  return Started{std::move(p), std::move(out->first), std::move(err->first)};
}

}  // namespace

PosixProcesses::PosixProcesses(std::chrono::milliseconds input_limit) : input_limit_(input_limit) {
  ::signal(SIGPIPE, SIG_IGN);
}

Result<std::filesystem::path> executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail("can't find the program's folder: " + ec.message());
  return exe.parent_path();
}

Result<std::filesystem::path> PosixProcesses::sidecar(const std::string& name) {
  auto dir = executable_dir();
  if (!dir) return Fail(dir.error());
  auto path = *dir / name;
  if (::access(path.c_str(), X_OK) != 0) return Fail(Error::FromErrno(path.string(), errno));
  return path;
}

Result<Spawned> PosixProcesses::spawn(const std::filesystem::path& program,
                                      const std::vector<std::string>& args) {
  auto s = start(program, args, input_limit_);
  if (!s) return Fail(s.error());
  Spawned spawned;
  spawned.child = std::make_unique<PosixChild>(s->process);
  spawned.events =
      std::make_unique<PosixChildEvents>(s->process, std::move(s->out), std::move(s->err));
  return spawned;
}

Result<Output> PosixProcesses::output(const std::filesystem::path& program,
                                      const std::vector<std::string>& args) {
  return output_killable(program, args, nullptr);
}

Result<Output> PosixProcesses::output_killable(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::function<void(std::unique_ptr<Child>)>& started) {
  auto s = start(program, args, input_limit_);
  if (!s) return Fail(s.error());
  PosixChildEvents events(s->process, std::move(s->out), std::move(s->err));
  close_input(*s->process);
  if (started) started(std::make_unique<PosixChild>(s->process));
  Output o;
  while (auto e = events.next()) {
    switch (e->kind) {
      case ChildEvent::Kind::Stdout:
        o.stdout_text += e->text + "\n";
        break;
      case ChildEvent::Kind::Stderr:
        o.stderr_text += e->text + "\n";
        break;
      case ChildEvent::Kind::Error:
        break;
      case ChildEvent::Kind::Terminated:
        o.code = e->code;
        break;
    }
  }
  return o;
}

}  // namespace quillo::platform::posix
