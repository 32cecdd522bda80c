// Fuzzes the cached document list with the rows a server may send: any JSON
// array, rows of any shape. Each row must read back as it was given, byte for
// byte once written out, and decoded sorted as a map sorts it; the look-up by
// id must give the last row of that id, a filter on a row's document type
// only rows of that type, and one on ids exactly the rows of those ids.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agent/passthrough/docs.h"
#include "base/json.h"
#include "base/strings.h"

using quillo::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = quillo::ParseJSON(in);
  if (!v) return 0;
  std::vector<Json> rows;
  if (v->is_array()) {
    rows.assign(v->begin(), v->end());
  } else {
    rows.push_back(*v);
  }
  auto list = quillo::agent::DocList::make("ns", rows);
  if (list->rows().size() != rows.size()) std::abort();

  std::unordered_map<std::string, std::size_t> last;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (quillo::EncodeJSON(list->rows()[i]) != quillo::EncodeJSON(rows[i])) std::abort();
    last[quillo::agent::rowText(rows[i], "id")] = i;
  }
  for (const auto& [id, i] : last) {
    auto row = list->byID(id);
    if (row == nullptr || quillo::EncodeJSON(*row) != quillo::EncodeJSON(rows[i])) std::abort();
    if (list->docType(id) != quillo::agent::rowText(rows[i], "doc_type")) std::abort();
  }
  // Decoded straight into sorted members, as the offline answer writes them:
  // the same as sorting a row decoded as received.
  const auto sorted = list->filter({{"limit", "1000"}}, quillo::agent::DocList::Members::Sorted);
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (quillo::EncodeJSON(sorted[i]) != quillo::EncodeJSON(Json(quillo::JsonMap(rows[i])))) {
      std::abort();
    }
  }
  // An empty wanted value filters nothing.
  const std::string type = rows.empty() ? "" : quillo::agent::rowText(rows.front(), "doc_type");
  if (!type.empty()) {
    for (const Json& row : list->filter({{"doc_type", type}, {"limit", "1000"}})) {
      if (quillo::agent::rowText(row, "doc_type") != type) std::abort();
    }
  }
  // The first and the last row's ids, where the list of ids can name them (no
  // comma, nothing trimmed): every row of either id, in list order.
  std::unordered_set<std::string> named;
  std::string ids;
  for (std::size_t i : {std::size_t{0}, rows.size() - 1}) {
    if (rows.empty()) break;
    const std::string id = quillo::agent::rowText(rows[i], "id");
    if (id.empty() || id.find(',') != std::string::npos || quillo::TrimSpace(id) != id) continue;
    if (named.insert(id).second) ids += (ids.empty() ? "" : ",") + id;
  }
  if (!ids.empty()) {
    std::vector<std::string> want;
    for (const Json& row : rows) {
      if (named.contains(quillo::agent::rowText(row, "id")))
        want.push_back(quillo::EncodeJSON(row));
    }
    if (want.size() > 1000) want.resize(1000);
    const auto got = list->filter({{"ids", ids}, {"limit", "1000"}});
    if (got.size() != want.size()) std::abort();
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (quillo::EncodeJSON(got[i]) != want[i]) std::abort();
    }
  }
  return 0;
}
