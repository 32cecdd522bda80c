/*
 * Walks the server's document list page by page and gathers its rows without duplicates. The
 * caller alternates next() and add() until next() gives none, then calls take(). add() checks the
 * whole body before it changes a member, so a refused page leaves the cursor and the counts
 * untouched.
 */
#include "agent/sync/list.h"

#include <algorithm>

#include "agent/passthrough/docs.h"
#include "http/query.h"

namespace quillo::agent {

const Error& ErrListTooLong() {
  static const Error e("document list: longer than the agent keeps");
  return e;
}

std::optional<std::string> ListPager::next() const {
  if (done_ || pages_ >= bounds_.pages) return std::nullopt;
  std::string path = "/api/documents?limit=" + std::to_string(kListPageRows);
  if (!createdAt_.empty()) {
    path += "&before=" + http::formEncode(createdAt_) + "&before_id=" + http::formEncode(id_);
  }
  return path;
}

std::size_t ListPager::budget(std::size_t pageLimit) const {
  // The inner min keeps the unsigned subtraction from wrapping: with a bound of 100 and 70 taken,
  // a pageLimit of 50 gives 30.
  return std::min(pageLimit, bounds_.bytes - std::min(bounds_.bytes, bytes_));
}

Result<void> ListPager::add(std::string_view body) {
  if (body.size() > bounds_.bytes - std::min(bounds_.bytes, bytes_)) return Fail(ErrListTooLong());
  auto parsed = ParseJSON(body);
  if (!parsed) return Fail(parsed.error());
  if (!parsed->is_object()) return Fail("document list: not a JSON object");
  const Json* docs = Member(*parsed, "documents");
  static const Json kNone = Json::array();
  if (docs == nullptr || docs->is_null()) docs = &kNone;
  if (!docs->is_array()) return Fail("document list: \"documents\" is not an array");
  for (const Json& row : *docs) {
    if (!row.is_object()) return Fail("document list: a row is not a JSON object");
  }

  // Counts new ids without touching seen_; `page` catches repeats within the body, so ids a, a, b
  // with b already seen count as 1.
  std::size_t fresh = 0;
  {
    std::unordered_set<std::string> page;
    for (const Json& row : *docs) {
      std::string id = rowText(row, "id");
      if (!id.empty() && !seen_.contains(id) && page.insert(id).second) ++fresh;
    }
  }
  if (fresh > bounds_.rows - std::min(bounds_.rows, rows_.size())) return Fail(ErrListTooLong());

  ++pages_;
  bytes_ += body.size();
  std::size_t added = 0;
  for (const Json& row : *docs) {
    std::string id = rowText(row, "id");
    if (id.empty() || !seen_.insert(id).second) continue;
    rows_.push_back(row);
    ++added;
  }
  // A full page of known rows also ends the list, else a server that ignores the cursor would be
  // asked again up to the page bound.
  if (docs->size() < kListPageRows || added == 0) {
    done_ = true;
    return Ok();
  }
  // The cursor comes from the last row as received, new or not.
  const Json& last = docs->back();
  createdAt_ = rowText(last, "created_at");
  id_ = rowText(last, "id");
  return Ok();
}

std::vector<Json> ListPager::take() {
  std::vector<Json> out = std::move(rows_);
  rows_.clear();
  seen_.clear();
  return out;
}

}  // namespace quillo::agent
