// Operations over a whole namespace: removing, measuring and trimming it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

#include "store/hot_entries.h"
#include "store/store.h"

namespace quillo::store {

namespace {

// Calls fn(path, name, st) for every item below `dir` that is not a directory,
// descending into subdirectories. Paths are joined with "/" exactly as Path
// joins them, so callers can compare them as text. What cannot be listed or
// stat'ed is skipped.
template <typename Fn>
void walk(const std::string& dir, const Fn& fn) {
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::string path = dir + "/" + name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      walk(path, fn);
    } else {
      fn(path, name, st);
    }
  }
}

struct file {
  std::string path;
  std::int64_t size;
  struct timespec used;
};

bool earlier(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

}  // namespace

Result<void> Store::Drop(std::string_view ns) const {
  std::string dir = nsDir(ns);
  auto r = env_->removeAll(dir);
  hot_->ForgetBelow(dir + "/");
  return r;
}

Result<void> Store::Drop(std::string_view ns,
                         const std::function<bool(const std::string& path)>& keep) const {
  const std::string dir = nsDir(ns);
  std::vector<std::string> gone;
  bool kept = false;
  walk(dir, [&](const std::string& path, const std::string&, const struct stat&) {
    if (keep && keep(path)) {
      kept = true;
    } else {
      gone.push_back(path);
    }
  });
  if (!kept) return Drop(ns);
  std::optional<Error> first;
  std::set<std::string> folders;
  for (const auto& path : gone) {
    folders.insert(path.substr(0, path.rfind('/')));
    auto r = env_->remove(path);
    hot_->Forget(path);
    if (!r && !first) first = r.error();
  }
  // The folders of kept files stay: removing one that is not empty fails.
  for (const auto& f : folders) (void)env_->remove(f);
  if (first) return Fail(*first);
  return Ok();
}

Store::Usage_ Store::Usage(std::string_view ns) const {
  Usage_ u;
  walk(nsDir(ns), [&](const std::string&, const std::string&, const struct stat& st) {
    u.bytes += st.st_size;
    ++u.files;
  });
  return u;
}

int Store::Trim(std::string_view ns, std::int64_t limit,
                const std::function<bool(const std::string& path)>& keep) const {
  std::vector<file> files;
  std::int64_t total = 0;
  walk(nsDir(ns), [&](const std::string& path, const std::string& name, const struct stat& st) {
    // Temporary files of entries being written start with "."; they are not
    // ours to remove.
    if (name.starts_with(".")) return;
    files.push_back(file{path, st.st_size, st.st_mtim});
    total += st.st_size;
  });
  if (total <= limit) return 0;

  std::sort(files.begin(), files.end(),
            [](const file& a, const file& b) { return earlier(a.used, b.used); });
  int removed = 0;
  for (const file& f : files) {
    if (total <= limit) break;
    if (keep && keep(f.path)) continue;
    if (!env_->remove(f.path)) continue;
    hot_->Forget(f.path);
    total -= f.size;
    ++removed;
  }
  return removed;
}

}  // namespace quillo::store
