#include "agent/sync/syncer.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "agent/passthrough/docs.h"
#include "agent/services/pins.h"
#include "agent/services/upstream.h"
#include "agent/sync/essentials.h"
#include "agent/sync/list.h"
#include "agent/sync/parallel.h"
#include "index/index.h"
#include "store/store.h"

namespace quillo::agent {

std::string detailKey(std::string_view docID) { return "/api/documents/" + std::string(docID); }
std::string textKey(std::string_view docID) { return detailKey(docID) + "/text"; }
std::string fileKey(std::string_view docID) { return detailKey(docID) + "/file"; }
std::string filesNS(const Ident& id) { return id.ns() + "|files"; }

namespace {

constexpr std::int64_t kMiB = 1 << 20;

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

Syncer::Syncer(SyncServices s, SyncOptions o) : s_(std::move(s)), opts_(std::move(o)) {
  if (opts_.Period <= Context::Clock::duration::zero()) opts_.Period = kSyncPeriod;
}

SyncStatus Syncer::status() {
  std::lock_guard lock(mu_);
  return st_;
}

void Syncer::set(const std::function<void(SyncStatus&)>& change) {
  std::lock_guard lock(mu_);
  change(st_);
}

void Syncer::forget(const Ident& id) {
  std::unique_lock lock(mu_);
  const bool ours = pass_ && ns_ == id.ns();
  if (ours) pass_->Cancel();
  st_ = SyncStatus{};
  // A request of the pass answered before the cancel may still be stored;
  // waiting here keeps it from landing after the caller removed the data. The
  // loop's own thread never waits for itself.
  if (ours && std::this_thread::get_id() != loopThread_) {
    passEnded_.wait(lock, [&] { return !passing_; });
  }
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
    std::lock_guard lock(mu_);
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
    std::lock_guard lock(mu_);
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
    std::lock_guard lock(mu_);
    passing_ = false;
  }
  passEnded_.notify_all();
  return r;
}

Result<void> Syncer::syncAll(const Context& ctx, const Ident& id, const Config& c) {
  const std::string& server = c.Server;
  const std::string ns = id.ns();
  const std::string fns = filesNS(id);
  const store::Store& st = s_.store;

  if (opts_.FlushOutbox) {
    if (auto r = opts_.FlushOutbox(ctx, id, server); !r) return r;
  }

  auto listed = fetchList(ctx, server, id.Token);
  if (!listed) return Fail(listed.error());
  std::vector<Json> rows = std::move(*listed);

  saveEssentials(s_.upstream, st, ctx, server, id);

  if (auto r = st.PutJSON(ns, kListKey, Json(rows)); !r) return r;
  s_.docs.setDocs(id, rows);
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
    if (it == versions.end() || it->second != version || !st.Has(ns, detailKey(docID))) {
      chosen.push_back({&row, std::move(docID), std::move(version)});
    }
  }
  set([&](SyncStatus& s) {
    s.Phase = "documents";
    s.Done = 0;
    s.Total = static_cast<std::int64_t>(chosen.size());
  });

  std::mutex versionMu;
  auto fetched = parallel(ctx, kDetailWorkers, chosen.size(), [&](std::size_t i) -> Result<void> {
    const Chosen& doc = chosen[i];
    const std::string path = docPath(doc.id);
    if (auto r = saveJSON(ctx, server, id, detailKey(doc.id), path); !r) {
      if (is404(r.error())) return Ok();  // gone meanwhile: tried again next pass
      return r;
    }
    (void)saveJSON(ctx, server, id, textKey(doc.id), path + "/text");
    if (auto rec = indexDoc(st, ns, *doc.row)) (void)s_.idx.Put(*rec);
    {
      std::lock_guard lock(versionMu);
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
    st.Delete(ns, detailKey(it->first));
    st.Delete(ns, textKey(it->first));
    st.Delete(fns, fileKey(it->first));
    s_.idx.Remove(it->first);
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
      if (is404(r.error())) return Ok();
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
  ListPager pager;
  while (auto path = pager.next()) {
    auto body = s_.upstream.fetch(ctx, server, token, *path);
    if (!body) return Fail(body.error());
    if (auto r = pager.add(*body); !r) return Fail(r.error());
  }
  return pager.take();
}

Result<void> Syncer::saveJSON(const Context& ctx, const std::string& server, const Ident& id,
                              const std::string& key, const std::string& target) {
  auto body = s_.upstream.fetch(ctx, server, id.Token, target.empty() ? key : target);
  if (!body) return Fail(body.error());
  return putAnswer(s_.store, id.ns(), key, *body);
}

Result<void> Syncer::saveFile(const Context& ctx, const std::string& server, const Ident& id,
                              const std::string& docID) {
  const std::string fns = filesNS(id);
  std::unique_ptr<store::Pending> entry;
  http::ResponseSink sink{
      [&](const http::ClientResponse& resp) -> Result<void> {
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
      [&](std::string_view chunk) -> Result<void> { return entry->Write(chunk); },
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
    const std::string fns = filesNS(id);
    std::unordered_set<std::string> kept;
    for (const auto& [docID, _] : readPins(s_.store, id.ns()))
      kept.insert(s_.store.Path(fns, fileKey(docID)));
    std::int64_t limit = c.MaxFilesMB > std::numeric_limits<std::int64_t>::max() / kMiB
                             ? std::numeric_limits<std::int64_t>::max()
                             : std::max<std::int64_t>(c.MaxFilesMB, 0) * kMiB;
    s_.store.Trim(fns, limit, [&](const std::string& path) { return kept.contains(path); });
  }
  measure(id);
}

void Syncer::measure(const Ident& id) {
  auto files = s_.store.Usage(filesNS(id));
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
