#include "index/kept_texts.h"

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

Result<std::string> PackBody(std::string_view text) {
  struct FreeC {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
  };
  thread_local std::unique_ptr<ZSTD_CCtx, FreeC> context(ZSTD_createCCtx());
  if (!context) return Fail("index: out of memory");
  std::string out(ZSTD_compressBound(text.size()), '\0');
  std::size_t n =
      ZSTD_compressCCtx(context.get(), out.data(), out.size(), text.data(), text.size(), 1);
  if (ZSTD_isError(n)) return Fail(std::string("index: ") + ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

char* Unpacker::unpack(const void* blob, std::size_t n, std::size_t* size) {
  unsigned long long want = ZSTD_getFrameContentSize(blob, n);
  if (want == ZSTD_CONTENTSIZE_ERROR || want == ZSTD_CONTENTSIZE_UNKNOWN || want > kMaxText) {
    return nullptr;
  }
  auto* out = static_cast<char*>(sqlite3_malloc64(want + 1));
  if (out == nullptr) return nullptr;
  std::size_t got = ZSTD_decompressDCtx(d_.get(), out, want + 1, blob, n);
  if (ZSTD_isError(got) || got != want) {
    sqlite3_free(out);
    return nullptr;
  }
  *size = got;
  return out;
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
