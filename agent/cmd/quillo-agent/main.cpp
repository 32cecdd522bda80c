// quillo-agent: the local agent. The desktop shell starts it with --data-dir,
// hands it the cache key and the first entry secret on standard input, reads
// its ready line and events from standard output and logs its standard error.

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent.h"
#include "agent/entry.h"
#include "base/context.h"
#include "base/env.h"
#include "base/io.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "quillo-agent/flags.h"
#include "quillo-agent/protect.h"
#include "shellproto/lines.h"
#include "shellproto/messages.h"
#include "vault/vault.h"

namespace quillo::agent {
namespace {

constexpr std::string_view kDevKeyFile = "dev-cache.key";

// Written to directly: stdio buffers would split or delay the lines the
// shell waits for.
void writeOut(int fd, std::string_view s) {
  FdStream out(fd);
  (void)out.Write(s);
}

// The cache key of the development mode, kept in the data directory under
// the protection of the current user.
Result<std::string> devKey(const std::string& dataDir, Env& env) {
  if (auto r = env.mkdirAll(dataDir, 0700); !r) return Fail(r.error());
  std::string path = (std::filesystem::path(dataDir) / kDevKeyFile).string();
  auto warn = [](std::string_view why) {
    std::string text = std::string(kDevKeyFile) + " is protected by file permissions only";
    if (!why.empty()) text += " (" + std::string(why) + ")";
    log::Print(text);
  };

  if (auto text = env.readFile(path); text) {
    auto key = Unprotect(*text);
    if (!key) return Fail(Error::Prefix(path + ": ", key.error()));
    if (protectionOf(*text) == Protection::filePermissions) warn("");
    return std::string(TrimSpace(*key));
  } else if (text.error().Code() != ENOENT) {
    return Fail(text.error());
  }

  auto key = vault::Generate();
  if (!key) return Fail(key.error());
  std::string why;
  auto sealed = Protect(*key, &why);
  if (!sealed) return Fail(sealed.error());
  if (protectionOf(*sealed) == Protection::filePermissions) warn(why);
  // Replaced in one step: a kill while it is written must not leave a key
  // file that cannot be read, and with it a store that cannot be opened.
  if (auto w = env.replaceFile(path, *sealed + "\n"); !w) return Fail(w.error());
  return *key;
}

// The entry secret of the development mode: 24 random bytes in hex.
std::string randomSecret() { return randomHex(24); }

// A log line without the agent's prefix, for --gen-key.
void printStamped(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  writeOut(STDERR_FILENO, std::string(stamp) + std::string(message) + "\n");
}

// Cancels the stop context on SIGINT or SIGTERM, or on Stop. The signal
// handlers stay installed until the object goes away.
int signalWake = -1;  // written from the signal handler

extern "C" void onStopSignal(int) {
  int saved = errno;
  std::uint64_t one = 1;
  (void)!::write(signalWake, &one, sizeof one);
  errno = saved;
}

class StopSignals {
 public:
  static Result<std::unique_ptr<StopSignals>> Start(Context stop) {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) return Fail(Error::FromErrno("eventfd", errno));
    std::unique_ptr<StopSignals> s(new StopSignals(Fd(fd), std::move(stop)));
    signalWake = fd;
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, &s->oldInt_);
    ::sigaction(SIGTERM, &sa, &s->oldTerm_);
    s->watcher_ = std::thread([p = s.get()] { p->watch(); });
    return s;
  }

  ~StopSignals() {
    ::sigaction(SIGINT, &oldInt_, nullptr);
    ::sigaction(SIGTERM, &oldTerm_, nullptr);
    closing_ = true;
    onStopSignal(0);
    watcher_.join();
    signalWake = -1;
  }

  const Context& ctx() const { return ctx_; }
  // May be called any number of times, from any thread.
  void Stop() { ctx_.Cancel(); }

 private:
  StopSignals(Fd wake, Context stop) : wake_(std::move(wake)), ctx_(std::move(stop)) {}

  void watch() {
    for (;;) {
      pollfd p{wake_.get(), POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) continue;  // interrupted
      std::uint64_t n;
      (void)!::read(wake_.get(), &n, sizeof n);
      if (closing_) return;
      Stop();
    }
  }

  Fd wake_;
  Context ctx_;
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  std::atomic<bool> closing_{false};
  std::thread watcher_;
};

int fatal(const Error& e) {
  log::Print(e.Text());
  return 1;
}

int run(int argc, char** argv) {
  // Events to a shell that went away must not kill the agent.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  FlagParse parsed = parseFlags(args);
  std::string program =
      argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "quillo-agent";
  if (parsed.help) {
    writeOut(STDERR_FILENO, usage(program));
    return 0;
  }
  if (!parsed.error.empty()) {
    writeOut(STDERR_FILENO, parsed.error + "\n" + usage(program));
    return 2;
  }
  const Flags& flags = parsed.flags;

  if (flags.Version) {
    writeOut(STDOUT_FILENO, std::string(kVersion) + "\n");
    return 0;
  }
  if (flags.GenKey) {
    auto key = vault::Generate();
    if (!key) {
      printStamped(key.error().Text());
      return 1;
    }
    writeOut(STDOUT_FILENO, *key + "\n");
    return 0;
  }

  if (flags.DataDir.empty()) return fatal(Error("--data-dir is required"));

  // One buffer for the start line and the later lines, so that lines sent in
  // the same write as the start line reach the line reader.
  auto input = shellproto::InterruptibleInput::New(STDIN_FILENO);
  if (!input) return fatal(input.error());
  shellproto::BufferedReader in(**input);

  std::string key, secret;
  if (flags.Dev) {
    auto k = devKey(flags.DataDir, Env::Posix());
    if (!k) return fatal(k.error());
    key = std::move(*k);
    secret = randomSecret();
  } else {
    auto line = in.ReadLine();
    if (line.err && line.text.empty()) {
      return fatal(Error("no start message on stdin: " + line.err->Text()));
    }
    // A start line over the line limit is refused, whatever its first part reads as.
    std::optional<shellproto::StartMessage> start;
    if (!line.err || !line.err->Is(shellproto::ErrLineTooLong())) {
      start = shellproto::decodeStart(line.text);
    }
    if (!start) return fatal(Error("bad start message on stdin"));
    key = std::move(start->Key);
    secret = std::move(start->Secret);
  }

  auto v = vault::Vault::New(key);
  if (!v) return fatal(v.error());

  // The root of every request, of the prober and of the background tasks.
  Context stopCtx = Context::Background().WithCancel();
  FdStream out(STDOUT_FILENO);
  Options opts;
  opts.DataDir = flags.DataDir;
  opts.Secret = secret;
  opts.Vault = &*v;
  opts.Version = std::string(kVersion);
  opts.Logger = [](std::string_view m) { log::Print(m); };
  opts.Shell = &out;
  opts.Stop = stopCtx;
  auto a = Agent::New(std::move(opts));
  if (!a) return fatal(a.error());
  Agent& agent = **a;

  auto listener = agent.Listen(flags.Port);
  if (!listener) return fatal(listener.error());

  auto stop = StopSignals::Start(stopCtx);
  if (!stop) return fatal(stop.error());

  // The shell closing our input (or dying) stops the agent.
  std::thread reader;
  if (!flags.Dev) {
    reader = std::thread([&] {
      (void)in.ScanLines([&](std::string_view l) { agent.FromShell(l); });
      (*stop)->Stop();
    });
  }

  // Nothing is served and no event can arise yet: the ready line is first.
  writeOut(STDOUT_FILENO,
           shellproto::ReadyLine{agent.Port(), agent.Server(), std::string(kVersion)}.line());
  if (flags.Dev) {
    writeOut(STDERR_FILENO, "\nOpen: http://127.0.0.1:" + std::to_string(agent.Port()) +
                                "/__desktop/enter?k=" + secret + "\n\n");
  }

  auto served = agent.Serve((*stop)->ctx(), *listener);
  (*stop)->Stop();
  (*input)->Interrupt();
  if (reader.joinable()) reader.join();
  if (!served) return fatal(served.error());
  if (agent.requestsOutlivedStop()) {
    // Requests still use the agent; leaving now cuts them, as a stop must.
    std::_Exit(0);
  }
  return 0;
}

}  // namespace
}  // namespace quillo::agent

int main(int argc, char** argv) {
  // Every cached answer passes through buffers of up to a few MiB. With the
  // allocator's defaults each one is mapped and unmapped anew, and the page
  // faults cost more than half the throughput of large relays; keep them in
  // the heap and give memory back only when much of it is free.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  return quillo::agent::run(argc, argv);
}
