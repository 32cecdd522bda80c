/*
 * Finds, downloads and installs updates over HTTP with libcurl. check asks the endpoints in turn
 * and gives a Release when one describes a newer version; download_and_install takes that Release,
 * streams its package into an unnamed file while hashing it, verifies the signature and only then
 * hands the file to install_archive. That unpacks into a folder beside the installation and
 * exchanges the two names. Both network steps go through http_get, which reports a failed transfer
 * apart from an HTTP status, so its callers test both. The order in download_and_install matters:
 * nothing is unpacked before the signature holds.
 */
#include "platform/posix/updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "base/io.h"
#include "platform/posix/minisign.h"
#include "platform/semver.h"

extern char** environ;

namespace quillo::platform::posix {
namespace {

// A release description is small; anything longer is no description.
constexpr std::size_t kMaxDescription = 1 << 20;

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One GET. `on_data` gets the body as it arrives once the status is known
// (2xx only); returning false aborts the transfer.
struct Get {
  std::string url;
  std::string accept;
  std::string user_agent;
  // Limits the connecting and each silence between data, not the whole transfer: with 30 seconds,
  // an hour's download passes if no gap is longer.
  std::chrono::milliseconds timeout;
  bool insecure_transport = false;
  std::function<bool(std::string_view bytes, long status, std::optional<std::uint64_t> total)>
      on_data;
};

// An answer such as 404 is no transport error. Both fields can be set, when a transfer breaks off
// after its status line, so callers look at transport_error first.
struct GetResult {
  long status = 0;
  std::optional<std::string> transport_error;  // none when an answer came
};

GetResult http_get(const Get& g) {
  // A function's static is initialised once, even when several threads make their first request
  // together.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  GetResult out;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return {0, "can't make an HTTP request"};
  // curl keeps only the pointer to this list, so it must live until the transfer is over.
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, ("Accept: " + g.accept).c_str()));
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Each wait for data is bounded by the time limit: the time of the last
  // bytes (headers or body) is kept, and the progress callback, which curl
  // calls at least once a second, ends a transfer that waited longer.
  struct Sink {
    const Get* g;
    CURL* curl;
    // Starts at creation, so the wait for the first header counts as a silence too.
    std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
    bool aborted_by_status = false;
    bool stalled = false;
  } sink{&g, curl.get()};
  // The plus makes the lambda a plain function pointer, which the variadic curl_easy_setopt needs;
  // a closure object can't be passed there. State therefore travels through `user`.
  auto write = +[](char* data, std::size_t, std::size_t n, void* user) -> std::size_t {
    auto* s = static_cast<Sink*>(user);
    s->last_data = std::chrono::steady_clock::now();
    long status = 0;
    curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      // Returning 0 makes curl report a write error. The flag marks it as ours, so the caller gets
      // the status instead of a transport error.
      s->aborted_by_status = true;
      return 0;
    }
    // curl gives -1 when the server names no length; total then stays none, while a length of 0 is
    // passed on as 0.
    curl_off_t length = -1;
    curl_easy_getinfo(s->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> total;
    if (length >= 0) total = static_cast<std::uint64_t>(length);
    return s->g->on_data(std::string_view(data, n), status, total) ? n : 0;
  };
  auto header = +[](char*, std::size_t, std::size_t n, void* user) -> std::size_t {
    static_cast<Sink*>(user)->last_data = std::chrono::steady_clock::now();
    return n;
  };
  auto progress = +[](void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
    auto* s = static_cast<Sink*>(user);
    if (std::chrono::steady_clock::now() - s->last_data <= s->g->timeout) return 0;
    s->stalled = true;
    return 1;
  };
  // The same list governs the first address and the redirects, so an https address can't lead to
  // an http one unless insecure transport is set.
  const char* protocols = g.insecure_transport ? "http,https" : "https";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, g.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, g.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  // Keeps curl from using signals for its timeouts; they act on the whole process, which has other
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(g.timeout.count()));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  // Without this curl never calls the progress callback, and a stalled transfer would not be ended
  // by it.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(c);
  // After redirects this is the status of the last answer; it stays 0 when none came.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  if (rc != CURLE_OK && !sink.aborted_by_status) {
    // The later lines overrule the earlier: curl's own text first, then the refusal by on_data,
    // then the stall, for which curl would only say that a callback aborted.
    out.transport_error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_WRITE_ERROR) out.transport_error = "the answer was refused";
    if (sink.stalled) out.transport_error = fmt::format("no data for {} ms", g.timeout.count());
  }
  return out;
}

// The scheme of `url` in lower case ("" without one).
std::string scheme_of(std::string_view url) {
  std::size_t colon = url.find("://");
  std::string s(url.substr(0, colon == std::string_view::npos ? 0 : colon));
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// An unnamed file for the package: it disappears with its descriptor.
Result<Fd> package_file() {
  std::string dir = std::filesystem::temp_directory_path().string();
  // Not every file system supports O_TMPFILE; the fallback makes a named file and unlinks it at
  // once, to the same effect.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return Fd(fd);
  std::string name = dir + "/quillo-update-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("can't make a file for the update package", errno));
  ::unlink(name.c_str());
  return Fd(fd);
}

Result<void> write_all(int fd, std::string_view bytes) {
  // write may take only part of the bytes; the rest goes round again, and an interrupted call is
  // repeated.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno("can't keep the update package", errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

// Runs tar with `fd` as its standard input; the text of its errors on failure.
Result<void> untar(int fd, const std::filesystem::path& into) {
  // The download left the offset at the end of the file. tar shares this offset through its
  // standard input and would otherwise read nothing.
  if (::lseek(fd, 0, SEEK_SET) != 0)
    return Fail(Error::FromErrno("can't read the update package", errno));
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) return Fail(Error::FromErrno("can't unpack the update", errno));
  Fd err_read(err[0]), err_write(err[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 lose the close-on-exec flag, so tar keeps descriptors 0 and 2 while
  // the pipe's original ends close in it.
  posix_spawn_file_actions_adddup2(&actions, fd, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
  std::string dir = into.string();
  // Extracted files belong to the user running the update, even for root, whatever owners the
  // archive names.
  std::vector<std::string> args = {"tar", "-x", "-z", "-f", "-", "-C", dir, "--no-same-owner"};
  std::vector<char*> argv;
  // argv points into the strings of args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, "tar", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  (void)err_write.Close();
  if (rc != 0) return Fail(Error::FromErrno("can't start tar to unpack the update", rc));
  std::string errors;
  char buf[4096];
  // Read to the end before waiting: tar would block on a full pipe and never exit. The end comes
  // only when all write ends are closed, which is why the parent closed its own.
  for (;;) {
    ssize_t n = ::read(err_read.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Text past the limit is still read, to keep the pipe empty, but dropped. The last chunk kept
    // may carry the text to 8191 bytes.
    if (errors.size() < 4096) errors.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An end by a signal counts as a failure, like an exit status other than 0.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Ok();
  while (!errors.empty() && (errors.back() == '\n' || errors.back() == ' ')) errors.pop_back();
  return Fail("the update package does not unpack: " +
              (errors.empty() ? std::string("tar failed") : errors));
}

}  // namespace

Result<void> install_archive(int fd, const std::filesystem::path& install_dir,
                             const std::string& executable) {
  // The staging folder is a sibling, "/opt/.app.update" for "/opt/app", because a rename can't
  // cross file systems.
  std::filesystem::path parent = install_dir.parent_path();
  std::string name = install_dir.filename().string();
  std::filesystem::path staging = parent / ("." + name + ".update");
  std::error_code ec;
  std::filesystem::remove_all(staging, ec);  // what an interrupted install left
  // create_directory answers false for a folder that already exists, so a leftover that could not
  // be removed stops the install here.
  if (!std::filesystem::create_directory(staging, ec) || ec)
    return Fail("can't make the folder for the update: " + ec.message());
  auto cleanup = [&] { std::filesystem::remove_all(staging, ec); };
  if (auto unpacked = untar(fd, staging); !unpacked) {
    cleanup();
    return unpacked;
  }
  // A package without the program at its top would leave nothing to start.
  struct stat st {};
  std::string program = (staging / executable).string();
  if (::stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    cleanup();
    return Fail("the update package holds no " + executable);
  }
  ::chmod(staging.c_str(), 0755);
  // One exchange of names: at every moment one whole version is installed.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) != 0) {
    // Saved first, since the cleanup's own system calls may change errno.
    int e = errno;
    cleanup();
    return Fail(Error::FromErrno("can't put the update in place", e));
  }
  // After the exchange the staging name holds the old version. What can't be removed now is tried
  // again by the next install.
  std::filesystem::remove_all(staging, ec);  // now the old version; failures leave it behind
  return Ok();
}

CurlUpdater::CurlUpdater(UpdaterSettings settings, std::string user_agent,
                         std::filesystem::path install_dir, std::string executable,
                         PlatformName platform)
    : settings_(std::move(settings)),
      user_agent_(std::move(user_agent)),
      install_dir_(std::move(install_dir)),
      executable_(std::move(executable)),
      platform_(std::move(platform)) {}

// Endpoints and package addresses both pass through here before a request; redirects are left to
// http_get's protocol list.
Result<void> CurlUpdater::allowed(const std::string& url) const {
  std::string scheme = scheme_of(url);
  if (scheme == "https") return Ok();
  if (scheme == "http" && settings_.insecure_transport) return Ok();
  if (scheme == "http") return Fail("the update address " + url + " has no transport security");
  return Fail("the update address " + url + " is no http or https address");
}

Result<std::optional<Release>> CurlUpdater::check(const UpdateRequest& request) {
  auto current = parse_semver(request.current_version);
  if (!current) return Fail("the version " + request.current_version + " is no semantic version");
  std::vector<std::string> urls;
  // Every address is checked before the first is asked, so one that is not allowed fails the whole
  // check, even in last place.
  for (const auto& e : request.endpoints) {
    urls.push_back(fill_endpoint(e, platform_, request.current_version));
    if (auto ok = allowed(urls.back()); !ok) return Fail(ok.error());
  }
  std::optional<Error> last;
  // The first endpoint with a usable answer decides, even if that answer is "no update"; only
  // failures move on to the next, and the last failure is the one reported.
  for (const auto& url : urls) {
    std::string body;
    bool too_long = false;
    auto got = http_get({url, "application/json", user_agent_, request.timeout,
                         settings_.insecure_transport,
                         [&](std::string_view bytes, long, std::optional<std::uint64_t>) {
                           // Tested before appending, so body never grows past the limit.
                           if (body.size() + bytes.size() > kMaxDescription) {
                             too_long = true;
                             return false;
                           }
                           body.append(bytes);
                           return true;
                         }});
    // Comes before transport_error, which is set as well after such an abort but says only that
    // the answer was refused.
    if (too_long) {
      last = Error(url + ": the release description is longer than 1 MiB");
      continue;
    }
    if (got.transport_error) {
      last = Error(url + ": " + *got.transport_error);
      continue;
    }
    // Status 204 means no update. It must be caught before the 2xx answers, whose body is parsed.
    if (got.status == 204) return std::optional<Release>();
    if (got.status < 200 || got.status > 299) {
      last = Error(fmt::format("{} answered with status {}", url, got.status));
      continue;
    }
    auto description = parse_release(body, platform_);
    if (!description) {
      last = Error::Prefix(url + ": ", description.error());
      continue;
    }
    // An equal or older version is no update: with 1.4.0 running, a described 1.4.0 or 1.3.9 gives
    // none.
    if (compare_semver(*parse_semver(description->version), *current) <= 0)
      return std::optional<Release>();
    Release r;
    r.version = description->version;
    r.notes = description->notes;
    r.date = description->date;
    r.url = description->url;
    r.signature = description->signature;
    r.request = request;
    return std::optional<Release>(std::move(r));
  }
  if (last) return Fail(*last);
  // Reached only with an empty endpoint list, as each round either returns or sets last.
  return Fail("no update endpoint gave a release description");
}

Result<void> CurlUpdater::download_and_install(
    const Release& release,
    const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_chunk,
    const std::function<void()>& on_downloaded) {
  // This address comes from the description, not from the endpoints that check has tested.
  if (auto ok = allowed(release.url); !ok) return ok;
  // Parsed before the download, so a bad key fails without fetching the package.
  auto key = parse_minisign_key(settings_.pubkey);
  if (!key) return Fail(key.error());
  auto file = package_file();
  if (!file) return Fail(file.error());
  PackageDigest digest;
  std::optional<Error> write_error;
  auto got = http_get({release.url, "application/octet-stream", user_agent_,
                       release.request.timeout, settings_.insecure_transport,
                       [&](std::string_view bytes, long, std::optional<std::uint64_t> total) {
                         if (auto w = write_all(file->get(), bytes); !w) {
                           write_error = w.error();
                           return false;
                         }
                         // Hashing only what was written keeps the digest in step with the file,
                         // which need not be read again for it.
                         digest.update(bytes);
                         // Passes the size of this chunk, not the sum so far.
                         on_chunk(bytes.size(), total);
                         return true;
                       }});
  if (write_error) return Fail(*write_error);
  if (got.transport_error) return Fail("the update download failed: " + *got.transport_error);
  if (got.status < 200 || got.status > 299)
    return Fail(fmt::format("Download request failed with status: {}", got.status));
  // Tells only that the bytes have arrived; the signature is checked afterwards and may still
  // fail.
  on_downloaded();

  auto sig = parse_minisign_signature(release.signature);
  if (!sig) return Fail(sig.error());
  if (auto ok = verify_minisign(*key, *sig, digest.finish()); !ok) return ok;
  if (settings_.require_signed_version) {
    auto version = signed_version(sig->trusted_comment);
    if (!version) return Fail(version.error());
    // Compared as text, so versions that differ only in build metadata, such as 1.2.0 and 1.2.0+1,
    // do not match.
    if (*version != release.version)
      return Fail("the update's signature is for version " + *version + ", not " + release.version);
  }
  // Runs after the checks and before any file is replaced; if the install then fails, it has
  // already run.
  if (release.request.before_exit) release.request.before_exit();
  return install_archive(file->get(), install_dir_, executable_);
}

}  // namespace quillo::platform::posix
