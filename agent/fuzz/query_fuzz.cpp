// Fuzzes the two readers of what a user or page types: the query string of a
// request (parseQuery, formEncode) and a search's words turned into an FTS5
// match expression (matchTerms). Checked besides crashes: a pair written with
// formEncode reads back as itself, and an expression holds nothing of the
// query but quoted prefix terms in the groups it says.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/query.h"
#include "index/text.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// `expr` is groups "(...)" of `"term"*` joined by " OR ", the groups joined
// by `joiner`; a quote inside a term is doubled.
void checkExpr(const quillo::index::Match& m, std::string_view joiner) {
  std::size_t at = 0;
  const std::string& e = m.expr;
  for (std::size_t g = 0; g < m.groups.size(); ++g) {
    if (g > 0) {
      check(e.compare(at, joiner.size(), joiner) == 0);
      at += joiner.size();
    }
    check(at < e.size() && e[at++] == '(');
    for (int t = 0; t < m.groups[g]; ++t) {
      if (t > 0) {
        check(e.compare(at, 4, " OR ") == 0);
        at += 4;
      }
      check(at < e.size() && e[at++] == '"');
      for (;;) {
        check(at < e.size());
        if (e[at] == '"') {
          if (at + 1 < e.size() && e[at + 1] == '"') {
            at += 2;
            continue;
          }
          break;
        }
        ++at;
      }
      ++at;
      check(at < e.size() && e[at++] == '*');
    }
    check(at < e.size() && e[at++] == ')');
  }
  check(at == e.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  (void)quillo::http::parseQuery(in);
  const std::size_t cut = size / 2;
  const std::string name(in.substr(0, cut)), value(in.substr(cut));
  if (!name.empty()) {
    const std::string raw = quillo::http::formEncode(name) + "=" + quillo::http::formEncode(value);
    auto q = quillo::http::parseQuery(raw);
    check(q.size() == 1 && q[0].first == name && q[0].second == value);
  }

  for (std::string_view joiner : {std::string_view(" AND "), std::string_view(" OR ")}) {
    for (bool dropStop : {false, true}) {
      auto m = quillo::index::matchTerms(in, joiner, dropStop);
      check(m.expr == quillo::index::matchExpr(in, joiner, dropStop));
      checkExpr(m, joiner);
    }
  }
  return 0;
}
