#include "store/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "store/entry_format.h"
#include "store/hot_entries.h"

namespace quillo::store {

namespace {

constexpr std::size_t kBufSize = 64 * 1024;
// Writes of at least this many bytes bypass an entry's write buffer.
constexpr std::size_t kDirectRun = 16 * 1024;

const Error& errFinished() {
  static const Error e("store: entry already finished");
  return e;
}

// A new file "<dir>/.tmp-<random>", created exclusively so that two writers
// of the same entry never share a temporary file. The Env holds it locked
// while it is open, which tells a live writer's file from a leftover.
Result<std::unique_ptr<WritableFile>> createTemp(Env& env, const std::string& dir) {
  return env.createTemp(dir, ".tmp-", 0600);
}

// Flushes the folders from the one holding `path` up to `root`: the rename
// into the first, and the names of folders made for it in the others.
Result<void> syncFolders(Env& env, const std::string& path, const std::string& root) {
  std::string dir = path.substr(0, path.rfind('/'));
  for (;;) {
    if (auto r = env.syncDir(dir); !r) return r;
    if (dir.size() <= root.size()) return Ok();
    auto slash = dir.rfind('/');
    if (slash == std::string::npos || slash < root.size()) return Ok();
    dir.resize(slash);
  }
}

// True when `got` could be `want` written only in part: no longer, and each
// byte either the one expected at its place or zero (what some file systems
// show of data not yet on disk at a power loss). Such a file proves nothing
// about the key that wrote it.
bool mayBeTornCheck(std::string_view got, std::string_view want) {
  if (got.size() > want.size()) return false;
  bool other = false;
  for (std::size_t i = 0; i < got.size(); ++i) other |= got[i] != want[i] && got[i] != '\0';
  return !other;
}

// The text of a key check, or nothing when it cannot be read. Anything longer
// than a check differs from every check; no need to read it all.
std::optional<std::string> readCheck(Env& env, const std::string& path) {
  auto opened = env.openRead(path);
  if (!opened) return std::nullopt;
  FdStream in(opened->get());
  char got[128];
  std::size_t len = 0;
  while (len < sizeof got) {
    auto k = in.Read(got + len, sizeof got - len);
    if (!k) return std::nullopt;
    if (*k == 0) break;
    len += *k;
  }
  return std::string(got, len);
}

// A store written with another cache key cannot be read with this one, but
// it is the user's all the same (uploads still waiting to be sent, above all),
// and a keychain may hand over another key for a while (one holding two items,
// say). So such a store is moved aside whole, beside the root, under a name
// taken from its key check ("<root>-other-key-<16 hex digits>"), and a store
// set aside so earlier under this key's check is moved back in its place: the
// user gets it back when the key does. The names hold no secret: the key check
// itself lies in the clear in the store.
std::string asideName(const std::string& root, std::string_view check) {
  std::string name = root + "-other-key";
  const bool hex = check.size() == 64 && check.find_first_not_of("0123456789abcdef") == check.npos;
  if (hex) name.append(1, '-').append(check.substr(0, 16));
  return name;
}

// Whether a rename failed because its target name is taken: rename never
// replaces a folder that holds anything, nor a file with a folder or a
// folder with a file.
bool nameTaken(const Error& e) {
  const int code = e.Code();
  return code == ENOTEMPTY || code == EEXIST || code == ENOTDIR || code == EISDIR;
}

// Moves the store at `root` to the aside name of its check `other`, or, when
// that is taken (by a file, or a copy that was not moved back), to the first
// free one of that name followed by "-2", "-3", ...; returns where it went.
Result<std::string> setAside(Env& env, const std::string& root, std::string_view other) {
  constexpr int kNames = 100;
  const std::string base = asideName(root, other);
  for (int n = 1;; ++n) {
    const std::string to = n == 1 ? base : base + "-" + std::to_string(n);
    auto moved = env.rename(root, to);
    if (moved) return to;
    if (!nameTaken(moved.error()) || n == kNames) return Fail(moved.error());
  }
}

// Moves this key's store set aside earlier (its check is `expected`) back to
// `root`: true when it did, false when there is none, or when `root` holds a
// store of its own, which is left as it is.
Result<bool> moveBack(Env& env, const std::string& root, std::string_view expected) {
  const std::string from = asideName(root, expected);
  auto check = readCheck(env, from + "/.key-check");
  if (!check || !ConstantTimeEqual(*check, expected)) return false;
  if (auto moved = env.rename(from, root); !moved) {
    if (nameTaken(moved.error())) return false;
    return Fail(moved.error());
  }
  return true;
}

// Removes the temporary files below `root` that no writer holds any more:
// those of processes killed while writing (a live writer, of this process or
// another, keeps its file locked). They would count toward the store's size
// for ever.
void removeLeftovers(Env& env, const std::string& root) {
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(root, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (it.depth() > 2) {
      it.disable_recursion_pending();
      continue;
    }
    const std::string name = it->path().filename().string();
    if (!HasPrefix(name, ".tmp-") || !it->is_regular_file(ec)) continue;
    const std::string path = it->path().string();
    auto f = env.openRead(path);
    if (f && ::flock(f->get(), LOCK_EX | LOCK_NB) == 0) (void)env.remove(path);
  }
}

// Removes an entry whose content proved damaged (a header or a chunk that
// fails authentication, a file cut short), as it would fail the same way at
// every read. A failed read of the disk (an error with a system code) is no
// such proof, and a file replaced since it was opened is a new entry and
// stays. The line names the file by its keyed name alone, which tells
// neither the namespace nor the key.
void removeDamaged(Env& env, int fd, const std::string& path, const Error& err) {
  if (err.Code() != 0) return;
  struct stat opened {
  }, now{};
  if (::fstat(fd, &opened) != 0 || ::stat(path.c_str(), &now) != 0) return;
  if (opened.st_ino != now.st_ino || opened.st_dev != now.st_dev) return;
  if (!env.remove(path)) return;
  log::Print("store: removed a damaged entry " + path.substr(path.rfind('/') + 1));
}

// Opens an entry's file for reading. Its reads leave the access time as it
// is: the store goes by the modification time alone (Get's mark of a use),
// and an access time renewed after every such mark would cost a second
// write of the inode at every read.
Result<Fd> openEntry(Env& env, const std::string& path) {
  auto f = env.openRead(path);
  // Refused for a file of another owner, which is then read as usual.
  if (f) (void)::fcntl(f->get(), F_SETFL, O_NOATIME);
  return f;
}

// A reader of bytes in memory.
class ViewReader : public Reader {
 public:
  explicit ViewReader(std::string_view v) : v_(v) {}
  Result<std::size_t> Read(void* out, std::size_t n) override {
    std::size_t k = std::min(n, v_.size() - pos_);
    std::memcpy(out, v_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  std::size_t offset() const { return pos_; }

 private:
  std::string_view v_;
  std::size_t pos_ = 0;
};

// A read buffer over a file, so the decryptor's small reads of the header do
// not each become a system call. Large reads into an empty buffer bypass it.
class BufferedReader : public Reader {
 public:
  explicit BufferedReader(Reader& src) : src_(src), buf_(new std::uint8_t[kBufSize]) {}

  Result<std::size_t> Read(void* out, std::size_t n) override {
    if (n == 0) return 0;
    if (pos_ == end_) {
      if (n >= kBufSize) return src_.Read(out, n);
      auto k = src_.Read(buf_.get(), kBufSize);
      if (!k) return k;
      pos_ = 0;
      end_ = *k;
      if (end_ == 0) return 0;
    }
    std::size_t k = std::min(n, end_ - pos_);
    std::memcpy(out, buf_.get() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  Reader& src_;
  std::unique_ptr<std::uint8_t[]> buf_;  // left uninitialised: every byte read is written first
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

}  // namespace

const Error& ErrNotFound() {
  static const Error e("store: not found");
  return e;
}

// Members are destroyed in reverse order: the encryptor (which writes a long
// entry from a thread of its own) before the file it writes into.
struct Pending::State {
  Env* env = nullptr;
  std::unique_ptr<WritableFile> f;
  std::unique_ptr<vault::AgeEncryptor> enc;
  // Left uninitialised: only the bytes written into it are ever read.
  std::unique_ptr<std::uint8_t[]> buf;
  std::size_t used = 0;
  std::optional<Error> err;  // the first failed write into enc; later writes repeat it
  std::string tmp;
  std::string dst;
  std::string root;  // the store's, for a synced commit
  bool sync = false;
  std::shared_ptr<HotEntries> hot;
  bool done = false;

  Result<void> flush() {
    if (err) return Fail(*err);
    if (used == 0) return Ok();
    if (auto r = enc->Write(buf.get(), used); !r) {
      err = r.error();
      return r;
    }
    used = 0;
    return Ok();
  }
};

Pending::Pending(std::unique_ptr<State> s) : s_(std::move(s)) {}
Pending::~Pending() = default;

Result<void> Pending::Write(const void* data, std::size_t n) {
  State& s = *s_;
  if (s.done) return Fail(errFinished());
  if (s.err) return Fail(*s.err);
  if (n < kDirectRun) {
    if (n > kBufSize - s.used) {
      if (auto r = s.flush(); !r) return r;
    }
    std::memcpy(s.buf.get() + s.used, data, n);
    s.used += n;
    return Ok();
  }
  // A long run goes to the encryptor as it is, after what is buffered: the
  // encryptor gathers its chunks itself, so a second copy would gain nothing.
  if (auto r = s.flush(); !r) return r;
  if (auto r = s.enc->Write(data, n); !r) {
    s.err = r.error();
    return r;
  }
  return Ok();
}

Result<void> Pending::Commit() {
  State& s = *s_;
  if (s.done) return Fail(errFinished());
  s.done = true;
  // Every step runs even after a failure, so the descriptor is always closed.
  auto flushed = s.flush();
  auto sealed = s.enc->Close();
  Result<void> synced;
  if (s.sync && flushed && sealed) synced = s.f->Sync();
  auto closed = s.f->Close();
  Result<void> result = !flushed ? flushed : !sealed ? sealed : !synced ? synced : closed;
  if (result) result = s.env->rename(s.tmp, s.dst);
  if (result) s.hot->Forget(s.dst);
  // The entry at dst is only ever replaced whole by the rename above; a failed
  // commit leaves it untouched and takes its temporary file away.
  if (!result) {
    (void)s.env->remove(s.tmp);
    return result;
  }
  if (s.sync) return syncFolders(*s.env, s.dst, s.root);
  return result;
}

void Pending::Abort() {
  State& s = *s_;
  if (s.done) return;
  s.done = true;
  s.enc.reset();
  (void)s.f->Close();
  (void)s.env->remove(s.tmp);
}

struct Entry::State {
  Env* env = nullptr;
  std::string path;
  bool failed = false;
  Fd f;
  FdStream stream{-1};
  std::unique_ptr<BufferedReader> buffered;
  std::unique_ptr<vault::AgeDecryptor> dec;
  // Read from memory: the entry's item in the hot entries, and the next byte.
  std::shared_ptr<const HotEntries::Item> item;
  std::size_t pos = 0;
  // A small entry read from the file is collected while it is read, and kept
  // once its end has authenticated.
  std::shared_ptr<HotEntries> hot;
  std::unique_ptr<HotEntries::Item> collected;

  void collect(const void* buf, std::size_t n) {
    if (collected->body.size() + n > HotEntries::kMaxBody) {
      collected.reset();
      return;
    }
    collected->body.append(static_cast<const char*>(buf), n);
  }
};

Entry::Entry(std::unique_ptr<State> s) : s_(std::move(s)) {}
Entry::~Entry() = default;

std::optional<std::string_view> Entry::InMemory() const {
  if (!s_->item) return std::nullopt;
  return s_->item->bytes();
}

Result<std::size_t> Entry::Read(void* buf, std::size_t n) {
  State& s = *s_;
  if (s.item) {
    const std::string_view body = s.item->bytes();
    std::size_t k = std::min(n, body.size() - s.pos);
    std::memcpy(buf, body.data() + s.pos, k);
    s.pos += k;
    return k;
  }
  auto k = s.dec->Read(buf, n);
  if (!k && !s.failed) {
    s.failed = true;
    s.collected.reset();
    removeDamaged(*s.env, s.f.get(), s.path, k.error());
  }
  if (k && s.collected && n > 0) {
    if (*k > 0) {
      s.collect(buf, *k);
    } else {
      s.hot->Keep(s.path, std::move(s.collected));
    }
  }
  return k;
}

Result<Store> Store::Open(std::string root, const vault::Vault& v, Env& env) {
  const std::string expected = v.Name({"key-check"});
  const std::string check = root + "/.key-check";

  // A key check written by another cache key means every entry below is
  // unreadable: that store is set aside and this key's own comes back, or an
  // empty one starts (see setAside). A missing or unreadable check sets
  // nothing aside, and neither does one that may be this key's check cut
  // short.
  bool current = false;
  bool moved = false;
  if (auto text = readCheck(env, check)) {
    current = ConstantTimeEqual(*text, expected);
    if (!current && !mayBeTornCheck(*text, expected)) {
      auto aside = setAside(env, root, *text);
      if (!aside) return Fail(aside.error());
      log::Print("store: written with another cache key; kept in " + *aside);
      moved = true;
    }
  }
  // Also after a start that stopped between the two moves.
  if (!current) {
    auto back = moveBack(env, root, expected);
    if (!back) return Fail(back.error());
    if (*back)
      log::Print("store: the store of this cache key is back from " + asideName(root, expected));
    current = *back;
    moved |= *back;
  }
  // The moves reach the disk before anything is written under the new check,
  // so a crash cannot leave a store under another store's check.
  if (moved) {
    if (auto r = env.syncDir(std::filesystem::path(root).parent_path().string()); !r) {
      return Fail(r.error());
    }
  }

  if (auto r = env.mkdirAll(root, 0700); !r) return Fail(r.error());
  removeLeftovers(env, root);
  // Rewritten only when needed, and then whole (flushed, renamed, the folder
  // flushed): a start killed at any point leaves the old check or the new one.
  if (!current) {
    if (auto r = env.replaceFile(check, expected); !r) return Fail(r.error());
  }
  return Store(std::move(root), v, env);
}

Store::Store(std::string root, const vault::Vault& v, Env& env)
    : root_(std::move(root)),
      v_(&v),
      env_(&env),
      hot_(std::make_shared<HotEntries>()),
      keys_(std::make_shared<vault::FileKeys>()) {}

// Both made in one string each: a path is made at every read.
std::string Store::nsDir(std::string_view ns) const {
  const std::string name = v_->Name({"ns", ns});
  std::string dir;
  dir.reserve(root_.size() + 25);
  dir.append(root_).append(1, '/').append(name, 0, 24);
  return dir;
}

std::string Store::Path(std::string_view ns, std::string_view key) const {
  const std::string name = v_->Name({ns, key});
  std::string path = nsDir(ns);
  path.reserve(path.size() + 4 + name.size());
  path.append(1, '/').append(name, 0, 2).append(1, '/').append(name);
  return path;
}

Result<std::unique_ptr<Pending>> Store::Begin(std::string_view ns, Meta meta, Durability d) const {
  if (meta.FetchedAt.IsZero()) meta.FetchedAt = Time::Now();
  // A header longer than a reader accepts would make an entry that can never
  // be read back: refuse it before anything is written.
  std::string header = EncodeEntryHeader(meta);
  if (header.size() > 4 + std::size_t{kMaxHeader}) return Fail("store: bad entry header");

  std::string dst = Path(ns, meta.Key);
  std::string dir = dst.substr(0, dst.rfind('/'));
  if (auto r = env_->mkdirAll(dir, 0700); !r) return Fail(r.error());
  auto tmp = createTemp(*env_, dir);
  if (!tmp) return Fail(tmp.error());

  auto s = std::make_unique<Pending::State>();
  s->env = env_;
  s->f = std::move(*tmp);
  s->tmp = s->f->path();
  s->dst = std::move(dst);
  s->root = root_;
  s->sync = d == Durability::Synced;
  s->hot = hot_;
  // An entry written anew takes the header of the one this process wrote
  // before it: no X25519 work for a stored answer that is refreshed.
  auto enc = vault::AgeEncryptor::Start(*s->f, v_->rcpt(), keys_.get(), s->dst);
  if (!enc) {
    (void)s->f->Close();
    (void)env_->remove(s->tmp);
    return Fail(enc.error());
  }
  s->enc = std::move(*enc);
  s->buf.reset(new std::uint8_t[kBufSize]);
  auto p = std::make_unique<Pending>(std::move(s));

  if (auto r = p->Write(header); !r) {
    p->Abort();
    return Fail(r.error());
  }
  return p;
}

Result<void> Store::Put(std::string_view ns, Meta meta, std::string_view body, Durability d) const {
  auto p = Begin(ns, std::move(meta), d);
  if (!p) return Fail(p.error());
  if (auto r = (*p)->Write(body); !r) {
    (*p)->Abort();
    return r;
  }
  return (*p)->Commit();
}

Result<void> Store::PutJSON(std::string_view ns, std::string_view key, const Json& value,
                            Durability d) const {
  return Put(ns, Meta{std::string(key), 200, "application/json", "", Time()}, EncodeJSON(value), d);
}

Result<void> Store::PutJSON(std::string_view ns, std::string_view key, const JsonMap& value) const {
  return Put(ns, Meta{std::string(key), 200, "application/json", "", Time()}, EncodeJSON(value));
}

Result<Got> Store::Get(std::string_view ns, std::string_view key) const {
  std::string path = Path(ns, key);
  auto opened = openEntry(*env_, path);
  if (!opened) {
    if (opened.error().Code() == ENOENT) return Fail(ErrNotFound());
    return Fail(opened.error());
  }
  const int fd = opened->get();
  auto s = std::make_unique<Entry::State>();
  s->env = env_;
  s->f = std::move(*opened);

  // A small entry read lately is answered from memory when the file is still
  // the one it was read from.
  char head[HotEntries::kHead];
  ssize_t headLen = ::pread(fd, head, sizeof head, 0);
  std::string_view headText(head, headLen > 0 ? static_cast<std::size_t>(headLen) : 0);
  if (auto item = hot_->Find(path, headText)) {
    if (item->meta.Key != key) return Fail(ErrNotFound());
    (void)::futimens(fd, nullptr);
    Meta meta = item->meta;
    s->item = std::move(item);
    return Got{std::make_unique<Entry>(std::move(s)), std::move(meta)};
  }

  // Read from the file: its path names it when it proves damaged.
  s->path = std::move(path);
  s->stream = FdStream(fd);
  s->buffered = std::make_unique<BufferedReader>(s->stream);
  auto dec = vault::AgeDecryptor::Open(*s->buffered, v_->id(), keys_.get());
  if (!dec) {
    removeDamaged(*env_, fd, s->path, dec.error());
    return Fail(Error::Prefix("store: ", dec.error()));
  }
  s->dec = std::move(*dec);

  auto meta = ReadEntryHeader(*s->dec);
  if (!meta) {
    removeDamaged(*env_, fd, s->path, meta.error());
    return Fail(meta.error());
  }
  // The name is keyed, but two keys could still share a file after a copy or
  // a collision; the key inside the file decides.
  if (meta->Key != key) return Fail(ErrNotFound());

  // Kept in memory only when read again: a file opened once would cost a
  // copy and fresh memory (the first load of the stored application after a
  // start is read into memory ahead, by Preload). The body is no longer than
  // the file, so its room is taken at once: a string that grew would leave
  // copies of the plaintext behind, unwiped.
  struct stat st;
  if (headLen > 0 && s->dec->Reopened() && ::fstat(fd, &st) == 0 &&
      static_cast<std::size_t>(st.st_size) <= HotEntries::kMaxBody + HotEntries::kHead) {
    s->hot = hot_;
    s->collected = std::make_unique<HotEntries::Item>();
    s->collected->head.assign(headText);
    s->collected->meta = *meta;
    s->collected->body.reserve(static_cast<std::size_t>(st.st_size));
  }

  // The modification time is the time of last use that Trim goes by.
  (void)::futimens(fd, nullptr);
  return Got{std::make_unique<Entry>(std::move(s)), std::move(*meta)};
}

Result<ReadResult> Store::Read(std::string_view ns, std::string_view key) const {
  auto g = Get(ns, key);
  if (!g) return Fail(g.error());
  auto body = ReadAll(*g->body);
  if (!body) return Fail(body.error());
  return ReadResult{std::move(*body), std::move(g->meta)};
}

Result<void> Store::ReadJSON(std::string_view ns, std::string_view key, Json& dst) const {
  auto r = Read(ns, key);
  if (!r) return Fail(r.error());
  auto j = ParseJSON(r->body);
  if (!j) return Fail(j.error());
  dst = std::move(*j);
  return Ok();
}

bool Store::Has(std::string_view ns, std::string_view key) const {
  struct stat st;
  return ::stat(Path(ns, key).c_str(), &st) == 0;
}

bool Store::Prepare(std::string_view ns, std::string_view key) const {
  auto opened = openEntry(*env_, Path(ns, key));
  if (!opened) return false;
  FdStream in(opened->get());
  return vault::AgeDecryptor::Prepare(in, v_->id(), *keys_).has_value();
}

Store::Preloaded Store::Preload(std::string_view ns, std::string_view key,
                                ReadResult* whole) const {
  const std::string path = Path(ns, key);
  auto opened = openEntry(*env_, path);
  if (!opened) return Preloaded::Failed;
  const int fd = opened->get();

  char head[HotEntries::kHead];
  ssize_t headLen = ::pread(fd, head, sizeof head, 0);
  if (headLen <= 0) return Preloaded::Failed;
  const std::string_view headText(head, static_cast<std::size_t>(headLen));
  if (auto item = hot_->Find(path, headText)) {
    if (item->meta.Key != key) return Preloaded::Failed;
    if (whole != nullptr) *whole = ReadResult{std::string(item->bytes()), item->meta};
    return Preloaded::Kept;
  }

  // The body is shorter than its file: a file that fits is kept whole.
  struct stat st;
  if (::fstat(fd, &st) != 0) return Preloaded::Failed;
  const auto size = static_cast<std::size_t>(st.st_size);
  const bool fits = size <= HotEntries::kMaxBody + HotEntries::kHead && hot_->HasRoom(size);
  FdStream stream(fd);
  if (!fits && whole == nullptr) {
    return vault::AgeDecryptor::Prepare(stream, v_->id(), *keys_) ? Preloaded::KeyOnly
                                                                  : Preloaded::Failed;
  }

  BufferedReader buffered(stream);
  auto dec =
      vault::AgeDecryptor::Open(buffered, v_->id(), keys_.get(), vault::AgeDecryptor::For::Ahead);
  if (!dec) return Preloaded::Failed;
  // A reader came first: reading the file again would do its work twice.
  const bool readerFirst = (*dec)->Reopened();
  if (readerFirst && whole == nullptr) return Preloaded::Opened;

  // The plaintext whole (the entry's header, then its body), decrypted
  // straight into one buffer of the file's size (the plaintext is shorter),
  // with no copy in between: a slot of the region of bodies read ahead (see
  // hot_entries.h) for an entry to be kept, else memory of its own. The item
  // wipes what was read there, whatever happens.
  auto item = std::make_shared<HotEntries::Item>();
  char* plain = nullptr;
  if (fits && !readerFirst) {
    if (auto region = hot_->AheadRegion()) {
      if (auto slot = region->Take(size); !slot.empty()) {
        item->region = std::move(region);
        item->slot = slot;
        plain = slot.data();
      }
    }
  }
  if (plain == nullptr) {
    item->body.resize_and_overwrite(size, [](char*, std::size_t room) { return room; });
    plain = item->body.data();
  }
  std::size_t have = 0;
  bool ok = false;
  // Up to the end, unless it fails or holds more than the file did when it
  // was opened.
  while (have < size) {
    auto k = (*dec)->Read(plain + have, size - have);
    if (!k) break;
    if (*k == 0) {
      ok = true;
      break;
    }
    have += *k;
  }
  item->length = have;
  if (!item->region) item->body.resize(have);
  if (!ok) return Preloaded::Failed;
  ViewReader in(std::string_view(plain, have));
  auto meta = ReadEntryHeader(in);
  if (!meta || meta->Key != key) return Preloaded::Failed;
  // The body moves down over the header; the bytes it leaves behind are
  // wiped.
  const std::size_t at = in.offset(), n = have - at;
  std::memmove(plain, plain + at, n);
  explicit_bzero(plain + n, at);
  item->length = n;
  if (!item->region) item->body.resize(n);
  item->head.assign(headText);
  item->meta = std::move(*meta);

  if (whole != nullptr) *whole = ReadResult{std::string(item->bytes()), item->meta};
  if (!fits || readerFirst) return readerFirst ? Preloaded::Opened : Preloaded::KeyOnly;
  return hot_->Keep(path, std::move(item), HotEntries::Room::FreeOnly) ? Preloaded::Kept
                                                                       : Preloaded::KeyOnly;
}

void Store::Delete(std::string_view ns, std::string_view key) const {
  std::string path = Path(ns, key);
  (void)env_->remove(path);
  hot_->Forget(path);
}

}  // namespace quillo::store
