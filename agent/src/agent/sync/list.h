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
// The most a whole list may hold: page bodies of 64 MiB together, and
// 200,000 rows (what 400 full pages give). A longer list is an error.
inline constexpr std::size_t kListMaxBytes = 64 << 20;
inline constexpr std::size_t kListMaxRows = kListMaxPages * kListPageRows;

// How the list is bounded; tests make the bounds small.
struct ListBounds {
  int pages = kListMaxPages;
  std::size_t bytes = kListMaxBytes;
  std::size_t rows = kListMaxRows;
};

// A list past its bounds of bytes or rows. Compare with Is.
const Error& ErrListTooLong();

// Gathers the list from its pages. Each row is kept once, by its first
// appearance; rows without a non-empty text id are dropped.
class ListPager {
 public:
  explicit ListPager(ListBounds b = {}) : bounds_(b) {}

  // The path (with query) of the next page, or none once the list is
  // complete: after a page of fewer than 500 rows, a page that added no new
  // row, or the last page allowed (the 400th).
  std::optional<std::string> next() const;
  // The most bytes the next page's body may have: what the list's bound
  // leaves, at most `pageLimit`.
  std::size_t budget(std::size_t pageLimit) const;
  // Takes the body of the page `next` named: a JSON object whose "documents"
  // is an array of objects (absent: an empty page). A body that does not read
  // so is an error, and the pager then stays where it was; so is a body that
  // takes the list past its bounds of bytes or rows.
  Result<void> add(std::string_view body);
  // The rows gathered, in list order; the pager is empty afterwards.
  std::vector<Json> take();

 private:
  ListBounds bounds_;
  bool done_ = false;
  std::size_t bytes_ = 0;  // of the pages taken
  int pages_ = 0;
  // The cursor of the next page: the last received row's "created_at" and
  // "id"; no cursor while createdAt_ is empty.
  std::string createdAt_;
  std::string id_;
  std::vector<Json> rows_;
  std::unordered_set<std::string> seen_;
};

}  // namespace quillo::agent
