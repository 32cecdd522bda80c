// Benchmark of the loaded document list, run by hand:
//   doclist_bench [--rows N] [--rounds R] [--wide]
// Makes a list of N rows shaped like the saved list of start_bench (id,
// filename, doc_type, created_at, file_size_bytes, short_summary; --wide
// adds the members a server's rows carry besides), then prints the heap the
// list holds and the time of what is asked of it: the offline list answer
// (the rows the filters choose, each as the wire writes it, and the answer's
// text) for a set of queries, the look-ups by id, every row decoded once,
// and the record ids of all rows as the documents API reads them. The
// reference, in the same run: the same rows as a plain vector of JSON
// values, scanned as the list's filters do, each chosen row copied into its
// sorted form; an answer whose rows or text differ from it is marked.
// Each figure is the best of R rounds; the load average is printed with
// every one.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "agent/passthrough/docs.h"
#include "base/json.h"
#include "heap.h"
#include "http/query.h"
#include "load_average.h"

namespace {

using namespace quillo;
using Clock = std::chrono::steady_clock;

std::vector<Json> makeRows(int n, bool wide) {
  static const char* kTypes[] = {"report", "invoice", "contract", "receipt"};
  std::vector<Json> rows;
  rows.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    // One row in a thousand is a letter: a filter that scans the whole list.
    const std::string type = i % 1000 == 7 ? "letter" : kTypes[i % 4];
    Json row{{"id", "doc-" + std::to_string(i)},
             {"filename", "marker" + std::to_string(i) + ".pdf"},
             {"doc_type", type},
             {"created_at", "2026-01-01T00:00:00Z"},
             {"file_size_bytes", 100000 + i}};
    if (wide) {
      row["original_filename"] = "Scan " + std::to_string(i) + " – קבלה.pdf";
      row["mime_type"] = "application/pdf";
      row["source"] = i % 5 == 0 ? "mail" : "upload";
      row["batch_id"] = "batch-" + std::to_string(i / 50);
      row["status"] = "processed";
      row["page_count"] = 1 + i % 17;
      row["confidence"] = 0.5 + (i % 100) / 200.0;
      row["sha256"] = std::string(64, "0123456789abcdef"[i % 16]);
      row["tags"] = Json::array({"tax", "2026"});
      row["updated_at"] = "2026-02-03T04:05:06Z";
    }
    row["short_summary"] = "summary of marker" + std::to_string(i) + ".pdf";
    rows.push_back(std::move(row));
  }
  return rows;
}

// The best time of `rounds` runs of `f`, in milliseconds.
double bestMs(int rounds, const std::function<void()>& f) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

// The ids the documents API lists the files of: the rows' record ids.
template <typename List>
std::int64_t recordIDs(const List& list) {
  std::int64_t n = 0;
  if constexpr (requires { list.recordID(0); }) {
    for (std::size_t i = 0; i < list.rows().size(); ++i) n += list.recordID(i).has_value();
  } else {
    for (const Json& row : list.rows()) {
      const Json* id = Member(row, "id");
      n += id != nullptr && id->is_string();
    }
  }
  return n;
}

// The answer's text of `documents`, rows as the wire writes them.
std::string answerText(Json documents) {
  const std::size_t count = documents.size();
  return EncodeJSON(Json{{"documents", std::move(documents)}, {"count", count}});
}

// The answer's text for `rows`, each copied with its members sorted by name.
std::string answerText(const std::vector<const Json*>& rows) {
  Json documents = Json::array();
  for (const Json* row : rows) documents.push_back(Json(JsonMap(*row)));
  return answerText(std::move(documents));
}

// The reference's filter: the list's, over a plain vector of rows.
std::vector<const Json*> plainFilter(const std::vector<Json>& rows, const http::Query& q) {
  auto limitOf = [](const std::string& t) {
    const int v = std::atoi(t.c_str());
    return v < 1 || v > 500 ? 100 : v;
  };
  std::size_t limit = static_cast<std::size_t>(limitOf(http::firstValue(q, "limit")));
  const std::string idsText = http::firstValue(q, "ids");
  std::vector<std::string> ids;
  for (std::size_t at = 0; at < idsText.size();) {
    const std::size_t comma = std::min(idsText.find(',', at), idsText.size());
    ids.push_back(idsText.substr(at, comma - at));
    at = comma + 1;
  }
  std::sort(ids.begin(), ids.end());
  limit = std::max(limit, ids.size());
  const std::pair<const char*, std::string> wants[] = {
      {"doc_type", http::firstValue(q, "doc_type")},
      {"source", http::firstValue(q, "source")},
      {"batch_id", http::firstValue(q, "batch_id")}};
  std::vector<const Json*> out;
  for (const Json& row : rows) {
    if (out.size() >= limit) break;
    if (!idsText.empty() && !std::binary_search(ids.begin(), ids.end(), agent::rowText(row, "id")))
      continue;
    bool skip = false;
    for (const auto& [member, value] : wants) {
      if (value.empty()) continue;
      auto it = row.find(member);
      skip = it == row.end() || !it->is_string() || it->get_ref<const std::string&>() != value;
      if (skip) break;
    }
    if (!skip) out.push_back(&row);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int n = 100000, rounds = 5;
  bool wide = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--rows" && i + 1 < argc) n = std::atoi(argv[++i]);
    if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
    if (a == "--wide") wide = true;
  }
  const std::vector<Json> rows = makeRows(n, wide);
  std::size_t textBytes = 0;
  for (const Json& row : rows) textBytes += EncodeJSON(row).size();
  std::printf("%d rows%s, %.0f bytes of compact JSON a row  [load %s]\n", n, wide ? " (wide)" : "",
              static_cast<double>(textBytes) / n, loadAverage().c_str());

  // The heap each representation holds: measured with the source rows alive.
  // The list is made of a copy of the rows, which it keeps or lets go.
  double heap0 = heapInUse();
  std::shared_ptr<const agent::DocList> list;
  double makeMs = 0;
  {
    std::vector<Json> copy = rows;
    makeMs = bestMs(1, [&] { list = agent::DocList::make("ns", std::move(copy)); });
  }
  const double listHeap = heapInUse() - heap0;
  heap0 = heapInUse();
  const std::vector<Json> plain = rows;
  const double plainHeap = heapInUse() - heap0;
  std::printf(
      "heap: list %7.1f MiB (%4.0f bytes a row, made in %6.1f ms)   plain "
      "rows %7.1f MiB (%4.0f bytes a row)  [load %s]\n",
      listHeap / (1 << 20), listHeap / n, makeMs, plainHeap / (1 << 20), plainHeap / n,
      loadAverage().c_str());

  const std::string someIDs = [&] {
    std::string ids;
    for (int i = 0; i < 50; ++i)
      ids += (i ? "," : "") + std::string("doc-") + std::to_string(i * (n / 50));
    return ids;
  }();
  const std::vector<std::string> queries = {"",
                                            "limit=500",
                                            "doc_type=letter",
                                            "doc_type=letter&limit=500",
                                            "ids=" + someIDs,
                                            "source=mail&batch_id=batch-1000",
                                            "doc_type=memo"};
  for (const std::string& text : queries) {
    const http::Query q = http::parseQuery(text);
    std::size_t got = 0, bytes = 0;
    std::string listText, plainText;
    // As the offline list answer does: the rows decoded with their members
    // sorted, moved into the answer.
    const double listMs = bestMs(rounds, [&] {
      Json documents = Json::array();
      for (Json& row : list->filter(q, agent::DocList::Members::Sorted))
        documents.push_back(std::move(row));
      got = documents.size();
      listText = answerText(std::move(documents));
    });
    const double filterMs = bestMs(rounds, [&] { got = list->filter(q).size(); });
    std::size_t plainGot = 0;
    const double plainMs = bestMs(rounds, [&] {
      auto chosen = plainFilter(plain, q);
      plainGot = chosen.size();
      plainText = answerText(chosen);
      bytes = plainText.size();
    });
    const double plainFilterMs = bestMs(rounds, [&] { plainGot = plainFilter(plain, q).size(); });
    std::printf(
        "answer %-34.34s %4zu rows %7zu B: list %8.3f ms (filter %8.3f)  plain %8.3f ms "
        "(filter %8.3f)%s  [load %s]\n",
        ("\"" + text + "\"").c_str(), got, bytes, listMs, filterMs, plainMs, plainFilterMs,
        got != plainGot         ? "  ROWS DIFFER"
        : listText != plainText ? "  TEXTS DIFFER"
                                : "",
        loadAverage().c_str());
  }

  const int lookups = 10000;
  std::int64_t sum = 0;
  const double byIDMs = bestMs(rounds, [&] {
    for (int k = 0; k < lookups; ++k) {
      auto row = list->byID("doc-" + std::to_string((k * 7919) % n));
      if (row != nullptr) sum += static_cast<std::int64_t>(row->size());
    }
  });
  const double docTypeMs = bestMs(rounds, [&] {
    for (int k = 0; k < lookups; ++k)
      sum +=
          static_cast<std::int64_t>(list->docType("doc-" + std::to_string((k * 7919) % n)).size());
  });
  const double sizeMs = bestMs(rounds, [&] {
    for (int k = 0; k < lookups; ++k)
      sum += agent::rowFileSize(list.get(), "doc-" + std::to_string((k * 7919) % n));
  });
  const double allMs = bestMs(rounds, [&] {
    for (const Json& row : list->rows())
      sum += static_cast<std::int64_t>(agent::rowText(row, "id").size());
  });
  const double recordMs = bestMs(rounds, [&] { sum += recordIDs(*list); });
  std::printf(
      "%d look-ups: byID %7.3f ms  docType %7.3f ms  rowFileSize %7.3f ms; every row "
      "decoded once %7.1f ms, the record ids of all %7.1f ms (%lld)  [load %s]\n",
      lookups, byIDMs, docTypeMs, sizeMs, allMs, recordMs, static_cast<long long>(sum % 10),
      loadAverage().c_str());
  return 0;
}
