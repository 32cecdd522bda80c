#include "index/kept_texts.h"

#define ZDICT_STATIC_LINKING_ONLY
#include <zdict.h>

#include <algorithm>

namespace quillo::index {

namespace {

constexpr const char* kCreateTexts =
    "CREATE TABLE texts (rid INTEGER PRIMARY KEY, id TEXT NOT NULL, filename TEXT NOT NULL, "
    "summary TEXT NOT NULL, details TEXT NOT NULL, body BLOB NOT NULL)";
constexpr const char* kCreateView =
    "CREATE VIEW docs_text AS SELECT rid, id, filename, summary, details, "
    "quillo_unpack(body) AS body, NULL AS extra FROM texts";
constexpr const char* kGet = "SELECT id, filename, summary, details, body FROM texts WHERE rid = ?";
constexpr const char* kKeep =
    "INSERT INTO texts (rid, id, filename, summary, details, body) VALUES (?, ?, ?, ?, ?, ?)";
constexpr const char* kDrop = "DELETE FROM texts WHERE rid = ?";
constexpr const char* kClear = "DELETE FROM texts";

// No text the index is given comes near this; a frame that says more is not
// one of its own.
constexpr unsigned long long kMaxText = 1ull << 30;

// The dictionary's sample: the first 4 MiB of bodies (about a thousand of a
// few KiB), at most 16 KiB from the start of each, which trains in about a
// tenth of a second; bodies too short to teach anything are left out, and so
// is a filling of fewer than a hundred pieces.
constexpr std::size_t kSampleBytes = 4 << 20;
constexpr std::size_t kPieceBytes = 16 << 10;
constexpr std::size_t kMinPiece = 64;
constexpr std::size_t kMinPieces = 100;
// A larger dictionary packs the benchmark's texts hardly smaller.
constexpr std::size_t kDictBytes = 64 << 10;
// With the dictionary, level 3 packs the benchmark's bodies a tenth smaller
// than level 1 (1.17 KB against 1.31 KB a 4 KiB body; 1.81 KB alone) in
// about the same time; level 2 packs them between the two.
constexpr int kDictLevel = 3;
// The dictionary is kept when it packs the held-out pieces at most this
// share (in per cent) of their size without it.
constexpr std::size_t kUsefulPercent = 95;

struct FreeCCtx {
  void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

// The SQL function quillo_unpack(body) of the view.
void unpackFunction(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto* p = static_cast<Unpacker*>(sqlite3_user_data(ctx));
  const void* blob = sqlite3_value_blob(argv[0]);
  auto n = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
  std::size_t size = 0;
  char* text = blob ? p->unpack(blob, n, &size) : nullptr;
  if (text == nullptr) {
    sqlite3_result_error(ctx, "a kept text does not unpack", -1);
    return;
  }
  sqlite3_result_text64(ctx, text, size, sqlite3_free, SQLITE_UTF8);
}

}  // namespace

std::shared_ptr<const BodyDictionary> BodyDictionary::Make(std::string_view bytes, int level,
                                                           std::uint64_t filling) {
  auto dict = std::make_shared<BodyDictionary>();
  dict->id_ = ZDICT_getDictID(bytes.data(), bytes.size());
  dict->filling_ = filling;
  dict->c_.reset(ZSTD_createCDict(bytes.data(), bytes.size(), level));
  dict->d_.reset(ZSTD_createDDict(bytes.data(), bytes.size()));
  // Id 0 is a frame without a dictionary.
  if (dict->id_ == 0 || !dict->c_ || !dict->d_) return nullptr;
  return dict;
}

Result<std::string> PackBody(std::string_view text, const BodyDictionary* dict) {
  thread_local std::unique_ptr<ZSTD_CCtx, FreeCCtx> context(ZSTD_createCCtx());
  if (!context) return Fail("index: out of memory");
  std::string out(ZSTD_compressBound(text.size()), '\0');
  // The frame names the dictionary's id, and says its content's size.
  std::size_t n =
      dict ? ZSTD_compress_usingCDict(context.get(), out.data(), out.size(), text.data(),
                                      text.size(), dict->cdict())
           : ZSTD_compressCCtx(context.get(), out.data(), out.size(), text.data(), text.size(), 1);
  if (ZSTD_isError(n)) return Fail(std::string("index: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

std::shared_ptr<const BodyDictionary> TrainDictionary(std::string_view samples,
                                                      const std::vector<std::size_t>& sizes,
                                                      std::uint64_t filling) {
  if (sizes.size() < kMinPieces) return nullptr;
  // Every tenth piece is held out, to see what the dictionary does to text
  // it was not trained on.
  std::string trained;
  std::vector<std::size_t> trainedSizes;
  std::vector<std::string_view> held;
  std::size_t at = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    if (at + sizes[i] > samples.size()) return nullptr;
    std::string_view piece = samples.substr(at, sizes[i]);
    at += sizes[i];
    if (i % 10 == 9) {
      held.push_back(piece);
    } else {
      trained.append(piece);
      trainedSizes.push_back(piece.size());
    }
  }
  std::string bytes(kDictBytes, '\0');
  // One setting rather than zstd's search over several, which takes a few
  // times as long for a dictionary hardly better.
  ZDICT_fastCover_params_t params{};
  params.k = 200;
  params.d = 8;
  params.f = 20;
  params.accel = 1;
  params.zParams.compressionLevel = kDictLevel;
  std::size_t n = ZDICT_trainFromBuffer_fastCover(
      bytes.data(), bytes.size(), trained.data(), trainedSizes.data(),
      static_cast<unsigned>(trainedSizes.size()), params);
  if (ZDICT_isError(n)) return nullptr;
  auto dict = BodyDictionary::Make(std::string_view(bytes.data(), n), kDictLevel, filling);
  if (!dict) return nullptr;
  std::unique_ptr<ZSTD_CCtx, FreeCCtx> c(ZSTD_createCCtx());
  if (!c) return nullptr;
  std::string out(ZSTD_compressBound(kPieceBytes), '\0');
  std::size_t alone = 0, with = 0;
  for (std::string_view piece : held) {
    std::size_t a =
        ZSTD_compressCCtx(c.get(), out.data(), out.size(), piece.data(), piece.size(), 1);
    std::size_t w = ZSTD_compress_usingCDict(c.get(), out.data(), out.size(), piece.data(),
                                             piece.size(), dict->cdict());
    if (ZSTD_isError(a) || ZSTD_isError(w)) return nullptr;
    alone += a;
    with += w;
  }
  if (with * 100 > alone * kUsefulPercent) return nullptr;
  return dict;
}

char* Unpacker::unpack(const void* blob, std::size_t n, std::size_t* size) {
  unsigned long long want = ZSTD_getFrameContentSize(blob, n);
  if (want == ZSTD_CONTENTSIZE_ERROR || want == ZSTD_CONTENTSIZE_UNKNOWN || want > kMaxText) {
    return nullptr;
  }
  const unsigned id = ZSTD_getDictID_fromFrame(blob, n);
  if (id != 0 && (!dict_ || id != dict_->id())) return nullptr;
  auto* out = static_cast<char*>(sqlite3_malloc64(want + 1));
  if (out == nullptr) return nullptr;
  std::size_t got =
      id != 0 ? ZSTD_decompress_usingDDict(d_.get(), out, want + 1, blob, n, dict_->ddict())
              : ZSTD_decompressDCtx(d_.get(), out, want + 1, blob, n);
  if (ZSTD_isError(got) || got != want) {
    sqlite3_free(out);
    return nullptr;
  }
  *size = got;
  return out;
}

DictionaryTrainer::DictionaryTrainer() : thread_([this] { run(); }) {}

DictionaryTrainer::~DictionaryTrainer() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  work_.notify_all();
  thread_.join();
}

std::shared_ptr<const BodyDictionary> DictionaryTrainer::Offer(std::string_view body) {
  MutexLock lock(mu_);
  if (phase_ != Phase::Sampling) return dict_;
  if (body.size() >= kMinPiece) {
    const std::size_t take = std::min(body.size(), kPieceBytes);
    sample_.bytes.append(body.substr(0, take));
    sample_.sizes.push_back(take);
  }
  if (sample_.bytes.size() >= kSampleBytes) hand();
  return nullptr;
}

void DictionaryTrainer::hand() {
  sample_.filling = filling_;
  handed_ = std::move(sample_);
  sample_ = Sample{};
  phase_ = Phase::Handed;
  work_.notify_one();
}

void DictionaryTrainer::Settle() {
  MutexLock lock(mu_);
  if (phase_ == Phase::Sampling) hand();
}

std::uint64_t DictionaryTrainer::Reset() {
  MutexLock lock(mu_);
  ++filling_;
  phase_ = Phase::Sampling;
  sample_ = Sample{};
  handed_.reset();
  dict_.reset();
  done_.notify_all();
  return filling_;
}

std::uint64_t DictionaryTrainer::Filling() {
  MutexLock lock(mu_);
  return filling_;
}

std::shared_ptr<const BodyDictionary> DictionaryTrainer::Current() {
  MutexLock lock(mu_);
  return dict_;
}

void DictionaryTrainer::Await() {
  MutexLock lock(mu_);
  while (!stop_ && phase_ == Phase::Handed) done_.wait(lock);
}

void DictionaryTrainer::run() {
  for (;;) {
    Sample sample;
    {
      MutexLock lock(mu_);
      while (!stop_ && !handed_) work_.wait(lock);
      if (stop_) return;
      sample = std::move(*handed_);
      handed_.reset();
    }
    // Bounded by the sample's size; no lock is held meanwhile.
    auto dict = TrainDictionary(sample.bytes, sample.sizes, sample.filling);
    {
      MutexLock lock(mu_);
      // A filling that Clear ended gets nothing: its bodies are not the
      // next user's.
      if (sample.filling == filling_ && phase_ == Phase::Handed) {
        dict_ = std::move(dict);
        phase_ = Phase::Done;
      }
    }
    done_.notify_all();
  }
}

Result<void> KeptTexts::Open(sqlite3* db) {
  db_ = db;
  if (!unpacker_.ok()) return Fail("index: out of memory");
  if (sqlite3_create_function(db, "quillo_unpack", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                              &unpacker_, unpackFunction, nullptr, nullptr) != SQLITE_OK) {
    return Fail(Error::Prefix("index: ", dbError(db)));
  }
  for (const char* sql : {kCreateTexts, kCreateView}) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return Fail(Error::Prefix("index: ", dbError(db)));
    }
  }
  for (auto [stmt, sql] : {std::pair{&get_, kGet}, std::pair{&keep_, kKeep},
                           std::pair{&drop_, kDrop}, std::pair{&clear_, kClear}}) {
    if (auto r = prepare(db, sql, *stmt); !r) return r;
  }
  return Ok();
}

Result<void> KeptTexts::Keep(sqlite3_int64 rid, const IndexDoc& doc, std::string_view packedBody) {
  Use u(keep_);
  int rc = sqlite3_bind_int64(u.get(), 1, rid);
  const std::string* texts[] = {&doc.ID, &doc.Filename, &doc.Summary, &doc.Details};
  for (int i = 0; i < 4 && rc == SQLITE_OK; ++i) rc = bindText(u.get(), i + 2, *texts[i]);
  if (rc == SQLITE_OK) {
    rc = sqlite3_bind_blob64(u.get(), 6, packedBody.data(), packedBody.size(), SQLITE_STATIC);
  }
  if (rc != SQLITE_OK || sqlite3_step(u.get()) != SQLITE_DONE) return Fail(dbError(db_));
  return Ok();
}

Result<std::optional<IndexDoc>> KeptTexts::Get(sqlite3_int64 rid) {
  Use u(get_);
  sqlite3_stmt* s = u.get();
  if (sqlite3_bind_int64(s, 1, rid) != SQLITE_OK) return Fail(dbError(db_));
  int rc = sqlite3_step(s);
  if (rc == SQLITE_DONE) return std::optional<IndexDoc>();
  if (rc != SQLITE_ROW) return Fail(dbError(db_));
  IndexDoc old;
  old.ID = columnText(s, 0);
  old.Filename = columnText(s, 1);
  old.Summary = columnText(s, 2);
  old.Details = columnText(s, 3);
  std::size_t size = 0;
  std::unique_ptr<char, decltype(&sqlite3_free)> body(
      unpacker_.unpack(sqlite3_column_blob(s, 4),
                       static_cast<std::size_t>(sqlite3_column_bytes(s, 4)), &size),
      sqlite3_free);
  if (!body) return Fail("index: a kept text does not unpack");
  old.Body.assign(body.get(), size);
  return std::optional<IndexDoc>(std::move(old));
}

Result<void> KeptTexts::run(const Stmt& s, sqlite3_int64 rid) {
  Use u(s);
  if ((rid >= 0 && sqlite3_bind_int64(u.get(), 1, rid) != SQLITE_OK) ||
      sqlite3_step(u.get()) != SQLITE_DONE) {
    return Fail(dbError(db_));
  }
  return Ok();
}

Result<void> KeptTexts::Drop(sqlite3_int64 rid) { return run(drop_, rid); }
Result<void> KeptTexts::Clear() { return run(clear_, -1); }

}  // namespace quillo::index
