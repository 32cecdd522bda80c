// The signed-in user's cached document list, the filters of the list request
// answered from it, and the gathering of one document's texts for the index.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/proxy.h"
#include "base/json.h"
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
class docList {
 public:
  // A list of `rows` (JSON objects, in the saved order) for namespace `ns`.
  static std::shared_ptr<const docList> make(std::string ns, std::vector<Json> rows);

  const std::string& ns() const { return ns_; }
  const std::vector<Json>& rows() const { return rows_; }
  // The row of `id`, or nullptr. A row whose id is not a text is filed under
  // the empty text; of several rows with one id the last one wins.
  const Json* byID(std::string_view id) const;

  // The rows the list request asks for with `q` ("limit", "ids", "doc_type",
  // "source", "batch_id"), in list order; they point into this list.
  std::vector<const Json*> filter(const Query& q) const;
  // The "doc_type" text of the row of `id`, or empty.
  std::string docType(std::string_view id) const;

  docList(const docList&) = delete;
  docList& operator=(const docList&) = delete;

 private:
  docList(std::string ns, std::vector<Json> rows);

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

}  // namespace quillo::agent
