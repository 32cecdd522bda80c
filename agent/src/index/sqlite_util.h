// Small owners and helpers around SQLite's C API, shared by the index's
// files: handles that close and finalise themselves, and a statement's use
// that resets it.
#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillo::index {

struct CloseDB {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DBHandle = std::unique_ptr<sqlite3, CloseDB>;

struct Finalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, Finalize>;

inline Error dbError(sqlite3* db) { return Error(sqlite3_errmsg(db)); }

// Prepares a statement that lives as long as the connection; "index: <reason>"
// on failure.
inline Result<void> prepare(sqlite3* db, const char* sql, Stmt& into) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
    return Fail(Error::Prefix("index: ", dbError(db)));
  }
  into.reset(st);
  return Ok();
}

// Resets a prepared statement and drops its bindings when a use of it ends,
// so the next use starts clean and no bound text outlives its owner.
class Use {
 public:
  explicit Use(const Stmt& s) : s_(s.get()) {}
  ~Use() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_;
};

// Binds a text without copying it: the text must outlive the Use.
inline int bindText(sqlite3_stmt* s, int i, std::string_view text) {
  return sqlite3_bind_text64(s, i, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

inline std::string columnText(sqlite3_stmt* s, int i) {
  const unsigned char* p = sqlite3_column_text(s, i);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
}

}  // namespace quillo::index
