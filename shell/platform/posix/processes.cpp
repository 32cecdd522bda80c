#include "platform/posix/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <mutex>

#include "base/io.h"

extern char** environ;

namespace quillo::platform::posix {
namespace {

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int fd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0));
}

// What the handle and the event stream of one child share.
struct ChildProcess {
  pid_t pid = -1;
  Fd pidfd;
  std::mutex stdin_mu;  // one whole write at a time
  Fd stdin_fd;
};

class PosixChild final : public Child {
 public:
  explicit PosixChild(std::shared_ptr<ChildProcess> p) : p_(std::move(p)) {}
  ~PosixChild() override {
    std::lock_guard lock(p_->stdin_mu);
    p_->stdin_fd = Fd();
  }
  int pid() const override { return p_->pid; }
  Result<void> write(std::string_view bytes) override {
    std::lock_guard lock(p_->stdin_mu);
    if (!p_->stdin_fd.valid()) return Fail("standard input closed");
    FdStream out(p_->stdin_fd.get());
    return out.Write(bytes.data(), bytes.size());
  }
  Result<void> kill() override {
    if (pidfd_send_signal(p_->pidfd.get(), SIGKILL) != 0 && errno != ESRCH)
      return Fail(Error::FromErrno("kill", errno));
    return Ok();
  }

 private:
  std::shared_ptr<ChildProcess> p_;
};

// Splits one pipe's bytes into lines.
struct LineReader {
  Fd fd;
  std::string partial;
  bool open = true;
};

class PosixChildEvents final : public ChildEvents {
 public:
  PosixChildEvents(std::shared_ptr<ChildProcess> p, Fd out, Fd err) : p_(std::move(p)) {
    streams_[0].fd = std::move(out);
    streams_[1].fd = std::move(err);
  }
  ~PosixChildEvents() override {
    // Reap a child that already ended; one still running is left alone.
    if (!ended_) ::waitpid(p_->pid, nullptr, WNOHANG);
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
        s.partial.append(buf, static_cast<std::size_t>(got));
        std::size_t start = 0, nl;
        while ((nl = s.partial.find('\n', start)) != std::string::npos) {
          queue_.push_back({kKinds[i], s.partial.substr(start, nl - start), {}});
          start = nl + 1;
        }
        s.partial.erase(0, start);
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

  void close(int i) {
    LineReader& s = streams_[i];
    if (!s.partial.empty()) queue_.push_back({kKinds[i], std::move(s.partial), {}});
    s.partial.clear();
    s.open = false;
    s.fd = Fd();
  }

  void finish() {
    for (int i = 0; i < 2; ++i)
      if (streams_[i].open && !streams_[i].partial.empty()) {
        queue_.push_back({kKinds[i], std::move(streams_[i].partial), {}});
        streams_[i].partial.clear();
      }
    int status = 0;
    pid_t w;
    do {
      w = ::waitpid(p_->pid, &status, 0);
    } while (w < 0 && errno == EINTR);
    ChildEvent t{ChildEvent::Kind::Terminated, {}, {}};
    if (w == p_->pid && WIFEXITED(status)) t.code = WEXITSTATUS(status);
    if (w < 0)
      queue_.push_back({ChildEvent::Kind::Error, Error::FromErrno("wait", errno).Text(), {}});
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

}  // namespace

PosixProcesses::PosixProcesses() { ::signal(SIGPIPE, SIG_IGN); }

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
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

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
  p->pidfd = Fd(pidfd_open(pid));
  if (!p->pidfd.valid()) {
    int e = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return Fail(Error::FromErrno("pidfd_open", e));
  }
  p->stdin_fd = std::move(in->second);
  for (Fd* fd : {&out->first, &err->first}) ::fcntl(fd->get(), F_SETFL, O_NONBLOCK);
  Spawned s;
  s.child = std::make_unique<PosixChild>(p);
  s.events = std::make_unique<PosixChildEvents>(p, std::move(out->first), std::move(err->first));
  return s;
}

Result<Output> PosixProcesses::output(const std::filesystem::path& program,
                                      const std::vector<std::string>& args) {
  auto s = spawn(program, args);
  if (!s) return Fail(s.error());
  s->child.reset();  // closes its standard input
  Output o;
  while (auto e = s->events->next()) {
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
