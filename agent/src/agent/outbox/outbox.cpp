#include "agent/outbox/outbox.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "agent/outbox/multipart.h"
#include "agent/passthrough/offline.h"
#include "agent/passthrough/relay.h"
#include "base/random.h"
#include "http/answers.h"
#include "http/header_params.h"

namespace quillo::agent {

namespace {

constexpr std::size_t kCopyChunk = 64 << 10;

// Every byte read from the request body also goes into the outbox's copy. A
// failed write of the copy is remembered and leaves the forward alone.
class CopyingReader final : public Reader {
 public:
  CopyingReader(Reader& in, store::Pending& copy) : in_(in), copy_(copy) {}
  Result<std::size_t> Read(void* buf, std::size_t n) override {
    auto k = in_.Read(buf, n);
    if (!k) {
      failed_ = cut_ = true;
      return k;
    }
    if (*k > 0 && !failed_) {
      if (auto w = copy_.Write(buf, *k); !w) failed_ = true;
    }
    return k;
  }
  // The copy lacks bytes that were read.
  bool failed() const { return failed_; }
  // The client's body broke off (it was cut, or it does not decode).
  bool cut() const { return cut_; }

 private:
  Reader& in_;
  store::Pending& copy_;
  bool failed_ = false;
  bool cut_ = false;
};

// The boundary of a multipart content type, or empty.
std::string boundaryOf(std::string_view contentType) {
  auto v = http::parseHeaderValue(contentType);
  if (!v) return "";
  auto b = v->params.find("boundary");
  return b == v->params.end() ? "" : b->second;
}

// Moves `mr` to the form's part named "file"; false when the body ends or
// cannot be read before one.
bool findFilePart(MultipartReader& mr) {
  for (;;) {
    auto next = mr.NextPart();
    if (!next || !*next) return false;
    auto d = http::parseHeaderValue(mr.header().Get("Content-Disposition"));
    if (!d || d->type != "form-data") continue;
    auto name = d->params.find("name");
    if (name != d->params.end() && name->second == "file") return true;
  }
}

// The last element of a path, with either separator.
std::string lastElement(std::string_view name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  auto slash = name.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

Result<void> readText(const Json& j, std::string_view name, std::string& out) {
  return ReadMember(j, name, out);
}

}  // namespace

Json OutboxItem::toJSON() const {
  Json j = Json::object();
  j["id"] = ID;
  j["filename"] = Filename;
  j["mime_type"] = MimeType;
  j["size"] = Size;
  j["content_type"] = ContentType;
  j["created_at"] = CreatedAt.RFC3339();
  if (Attempts != 0) j["attempts"] = Attempts;
  if (!Error.empty()) j["error"] = Error;
  return j;
}

Result<OutboxItem> OutboxItem::fromJSON(const Json& j) {
  if (!j.is_object()) return Fail("outbox: not a JSON object");
  OutboxItem it;
  std::string created;
  for (auto [name, out] : {std::pair{"id", &it.ID},
                           {"filename", &it.Filename},
                           {"mime_type", &it.MimeType},
                           {"content_type", &it.ContentType},
                           {"created_at", &created},
                           {"error", &it.Error}}) {
    if (auto r = readText(j, name, *out); !r) return Fail(r.error());
  }
  if (auto r = ReadMember(j, "size", it.Size); !r) return Fail(r.error());
  if (auto r = ReadMember(j, "attempts", it.Attempts); !r) return Fail(r.error());
  if (!created.empty()) {
    auto t = Time::Parse(created);
    if (!t) return Fail(t.error());
    it.CreatedAt = *t;
  }
  if (it.ID.empty()) return Fail("outbox: an item without an id");
  return it;
}

Json outboxRow(const OutboxItem& item) {
  JsonMap row{
      {"id", item.ID},
      {"filename", item.Filename},
      {"original_filename", item.Filename},
      {"display_filename", ""},
      {"mime_type", item.MimeType},
      {"source", "upload"},
      {"created_at", item.CreatedAt.RFC3339()},
      {"doc_type", ""},
      {"short_summary", ""},
      {"language", ""},
      {"ocr_status", "pending"},
      {"ai_status", "pending"},
      {"embed_status", "pending"},
      {"file_size_bytes", item.Size},
      {"page_count", 0},
      {"reviewed", false},
      {"in_todo", false},
      {"queued_offline", true},
  };
  // Written as a map is: members sorted by name.
  return Json(row);
}

Outbox::Outbox(const store::Store& st, Upstream& up, LogFunc log, std::function<void()> kick)
    : store_(st), up_(up), log_(std::move(log)), kick_(std::move(kick)) {}

Result<std::vector<OutboxItem>> Outbox::load(const Ident& id) const {
  std::vector<OutboxItem> items;
  Json list;
  if (auto read = store_.ReadJSON(id.ns(), kOutboxKey, list); !read) {
    if (read.error().Is(store::ErrNotFound())) return items;
    return Fail(read.error());
  }
  if (!list.is_array()) return Fail("outbox: the list is not a JSON array");
  std::set<std::string> sent;
  {
    MutexLock lock(sentMu_);
    if (auto s = sent_.find(id.ns()); s != sent_.end()) sent = s->second;
  }
  for (const Json& j : list) {
    // One item that does not read is left out, not the whole queue.
    auto it = OutboxItem::fromJSON(j);
    if (it && !sent.contains(it->ID)) items.push_back(std::move(*it));
  }
  return items;
}

std::vector<OutboxItem> Outbox::outbox(const Ident& id) const {
  auto items = load(id);
  return items ? std::move(*items) : std::vector<OutboxItem>{};
}

Json Outbox::outboxJSON(const Ident& id) const {
  Json out = Json::array();
  for (const auto& it : outbox(id)) out.push_back(it.toJSON());
  return out;
}

Result<void> Outbox::saveOutbox(const Ident& id, const std::vector<OutboxItem>& items) const {
  Json list = Json::array();
  for (const auto& it : items) list.push_back(it.toJSON());
  // The window was told the upload is accepted: the list must survive a
  // power loss, not only a killed process.
  return store_.PutJSON(id.ns(), kOutboxKey, list, store::Durability::Synced);
}

Result<void> Outbox::saveLocked(const Ident& id, const std::vector<OutboxItem>& items) {
  auto saved = saveOutbox(id, items);
  if (!saved) return saved;
  std::set<std::string> gone;
  {
    MutexLock lock(sentMu_);
    if (auto s = sent_.find(id.ns()); s != sent_.end()) {
      gone = std::move(s->second);
      sent_.erase(s);
    }
  }
  for (const auto& goneID : gone) store_.Delete(outboxNamespace(id), goneID);
  return Ok();
}

void Outbox::handleUpload(http::ResponseWriter& w, http::Request& r, const std::string& server,
                          const Ident& id) {
  OutboxItem item;
  auto hex = RandomHex(16);
  std::unique_ptr<store::Pending> copy;
  if (hex) {
    item.ID = std::string(kLocalPrefix) + *hex;
    item.ContentType = r.headers.Get("Content-Type");
    item.CreatedAt = Time::Now();
    auto p = store_.Begin(outboxNamespace(id),
                          store::Meta{item.ID, 0, item.ContentType, "", item.CreatedAt},
                          store::Durability::Synced);
    if (p) copy = std::move(*p);
  }
  if (!copy) {
    // No room for a copy: the upload is only forwarded.
    if (relayForward(up_, w, r, server)) return;
    if (r.ctx.Done()) return w.Abort();
    return writeOffline(w);
  }

  CopyingReader body(r.Body(), *copy);
  if (!up_.offline()) {
    http::Request fwd = copyOf(r, body, r.contentLength);
    const bool answered = relayForward(up_, w, fwd, server, [&](int status) {
      copy->Abort();
      if (status == 200 && kick_) kick_();
    });
    if (answered) return;
    // The window gave up, or the agent is stopping: nobody waits for an answer.
    if (r.ctx.Done()) {
      copy->Abort();
      return w.Abort();
    }
    // The forward reported the failure; the upload is queued instead.
  }

  // The rest of the body: what the forward read is in the copy already.
  std::vector<char> buf(kCopyChunk);
  for (;;) {
    auto k = body.Read(buf.data(), buf.size());
    if (!k || body.failed()) {
      copy->Abort();
      // A body the client did not send whole is the client's fault.
      if (body.cut()) return writeBadBody(w);
      return writeOffline(w);
    }
    if (*k == 0) break;
  }
  const std::string ns = outboxNamespace(id);
  if (auto c = copy->Commit(); !c) {
    // A commit can fail after its rename, flushing the folders: the body
    // must not stay behind an answer that says nothing was kept.
    store_.Delete(ns, item.ID);
    return writeOffline(w);
  }

  if (auto d = describeUpload(id, item); !d) {
    store_.Delete(ns, item.ID);
    return http::writeJSON(w, 400, Json{{"error", d.error().Text()}});
  }
  std::size_t waiting = 0;
  {
    MutexLock lock(outboxMu_);
    auto loaded = load(id);
    if (!loaded) {
      store_.Delete(ns, item.ID);
      return http::writeJSON(w, 500, Json{{"error", loaded.error().Text()}});
    }
    auto items = std::move(*loaded);
    items.push_back(item);
    if (auto saved = saveLocked(id, items); !saved) {
      // The save may have failed after its rename (flushing the folders):
      // the old list goes back before the body goes, so that no list names
      // a missing body. Should that fail too, the body stays with the list.
      items.pop_back();
      if (saveLocked(id, items)) store_.Delete(ns, item.ID);
      return http::writeJSON(w, 500, Json{{"error", saved.error().Text()}});
    }
    waiting = items.size();
  }
  log_("upload queued until the server is back (" + std::to_string(waiting) + " waiting)");
  w.Header().Set(kOfflineHeader, "1");
  http::writeJSON(
      w, 200,
      JsonMap{{"document_id", item.ID}, {"deduped", false}, {"sha256", ""}, {"queued", true}});
}

Result<void> Outbox::describeUpload(const Ident& id, OutboxItem& item) const {
  const std::string boundary = boundaryOf(item.ContentType);
  if (boundary.empty()) return Fail("not a file upload");
  auto got = store_.Get(outboxNamespace(id), item.ID);
  if (!got) return Fail(got.error());
  MultipartReader mr(*got->body, boundary);
  if (!findFilePart(mr)) return Fail("the upload has no file");
  auto d = http::parseHeaderValue(mr.header().Get("Content-Disposition"));
  auto name = d->params.find("filename");
  item.Filename = name == d->params.end() ? "" : lastElement(name->second);
  item.MimeType = mr.header().Get("Content-Type");
  std::int64_t size = 0;
  std::vector<char> buf(kCopyChunk);
  for (;;) {
    auto k = mr.part().Read(buf.data(), buf.size());
    // A file part cut off is no file.
    if (!k) return Fail("the upload has no file");
    if (*k == 0) break;
    size += static_cast<std::int64_t>(*k);
  }
  item.Size = size;
  return Ok();
}

Result<void> Outbox::flushOutbox(const Context& ctx, const std::string& server, const Ident& id) {
  MutexLock flushing(flushMu_);
  const std::string ns = outboxNamespace(id);
  // The list is read again around every send: uploads may be queued or
  // removed meanwhile, as no list lock is held while one is sent.
  std::set<std::string> tried;
  for (;;) {
    std::optional<OutboxItem> next;
    {
      MutexLock lock(outboxMu_);
      auto items = load(id);
      if (!items) return Fail(items.error());
      for (auto& it : *items) {
        if (!tried.contains(it.ID)) {
          next = std::move(it);
          break;
        }
      }
      if (!next) {
        // Bodies of uploads sent earlier whose removal failed to save go
        // once a list without them is saved.
        bool hidden = false;
        {
          MutexLock sentLock(sentMu_);
          hidden = sent_.contains(id.ns());
        }
        if (hidden) (void)saveLocked(id, *items);
        return Ok();
      }
    }
    tried.insert(next->ID);
    auto status = sendQueued(ctx, server, id, *next);
    if (!status) return Fail(status.error());

    MutexLock lock(outboxMu_);
    auto loaded = load(id);
    if (*status == 200) {
      log_("queued upload sent");
      // The list that no longer names it is on the disk before its body
      // goes and before the next upload is sent. Should that fail, it is
      // hidden from this process and the flush stops.
      Result<void> saved = Ok();
      if (loaded) {
        std::erase_if(*loaded, [&](const OutboxItem& i) { return i.ID == next->ID; });
        saved = saveLocked(id, *loaded);
      } else {
        saved = Fail(loaded.error());
      }
      if (!saved) {
        MutexLock sentLock(sentMu_);
        sent_[id.ns()].insert(next->ID);
        return Fail(saved.error());
      }
      store_.Delete(ns, next->ID);
      continue;
    }
    if (!loaded) return Fail(loaded.error());
    auto& items = *loaded;
    auto at = std::find_if(items.begin(), items.end(),
                           [&](const OutboxItem& i) { return i.ID == next->ID; });
    if (at == items.end()) continue;  // removed while it was sent
    ++at->Attempts;
    at->Error = "the server refused it (" + std::to_string(*status) + ")";
    (void)saveLocked(id, items);
  }
}

Result<int> Outbox::sendQueued(const Context& ctx, const std::string& server, const Ident& id,
                               const OutboxItem& item) {
  auto got = store_.Get(outboxNamespace(id), item.ID);
  if (!got) return 410;
  auto status = up_.post(ctx, server, id.Token, "/api/documents", item.ContentType, *got->body);
  // A body that fails to read back is damaged (and removed by the store):
  // gone, like a missing one.
  if (!status && status.error().Is(ErrClientBody())) return 410;
  return status;
}

bool Outbox::serveOutboxDoc(http::ResponseWriter& w, http::Request& r, const Ident& id,
                            std::string_view docID, std::string_view sub) const {
  auto items = outbox(id);
  auto it =
      std::find_if(items.begin(), items.end(), [&](const OutboxItem& i) { return i.ID == docID; });
  if (it == items.end()) return false;
  if (sub.empty()) {
    http::writeJSON(w, 200, outboxRow(*it));
    return true;
  }
  if (sub != "file") {
    http::writeJSON(w, 404, Json{{"error", "not processed yet"}});
    return true;
  }
  auto got = store_.Get(outboxNamespace(id), it->ID);
  if (!got) return false;
  MultipartReader mr(*got->body, boundaryOf(it->ContentType));
  if (!findFilePart(mr)) return false;
  if (!it->MimeType.empty()) w.Header().Set("Content-Type", it->MimeType);
  w.Header().Set("Cache-Control", "no-store");
  // Whatever the uploader named it, it is not a page of the agent's origin.
  w.Header().Set("Content-Disposition", http::attachmentDisposition(it->Filename));
  http::asAttachment(w.Header());
  w.WriteHeader(200);
  if (r.method == "HEAD") return true;
  std::vector<char> buf(kCopyChunk);
  for (;;) {
    auto k = mr.part().Read(buf.data(), buf.size());
    if (!k) {
      w.Abort();
      return true;
    }
    if (*k == 0 || !w.Write(buf.data(), *k)) return true;
  }
}

void Outbox::remove(const Ident& id, std::string_view itemID) {
  MutexLock lock(outboxMu_);
  auto items = outbox(id);
  std::vector<OutboxItem> left;
  for (auto& it : items) {
    if (it.ID == itemID) {
      // The body goes first: a removed upload must never be sent.
      store_.Delete(outboxNamespace(id), it.ID);
    } else {
      left.push_back(std::move(it));
    }
  }
  if (left.size() != items.size()) (void)saveLocked(id, left);
}

void Outbox::sweep(const Ident& id) {
  MutexLock lock(outboxMu_);
  Json list;
  if (auto read = store_.ReadJSON(id.ns(), kOutboxKey, list); !read) {
    if (!read.error().Is(store::ErrNotFound())) return;
    list = Json::array();
  }
  if (!list.is_array()) return;
  const std::string ns = outboxNamespace(id);
  std::set<std::string> listed;
  for (const Json& j : list) {
    // An item that does not read whole still keeps its body.
    const Json* itemID = Member(j, "id");
    if (itemID == nullptr || !itemID->is_string()) return;
    listed.insert(store_.Path(ns, itemID->get<std::string>()));
  }
  (void)store_.Drop(ns, [&](const std::string& path) { return listed.contains(path); });
}

}  // namespace quillo::agent
