// The texts of the indexed rows, kept beside the full-text table: the table
// indexes them and does not keep them. They are kept in the table "texts",
// the body compressed (which halves the memory of the index), and FTS5 reads
// them, for the snippets and the row's fields, through the view "docs_text".
// A row leaves the full-text table by a 'delete' given the values it went in
// with, which are made again from here.
//
// A body of a few KiB compressed alone holds every word it uses in full once;
// a dictionary trained from the user's own first bodies holds the words and
// phrases they share, which each frame then names in a few bytes (a quarter
// smaller). The dictionary lives in memory only, for one filling of the
// index: Clear drops it, so one user's texts never compress another's.
#pragma once

#include <sqlite3.h>
#include <zstd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/thread_annotations.h"
#include "index/index.h"
#include "index/sqlite_util.h"

namespace quillo::index {

// A trained dictionary, read-only once made and shared by every thread that
// packs or unpacks with it.
class BodyDictionary {
 public:
  // From the dictionary's bytes (as ZDICT made them), compressing at
  // `level`, for filling `filling` of its index; none when zstd refuses it.
  static std::shared_ptr<const BodyDictionary> Make(std::string_view bytes, int level,
                                                    std::uint64_t filling);
  // The id every frame packed with it carries.
  unsigned id() const { return id_; }
  std::uint64_t filling() const { return filling_; }
  const ZSTD_CDict* cdict() const { return c_.get(); }
  const ZSTD_DDict* ddict() const { return d_.get(); }

 private:
  struct FreeC {
    void operator()(ZSTD_CDict* c) const { ZSTD_freeCDict(c); }
  };
  struct FreeD {
    void operator()(ZSTD_DDict* d) const { ZSTD_freeDDict(d); }
  };
  unsigned id_ = 0;
  std::uint64_t filling_ = 0;
  std::unique_ptr<ZSTD_CDict, FreeC> c_;
  std::unique_ptr<ZSTD_DDict, FreeD> d_;
};

// A body compressed as it is kept, on any thread (each has its own context),
// with the dictionary when one is given (at the dictionary's level). Alone at
// the fastest level: it compresses text about as well as the slower ones.
Result<std::string> PackBody(std::string_view text, const BodyDictionary* dict = nullptr);

// Trains a dictionary from `samples` (the pieces' sizes in `sizes`, one after
// another) for filling `filling`. None when zstd fails, or when the
// dictionary would not pack the pieces it was not trained on (every tenth)
// noticeably smaller.
std::shared_ptr<const BodyDictionary> TrainDictionary(std::string_view samples,
                                                      const std::vector<std::size_t>& sizes,
                                                      std::uint64_t filling);

// Gives the bodies back. Not safe for concurrent use: its owner's lock covers
// it, as it covers the connection.
class Unpacker {
 public:
  Unpacker() : d_(ZSTD_createDCtx()) {}
  bool ok() const { return d_ != nullptr; }

  // Into a buffer of sqlite3_malloc64's, which the caller frees; nullptr when
  // the blob is not a whole frame made by PackBody, alone or with the
  // dictionary in use (a frame that names another dictionary is damaged).
  char* unpack(const void* blob, std::size_t n, std::size_t* size);
  // The dictionary the frames that name one were packed with (none: no frame
  // may name one).
  void use(std::shared_ptr<const BodyDictionary> dict) { dict_ = std::move(dict); }
  const std::shared_ptr<const BodyDictionary>& dictionary() const { return dict_; }

 private:
  struct FreeD {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
  };
  std::unique_ptr<ZSTD_DCtx, FreeD> d_;
  std::shared_ptr<const BodyDictionary> dict_;
};

// Trains the dictionary of each filling of the index, once, from the first
// bodies it is shown, on a thread of its own, so that neither the packing
// threads nor the shards wait for it. Safe for concurrent use; its lock is
// taken alone, or after the shards' (by Clear).
class DictionaryTrainer {
 public:
  DictionaryTrainer();
  ~DictionaryTrainer();
  DictionaryTrainer(const DictionaryTrainer&) = delete;
  DictionaryTrainer& operator=(const DictionaryTrainer&) = delete;

  // The dictionary to pack this body with, or none yet; while there is none,
  // the body's start joins the sample, and the sample once full goes to be
  // trained on.
  std::shared_ptr<const BodyDictionary> Offer(std::string_view body) QUILLO_EXCLUDES(mu_);
  // Drops the dictionary and the sample (a training under way is discarded)
  // and begins a new filling, whose number it returns.
  std::uint64_t Reset() QUILLO_EXCLUDES(mu_);
  // The filling's bodies are all in (a load ended): a sample that never
  // filled goes to be trained on as it is, rather than staying in memory
  // for the puts that may follow.
  void Settle() QUILLO_EXCLUDES(mu_);
  std::uint64_t Filling() QUILLO_EXCLUDES(mu_);
  // For the tests: the current dictionary, and a wait until the sample
  // handed over, if any, is trained on.
  std::shared_ptr<const BodyDictionary> Current() QUILLO_EXCLUDES(mu_);
  void Await() QUILLO_EXCLUDES(mu_);

 private:
  void run() QUILLO_EXCLUDES(mu_);
  // Hands the sample to the trainer's thread.
  void hand() QUILLO_REQUIRES(mu_);

  // Sampling: the first bodies are being kept. Handed: the sample waits for
  // the trainer or is being trained on. Done: the filling has its dictionary,
  // or training failed and it packs without one.
  enum class Phase { Sampling, Handed, Done };
  struct Sample {
    std::uint64_t filling = 0;
    std::string bytes;
    std::vector<std::size_t> sizes;
  };
  Mutex mu_;
  CondVar work_;  // a sample is handed over, or the trainer stops
  CondVar done_;  // a training ended
  std::uint64_t filling_ QUILLO_GUARDED_BY(mu_) = 1;
  Phase phase_ QUILLO_GUARDED_BY(mu_) = Phase::Sampling;
  Sample sample_ QUILLO_GUARDED_BY(mu_);  // of the current filling
  std::optional<Sample> handed_ QUILLO_GUARDED_BY(mu_);
  std::shared_ptr<const BodyDictionary> dict_ QUILLO_GUARDED_BY(mu_);
  bool stop_ QUILLO_GUARDED_BY(mu_) = false;
  std::thread thread_;  // last: started once the rest is made
};

// The table "texts", the view "docs_text" (id, filename, summary, details,
// body, and NULL for the variants column, which nothing reads) and the SQL
// function quillo_unpack(body) it uses. Every method runs inside its caller's
// transaction. It must outlive every statement of the connection that reads
// the view.
class KeptTexts {
 public:
  // Creates the table, the view and the function on `db`; "index: <reason>"
  // on failure. `db` outlives it.
  Result<void> Open(sqlite3* db);

  // Keeps the document's texts, its body as PackBody packed it, under row
  // id `rid`, where none are kept.
  Result<void> Keep(sqlite3_int64 rid, const IndexDoc& doc, std::string_view packedBody);
  // The texts kept under `rid` (DocType empty), or none.
  Result<std::optional<IndexDoc>> Get(sqlite3_int64 rid);
  Result<void> Drop(sqlite3_int64 rid);
  Result<void> Clear();
  // The dictionary that the kept bodies packed with one use.
  void use(std::shared_ptr<const BodyDictionary> dict) { unpacker_.use(std::move(dict)); }
  const std::shared_ptr<const BodyDictionary>& dictionary() const { return unpacker_.dictionary(); }

 private:
  Result<void> run(const Stmt& s, sqlite3_int64 rid);

  sqlite3* db_ = nullptr;
  Unpacker unpacker_;  // before the statements, which may use it until finalised
  Stmt get_, keep_, drop_, clear_;
};

}  // namespace quillo::index
