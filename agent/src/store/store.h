// The encrypted entry store: entries addressed by a namespace and a key, each
// one age file under a keyed name, written to a temporary file and renamed
// into place. All state is on disk; any thread may use one Store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "base/time.h"
#include "vault/file_keys.h"
#include "vault/vault.h"

namespace quillo::store {

class HotEntries;

// "store: not found": a missing entry. Compare with Error::Is.
const Error& ErrNotFound();

// How a Commit reaches the disk. Fast: the written file is renamed into
// place, and a crash of the machine soon after may lose it. Synced: the file
// is flushed before the rename, and its folders (up to the store's root)
// after it, so that an entry whose commit succeeded survives a power loss.
enum class Durability { Fast, Synced };

struct Meta {
  std::string Key;
  int Status = 0;
  std::string ContentType;
  std::string Disposition;
  Time FetchedAt;  // the zero time means "now" to Begin
};

// An entry being written. Destroying it without Commit or Abort closes its
// file and leaves the temporary file behind.
class Pending : public Writer {
 public:
  using Writer::Write;
  Result<void> Write(const void* buf, std::size_t n) override;
  Result<void> Commit();
  void Abort();
  ~Pending() override;

  struct State;
  explicit Pending(std::unique_ptr<State> s);

 private:
  std::unique_ptr<State> s_;
};

// An entry being read: the decrypted body from its first byte. Destroying it
// closes the file.
class Entry : public Reader {
 public:
  Result<std::size_t> Read(void* buf, std::size_t n) override;
  // The whole body, from its first byte, when the entry is answered from
  // memory (see hot_entries.h): it can be sent as it is, with no copy. Valid
  // while the entry lives. None when the entry is read from its file.
  std::optional<std::string_view> InMemory() const;
  ~Entry() override;

  struct State;
  explicit Entry(std::unique_ptr<State> s);

 private:
  std::unique_ptr<State> s_;
};

struct Got {
  std::unique_ptr<Entry> body;
  Meta meta;
};

struct ReadResult {
  std::string body;
  Meta meta;
};

class Store {
 public:
  // Every file of the store is made, replaced, opened and removed through
  // `env`, which outlives the store. Failures of it reach the caller of the
  // operation; an entry reads as it was before or as it was written, never in
  // part, and a failed write leaves no temporary file.
  static Result<Store> Open(std::string root, const vault::Vault& v, Env& env = Env::Posix());

  const std::string& root() const { return root_; }
  std::string nsDir(std::string_view ns) const;
  std::string Path(std::string_view ns, std::string_view key) const;

  Result<std::unique_ptr<Pending>> Begin(std::string_view ns, Meta meta,
                                         Durability d = Durability::Fast) const;
  Result<void> Put(std::string_view ns, Meta meta, std::string_view body,
                   Durability d = Durability::Fast) const;
  Result<void> PutJSON(std::string_view ns, std::string_view key, const Json& value,
                       Durability d = Durability::Fast) const;
  Result<void> PutJSON(std::string_view ns, std::string_view key, const JsonMap& value) const;
  Result<Got> Get(std::string_view ns, std::string_view key) const;
  Result<ReadResult> Read(std::string_view ns, std::string_view key) const;
  Result<void> ReadJSON(std::string_view ns, std::string_view key, Json& dst) const;
  bool Has(std::string_view ns, std::string_view key) const;
  // Unwraps the file key of an entry ahead of its first Get, which then needs
  // no X25519 exchange: reads the file's age header alone, checks its MAC and
  // keeps the key in memory; nothing on disk changes, not even the time of
  // last use. False when the entry is missing or its header fails the checks.
  bool Prepare(std::string_view ns, std::string_view key) const;
  // What Preload did with an entry.
  enum class Preloaded {
    Kept,     // its body is in memory (kept now or before): its first Get answers from there
    KeyOnly,  // too large for memory, or no room free: only its file key was kept, as by Prepare
    Opened,   // a reader opened the file first: left to the usual rule (kept once read again)
    Failed,   // missing, unreadable, damaged, or holding another key
  };
  // Reads a small entry ahead of its first Get (a start's preparation of the
  // stored web application) and keeps it decrypted in memory, in room that is
  // free: nothing read lately is pushed out (see hot_entries.h). Nothing on
  // disk changes, not even the time of last use; a damaged file is not kept
  // (its first Get removes it). Any thread. With `whole`, the entry is read
  // whole into it whether it is kept or not (whenever it is not Failed).
  Preloaded Preload(std::string_view ns, std::string_view key, ReadResult* whole = nullptr) const;
  void Delete(std::string_view ns, std::string_view key) const;

  // Housekeeping over whole namespaces. Drop removes the namespace; with
  // `keep`, every file of it but those whose path `keep` holds, and the
  // folders left empty (the whole namespace when it keeps none).
  Result<void> Drop(std::string_view ns) const;
  Result<void> Drop(std::string_view ns,
                    const std::function<bool(const std::string& path)>& keep) const;
  struct Usage_ {
    std::int64_t bytes = 0;
    int files = 0;
  };
  Usage_ Usage(std::string_view ns) const;
  int Trim(std::string_view ns, std::int64_t limit,
           const std::function<bool(const std::string& path)>& keep = nullptr) const;

 private:
  Store(std::string root, const vault::Vault& v, Env& env);
  std::string root_;
  const vault::Vault* v_;  // the agent's one Vault outlives the store
  Env* env_;               // and so does its file system
  // Small entries read lately, decrypted (see hot_entries.h), and the file
  // keys of entries opened or written lately (see vault/file_keys.h); shared
  // by copies.
  std::shared_ptr<HotEntries> hot_;
  std::shared_ptr<vault::FileKeys> keys_;
};

}  // namespace quillo::store
