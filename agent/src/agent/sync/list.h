// The paging of the document list: which page to ask for next, and the rows
// gathered so far. Kept apart from the requests so that every way a server
// can page badly is testable without one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quillo::agent {

inline constexpr std::size_t kListPageRows = 500;
inline constexpr int kListMaxPages = 400;

// Gathers the list from its pages. Each row is kept once, by its first
// appearance; rows without a non-empty text id are dropped.
class ListPager {
 public:
  explicit ListPager(int maxPages = kListMaxPages) : maxPages_(maxPages) {}

  // The path (with query) of the next page, or none once the list is
  // complete: after a page of fewer than 500 rows, a page that added no new
  // row, or the last page allowed (the 400th).
  std::optional<std::string> next() const;
  // Takes the body of the page `next` named: a JSON object whose "documents"
  // is an array of objects (absent: an empty page). A body that does not read
  // so is an error, and the pager then stays where it was.
  Result<void> add(std::string_view body);
  // The rows gathered, in list order; the pager is empty afterwards.
  std::vector<Json> take();

 private:
  int maxPages_;
  bool done_ = false;
  int pages_ = 0;
  // The cursor of the next page: the last received row's "created_at" and
  // "id"; no cursor while createdAt_ is empty.
  std::string createdAt_;
  std::string id_;
  std::vector<Json> rows_;
  std::unordered_set<std::string> seen_;
};

}  // namespace quillo::agent
