/*
 * Answers the calls about single documents by joining the store, the pins, the document list and
 * the syncer. The calls about one document start in docRequest, which either yields a checked id
 * with the active user or has already written the error, so a handler returns at once on none.
 * Details are looked up under the user's own namespace and originals under a separate files
 * namespace, both keyed by the document id. The store is only read here: missing originals arrive
 * through the syncer, which is also asked to trim after a fetch or an unpin.
 */
#include "agent/desktop/documents_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include <re2/re2.h>

#include "agent/desktop/api_common.h"
#include "agent/desktop/opened.h"
#include "agent/passthrough/docs.h"
#include "agent/services/cache_layout.h"
#include "agent/services/config.h"
#include "agent/services/pins.h"
#include "agent/services/upstream.h"
#include "agent/sync/syncer.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/random.h"
#include "http/answers.h"
#include "http/header_params.h"
#include "http/query.h"
#include "store/store.h"

namespace quillo::agent {
namespace {

// How long "open" may spend fetching an original it does not have yet.
constexpr auto kOpenFetchLimit = std::chrono::seconds(600);

// Writes the whole of `body` to a new file at `path` (never over an existing
// one), readable by this user only.
Result<void> copyOut(Reader& body, const std::string& path) {
  // O_EXCL makes an existing path an error instead of overwriting it, and mode 0600 applies
  // because the file is always created here.
  auto fd = OpenFile(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (!fd) return Fail(fd.error());
  FdStream out(fd->get());
  char buf[64 << 10];
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (auto wrote = out.Write(buf, *n); !wrote) return Fail(wrote.error());
  }
  // The result of closing is passed on, since a write error may first show up at that point.
  return fd->Close();
}

}  // namespace

// Empty means "no name known" in every case, so the caller needs one test before it tries other
// sources.
std::string filenameOf(std::string_view contentDisposition) {
  if (contentDisposition.empty()) return "";
  auto v = http::parseHeaderValue(contentDisposition);
  if (!v) return "";
  auto it = v->params.find("filename");
  return it == v->params.end() ? "" : it->second;
}

DocumentsAPI::DocumentsAPI(ConfigStore& cfg, Idents& ids, const store::Store& st, Upstream& up,
                           LoadedDocs& docs, Pins& pins, Syncer& sync, TaskGroup& background,
                           std::string dataDir)
    : cfg_(cfg),
      ids_(ids),
      store_(st),
      up_(up),
      docs_(docs),
      pins_(pins),
      sync_(sync),
      background_(background),
      dataDir_(std::move(dataDir)) {}

std::optional<DocumentsAPI::DocRequest> DocumentsAPI::docRequest(http::ResponseWriter& w,
                                                                 http::Request& r) {
  DocRequest d;
  if (r.method == "GET") {
    // A GET carries only the id; `pinned` keeps its default of false, which the handlers that
    // change something never use because they refuse a GET.
    d.docID = http::firstValue(http::parseQuery(r.rawQuery), "id");
  } else {
    auto body = readObject(r);
    if (!body || !ReadMember(*body, "id", d.docID) || !ReadMember(*body, "pinned", d.pinned)) {
      fail(w, 400, "bad request");
      return std::nullopt;
    }
  }
  // The id is tested inside the details key it would form, and the whole key must match. This
  // comes before the id is used for any store key or pin.
  if (!RE2::FullMatch(detailsKey(d.docID), docPathRE())) {
    fail(w, 400, "bad document id");
    return std::nullopt;
  }
  auto id = activeUser(cfg_, ids_);
  if (!id) {
    fail(w, 401, "not signed in");
    return std::nullopt;
  }
  d.id = std::move(*id);
  return d;
}

void DocumentsAPI::handleDoc(http::ResponseWriter& w, http::Request& r) {
  auto d = docRequest(w, r);
  if (!d) return;
  Json out = Json::object();
  out["id"] = d->docID;
  out["pinned"] = pins_.pins(d->id.ns()).contains(d->docID);
  out["saved"] = store_.Has(d->id.ns(), detailsKey(d->docID));
  // "saved" and "file" are independent: the details can be kept without the original, and the
  // other way round.
  out["file"] = store_.Has(filesNamespace(d->id), fileKey(d->docID));
  http::writeJSON(w, 200, out);
}

void DocumentsAPI::handlePin(http::ResponseWriter& w, http::Request& r) {
  auto d = docRequest(w, r);
  if (!d) return;
  if (r.method != "POST") return fail(w, 405, "use POST");
  // The pin is stored before the syncer is told, so the work started below finds the new state; if
  // storing fails, nothing is started.
  if (auto saved = pins_.change(d->id.ns(), d->docID, d->pinned); !saved) {
    return fail(w, 500, saved.error().Text());
  }
  if (d->pinned) {
    sync_.kick();  // the next pass fetches the original
  } else {
    sync_.trimFilesSoon(background_, d->id);  // the original may now go under the size cap
  }
  Json out = Json::object();
  out["id"] = d->docID;
  out["pinned"] = d->pinned;
  http::writeJSON(w, 200, out);
}

void DocumentsAPI::handleOpen(http::ResponseWriter& w, http::Request& r) {
  auto d = docRequest(w, r);
  if (!d) return;
  if (r.method != "POST") return fail(w, 405, "use POST");
  const std::string filesNs = filesNamespace(d->id);
  const std::string key = fileKey(d->docID);

  // Only a missing original needs the network; one already kept opens offline too.
  if (!store_.Has(filesNs, key)) {
    // Bound to the request: when the page gives up, the download stops.
    Context ctx = r.ctx.WithTimeout(kOpenFetchLimit);
    // Failure to fetch is answered with 503 when the upstream counts as offline and 502 otherwise,
    // and the "offline" member repeats this for the page.
    if (auto fetched = sync_.saveFile(ctx, d->id.Server, d->id, d->docID); !fetched) {
      const bool offline = up_.offline();
      return http::writeJSON(w, offline ? 503 : 502,
                             JsonMap{{"error", fetched.error().Text()}, {"offline", offline}});
    }
    // The original just added may have taken the kept files over their size cap.
    sync_.trimFilesSoon(background_, d->id);
  }

  auto entry = store_.Get(filesNs, key);
  if (!entry) return fail(w, 404, "not available");
  // The name comes from the stored Content-Disposition, then the row's "original_filename", then
  // its "filename". If all are empty, safeName turns the empty name into "document".
  std::string name = filenameOf(entry->meta.Disposition);
  if (name.empty()) {
    if (auto list = docs_.docsFor(d->id)) {
      if (auto row = list->byID(d->docID)) {
        name = rowText(*row, "original_filename");
        if (name.empty()) name = rowText(*row, "filename");
      }
    }
  }

  // Each opening gets a random folder of its own, so two copies of "report.pdf" do not collide in
  // copyOut and the viewer still shows the plain name. cleanOpened later removes the folder as a
  // whole.
  auto hex = RandomHex(8);
  if (!hex) return fail(w, 500, hex.error().Text());
  const std::string dir = dataDir_ + "/" + std::string(kOpenedDir) + "/" + *hex;
  if (auto made = mkdirAll(dir, 0700); !made) return fail(w, 500, made.error().Text());
  const std::string path = dir + "/" + safeName(name);
  // The copy must be complete and closed before the opener starts, because openWithSystem does not
  // wait for the application.
  if (auto copied = copyOut(*entry->body, path); !copied)
    return fail(w, 500, copied.error().Text());
  if (auto opened = openWithSystem(path); !opened) return fail(w, 500, opened.error().Text());
  ok(w);
}

void DocumentsAPI::handleOfflineList(http::ResponseWriter& w) {
  Json pinned = Json::array();
  Json files = Json::array();
  // Without an active user both lists stay empty and the answer is still 200.
  if (auto id = activeUser(cfg_, ids_)) {
    for (const auto& [docID, _] : pins_.pins(id->ns())) pinned.push_back(docID);
    // Originals are found by going through the listed documents, so "files" stays empty when no
    // list is available, while "pinned" is filled regardless.
    if (auto list = docs_.docsFor(*id)) {
      const std::string filesNs = filesNamespace(*id);
      // The ids as the rows' records read them, without decoding the rows.
      for (std::size_t i = 0; i < list->rows().size(); ++i) {
        auto docID = list->recordID(i);
        if (docID && store_.Has(filesNs, fileKey(*docID))) files.push_back(*docID);
      }
    }
  }
  Json out = Json::object();
  out["pinned"] = std::move(pinned);
  out["files"] = std::move(files);
  http::writeJSON(w, 200, out);
}

}  // namespace quillo::agent
