#include "agent/desktop/desktop_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>

#include <re2/re2.h>

#include "agent/passthrough/cache.h"
#include "agent/passthrough/docs.h"
#include "agent/services/config.h"
#include "agent/services/identity.h"
#include "agent/services/netstate.h"
#include "agent/services/pins.h"
#include "agent/services/shell_link.h"
#include "agent/services/upstream.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/json_text.h"
#include "base/random.h"
#include "base/strings.h"
#include "http/answers.h"
#include "http/header_params.h"
#include "http/query.h"
#include "index/index.h"
#include "store/store.h"

namespace quillo::agent {
namespace {

// How long "open" may spend fetching an original it does not have yet.
constexpr auto kOpenFetchLimit = std::chrono::seconds(600);

void fail(http::ResponseWriter& w, int status, std::string_view text) {
  http::writeJSON(w, status, JsonMap{{"error", text}});
}

void ok(http::ResponseWriter& w) { http::writeJSON(w, 200, JsonMap{{"ok", true}}); }

// The request's JSON object. A body that is empty, cut off, not JSON or a
// JSON value other than an object or null is an error; null reads as {}. Only
// a POST has one: its content type was checked, a GET's never is.
Result<Json> readObject(http::Request& r) {
  if (r.method != "POST") return Fail(std::string("no body"));
  Json v;
  if (auto read = http::jsonBody(r, v); !read) return Fail(read.error());
  if (v.is_null()) return Json::object();
  if (!v.is_object()) return Fail(std::string("not a JSON object"));
  return v;
}

std::string filesNamespace(const Ident& id) { return id.ns() + "|files"; }
std::string detailsKey(std::string_view docID) { return "/api/documents/" + std::string(docID); }
std::string fileKey(std::string_view docID) { return detailsKey(docID) + "/file"; }

// The sync record of nobody: false, zeros and no optional members.
Json zeroSyncStatus() {
  Json s = Json::object();
  s["running"] = false;
  s["done"] = 0;
  s["total"] = 0;
  s["docs"] = 0;
  s["saved"] = 0;
  s["files"] = 0;
  s["file_bytes"] = 0;
  s["data_bytes"] = 0;
  s["all_bytes"] = 0;
  return s;
}

// Writes the whole of `body` to a new file at `path` (never over an existing
// one), readable by this user only.
Result<void> copyOut(Reader& body, const std::string& path) {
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
  return fd->Close();
}

}  // namespace

std::string filenameOf(std::string_view contentDisposition) {
  if (contentDisposition.empty()) return "";
  auto v = http::parseHeaderValue(contentDisposition);
  if (!v) return "";
  auto it = v->params.find("filename");
  return it == v->params.end() ? "" : it->second;
}

struct DesktopAPI::DocRequest {
  Ident id;
  std::string docID;
  bool pinned = false;
};

DesktopAPI::DesktopAPI(DesktopServices s, DesktopHooks hooks)
    : s_(std::move(s)), hooks_(std::move(hooks)) {}

std::optional<Ident> DesktopAPI::activeUser() { return s_.ids.active(s_.cfg.get().Server); }

void DesktopAPI::kick() {
  if (hooks_.kick) hooks_.kick();
}

void DesktopAPI::serve(http::ResponseWriter& w, http::Request& r) {
  std::string_view name = r.path;
  name.remove_prefix(std::min(name.size(), kDesktopAPIPrefix.size()));
  // Only the origin's own pages may use the API: a page of another site, or
  // of another port of this computer, says so in its fetch metadata.
  if (const std::string site = r.headers.Get("Sec-Fetch-Site");
      site == "cross-site" || site == "same-site") {
    return fail(w, 403, "forbidden");
  }
  // Method and content type are checked before the name, so an unknown name
  // gets the same answers.
  if (r.method != "GET" && r.method != "POST") return fail(w, 405, "method not allowed");
  const bool post = r.method == "POST";
  // Byte for byte: a form or text body cannot be sent here by another site
  // without a preflight.
  if (post && !HasPrefix(r.headers.Get("Content-Type"), "application/json")) {
    return fail(w, 415, "send JSON");
  }

  if (name == "update/check" || name == "update/install") {
    if (!post) return fail(w, 405, "use POST");
    s_.shell.toShell(JsonMap{{"type", name == "update/check" ? "update_check" : "update_install"}});
    return ok(w);
  }
  // A GET must change nothing: a link, an image or a navigation can send one.
  if (name == "sync" || name == "clear") {
    if (!post) return fail(w, 405, "use POST");
    if (name == "clear") return handleClear(w);
    kick();
    return ok(w);
  }
  if (name == "status") return writeStatus(w);
  if (name == "test") return handleTest(w, r);
  if (name == "prefs") return handlePrefs(w, r);
  if (name == "offline") return handleOfflineList(w);
  if (name == "doc") return handleDoc(w, r);
  if (name == "pin") return handlePin(w, r);
  if (name == "open") return handleOpen(w, r);
  if (name == "connect") return handleConnect(w, r);
  if (name == "outbox/remove") return handleOutboxRemove(w, r);
  fail(w, 404, "not found");
}

Json DesktopAPI::status() {
  Config c = s_.cfg.get();
  std::optional<Ident> id = s_.ids.active(c.Server);
  Json s = Json::object();
  s["version"] = s_.version;
  s["server"] = c.Server;
  s["default_server"] = defaultServer();
  s["connected"] = c.Connected;
  s["net"] = s_.net.snapshot().toJSON();
  if (id) {
    Json u = Json::object();
    u["email"] = id->Email;
    u["name"] = id->Name;
    u["org_name"] = id->OrgName;
    s["user"] = std::move(u);
  } else {
    s["user"] = nullptr;
  }
  s["sync"] = id && hooks_.syncStatus ? hooks_.syncStatus(*id) : zeroSyncStatus();
  s["offline_files"] = c.OfflineFiles;
  s["max_files_mb"] = c.MaxFilesMB;
  s["pinned"] = id ? s_.pins.pins(id->ns()).size() : 0;
  s["indexed"] = s_.idx.Count();
  // Present while the shell has sent a snapshot; writeStatus puts its text in.
  if (!s_.shell.updateSnapshot().empty()) s["update"] = nullptr;
  Json queued = id && hooks_.outbox ? hooks_.outbox(*id) : Json::array();
  s["outbox"] = queued.is_array() ? std::move(queued) : Json::array();
  return s;
}

void DesktopAPI::writeStatus(http::ResponseWriter& w) {
  std::string raw = s_.shell.updateSnapshot();
  Json s = status();
  // A snapshot that came or went between the two readings waits for the next
  // poll.
  if (raw.empty() || !s.contains("update")) {
    s.erase("update");
    return http::writeJSON(w, 200, s);
  }
  http::writeJSONText(w, 200, EncodeJSONWith(s, "update", raw));
}

void DesktopAPI::handleTest(http::ResponseWriter& w, http::Request& r) {
  std::string server;
  auto body = readObject(r);
  if (!body || !ReadMember(*body, "server", server)) return fail(w, 400, "bad request");
  Json out = Json::object();
  auto norm = NormalizeServer(server);
  if (!norm) {
    out["ok"] = false;
    out["server"] = "";
    out["error"] = norm.error().Text();
    return http::writeJSON(w, 200, out);
  }
  // Only a try: nothing is saved and the reachability state stays as it is.
  auto pinged = s_.upstream.ping(r.ctx, *norm);
  out["ok"] = pinged.has_value();
  out["server"] = *norm;
  if (!pinged) out["error"] = pinged.error().Text();
  http::writeJSON(w, 200, out);
}

void DesktopAPI::handlePrefs(http::ResponseWriter& w, http::Request& r) {
  auto body = readObject(r);
  if (!body) return fail(w, 400, "bad request");
  std::string f;
  std::int64_t mb = 0;
  if (!ReadMember(*body, "offline_files", f) || !ReadMember(*body, "max_files_mb", mb)) {
    return fail(w, 400, "bad request");
  }
  auto saved = s_.cfg.update([&](Config& c) {
    if (f == kOfflineAll || f == kOfflineOpened) c.OfflineFiles = f;
    if (mb > 99) c.MaxFilesMB = mb;  // 100 MiB or more; anything else leaves the cap
  });
  if (!saved) return fail(w, 500, saved.error().Text());
  if (auto id = s_.ids.active(saved->Server); id && hooks_.trimFiles) hooks_.trimFiles(*id);
  kick();
  writeStatus(w);
}

void DesktopAPI::handleClear(http::ResponseWriter& w) {
  std::optional<Ident> id = activeUser();
  if (!id) return ok(w);
  if (hooks_.forgetSync) hooks_.forgetSync(*id);
  s_.docs.forgetAll();
  // The cached answers, the pin set, the list, the sync versions and the
  // originals; the queued uploads stay until the server has them. The
  // identity stays: the user is still signed in.
  const std::string failed = dropLocalData(s_.store, *id);
  if (hooks_.measure) hooks_.measure(*id);
  // The user asked for the data to be removed: a removal that failed must
  // not answer as if it had worked.
  if (!failed.empty()) return fail(w, 500, failed);
  writeStatus(w);
}

void DesktopAPI::handleConnect(http::ResponseWriter& w, http::Request& r) {
  std::string server;
  auto body = readObject(r);
  if (!body || !ReadMember(*body, "server", server)) return fail(w, 400, "bad request");
  auto norm = NormalizeServer(server);
  if (!norm) return fail(w, 400, norm.error().Text());
  const std::string& S = *norm;
  if (auto pinged = s_.upstream.ping(r.ctx, S); !pinged) return fail(w, 502, pinged.error().Text());

  std::string old;
  auto saved = s_.cfg.update([&](Config& c) {
    old = c.Server;
    c.Server = S;
    c.Connected = true;
  });
  if (!saved) return fail(w, 500, saved.error().Text());

  const bool changed = S != old;
  if (changed) {
    // Only now that the new server is saved: the shell asks it for updates.
    s_.shell.toShell(JsonMap{{"type", "server"}, {"server", S}});
    s_.net.reset();
    // Stops a pass of the previous server, and waits for it, before the
    // index is emptied.
    s_.docs.forgetAll();
  }
  // The identities and data of the previous server stay for its return.
  if (auto id = s_.ids.active(S)) s_.docs.loadDocs(*id);
  kick();
  // Every server's web application lives on this one origin: what the old
  // one stored (its sign-in above all) must not be read by the new one. The
  // page removes the rest (session storage, its cookies) itself.
  if (changed) w.Header().Set("Clear-Site-Data", "\"storage\"");
  Json out = Json::object();
  out["changed"] = changed;
  out["server"] = S;
  http::writeJSON(w, 200, out);
}

std::optional<DesktopAPI::DocRequest> DesktopAPI::docRequest(http::ResponseWriter& w,
                                                             http::Request& r) {
  DocRequest d;
  if (r.method == "GET") {
    d.docID = http::firstValue(http::parseQuery(r.rawQuery), "id");
  } else {
    auto body = readObject(r);
    if (!body || !ReadMember(*body, "id", d.docID) || !ReadMember(*body, "pinned", d.pinned)) {
      fail(w, 400, "bad request");
      return std::nullopt;
    }
  }
  if (!RE2::FullMatch(detailsKey(d.docID), docPathRE())) {
    fail(w, 400, "bad document id");
    return std::nullopt;
  }
  auto id = activeUser();
  if (!id) {
    fail(w, 401, "not signed in");
    return std::nullopt;
  }
  d.id = std::move(*id);
  return d;
}

void DesktopAPI::handleDoc(http::ResponseWriter& w, http::Request& r) {
  auto d = docRequest(w, r);
  if (!d) return;
  Json out = Json::object();
  out["id"] = d->docID;
  out["pinned"] = s_.pins.pins(d->id.ns()).contains(d->docID);
  out["saved"] = s_.store.Has(d->id.ns(), detailsKey(d->docID));
  out["file"] = s_.store.Has(filesNamespace(d->id), fileKey(d->docID));
  http::writeJSON(w, 200, out);
}

void DesktopAPI::handlePin(http::ResponseWriter& w, http::Request& r) {
  auto d = docRequest(w, r);
  if (!d) return;
  if (r.method != "POST") return fail(w, 405, "use POST");
  if (auto saved = s_.pins.change(d->id.ns(), d->docID, d->pinned); !saved) {
    return fail(w, 500, saved.error().Text());
  }
  if (d->pinned) {
    kick();  // the next pass fetches the original
  } else if (hooks_.trimFiles) {
    hooks_.trimFiles(d->id);  // the original may now go under the size cap
  }
  Json out = Json::object();
  out["id"] = d->docID;
  out["pinned"] = d->pinned;
  http::writeJSON(w, 200, out);
}

void DesktopAPI::handleOpen(http::ResponseWriter& w, http::Request& r) {
  auto d = docRequest(w, r);
  if (!d) return;
  if (r.method != "POST") return fail(w, 405, "use POST");
  const std::string filesNs = filesNamespace(d->id);
  const std::string key = fileKey(d->docID);

  if (!s_.store.Has(filesNs, key) && hooks_.saveFile) {
    // Bound to the request: when the page gives up, the download stops.
    Context ctx = r.ctx.WithTimeout(kOpenFetchLimit);
    if (auto fetched = hooks_.saveFile(ctx, d->id, d->docID); !fetched) {
      const bool offline = s_.upstream.offline();
      return http::writeJSON(w, offline ? 503 : 502,
                             JsonMap{{"error", fetched.error().Text()}, {"offline", offline}});
    }
    if (hooks_.trimFiles) hooks_.trimFiles(d->id);
  }

  auto entry = s_.store.Get(filesNs, key);
  if (!entry) return fail(w, 404, "not available");
  std::string name = filenameOf(entry->meta.Disposition);
  if (name.empty()) {
    if (auto list = s_.docs.docsFor(d->id)) {
      if (const Json* row = list->byID(d->docID)) {
        name = rowText(*row, "original_filename");
        if (name.empty()) name = rowText(*row, "filename");
      }
    }
  }

  auto hex = RandomHex(8);
  if (!hex) return fail(w, 500, hex.error().Text());
  const std::string dir = s_.dataDir + "/opened/" + *hex;
  if (auto made = mkdirAll(dir, 0700); !made) return fail(w, 500, made.error().Text());
  const std::string path =
      dir + "/" + (hooks_.safeName ? hooks_.safeName(name) : std::string("document"));
  if (auto copied = copyOut(*entry->body, path); !copied)
    return fail(w, 500, copied.error().Text());

  if (!hooks_.openWithSystem) return fail(w, 500, "opening files is not available");
  if (auto opened = hooks_.openWithSystem(path); !opened)
    return fail(w, 500, opened.error().Text());
  ok(w);
}

void DesktopAPI::handleOfflineList(http::ResponseWriter& w) {
  Json pinned = Json::array();
  Json files = Json::array();
  if (auto id = activeUser()) {
    for (const auto& [docID, _] : s_.pins.pins(id->ns())) pinned.push_back(docID);
    if (auto list = s_.docs.docsFor(*id)) {
      const std::string filesNs = filesNamespace(*id);
      for (const Json& row : list->rows()) {
        const Json* docID = Member(row, "id");
        if (docID && docID->is_string() &&
            s_.store.Has(filesNs, fileKey(docID->get<std::string>()))) {
          files.push_back(*docID);
        }
      }
    }
  }
  Json out = Json::object();
  out["pinned"] = std::move(pinned);
  out["files"] = std::move(files);
  http::writeJSON(w, 200, out);
}

void DesktopAPI::handleOutboxRemove(http::ResponseWriter& w, http::Request& r) {
  std::optional<Ident> id = activeUser();
  std::string itemID;
  if (r.method != "POST" || !id) return fail(w, 400, "bad request");
  auto body = readObject(r);
  if (!body || !ReadMember(*body, "id", itemID)) return fail(w, 400, "bad request");
  if (hooks_.outboxRemove) hooks_.outboxRemove(*id, itemID);
  ok(w);
}

}  // namespace quillo::agent
