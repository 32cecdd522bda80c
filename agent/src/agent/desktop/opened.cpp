#include "agent/desktop/opened.h"

#include <spawn.h>
#include <sys/wait.h>
#include <utf8proc.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/strings.h"

extern char** environ;

namespace quillo::agent {

namespace {

constexpr std::size_t kMaxName = 120;
// The most bytes a file name may have (NAME_MAX of Linux and of most file
// systems): 120 characters of three or four bytes each are more.
constexpr std::size_t kMaxNameBytes = 255;
constexpr auto kKeepOpened = std::chrono::hours(1);

// The program that hands a file to the desktop's default application.
#if defined(_WIN32)
const std::vector<std::string> kOpener = {"rundll32", "url.dll,FileProtocolHandler"};
#else
const std::vector<std::string> kOpener = {"xdg-open"};
#endif

bool forbidden(utf8proc_int32_t c) {
  return c < 0x20 || std::u32string_view(U"<>:\"/\\|?*").find(static_cast<char32_t>(c)) !=
                         std::u32string_view::npos;
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t c = 0;
    utf8proc_ssize_t k = utf8proc_iterate(p, left, &c);
    if (k <= 0) {
      c = 0xFFFD;  // a byte that is no character
      k = 1;
    }
    out += static_cast<char32_t>(c);
    p += k;
    left -= k;
  }
  return out;
}

std::string encode(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    utf8proc_uint8_t buf[4];
    auto k = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(k));
  }
  return out;
}

std::size_t utf8Size(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

std::size_t utf8Size(std::u32string_view s) {
  std::size_t n = 0;
  for (char32_t c : s) n += utf8Size(c);
  return n;
}

// The longest start of `s` of at most `chars` characters and `bytes` bytes:
// a name is cut between characters, never inside one.
std::u32string_view head(std::u32string_view s, std::size_t chars, std::size_t bytes) {
  std::size_t n = 0;
  std::size_t used = 0;
  while (n < s.size() && n < chars && used + utf8Size(s[n]) <= bytes) used += utf8Size(s[n++]);
  return s.substr(0, n);
}

}  // namespace

std::string safeName(std::string_view name) {
  std::u32string s = decode(TrimUnicodeSpace(name));
  for (char32_t& c : s) {
    if (forbidden(static_cast<utf8proc_int32_t>(c))) c = U'_';
  }
  const auto first = s.find_first_not_of(U". ");
  if (first == std::u32string::npos) return "document";
  s = s.substr(first, s.find_last_not_of(U". ") - first + 1);
  if (s.size() <= kMaxName && utf8Size(s) <= kMaxNameBytes) return encode(s);
  const auto dot = s.rfind(U'.');
  const std::u32string_view ext =
      dot == std::u32string::npos ? std::u32string_view() : std::u32string_view(s).substr(dot);
  // An extension that alone is too long is not kept.
  if (ext.size() >= kMaxName || utf8Size(ext) >= kMaxNameBytes) {
    return encode(head(s, kMaxName, kMaxNameBytes));
  }
  std::u32string cut(head(s, kMaxName - ext.size(), kMaxNameBytes - utf8Size(ext)));
  return encode(cut.append(ext));
}

Result<void> openWithSystem(const std::string& path) {
  // An absolute path cannot pass for an option of the opener.
  std::error_code ec;
  const std::string file = std::filesystem::absolute(path, ec).string();
  if (ec) return Fail(Error::FromErrno("open " + path, ec.value()));
  std::vector<std::string> args = kOpener;
  args.push_back(file);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // A session of its own: the viewer it starts is the user's and must not end
  // with the agent when the shell stops the agent's process group.
  struct Attr {
    posix_spawnattr_t a;
    Attr() { ::posix_spawnattr_init(&a); }
    ~Attr() { ::posix_spawnattr_destroy(&a); }
  } attr;
  ::posix_spawnattr_setflags(&attr.a, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, argv[0], nullptr, &attr.a, argv.data(), environ);
  if (rc != 0) return Fail(Error::FromErrno("start " + args[0], rc));
  // The waiter owns nothing but the child's id: it may outlive the agent.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Ok();
}

void cleanOpened(Env& env, const std::string& dataDir, Time now) {
  const std::string dir = dataDir + "/" + std::string(kOpenedDir);
  auto names = env.list(dir);
  if (!names) return;
  for (const auto& name : *names) {
    const std::string path = dir + "/" + name;
    auto changed = env.modTime(path);
    if (!changed || now - *changed <= kKeepOpened) continue;
    (void)env.removeAll(path);
  }
}

void keepOpenedClean(const Context& ctx, Env& env, const std::string& dataDir, Ticker& ticks,
                     const std::function<Time()>& now) {
  while (ticks.next(ctx)) cleanOpened(env, dataDir, now());
}

}  // namespace quillo::agent
