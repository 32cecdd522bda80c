#include "agent/sync/list.h"

#include "agent/passthrough/docs.h"
#include "http/query.h"

namespace quillo::agent {

std::optional<std::string> ListPager::next() const {
  if (done_ || pages_ >= maxPages_) return std::nullopt;
  std::string path = "/api/documents?limit=" + std::to_string(kListPageRows);
  if (!createdAt_.empty()) {
    path += "&before=" + http::formEncode(createdAt_) + "&before_id=" + http::formEncode(id_);
  }
  return path;
}

Result<void> ListPager::add(std::string_view body) {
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

  ++pages_;
  std::size_t added = 0;
  for (const Json& row : *docs) {
    std::string id = rowText(row, "id");
    if (id.empty() || !seen_.insert(id).second) continue;
    rows_.push_back(row);
    ++added;
  }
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
