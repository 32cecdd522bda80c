// The signed-in user's cached document list, the filters of the list request
// answered from it, and the gathering of one document's texts for the index.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "agent/services/cache_layout.h"
#include "agent/services/identity.h"
#include "base/error.h"
#include "base/json.h"
#include "base/tasks.h"
#include "base/thread_annotations.h"
#include "http/query.h"
#include "index/index.h"
#include "store/store.h"

namespace quillo::agent {

// Caps on what one document gives the index.
inline constexpr std::size_t kDetailsCap = 256 << 10;
inline constexpr int kFlattenDepth = 6;
inline constexpr std::size_t kBodyCap = 2 << 20;

// The document list of one user. Never changed once made: it is replaced
// whole, so a reader may keep using a list while another one is installed,
// from any thread. Each row is kept as its MessagePack (members in the order
// received, numbers of the same type and value, texts byte for byte) and
// decoded when asked for; the ids and the members the filters compare are
// kept beside the rows, so that filtering and looking up decode no row.
class DocList {
 public:
  // The rows in list order, each decoded when read.
  class Rows {
   public:
    class Iterator {
     public:
      using value_type = Json;
      using difference_type = std::ptrdiff_t;
      Json operator*() const { return list_->row(i_); }
      Iterator& operator++() {
        ++i_;
        return *this;
      }
      bool operator==(const Iterator&) const = default;

     private:
      friend class Rows;
      Iterator(const DocList* list, std::size_t i) : list_(list), i_(i) {}
      const DocList* list_;
      std::size_t i_;
    };

    std::size_t size() const { return list_->starts_.size() - 1; }
    bool empty() const { return size() == 0; }
    Json operator[](std::size_t i) const { return list_->row(i); }
    Iterator begin() const { return {list_, 0}; }
    Iterator end() const { return {list_, size()}; }

   private:
    friend class DocList;
    explicit Rows(const DocList* list) : list_(list) {}
    const DocList* list_;
  };

  // The order of a decoded row's members: as received, or sorted by name in
  // every object, as the wire writes a map (decoded straight into that order).
  enum class Members : std::uint8_t { AsReceived, Sorted };

  // A list of `rows` (JSON objects, in the saved order) for namespace `ns`.
  static std::shared_ptr<const DocList> make(std::string ns, const std::vector<Json>& rows);

  const std::string& ns() const { return ns_; }
  Rows rows() const { return Rows(this); }
  // The row of `id`, decoded, or nullptr. A row whose id is not a text is
  // filed under the empty text; of several rows with one id the last one
  // wins.
  std::unique_ptr<const Json> byID(std::string_view id) const;

  // The rows the list request asks for with `q` ("limit", "ids", "doc_type",
  // "source", "batch_id"), in list order, decoded with their members in the
  // order given.
  std::vector<Json> filter(const http::Query& q, Members members = Members::AsReceived) const;
  // The "doc_type" text of the row of `id`, or empty.
  std::string docType(std::string_view id) const;
  // The id of row `i` as a record reads it (the last member named "id" in
  // any letter case), when that is a text.
  std::optional<std::string> recordID(std::size_t i) const;

  DocList(const DocList&) = delete;
  DocList& operator=(const DocList&) = delete;

 private:
  // The members the filters compare, in this order.
  static constexpr std::size_t kDocType = 0, kSource = 1, kBatchID = 2;
  using Fields = std::array<std::uint32_t, 3>;  // indexes into texts_
  // What a row's record id is: its "id" text, none (or no text), or another
  // member (a name in other letters, read from the row).
  enum class RecordID : std::uint8_t { Text, None, Other };

  DocList(std::string ns, const std::vector<Json>& rows);
  Json row(std::size_t i) const;
  std::string_view blob(std::size_t i) const;
  std::string_view idOf(std::size_t i) const;
  // The positions of the rows of `id`, in list order.
  std::span<const std::uint32_t> rowsOf(std::string_view id) const;
  // The position of the last row of `id`.
  std::optional<std::size_t> find(std::string_view id) const;

  std::string ns_;
  std::string blobs_;                // the rows' MessagePack, one after another
  std::vector<std::size_t> starts_;  // row i is [starts_[i], starts_[i + 1]) of blobs_
  std::string ids_;                  // the rows' "id" texts (empty: none), one after another
  std::vector<std::size_t> idStarts_;
  // Rows ordered by id, the rows of one id in list order (a list holds far
  // fewer than 2^32 rows).
  std::vector<std::uint32_t> byID_;
  // Each distinct text of the filtered members, sorted; a member that is
  // missing or no text counts as the empty one, the first.
  std::vector<std::string> texts_;
  std::vector<Fields> fields_;  // of each row
  std::vector<RecordID> recordIDs_;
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

// The "file_size_bytes" of the document's row in `list` (none: no list), or
// -1 when there is no such row or number.
std::int64_t rowFileSize(const DocList* list, std::string_view docID);

// The most bytes the store may take for the document's file: its row's
// "file_size_bytes" with a margin, or `capBytes` for a document that `list`
// (none: no list) does not size.
std::int64_t fileLimit(const DocList* list, std::string_view docID, std::int64_t capBytes);

// The document list of the signed-in user, as the offline answers and the
// search read it: one user's list at a time, replaced whole, and the index
// holds the documents of that user only. Safe for any thread. `mu_` guards
// the current list (a pointer swap); `indexMu_` pairs the list with the
// index: it is held while the list changes owner and the index is emptied
// (which drops the puts queued for its shards' writers), and around every
// write and search of the index and every put a load queues, so that a
// writer of another user never reaches it.
class LoadedDocs {
 public:
  using LogFunc = std::function<void(std::string_view)>;
  // Stops, and waits for, the background work that writes for a user other
  // than the namespace given (empty: any user).
  using StopWriters = std::function<void(std::string_view keepNs)>;

  // The store, the index and the task group outlive it.
  LoadedDocs(const store::Store& st, index::Index& idx, TaskGroup& background, LogFunc log,
             StopWriters stopOthers = {});
  LoadedDocs(const LoadedDocs&) = delete;
  LoadedDocs& operator=(const LoadedDocs&) = delete;

  // The loaded list when it is this user's; else nullptr.
  std::shared_ptr<const DocList> docsFor(const std::optional<Ident>& id);
  // Installs the user's list; when the list was another user's (or none),
  // their writers are stopped first and the index is emptied.
  void setDocs(const Ident& id, const std::vector<Json>& rows);
  // Replaces the loaded list while it is this user's; false, and nothing
  // changes, once it is not.
  bool refreshDocs(const Ident& id, const std::vector<Json>& rows);
  // Installs the user's saved list and indexes it in the background, unless
  // it is the current one already: one task reads the rows in list order
  // and queues them to the index's shards, whose writers put them side by
  // side, each shard's newest first.
  void loadDocs(const Ident& id);
  // Puts a document of namespace `ns` into the index, or takes one out, while
  // the loaded list is that namespace's; false when it is not.
  bool put(std::string_view ns, const index::IndexDoc& doc);
  void remove(std::string_view ns, std::string_view docID);
  // The index's hits for the user's query (any word with `anyWord`, else
  // Index::Search); an error when the loaded list is not this user's.
  Result<std::vector<index::Hit>> search(const Ident& id, std::string_view query, int limit,
                                         bool anyWord = false);
  // Forgets the loaded list, and empties the index, when it is namespace
  // `ns`'s.
  void forget(std::string_view ns);
  // Stops the writers of every user, then forgets the loaded list, whoever's
  // it is, and empties the index.
  void forgetAll();

 private:
  // setDocs; the list installed.
  std::shared_ptr<const DocList> switchTo(const Ident& id, const std::vector<Json>& rows);
  // With indexMu_ held: whether the loaded list is namespace `ns`'s.
  bool owns(std::string_view ns) QUILLO_REQUIRES(indexMu_);
  // With indexMu_ held: a document put or removed by someone else while a
  // load runs; the load leaves it alone (what it read may be older).
  void written(std::string_view docID) QUILLO_REQUIRES(indexMu_);
  // With indexMu_ held: a new load begins, or none runs any more.
  void beginLoad() QUILLO_REQUIRES(indexMu_);
  void endLoad() QUILLO_REQUIRES(indexMu_);

  const store::Store& store_;
  index::Index& idx_;
  TaskGroup& background_;
  LogFunc log_;
  StopWriters stopOthers_;
  // Pairs the list with the index: every write and search of `idx_` holds it.
  Mutex indexMu_ QUILLO_ACQUIRED_BEFORE(mu_);
  Mutex mu_;
  std::shared_ptr<const DocList> docs_ QUILLO_GUARDED_BY(mu_);  // one user's loaded list, or none
  // The load that fills the index (0: none), and the documents written by
  // others since it began. A load whose number is not the current one stops.
  std::uint64_t load_ QUILLO_GUARDED_BY(indexMu_) = 0;
  std::uint64_t loads_ QUILLO_GUARDED_BY(indexMu_) = 0;
  std::unordered_set<std::string> writtenSinceLoad_ QUILLO_GUARDED_BY(indexMu_);
};

}  // namespace quillo::agent
