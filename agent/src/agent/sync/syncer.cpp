#include "agent/sync/syncer.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "agent/outbox/outbox.h"
#include "agent/passthrough/docs.h"
#include "agent/services/pins.h"
#include "agent/services/upstream.h"
#include "agent/sync/essentials.h"
#include "agent/sync/list.h"
#include "agent/sync/pass_workers.h"
#include "base/strings.h"
#include "index/index.h"
#include "store/store.h"

namespace quillo::agent {

const Error& ErrFileTooLarge() {
  static const Error e("the file is larger than its document says");
  return e;
}

namespace {

// The id as one path segment of a request: an id the server lists must not
// be able to name another path ("..", "/", "?"). Store keys keep the id as it
// is, the same text as the pass-through's key for the decoded path.
std::string docPath(std::string_view docID) {
  return "/api/documents/" + boost::urls::encode(docID, boost::urls::unreserved_chars);
}

bool is404(const Error& e) {
  auto h = HttpError::of(e);
  return h && h->status == 404;
}

using VersionMap = std::unordered_map<std::string, std::string>;

VersionMap readVersions(const store::Store& st, const std::string& ns) {
  VersionMap out;
  Json j;
  if (!st.ReadJSON(ns, kSyncKey, j) || !j.is_object()) return out;
  for (const auto& [id, v] : j.items()) {
    if (v.is_string()) out[id] = v.get<std::string>();
  }
  return out;
}

// The sum of the rows' "file_size_bytes" numbers, each cut toward zero;
// values beyond what 64 bits hold are held at the bound.
std::int64_t allBytes(const std::vector<Json>& rows) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t sum = 0;
  for (const Json& row : rows) {
    auto it = row.find("file_size_bytes");
    if (it == row.end() || !it->is_number()) continue;
    std::int64_t v;
    if (it->is_number_integer() && !it->is_number_unsigned()) {
      v = it->get<std::int64_t>();
    } else {
      double d = it->get<double>();
      v = d >= 9.2e18 ? kMax : d <= -9.2e18 ? -kMax : static_cast<std::int64_t>(d);
    }
    if (v > 0 && sum > kMax - v) {
      sum = kMax;
    } else if (v < 0 && sum < -kMax - v) {
      sum = -kMax;
    } else {
      sum += v;
    }
  }
  return sum;
}

}  // namespace

Syncer::Syncer(SyncServices s, SyncOptions o)
    : s_(std::move(s)), opts_(std::move(o)), detailsRoom_(s_.store, opts_.FreeBytes) {
  if (opts_.Period <= Context::Clock::duration::zero()) opts_.Period = kSyncPeriod;
}

SyncStatus Syncer::status() {
  MutexLock lock(mu_);
  return st_;
}

void Syncer::set(const std::function<void(SyncStatus&)>& change) {
  MutexLock lock(mu_);
  change(st_);
}

void Syncer::cancelPass(MutexLock& lock, const std::function<bool(const std::string& ns)>& stop) {
  if (!passing_ || !pass_ || !stop(ns_)) return;
  pass_->Cancel();
  if (std::this_thread::get_id() == loopThread_) return;
  // Until this pass ends, not the ones after it.
  const std::uint64_t running = started_;
  while (ended_ < running) passEnded_.wait(lock);
}

void Syncer::forget(const Ident& id) {
  MutexLock lock(mu_);
  st_ = SyncStatus{};
  // A request of the pass answered before the cancel may still be stored;
  // waiting here keeps it from landing after the caller removed the data.
  cancelPass(lock, [&](const std::string& ns) { return ns == id.ns(); });
}

void Syncer::stopOthers(std::string_view keepNs) {
  MutexLock lock(mu_);
  cancelPass(lock, [&](const std::string& ns) { return keepNs.empty() || ns != keepNs; });
}

void Syncer::kick() { kickc_.signal(); }

Syncer::Wake Syncer::wake(const Context& stop, Context::Clock::time_point& nextTick) {
  for (;;) {
    if (stop.Done()) return Wake::Stop;
    auto now = Context::Clock::now();
    if (now >= nextTick) {
      // One tick is pending at most: those missed while a pass ran are dropped.
      while (nextTick <= now) nextTick += opts_.Period;
      return Wake::Tick;
    }
    int got = waitAny(stop, nextTick - now, {&kickc_, &s_.upstream.net().back()});
    if (got == 0) return Wake::Kick;
    if (got == 1) return Wake::Back;
  }
}

void Syncer::run(const Context& stop) {
  {
    MutexLock lock(mu_);
    loopThread_ = std::this_thread::get_id();
  }
  // The stored list and sizes show before the first pass ends.
  Config c = s_.cfg.get();
  if (auto id = s_.ids.active(c.Server)) {
    s_.docs.loadDocs(*id);
    measure(*id);
  }
  auto nextTick = Context::Clock::now() + opts_.Period;
  for (;;) {
    auto r = pass(stop);
    if (!r && !stop.Done()) s_.log("sync: " + r.error().Text());
    if (wake(stop, nextTick) == Wake::Stop) return;
  }
}

Result<void> Syncer::pass(const Context& ctx) {
  const Config c = s_.cfg.get();
  auto id = s_.ids.active(c.Server);
  if (!id || !c.Connected) return Ok();
  s_.docs.loadDocs(*id);

  Context child = ctx.WithCancel();
  {
    MutexLock lock(mu_);
    // The server or the user may have changed since the copies above; once
    // registered here, a change cancels the pass (stopOthers).
    const Config now = s_.cfg.get();
    const auto current = s_.ids.active(now.Server);
    if (!now.Connected || now.Server != c.Server || !current || current->ns() != id->ns()) {
      return Ok();
    }
    ++started_;
    pass_ = child;
    ns_ = id->ns();
    passing_ = true;
    st_.Running = true;
    st_.Phase = "list";
    st_.Done = 0;
    st_.Total = 0;
  }
  auto r = syncAll(child, *id, c);
  measure(*id);
  set([&](SyncStatus& s) {
    s.Running = false;
    s.Phase.clear();
    if (r) {
      s.LastOK = Time::Now();
      s.LastError.clear();
    } else {
      s.LastError = r.error().Text();
    }
  });
  child.Cancel();
  {
    MutexLock lock(mu_);
    passing_ = false;
    ended_ = started_;
  }
  passEnded_.notify_all();
  return r;
}

Result<void> Syncer::syncAll(const Context& ctx, const Ident& id, const Config& c) {
  const std::string& server = c.Server;
  const std::string ns = id.ns();
  const std::string fns = filesNamespace(id);
  const store::Store& st = s_.store;

  if (auto r = s_.outbox.flushOutbox(ctx, server, id); !r) return r;

  auto listed = fetchList(ctx, server, id.Token);
  if (!listed) return Fail(listed.error());
  std::vector<Json> rows = std::move(*listed);

  saveEssentials(s_.upstream, st, ctx, server, id);

  if (auto r = st.PutJSON(ns, kListKey, Json(rows)); !r) return r;
  // Another user's list (or none) means this pass is no longer the active
  // user's: it writes nothing more.
  if (!s_.docs.refreshDocs(id, rows)) return Fail("the signed-in user changed");
  const auto docs = static_cast<std::int64_t>(rows.size());
  const std::int64_t bytes = allBytes(rows);
  set([&](SyncStatus& s) {
    s.Docs = docs;
    s.AllBytes = bytes;
  });

  // The documents whose row changed since their details were stored, or
  // whose details are gone from the store.
  VersionMap versions = readVersions(st, ns);
  std::unordered_set<std::string> current;
  struct Chosen {
    const Json* row;
    std::string id;
    std::string version;
  };
  std::vector<Chosen> chosen;
  for (const Json& row : rows) {
    std::string docID = rowText(row, "id");
    current.insert(docID);
    std::string version = rowVersion(row);
    auto it = versions.find(docID);
    if (it == versions.end() || it->second != version || !st.Has(ns, detailsKey(docID))) {
      chosen.push_back({&row, std::move(docID), std::move(version)});
    }
  }
  set([&](SyncStatus& s) {
    s.Phase = "documents";
    s.Done = 0;
    s.Total = static_cast<std::int64_t>(chosen.size());
  });

  Mutex versionMu;  // guards `versions` while the workers run
  auto fetched = parallel(ctx, kDetailWorkers, chosen.size(), [&](std::size_t i) -> Result<void> {
    const Chosen& doc = chosen[i];
    const std::string path = docPath(doc.id);
    if (auto r = saveJSON(ctx, server, id, detailsKey(doc.id), path); !r) {
      if (is404(r.error())) return Ok();  // gone meanwhile: tried again next pass
      return r;
    }
    (void)saveJSON(ctx, server, id, textKey(doc.id), path + "/text");
    if (auto rec = indexDoc(st, ns, *doc.row)) (void)s_.docs.put(ns, *rec);
    {
      MutexLock lock(versionMu);
      versions[doc.id] = doc.version;
    }
    set([](SyncStatus& s) { ++s.Done; });
    return Ok();
  });

  // What the server no longer lists goes, also after a failed documents step;
  // only what a pass stored is removed, not what the pass-through cached.
  for (auto it = versions.begin(); it != versions.end();) {
    if (current.contains(it->first)) {
      ++it;
      continue;
    }
    st.Delete(ns, detailsKey(it->first));
    st.Delete(ns, textKey(it->first));
    st.Delete(fns, fileKey(it->first));
    s_.docs.remove(ns, it->first);
    it = versions.erase(it);
  }
  JsonMap saved = JsonMap::object();
  for (const auto& [docID, version] : versions) saved[docID] = version;
  (void)st.PutJSON(ns, kSyncKey, saved);
  if (!fetched) return fetched;

  const bool keepAll = c.OfflineFiles == kOfflineAll;
  const auto pinned = readPins(st, id.ns());
  std::vector<std::string> files;
  for (const Json& row : rows) {
    std::string docID = rowText(row, "id");
    bool wanted = keepAll || pinned.contains(docID);
    if (wanted && !st.Has(fns, fileKey(docID))) files.push_back(std::move(docID));
  }
  set([&](SyncStatus& s) {
    s.Phase = "files";
    s.Done = 0;
    s.Total = static_cast<std::int64_t>(files.size());
  });
  auto downloaded = parallel(ctx, kFileWorkers, files.size(), [&](std::size_t i) -> Result<void> {
    if (auto r = saveFile(ctx, server, id, files[i]); !r) {
      // A file larger than its row says is not kept, and stops no other.
      if (is404(r.error()) || r.error().Is(ErrFileTooLarge())) return Ok();
      return r;
    }
    set([](SyncStatus& s) { ++s.Done; });
    return Ok();
  });
  trimFiles(id);
  return downloaded;
}

Result<std::vector<Json>> Syncer::fetchList(const Context& ctx, const std::string& server,
                                            const std::string& token) {
  ListPager pager(opts_.List);
  while (auto path = pager.next()) {
    const std::size_t budget = pager.budget(kFetchLimit);
    auto body = s_.upstream.fetch(ctx, server, token, *path, budget);
    if (!body) {
      // A page that the list's bound has no room for.
      if (budget < kFetchLimit && body.error().Is(ErrBodyTooLarge())) return Fail(ErrListTooLong());
      return Fail(body.error());
    }
    if (auto r = pager.add(*body); !r) return Fail(r.error());
  }
  return pager.take();
}

Result<void> Syncer::saveJSON(const Context& ctx, const std::string& server, const Ident& id,
                              const std::string& key, const std::string& target) {
  auto body = s_.upstream.fetch(ctx, server, id.Token, target.empty() ? key : target);
  if (!body) return Fail(body.error());
  if (auto room = detailsRoom_.Wrote(static_cast<std::int64_t>(body->size())); !room) return room;
  return putAnswer(s_.store, id.ns(), key, *body);
}

Result<void> Syncer::saveFile(const Context& ctx, const std::string& server, const Ident& id,
                              const std::string& docID) {
  const std::string fns = filesNamespace(id);
  auto list = s_.docs.docsFor(id);
  const std::int64_t limit = fileLimit(list.get(), docID, maxFilesBytes(s_.cfg.get()));
  std::unique_ptr<store::Pending> entry;
  std::int64_t written = 0;
  StreamRoom growing(s_.store, opts_.FreeBytes);
  http::ResponseSink sink{
      [&](const http::ClientResponse& resp) -> Result<void> {
        // What the answer declares, else what the row says, must fit on the
        // disk before any of it is written.
        auto declared = ParseInt<std::int64_t>(resp.headers.Get("Content-Length"));
        if (declared && *declared > limit) return Fail(ErrFileTooLarge());
        const std::int64_t expected = declared ? *declared : rowFileSize(list.get(), docID);
        if (auto room = roomFor(s_.store, expected, opts_.FreeBytes); !room) return room;
        store::Meta m;
        m.Key = fileKey(docID);
        m.Status = 200;
        m.ContentType = resp.headers.Get("Content-Type");
        m.Disposition = resp.headers.Get("Content-Disposition");
        m.FetchedAt = Time::Now();
        auto p = s_.store.Begin(fns, m);
        if (!p) return Fail(p.error());
        entry = std::move(*p);
        return Ok();
      },
      [&](std::string_view chunk) -> Result<void> {
        // Counted as decoded: a small compressed answer may unpack to much.
        written += static_cast<std::int64_t>(chunk.size());
        if (written > limit) return Fail(ErrFileTooLarge());
        // The length the answer declared may be less than it sends.
        if (auto r = growing.Wrote(static_cast<std::int64_t>(chunk.size())); !r) return r;
        return entry->Write(chunk);
      },
  };
  auto r = s_.upstream.get(ctx, server, id.Token, docPath(docID) + "/file", sink);
  if (!r) {
    if (entry) entry->Abort();
    return r;
  }
  if (!entry) return Fail("no answer");  // a sink that saw no headers cannot succeed
  return entry->Commit();
}

void Syncer::trimFiles(const Ident& id) {
  const Config c = s_.cfg.get();
  if (c.OfflineFiles != kOfflineAll) {
    const std::string fns = filesNamespace(id);
    std::unordered_set<std::string> kept;
    for (const auto& [docID, _] : readPins(s_.store, id.ns()))
      kept.insert(s_.store.Path(fns, fileKey(docID)));
    s_.store.Trim(fns, maxFilesBytes(c),
                  [&](const std::string& path) { return kept.contains(path); });
  }
  measure(id);
}

void Syncer::trimFilesSoon(TaskGroup& background, const Ident& id) {
  background.go([this, id](const Context&) { trimFiles(id); });
}

void Syncer::measure(const Ident& id) {
  auto files = s_.store.Usage(filesNamespace(id));
  auto data = s_.store.Usage(id.ns());
  auto saved = static_cast<std::int64_t>(readVersions(s_.store, id.ns()).size());
  std::int64_t docs = 0;
  if (auto list = s_.docs.docsFor(id)) docs = static_cast<std::int64_t>(list->rows().size());
  set([&](SyncStatus& s) {
    s.Files = files.files;
    s.FileBytes = files.bytes;
    s.DataBytes = data.bytes;
    s.Saved = saved;
    if (s.Docs == 0) s.Docs = docs;
  });
}

}  // namespace quillo::agent
