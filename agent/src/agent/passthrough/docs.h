// The signed-in user's cached document list, the filters of the list request
// answered from it, and the gathering of one document's texts for the index.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/services/identity.h"
#include "base/json.h"
#include "base/tasks.h"
#include "http/query.h"
#include "index/index.h"
#include "store/store.h"

namespace quillo::agent {

// Store keys of a user's namespace read here.
inline constexpr std::string_view kListKey = "desktop:list";

// Caps on what one document gives the index.
inline constexpr std::size_t kDetailsCap = 256 << 10;
inline constexpr int kFlattenDepth = 6;
inline constexpr std::size_t kBodyCap = 2 << 20;

// The document list of one user. Never changed once made: it is replaced
// whole, so a reader may keep using a list while another one is installed.
class DocList {
 public:
  // A list of `rows` (JSON objects, in the saved order) for namespace `ns`.
  static std::shared_ptr<const DocList> make(std::string ns, std::vector<Json> rows);

  const std::string& ns() const { return ns_; }
  const std::vector<Json>& rows() const { return rows_; }
  // The row of `id`, or nullptr. A row whose id is not a text is filed under
  // the empty text; of several rows with one id the last one wins.
  const Json* byID(std::string_view id) const;

  // The rows the list request asks for with `q` ("limit", "ids", "doc_type",
  // "source", "batch_id"), in list order; they point into this list.
  std::vector<const Json*> filter(const http::Query& q) const;
  // The "doc_type" text of the row of `id`, or empty.
  std::string docType(std::string_view id) const;

  DocList(const DocList&) = delete;
  DocList& operator=(const DocList&) = delete;

 private:
  DocList(std::string ns, std::vector<Json> rows);

  std::string ns_;
  std::vector<Json> rows_;
  std::unordered_map<std::string, const Json*> byID_;
};

// A member of `row` when it is a text, else empty.
std::string rowText(const Json& row, std::string_view name);

// The row as compact JSON with the members of every object sorted by name, so
// that equal rows give equal texts.
std::string rowVersion(const Json& row);

// Appends the texts of `value` to `b`, one per line, leaving out ids, times,
// states, digests and other texts that say nothing about the document.
void flatten(std::string& b, std::string_view key, const Json& value, int depth);

// What the index gets for `row`, from the stored details and text in namespace
// `ns`; none when the details are not stored.
std::optional<index::IndexDoc> indexDoc(const store::Store& st, std::string_view ns,
                                        const Json& row);

// The document list of the signed-in user, as the offline answers and the
// search read it: one user's list at a time, replaced whole. Safe for any
// thread; one lock guards the current list.
class LoadedDocs {
 public:
  using LogFunc = std::function<void(std::string_view)>;

  // The store, the index and the task group outlive it.
  LoadedDocs(const store::Store& st, index::Index& idx, TaskGroup& background, LogFunc log);
  LoadedDocs(const LoadedDocs&) = delete;
  LoadedDocs& operator=(const LoadedDocs&) = delete;

  // The loaded list when it is this user's; else nullptr.
  std::shared_ptr<const DocList> docsFor(const std::optional<Ident>& id);
  void setDocs(const Ident& id, std::vector<Json> rows);
  // Installs the user's saved list and indexes it in the background, unless
  // it is the current one already.
  void loadDocs(const Ident& id);
  // Forgets the loaded list when it is namespace `ns`'s.
  void forget(std::string_view ns);
  // Forgets the loaded list, whoever's it is.
  void forgetAll();

 private:
  const store::Store& store_;
  index::Index& idx_;
  TaskGroup& background_;
  LogFunc log_;
  std::mutex mu_;
  std::shared_ptr<const DocList> docs_;  // mu_: one user's loaded list, or none
};

}  // namespace quillo::agent
