#include "platform/posix/curl_updater.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "base/env.h"
#include "base/io.h"
#include "platform/logging.h"
#include "platform/posix/minisign.h"
#include "platform/semver.h"
#include "platform/url_scheme.h"

namespace quillo::platform::posix {
namespace {

// A release description is small; anything longer is no description.
constexpr std::size_t kMaxDescription = 1 << 20;
// The list of an installed folder, and how many entries a walk looks at.
constexpr std::size_t kMaxManifest = 4 << 20;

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
  std::chrono::milliseconds timeout;  // each wait for data
  // When set, the whole request ends by then.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  bool insecure_transport = false;
  std::function<bool(std::string_view bytes, long status, std::optional<std::uint64_t> total)>
      on_data;
};

struct GetResult {
  long status = 0;
  std::optional<std::string> transport_error;  // none when an answer came
  bool overtime = false;                       // the deadline ended it
};

GetResult http_get(const Get& g) {
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  (void)initialised;
  GetResult out;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return {0, "can't make an HTTP request"};
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, ("Accept: " + g.accept).c_str()));
  char errbuf[CURL_ERROR_SIZE] = {0};
  // Each wait for data is bounded by the time limit: the time of the last
  // bytes (headers or body) is kept, and the progress callback, which curl
  // calls at least once a second, ends a transfer that waited longer (or
  // that passed its deadline).
  struct Sink {
    const Get* g;
    CURL* curl;
    std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
    bool aborted_by_status = false;
    bool stalled = false;
    bool overtime = false;
  } sink{&g, curl.get()};
  auto write = +[](char* data, std::size_t, std::size_t n, void* user) -> std::size_t {
    auto* s = static_cast<Sink*>(user);
    s->last_data = std::chrono::steady_clock::now();
    long status = 0;
    curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) {
      s->aborted_by_status = true;
      return 0;
    }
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
    auto now = std::chrono::steady_clock::now();
    if (s->g->deadline && now >= *s->g->deadline) {
      s->overtime = true;
      return 1;
    }
    if (now - s->last_data <= s->g->timeout) return 0;
    s->stalled = true;
    return 1;
  };
  const char* protocols = g.insecure_transport ? "http,https" : "https";
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, g.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_USERAGENT, g.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(g.timeout.count()));
  if (g.deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *g.deadline - std::chrono::steady_clock::now());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<std::int64_t>(1, left.count())));
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
  if (rc != CURLE_OK && !sink.aborted_by_status) {
    out.transport_error = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    if (rc == CURLE_WRITE_ERROR) out.transport_error = "the answer was refused";
    if (sink.stalled) out.transport_error = fmt::format("no data for {} ms", g.timeout.count());
    if (sink.overtime || (g.deadline && rc == CURLE_OPERATION_TIMEDOUT)) {
      out.overtime = true;
      out.transport_error = "no answer within the time limit";
    }
  }
  return out;
}

// An unnamed file for the package: it disappears with its descriptor.
Result<Fd> package_file() {
  std::string dir = std::filesystem::temp_directory_path().string();
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return Fd(fd);
  std::string name = dir + "/quillo-update-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("can't make a file for the update package", errno));
  ::unlink(name.c_str());
  return Fd(fd);
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno("can't keep the update package", errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

// Whether a line of a list names an entry inside its folder the way an
// install writes it: a relative path ("bin/x", a folder "bin/"), no part of
// it empty, "." or "..", and no control character (a NUL would end the name
// early for the system calls). The list is read from disk, and a removal by
// any other line could reach outside the folder.
bool plain_entry(std::string_view line) {
  if (line.ends_with('/')) line.remove_suffix(1);
  if (line.empty()) return false;
  for (std::size_t at = 0; at <= line.size();) {
    std::size_t slash = std::min(line.find('/', at), line.size());
    std::string_view part = line.substr(at, slash - at);
    if (part.empty() || part == "." || part == "..") return false;
    at = slash + 1;
  }
  return std::none_of(line.begin(), line.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

// The owner's list of `dir`: the entries an install put there. An error when
// there is none, when a line of it is no plain entry of the folder, or when
// the folder holds anything else, since an install swaps the whole folder and
// removes the old one. Gives the listed entries that the walk found, which
// never goes through a link: a line naming something through a link of the
// folder (or nothing at all) is never removed.
Result<std::set<std::string>> owned_entries(const std::filesystem::path& dir) {
  const std::string manifest = (dir / std::string(kManifest)).string();
  auto text = Env::Posix().readFile(manifest);
  if (!text)
    return Fail(fmt::format(
        "can't update {}: no Quillo package made this folder (it has no {}), so the update "
        "would replace what else it holds; install the program in a folder of its own",
        dir.string(), kManifest));
  if (text->size() > kMaxManifest)
    return Fail(fmt::format("can't update {}: its {} is too long", dir.string(), kManifest));
  std::set<std::string> owned;
  for (std::size_t at = 0; at < text->size();) {
    std::size_t end = text->find('\n', at);
    if (end == std::string::npos) end = text->size();
    std::string_view line = std::string_view(*text).substr(at, end - at);
    if (!plain_entry(line))
      return Fail(fmt::format(
          "can't update {}: its {} has the line \"{}\", which names no entry inside the folder, "
          "so no Quillo package wrote it",
          dir.string(), kManifest, escape_log_text(line)));
    owned.insert(std::string(line));
    at = end + 1;
  }
  std::set<std::string> found;
  std::error_code ec;
  std::size_t seen = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = it->path().lexically_relative(dir).string();
    if (rel == kManifest) continue;
    if (it->is_directory(ec) && !it->is_symlink(ec)) rel += "/";
    if (!owned.contains(rel))
      return Fail(fmt::format(
          "can't update {}: {} was not installed by a Quillo package; move it elsewhere and try "
          "again",
          dir.string(), rel));
    found.insert(std::move(rel));
    if (++seen > kMaxManifest) break;
  }
  if (ec) return Fail(fmt::format("can't update {}: {}", dir.string(), ec.message()));
  return found;
}

// Removes the entries of `owned` from `dir` (contents before their folders),
// then the list and the folder if nothing else is left in it.
void remove_owned(const std::filesystem::path& dir, const std::set<std::string>& owned) {
  for (auto it = owned.rbegin(); it != owned.rend(); ++it) {
    std::string path = (dir / *it).string();
    if (it->ends_with('/'))
      ::rmdir(path.c_str());
    else
      ::unlink(path.c_str());
  }
  ::unlink((dir / std::string(kManifest)).c_str());
  ::rmdir(dir.c_str());
}

std::filesystem::path staging_folder(const std::filesystem::path& install_dir) {
  return install_dir.parent_path() / ("." + install_dir.filename().string() + ".update");
}

}  // namespace

Result<void> install_archive(int fd, const std::filesystem::path& install_dir,
                             const std::string& executable,
                             const std::function<void()>& before_swap, const UnpackLimits& limits) {
  auto owned = owned_entries(install_dir);
  if (!owned) return Fail(owned.error());
  const std::filesystem::path staging = staging_folder(install_dir);
  remove_update_leftovers(install_dir);
  std::error_code ec;
  if (!std::filesystem::create_directory(staging, ec) || ec)
    return Fail(fmt::format("can't make the folder for the update {}: {}", staging.string(),
                            ec ? ec.message() : std::string("it exists")));
  auto cleanup = [&] { std::filesystem::remove_all(staging, ec); };
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    cleanup();
    return Fail(Error::FromErrno("can't read the update package", errno));
  }
  auto unpacked = unpack_archive(fd, staging, limits, std::string(kManifest));
  if (!unpacked) {
    cleanup();
    return Fail(Error::Prefix("the update package does not unpack: ", unpacked.error()));
  }
  // A package without the program at its top would leave nothing to start.
  struct stat st {};
  std::string program = (staging / executable).string();
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    cleanup();
    return Fail("the update package holds no " + executable);
  }
  // The list of what this install owns, for the next one.
  std::string list;
  for (const auto& e : *unpacked) list += e + "\n";
  if (auto w = Env::Posix().replaceFile((staging / std::string(kManifest)).string(), list); !w) {
    cleanup();
    return Fail(Error::Prefix("can't keep the list of the update's files: ", w.error()));
  }
  ::chmod(staging.c_str(), 0755);
  if (before_swap) before_swap();
  // One exchange of names: at every moment one whole version is installed.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) != 0) {
    int e = errno;
    cleanup();
    return Fail(Error::FromErrno("can't put the update in place", e));
  }
  remove_owned(staging, *owned);  // now the old version
  return Ok();
}

void remove_update_leftovers(const std::filesystem::path& install_dir) {
  const std::filesystem::path staging = staging_folder(install_dir);
  std::error_code ec;
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(staging, ec))) return;
  // With its list it is a whole version (the old one, its removal cut
  // short): only what the list names goes, and nothing at all when the list
  // names what no install writes. Without one it is an unpacking that was
  // cut short, which holds nothing but the package's files.
  if (auto owned = owned_entries(staging)) {
    remove_owned(staging, *owned);
  } else if (!std::filesystem::exists(staging / std::string(kManifest), ec)) {
    std::filesystem::remove_all(staging, ec);
  }
}

std::vector<std::string> restart_arguments(std::vector<std::string> args) {
  std::erase(args, std::string("--install-update"));
  return args;
}

CurlUpdater::CurlUpdater(UpdaterSettings settings, std::string user_agent,
                         std::filesystem::path install_dir, std::string executable,
                         PlatformName platform)
    : settings_(std::move(settings)),
      user_agent_(std::move(user_agent)),
      install_dir_(std::move(install_dir)),
      executable_(std::move(executable)),
      platform_(std::move(platform)) {}

Result<void> CurlUpdater::allowed(const std::string& url) const {
  std::string scheme = url_scheme(url);
  if (scheme == "https") return Ok();
  if (scheme == "http" && settings_.insecure_transport) return Ok();
  if (scheme == "http") return Fail("the update address " + url + " has no transport security");
  return Fail("the update address " + url + " is no http or https address");
}

Result<std::optional<Release>> CurlUpdater::check(const UpdateRequest& request) {
  auto current = parse_semver(request.current_version);
  if (!current) return Fail("the version " + request.current_version + " is no semantic version");
  std::vector<std::string> urls;
  for (const auto& e : request.endpoints) {
    urls.push_back(fill_endpoint(e, platform_, request.current_version));
    if (auto ok = allowed(urls.back()); !ok) return Fail(ok.error());
  }
  // The time limit bounds the whole check, every endpoint together.
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  std::optional<Error> last;
  const Error overtime(fmt::format("the check took longer than {} ms", request.timeout.count()));
  for (const auto& url : urls) {
    if (std::chrono::steady_clock::now() >= deadline) {
      last = overtime;
      break;
    }
    std::string body;
    bool too_long = false;
    auto got = http_get({url, "application/json", user_agent_, request.timeout, deadline,
                         settings_.insecure_transport,
                         [&](std::string_view bytes, long, std::optional<std::uint64_t>) {
                           if (body.size() + bytes.size() > kMaxDescription) {
                             too_long = true;
                             return false;
                           }
                           body.append(bytes);
                           return true;
                         }});
    if (too_long) {
      last = Error(url + ": the release description is longer than 1 MiB");
      continue;
    }
    if (got.overtime) {
      last = overtime;
      break;
    }
    if (got.transport_error) {
      last = Error(url + ": " + *got.transport_error);
      continue;
    }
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
  return Fail("no update endpoint gave a release description");
}

Result<void> CurlUpdater::download_and_install(
    const Release& release,
    const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_chunk,
    const std::function<void()>& on_downloaded) {
  if (auto ok = allowed(release.url); !ok) return ok;
  auto key = parse_minisign_key(settings_.pubkey);
  if (!key) return Fail(key.error());
  // A folder the update may not replace is told before anything is fetched.
  if (auto owned = owned_entries(install_dir_); !owned) return Fail(owned.error());
  auto file = package_file();
  if (!file) return Fail(file.error());
  PackageDigest digest;
  std::optional<Error> write_error;
  std::uint64_t received = 0;
  const std::uint64_t max = limits_.max_package;
  const Error too_big("the update package is larger than " + limit_text(max));
  auto got = http_get({release.url, "application/octet-stream", user_agent_,
                       release.request.timeout, std::nullopt, settings_.insecure_transport,
                       [&](std::string_view bytes, long, std::optional<std::uint64_t> total) {
                         // Nothing past the limit reaches the disk, announced or not.
                         if ((total && *total > max) || bytes.size() > max - received) {
                           write_error = too_big;
                           return false;
                         }
                         received += bytes.size();
                         if (auto w = write_all(file->get(), bytes); !w) {
                           write_error = w.error();
                           return false;
                         }
                         digest.update(bytes);
                         on_chunk(bytes.size(), total);
                         return true;
                       }});
  if (write_error) return Fail(*write_error);
  if (got.transport_error) return Fail("the update download failed: " + *got.transport_error);
  if (got.status < 200 || got.status > 299)
    return Fail(fmt::format("Download request failed with status: {}", got.status));
  on_downloaded();

  auto sig = parse_minisign_signature(release.signature);
  if (!sig) return Fail(sig.error());
  if (auto ok = verify_minisign(*key, *sig, digest.finish()); !ok) return ok;
  if (settings_.require_signed_version) {
    auto version = signed_version(sig->trusted_comment);
    if (!version) return Fail(version.error());
    if (*version != release.version)
      return Fail("the update's signature is for version " + *version + ", not " + release.version);
  }
  // The agent is stopped only once the package has unpacked and checked out.
  return install_archive(file->get(), install_dir_, executable_, release.request.before_exit,
                         limits_.unpack);
}

}  // namespace quillo::platform::posix
