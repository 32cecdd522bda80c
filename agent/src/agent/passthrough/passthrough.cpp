#include "agent/passthrough/passthrough.h"

#include <memory>
#include <optional>
#include <string>

#include "agent/passthrough/cache.h"
#include "agent/passthrough/relay.h"
#include "base/strings.h"
#include "base/time.h"
#include "http/answers.h"

namespace quillo::agent {

namespace {

// Ends a transfer whose answer is no longer wanted; never shown to anyone.
const Error& errAnswered() {
  static const Error e("answered from the cache instead");
  return e;
}
const Error& errClientGone() {
  static const Error e("the client went away");
  return e;
}
const Error& errTooLong() {
  static const Error e("body too large");
  return e;
}

bool isSignIn(const http::Request& r) {
  return r.method == "POST" && (HasPrefix(r.path, "/api/auth/") || HasPrefix(r.path, "/api/setup"));
}

std::int64_t declaredLength(const http::Headers& h) {
  auto n = ParseInt<std::int64_t>(h.Get("Content-Length"));
  return n && *n >= 0 ? *n : -1;
}

}  // namespace

// One request's relay of the server's answer, fed by the client's callbacks.
struct Relay {
  PassThrough& a;
  http::ResponseWriter& w;
  http::Request& r;
  const std::string& server;
  const std::string& token;
  const std::optional<Ident>& id;
  const std::optional<std::string>& ns;
  bool readable;  // GET or HEAD

  bool answered = false;     // the server's headers arrived
  bool servedLocal = false;  // a 502/504 was replaced by the cached answer
  bool signOut = false;      // a sign-out to finish once relayed
  bool signIn = false;       // the body is read whole before it is relayed
  int status = 0;
  http::Headers headers;
  std::string body;  // a sign-in answer
  // Where the answer is to be kept, and its header: the entry is begun once
  // the first bytes went to the client (see onBody), so that the answer does
  // not wait for the making of the file and the wrap of its key.
  std::optional<CacheAddress> planned;
  store::Meta plannedMeta;
  std::unique_ptr<store::Pending> entry;
  // The most bytes the entry may take (-1: no limit), and what it took so
  // far. A declared length was checked before the entry began, but a body
  // without one, or one the client decoded, shows its size only as it comes.
  std::int64_t entryLimit = -1;
  std::int64_t entryBytes = 0;
  bool fileEntry = false;  // the entry is a document's own file
  // The disk's room as the entry grows: a declared length was checked, but
  // a body may be longer than declared or than its row says.
  std::optional<StreamRoom> room;

  Result<void> onHeaders(const http::ClientResponse& resp) {
    answered = true;
    status = resp.status;
    if (readable && (status == 502 || status == 504) &&
        a.offline_.serveOffline(w, r, token, id, ns)) {
      servedLocal = true;
      return Fail(errAnswered());
    }
    if (status == 401 && !token.empty()) {
      a.up_.unauthorized(token);
    } else if (r.path == "/api/auth/logout" && id) {
      signOut = true;
    } else if (status == 200 && isSignIn(r)) {
      signIn = true;
    } else if (status == 200 && !token.empty() && !id) {
      a.up_.resolve(server, token, [&a = a](const Ident& learned) { a.learned(learned); });
    }
    if (id) a.ids_.touch(token);
    if (signIn) {
      headers = resp.headers;
      return Ok();
    }
    copyResponseHeaders(w.Header(), resp.headers, server);
    // A document's file that could run script is never a page of our origin.
    if (RE2::FullMatch(r.path, docFileRE()) &&
        http::activeContentType(resp.headers.Get("Content-Type"))) {
      http::asAttachment(w.Header());
    }
    if (r.method == "GET" && status == 200 && ns && !cacheExcluded(r.path) && plain(resp.headers)) {
      planEntry(resp.headers);
    }
    w.WriteHeader(status);
    return Ok();
  }

  void planEntry(const http::Headers& h) {
    auto at = cacheAddress(r, id, ns);
    if (!at) return;
    // A document's file is kept up to what its row says it holds (the
    // client still gets all of it); other answers up to the limit of what is
    // read back whole.
    if (at->file) {
      std::string docID;
      (void)RE2::FullMatch(r.path, docFileRE(), &docID);
      entryLimit = fileLimit(a.docs_.docsFor(id).get(), docID, maxFilesBytes(a.cfg_.get()));
      if (!roomFor(a.store_, std::max(declaredLength(h), std::int64_t{0}))) return;
    } else {
      entryLimit = static_cast<std::int64_t>(kFetchLimit);
    }
    if (declaredLength(h) > entryLimit) return;
    plannedMeta =
        store::Meta{at->key, 200, h.Get("Content-Type"), h.Get("Content-Disposition"), Time()};
    planned = std::move(*at);
  }

  // Begins the planned entry; when that fails the answer is relayed without
  // a copy.
  void beginEntry() {
    if (!planned) return;
    auto p = a.store_.Begin(planned->ns, std::move(plannedMeta));
    if (p) {
      entry = std::move(*p);
      fileEntry = planned->file;
      room.emplace(a.store_);
    }
    planned.reset();
  }

  Result<void> onBody(std::string_view chunk) {
    if (signIn) {
      if (chunk.size() > http::kSmallBodyLimit - body.size()) return Fail(errTooLong());
      body.append(chunk);
      return Ok();
    }
    if (!w.Write(chunk)) return Fail(errClientGone());
    beginEntry();
    if (entry) {
      entryBytes += static_cast<std::int64_t>(chunk.size());
      // The client still gets the whole answer; only the copy is lost.
      if ((entryLimit >= 0 && entryBytes > entryLimit) ||
          !room->Wrote(static_cast<std::int64_t>(chunk.size())) || !entry->Write(chunk)) {
        abandon();
      }
    }
    return Ok();
  }

  void abandon() {
    planned.reset();
    if (entry) entry->Abort();
    entry.reset();
  }
};

PassThrough::PassThrough(ConfigStore& cfg, Upstream& up, Idents& ids, const store::Store& st,
                         LoadedDocs& docs, OfflineAnswers& offline, Questions& questions,
                         LogFunc log, PassThroughHooks hooks)
    : cfg_(cfg),
      up_(up),
      ids_(ids),
      store_(st),
      docs_(docs),
      offline_(offline),
      questions_(questions),
      log_(std::move(log)),
      hooks_(std::move(hooks)) {}

void PassThrough::handleAPI(http::ResponseWriter& w, http::Request& r) {
  const std::string server = cfg_.get().Server;
  const std::string token = tokenOf(r);
  const std::optional<Ident> id = ids_.lookup(token);
  if (id && id->Server != server) {
    return http::writeJSON(w, 401, Json{{"error", "signed in to a different server"}});
  }
  // The namespace is the user's for a known token, the server's without one,
  // and none for a token nobody knows yet.
  std::optional<std::string> ns;
  if (id) {
    ns = id->ns();
  } else if (token.empty()) {
    ns = serverNamespace(server);
  }
  const bool readable = r.method == "GET" || r.method == "HEAD";

  // A signed-in user's queued uploads, questions and uploads.
  if (id && !id->expired(Time::Now()) && takenOver(w, r, server, *id, readable)) return;

  // While the server is known to be down, the cache goes first.
  if (readable && up_.offline() && offline_.serveOffline(w, r, token, id, ns)) return;

  Relay rl{*this, w, r, server, token, id, ns, readable};
  http::ResponseSink sink{
      [&](const http::ClientResponse& resp) { return rl.onHeaders(resp); },
      [&](std::string_view chunk) { return rl.onBody(chunk); },
  };
  auto res = up_.forward(r, server, sink);

  if (!rl.answered) {
    // The client went away or the agent is stopping: the server is not to
    // blame, and the closed connection tells the client there is no answer.
    if (r.ctx.Done()) return w.Abort();
    if (res.error().Is(ErrClientBody())) return writeBadBody(w);
    if (r.path == "/api/auth/logout" && id) {
      // Signing out works offline.
      signedOut(*id);
      return http::writeJSON(w, 200, Json{{"ok", true}});
    }
    if (readable && offline_.serveOffline(w, r, token, id, ns)) return;
    return writeOffline(w);
  }
  if (rl.servedLocal) return;

  if (rl.signIn) {
    if (!res) {
      if (r.ctx.Done()) return w.Abort();
      return http::writeJSON(w, 502, Json{{"error", "the server's answer was cut off"}});
    }
    if (auto who = ids_.learn(server, "", rl.body)) learned(*who);
    copyResponseHeaders(w.Header(), rl.headers, server);
    w.Header().Set("Content-Length", std::to_string(rl.body.size()));
    w.WriteHeader(rl.status);
    (void)w.Write(rl.body);
    return;
  }

  if (!res) {
    rl.abandon();
    // A body that broke off must not look complete to the client.
    if (!res.error().Is(errClientGone())) w.Abort();
  } else {
    rl.beginEntry();  // an empty body: nothing was sent before its end
    if (rl.entry) {
      if (auto c = rl.entry->Commit(); !c) log_("cache write failed: " + c.error().Text());
      rl.entry.reset();
      // A stored file may take the user's files past the size cap.
      if (rl.fileEntry && hooks_.trimFiles) hooks_.trimFiles(*id);
    }
  }
  if (rl.signOut) signedOut(*id);
}

bool PassThrough::takenOver(http::ResponseWriter& w, http::Request& r, const std::string& server,
                            const Ident& id, bool readable) {
  std::string docID, sub;
  if (readable && hooks_.serveOutboxDoc) {
    if (RE2::FullMatch(r.path, docPathRE(), &docID, &sub) && HasPrefix(docID, "local-") &&
        hooks_.serveOutboxDoc(w, r, id, docID, sub)) {
      return true;
    }
    if (RE2::FullMatch(r.path, docFileRE(), &docID) && HasPrefix(docID, "local-") &&
        hooks_.serveOutboxDoc(w, r, id, docID, "file")) {
      return true;
    }
  }
  if (r.method != "POST") return false;
  if (r.path == "/api/ask") {
    questions_.handleAsk(w, r, server, id);
    return true;
  }
  if (r.path == "/api/documents" && hooks_.handleUpload) {
    hooks_.handleUpload(w, r, server, id);
    return true;
  }
  return false;
}

void PassThrough::learned(const Ident& id) {
  docs_.loadDocs(id);
  if (hooks_.kick) hooks_.kick();
}

void PassThrough::signedOut(const Ident& id) {
  ids_.dropUser(id.Server, id.OrgID, id.UserID);
  // A pass of this user must stop writing before the data goes.
  if (hooks_.forgetSync) hooks_.forgetSync(id);
  docs_.forget(id.ns());
  // The queued uploads stay, to be sent once the user is back.
  const std::string failed = dropLocalData(store_, id);
  // A removal that failed must not be reported as done: the user relies on
  // this line to know that nothing of theirs is left on disk.
  if (!failed.empty()) return log_("signed out: removing local data failed: " + failed);
  log_("signed out: local data removed");
}

}  // namespace quillo::agent
