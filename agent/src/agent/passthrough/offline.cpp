#include "agent/passthrough/offline.h"

#include "agent/passthrough/cache.h"
#include "base/strings.h"
#include "base/time.h"
#include "http/answers.h"
#include "http/query.h"

namespace quillo::agent {

namespace {

int searchLimit(const std::string& text) { return ParseInt<int>(text).value_or(0); }

}  // namespace

bool OfflineAnswers::serveOffline(http::ResponseWriter& w, http::Request& r, std::string_view token,
                                  const std::optional<Ident>& id,
                                  const std::optional<std::string>& ns) {
  if (!ns) return false;
  if (id && id->expired(Time::Now())) {
    http::writeJSON(w, 401, Json{{"error", "session expired"}});
    return true;
  }
  if (id) ids_.touch(token);
  const http::Query q = http::parseQuery(r.rawQuery);

  if (r.path == "/api/search") {
    if (!id) return false;
    std::string text = http::firstValue(q, "q");
    // Only from the asking user's documents: none while another user's are
    // loaded.
    auto hits = docs_.search(*id, text, searchLimit(http::firstValue(q, "limit")));
    if (!hits) return false;
    auto list = docs_.docsFor(id);
    Json results = Json::array();
    for (auto& hit : *hits) {
      if (list) hit.DocType = list->docType(hit.DocumentID);
      results.push_back(hit.ToJSON());
    }
    w.Header().Set(kOfflineHeader, "1");
    http::writeJSON(w, 200,
                    Json{{"query", text}, {"mode", "offline"}, {"results", std::move(results)}});
    return true;
  }

  if (r.path == "/api/documents") {
    if (auto list = docs_.docsFor(id)) {
      Json documents = Json::array();
      // Queued uploads come first, unless the list is narrowed to a kind of
      // document, to a source or to a batch; "ids" names them whole.
      if (queued_ && http::firstValue(q, "doc_type").empty() &&
          http::firstValue(q, "source").empty() && http::firstValue(q, "batch_id").empty()) {
        const std::string ids = http::firstValue(q, "ids");
        for (Json& row : queued_(*id)) {
          const std::string rowID = row.value("id", "");
          if (ids.empty() || ("," + ids + ",").find("," + rowID + ",") != std::string::npos) {
            documents.push_back(std::move(row));
          }
        }
      }
      // The listed rows as the wire writes a map: members sorted by name.
      for (Json& row : list->filter(q, DocList::Members::Sorted)) {
        documents.push_back(std::move(row));
      }
      std::size_t count = documents.size();
      w.Header().Set(kOfflineHeader, "1");
      http::writeJSON(w, 200, Json{{"documents", std::move(documents)}, {"count", count}});
      return true;
    }
  }

  auto at = cacheAddress(r, id, ns);
  if (!at) return false;
  auto got = store_.Get(at->ns, at->key);
  if (!got) return false;

  auto& h = w.Header();
  if (!got->meta.ContentType.empty()) h.Set("Content-Type", got->meta.ContentType);
  if (!got->meta.Disposition.empty()) h.Set("Content-Disposition", got->meta.Disposition);
  if (at->file && http::activeContentType(got->meta.ContentType)) http::asAttachment(h);
  h.Set("Cache-Control", "no-store");
  h.Set(kOfflineHeader, "1");
  w.WriteHeader(200);
  if (r.method == "HEAD") return true;
  char buf[64 << 10];
  for (;;) {
    auto n = got->body->Read(buf, sizeof buf);
    if (!n) {
      // The status is out; a damaged entry must not pass for a whole answer.
      w.Abort();
      return true;
    }
    if (*n == 0) break;
    if (!w.Write(buf, *n)) break;
  }
  return true;
}

}  // namespace quillo::agent
