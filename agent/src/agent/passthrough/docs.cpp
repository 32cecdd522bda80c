#include "agent/passthrough/docs.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <set>
#include <thread>
#include <unordered_map>

#include "base/strings.h"
#include "base/thread_annotations.h"

namespace quillo::agent {

// DocList -----------------------------------------------------------------------

namespace {

constexpr int kDefaultLimit = 100;
constexpr int kMaxLimit = 500;

int listLimit(const std::string& text) {
  auto v = ParseInt<int>(text);
  if (!v || *v < 1 || *v > kMaxLimit) return kDefaultLimit;
  return *v;
}

constexpr std::array<std::string_view, 3> kFiltered = {"doc_type", "source", "batch_id"};

// Builds a row from the events of its MessagePack with the members of every
// object sorted by name in byte order, as a row decoded as received and then
// copied into a map has them, so that an answer that sorts its rows decodes
// each once, straight into the order it writes. (The MessagePack was written
// from a JSON object, so no object holds two members of one name.) The
// frames of the open objects and arrays keep their room for the next row.
class SortedRow {
 public:
  // The row of `blob`; null when it does not decode.
  Json decode(std::string_view blob) {
    depth_ = 0;
    root_ = Json();
    const char* p = blob.data();
    if (!Json::sax_parse(p, p + blob.size(), this, Json::input_format_t::msgpack, true)) {
      return Json();
    }
    return std::move(root_);
  }

  // The reader's events.
  bool null() { return put(Json()); }
  bool boolean(bool v) { return put(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return put(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return put(Json(v)); }
  bool string(std::string& v) { return put(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return put(Json(std::move(v))); }
  bool start_object(std::size_t) { return open(true); }
  bool key(std::string& name) {
    std::vector<Member>& members = frames_[depth_ - 1].members;
    members.push_back({std::move(name), Json()});
    return true;
  }
  bool end_object() {
    std::vector<Member>& members = frames_[depth_ - 1].members;
    std::sort(members.begin(), members.end(),
              [](const Member& a, const Member& b) { return a.name < b.name; });
    Json object(Json::value_t::object);
    auto& sorted = object.get_ref<Json::object_t&>();
    sorted.reserve(members.size());
    for (Member& m : members) sorted.emplace_back(std::move(m.name), std::move(m.value));
    members.clear();
    --depth_;
    return put(std::move(object));
  }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() {
    Json array = std::move(frames_[depth_ - 1].array);
    --depth_;
    return put(std::move(array));
  }
  bool parse_error(std::size_t, const std::string&, const Json::exception&) { return false; }

 private:
  struct Member {
    std::string name;
    Json value;
  };
  struct Frame {
    bool object = false;
    std::vector<Member> members;  // of an object, in the order received
    Json array;
  };

  bool open(bool object) {
    if (depth_ == frames_.size()) frames_.emplace_back();
    Frame& f = frames_[depth_++];
    f.object = object;
    f.members.clear();  // what a row that did not decode left
    if (!object) f.array = Json::array();
    return true;
  }
  // Into the open object's last member or the open array, or as the row.
  bool put(Json v) {
    if (depth_ == 0) {
      root_ = std::move(v);
    } else if (Frame& f = frames_[depth_ - 1]; f.object) {
      f.members.back().value = std::move(v);
    } else {
      f.array.get_ref<Json::array_t&>().push_back(std::move(v));
    }
    return true;
  }

  std::vector<Frame> frames_;
  std::size_t depth_ = 0;  // the frames open
  Json root_;
};

// Decodes rows with their members in one order; one serves all rows of an
// answer.
class RowDecoder {
 public:
  explicit RowDecoder(DocList::Members members) : members_(members) {}

  // The row of `blob` (written by to_msgpack, so it reads back whole); null
  // when it does not decode.
  Json operator()(std::string_view blob) {
    if (members_ == DocList::Members::Sorted) return sorted_.decode(blob);
    const char* p = blob.data();
    Json row = Json::from_msgpack(p, p + blob.size(), true, false);
    // Returned by name, not through ?:, which would copy the whole row.
    if (row.is_discarded()) return Json();
    return row;
  }

 private:
  DocList::Members members_;
  SortedRow sorted_;
};

}  // namespace

DocList::DocList(std::string ns, const std::vector<Json>& rows) : ns_(std::move(ns)) {
  const std::size_t n = rows.size();
  starts_.reserve(n + 1);
  idStarts_.reserve(n + 1);
  fields_.reserve(n);
  recordIDs_.reserve(n);

  std::unordered_map<std::string, std::uint32_t> codes{{std::string(), 0}};
  std::vector<std::string> texts{std::string()};
  for (const Json& row : rows) {
    starts_.push_back(blobs_.size());
    Json::to_msgpack(row, blobs_);
    idStarts_.push_back(ids_.size());
    ids_ += rowText(row, "id");
    Fields f{};
    for (std::size_t k = 0; k < kFiltered.size(); ++k) {
      std::string text = rowText(row, kFiltered[k]);
      auto [it, added] = codes.try_emplace(text, static_cast<std::uint32_t>(texts.size()));
      if (added) texts.push_back(std::move(text));
      f[k] = it->second;
    }
    fields_.push_back(f);
    const Json* member = Member(row, "id");
    auto exact = row.is_object() ? row.find("id") : row.end();
    if (member == nullptr) {
      recordIDs_.push_back(RecordID::None);
    } else if (exact != row.end() && &*exact == member) {
      recordIDs_.push_back(member->is_string() ? RecordID::Text : RecordID::None);
    } else {
      recordIDs_.push_back(RecordID::Other);
    }
  }
  starts_.push_back(blobs_.size());
  idStarts_.push_back(ids_.size());
  // The arenas grew as they were written; they keep no spare room.
  blobs_.shrink_to_fit();
  ids_.shrink_to_fit();

  // The texts sorted, so that a filter finds its value by halving; the empty
  // text stays first.
  std::vector<std::uint32_t> order(texts.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(),
            [&](std::uint32_t a, std::uint32_t b) { return texts[a] < texts[b]; });
  std::vector<std::uint32_t> recode(texts.size());
  texts_.reserve(texts.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) {
    recode[order[i]] = i;
    texts_.push_back(std::move(texts[order[i]]));
  }
  for (Fields& f : fields_) {
    for (std::uint32_t& code : f) code = recode[code];
  }

  // Ordered by id, rows of one id in list order.
  byID_.resize(n);
  std::iota(byID_.begin(), byID_.end(), 0);
  std::stable_sort(byID_.begin(), byID_.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return idOf(a) < idOf(b); });
}

std::shared_ptr<const DocList> DocList::make(std::string ns, const std::vector<Json>& rows) {
  return std::shared_ptr<const DocList>(new DocList(std::move(ns), rows));
}

Json DocList::row(std::size_t i) const { return RowDecoder(Members::AsReceived)(blob(i)); }

std::string_view DocList::blob(std::size_t i) const {
  return std::string_view(blobs_).substr(starts_[i], starts_[i + 1] - starts_[i]);
}

std::string_view DocList::idOf(std::size_t i) const {
  return std::string_view(ids_).substr(idStarts_[i], idStarts_[i + 1] - idStarts_[i]);
}

std::span<const std::uint32_t> DocList::rowsOf(std::string_view id) const {
  auto first =
      std::lower_bound(byID_.begin(), byID_.end(), id,
                       [&](std::uint32_t row, std::string_view want) { return idOf(row) < want; });
  auto last = first;
  while (last != byID_.end() && idOf(*last) == id) ++last;
  return {first, last};
}

std::optional<std::size_t> DocList::find(std::string_view id) const {
  // The last row of the id is the one before the first of a greater id.
  auto after =
      std::upper_bound(byID_.begin(), byID_.end(), id,
                       [&](std::string_view want, std::uint32_t row) { return want < idOf(row); });
  if (after == byID_.begin() || idOf(*(after - 1)) != id) return std::nullopt;
  return *(after - 1);
}

std::unique_ptr<const Json> DocList::byID(std::string_view id) const {
  auto i = find(id);
  return i ? std::make_unique<const Json>(row(*i)) : nullptr;
}

std::vector<Json> DocList::filter(const http::Query& q, Members members) const {
  std::size_t limit = static_cast<std::size_t>(listLimit(http::firstValue(q, "limit")));
  std::string idsText = http::firstValue(q, "ids");
  std::set<std::string, std::less<>> ids;
  for (std::string_view rest = idsText; !rest.empty();) {
    auto comma = rest.find(',');
    std::string_view part = TrimSpace(rest.substr(0, comma));
    if (!part.empty()) ids.emplace(part);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  limit = std::max(limit, ids.size());

  // A wanted member must be that text; a text no row has matches none.
  struct Want {
    std::size_t member;
    std::uint32_t code;
  };
  std::vector<Want> wants;
  for (std::size_t k = 0; k < kFiltered.size(); ++k) {
    const std::string value = http::firstValue(q, kFiltered[k]);
    if (value.empty()) continue;
    auto it = std::lower_bound(texts_.begin(), texts_.end(), value);
    if (it == texts_.end() || *it != value) return {};
    wants.push_back({k, static_cast<std::uint32_t>(it - texts_.begin())});
  }

  RowDecoder decode(members);
  std::vector<Json> out;
  auto take = [&](std::size_t i) {
    bool skip = false;
    for (const Want& w : wants) skip = skip || fields_[i][w.member] != w.code;
    if (!skip) out.push_back(decode(blob(i)));
  };
  if (idsText.empty()) {
    for (std::size_t i = 0; i < fields_.size() && out.size() < limit; ++i) take(i);
    return out;
  }
  // The rows of the ids named, found by id rather than by reading every row.
  std::vector<std::uint32_t> named;
  for (const std::string& id : ids) {
    auto rows = rowsOf(id);
    named.insert(named.end(), rows.begin(), rows.end());
  }
  std::sort(named.begin(), named.end());
  for (std::size_t k = 0; k < named.size() && out.size() < limit; ++k) take(named[k]);
  return out;
}

std::string DocList::docType(std::string_view id) const {
  auto i = find(id);
  return i ? texts_[fields_[*i][kDocType]] : std::string();
}

std::optional<std::string> DocList::recordID(std::size_t i) const {
  switch (recordIDs_[i]) {
    case RecordID::Text:
      return std::string(idOf(i));
    case RecordID::None:
      return std::nullopt;
    case RecordID::Other:
      break;
  }
  const Json r = row(i);
  const Json* id = Member(r, "id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

// Rows --------------------------------------------------------------------------

std::string rowText(const Json& row, std::string_view name) {
  if (!row.is_object()) return {};
  auto it = row.find(name);
  if (it == row.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string rowVersion(const Json& row) {
  // A sorted map at every level gives one text for every member order.
  JsonMap sorted = row;
  return EncodeJSON(sorted);
}

// flatten -----------------------------------------------------------------------

namespace {

// Texts under these keys name or describe no content worth searching.
bool skippedKey(std::string_view key) {
  std::string k = AsciiLower(key);
  if (k == "id" || HasSuffix(k, "_id") || HasSuffix(k, "_at") || HasSuffix(k, "status")) {
    return true;
  }
  if (k.find("sha") != std::string::npos || k.find("md5") != std::string::npos) return true;
  return k == "mime_type" || k == "source" || k == "language" || k == "token";
}

}  // namespace

void flatten(std::string& b, std::string_view key, const Json& value, int depth) {
  if (depth > kFlattenDepth || b.size() > kDetailsCap || value.is_null()) return;
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      // The body text is indexed on its own.
      if (name == "text" || name == "text_content") continue;
      flatten(b, name, member, depth + 1);
    }
  } else if (value.is_array()) {
    for (const Json& element : value) flatten(b, key, element, depth + 1);
  } else if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty() || skippedKey(key)) return;
    b += text;
    b += '\n';
  }
}

// indexDoc ----------------------------------------------------------------------

std::optional<index::IndexDoc> indexDoc(const store::Store& st, std::string_view ns,
                                        const Json& row) {
  std::string id = rowText(row, "id");
  Json details;
  if (!st.ReadJSON(ns, detailsKey(id), details)) return std::nullopt;

  std::string body;
  Json text;
  if (st.ReadJSON(ns, textKey(id), text)) {
    // Read as a record, so the member's name matches in any letter case.
    const Json* t = Member(text, "text");
    if (t != nullptr && t->is_string()) body = t->get<std::string>();
  }
  if (body.size() > kBodyCap) body.resize(kBodyCap);

  index::IndexDoc doc;
  doc.ID = id;
  doc.Filename = rowText(row, "filename");
  doc.DocType = rowText(row, "doc_type");
  doc.Summary = rowText(row, "short_summary");
  flatten(doc.Details, "", details, 0);
  doc.Body = std::move(body);
  return doc;
}

// The agent's current list ------------------------------------------------------

std::int64_t rowFileSize(const DocList* list, std::string_view docID) {
  auto row = list == nullptr ? nullptr : list->byID(docID);
  if (row == nullptr) return -1;
  auto size = row->find("file_size_bytes");
  if (size == row->end() || !size->is_number()) return -1;
  const double declared = size->get<double>();
  // A size below nothing or beyond any disk is no size.
  if (!(declared >= 0) || declared > 1e15) return -1;
  return static_cast<std::int64_t>(declared);
}

std::int64_t fileLimit(const DocList* list, std::string_view docID, std::int64_t capBytes) {
  constexpr std::int64_t kMargin = 1 << 20;
  const std::int64_t n = rowFileSize(list, docID);
  return n < 0 ? capBytes : n + n / 8 + kMargin;
}

LoadedDocs::LoadedDocs(const store::Store& st, index::Index& idx, TaskGroup& background,
                       LogFunc log, StopWriters stopOthers)
    : store_(st),
      idx_(idx),
      background_(background),
      log_(std::move(log)),
      stopOthers_(std::move(stopOthers)) {}

std::shared_ptr<const DocList> LoadedDocs::docsFor(const std::optional<Ident>& id) {
  if (!id) return nullptr;
  std::string want = id->ns();
  MutexLock lock(mu_);
  return docs_ && docs_->ns() == want ? docs_ : nullptr;
}

bool LoadedDocs::owns(std::string_view ns) {
  MutexLock lock(mu_);
  return docs_ && docs_->ns() == ns;
}

std::shared_ptr<const DocList> LoadedDocs::switchTo(const Ident& id,
                                                    const std::vector<Json>& rows) {
  const std::string ns = id.ns();
  // Outside the locks: the work stopped may be writing through them.
  if (stopOthers_) stopOthers_(ns);
  auto list = DocList::make(ns, rows);
  MutexLock ix(indexMu_);
  const bool same = owns(ns);
  {
    MutexLock lock(mu_);
    docs_ = list;
  }
  if (!same) {
    endLoad();
    idx_.Clear();
  }
  return list;
}

void LoadedDocs::setDocs(const Ident& id, const std::vector<Json>& rows) {
  (void)switchTo(id, rows);
}

bool LoadedDocs::refreshDocs(const Ident& id, const std::vector<Json>& rows) {
  auto list = DocList::make(id.ns(), rows);
  MutexLock ix(indexMu_);
  MutexLock lock(mu_);
  if (!docs_ || docs_->ns() != list->ns()) return false;
  docs_ = std::move(list);
  return true;
}

bool LoadedDocs::put(std::string_view ns, const index::IndexDoc& doc) {
  MutexLock ix(indexMu_);
  if (!owns(ns)) return false;
  written(doc.ID);
  (void)idx_.Put(doc);  // a document the index refused still counts as given
  return true;
}

void LoadedDocs::remove(std::string_view ns, std::string_view docID) {
  MutexLock ix(indexMu_);
  if (!owns(ns)) return;
  written(docID);
  idx_.Remove(docID);
}

void LoadedDocs::written(std::string_view docID) {
  if (load_ != 0) writtenSinceLoad_.emplace(docID);
}

void LoadedDocs::beginLoad() {
  load_ = ++loads_;
  writtenSinceLoad_.clear();
}

void LoadedDocs::endLoad() {
  load_ = 0;
  std::unordered_set<std::string>().swap(writtenSinceLoad_);
}

Result<std::vector<index::Hit>> LoadedDocs::search(const Ident& id, std::string_view query,
                                                   int limit, bool anyWord) {
  MutexLock ix(indexMu_);
  if (!owns(id.ns())) return Fail("index: another user's documents are loaded");
  return anyWord ? idx_.SearchAny(query, limit) : idx_.Search(query, limit);
}

namespace {

// The saved rows of "desktop:list" (a JSON array, read in place: the list is
// made from it without a copy of the rows); anything but an array of objects
// counts as no list.
Json savedRows(const store::Store& st, std::string_view ns) {
  Json saved;
  if (!st.ReadJSON(ns, kListKey, saved) || !saved.is_array()) return Json::array();
  for (const Json& row : saved) {
    if (!row.is_object()) return Json::array();
  }
  return saved;
}

}  // namespace

namespace {

// Reads the index records of a list's rows on threads of its own and
// prepares them for the index there (the store decrypts and parses two
// entries per row, and a record's variants and compressed body are a good
// part of a put: together more than the index's own work), then hands them
// out one by one in list order, so that the index still takes the rows in
// the saved order, the newest first. The readers keep at most `window` rows,
// and no new row once `maxBytes` of records, ahead of the one handed out,
// which bounds the memory of records read and not yet put (a body alone may
// be 2 MiB). Destroying it stops the readers after the row each is reading.
class ListReader {
 public:
  ListReader(const store::Store& st, index::Index& idx, std::string ns, const DocList& list,
             unsigned threads, std::size_t window, std::size_t maxBytes)
      : store_(st),
        idx_(idx),
        ns_(std::move(ns)),
        rows_(list.rows()),
        window_(window),
        maxBytes_(maxBytes),
        slots_(window) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { read(); });
  }
  ~ListReader() {
    {
      MutexLock lock(mu_);
      stop_ = true;
    }
    room_.notify_all();
  }
  ListReader(const ListReader&) = delete;
  ListReader& operator=(const ListReader&) = delete;

  struct Record {
    bool indexed = false;                   // indexDoc gave a record
    std::optional<index::PreparedDoc> doc;  // none when it did not prepare
  };

  // The next row's record; false after the last row.
  bool next(Record& out) {
    bool wake = false;
    {
      MutexLock lock(mu_);
      if (handed_ >= rows_.size()) return false;
      Slot& slot = slots_[handed_ % window_];
      while (!slot.ready) ready_.wait(lock);
      out = std::move(slot.record);
      bytesAhead_ -= slot.bytes;
      slot = Slot{};
      ++handed_;
      wake = idle_ > 0 && wakeReaders();
    }
    if (wake) room_.notify_all();
    return true;
  }

 private:
  struct Slot {
    bool ready = false;
    Record record;
    std::size_t bytes = 0;  // of the record's texts
  };

  // Whether a reader may take another row. The row to be handed out next is
  // always taken, so the index never waits on the byte bound.
  bool roomAhead() QUILLO_REQUIRES(mu_) {
    return taken_ < handed_ + window_ && (taken_ == handed_ || bytesAhead_ < maxBytes_);
  }
  // Whether the readers that wait for room are woken: once a quarter of the
  // window is free (or the next row is not even taken), not for every row
  // handed out, which woke them all each time to find one slot, and made the
  // index's task take the lock against them for every row.
  bool wakeReaders() QUILLO_REQUIRES(mu_) {
    return roomAhead() && (taken_ == handed_ || taken_ + window_ / 4 <= handed_ + window_);
  }
  static std::size_t bytesOf(const Record& r) {
    if (!r.doc) return 0;
    const index::IndexDoc& d = r.doc->doc;
    return d.ID.size() + d.Filename.size() + d.DocType.size() + d.Summary.size() +
           d.Details.size() + d.Body.size() + r.doc->extra.size() + r.doc->packedBody.size();
  }

  void read() {
    for (;;) {
      std::size_t i = 0;
      {
        MutexLock lock(mu_);
        while (!stop_ && taken_ < rows_.size() && !roomAhead()) {
          ++idle_;
          room_.wait(lock);
          --idle_;
        }
        if (stop_ || taken_ >= rows_.size()) return;
        i = taken_++;
      }
      Record record;
      if (auto doc = indexDoc(store_, ns_, rows_[i])) {
        record.indexed = true;
        if (auto prepared = idx_.Pack(std::move(*doc))) {
          record.doc = std::move(*prepared);
        }
      }
      const std::size_t bytes = bytesOf(record);
      bool next = false;  // the row the index's task waits for
      {
        MutexLock lock(mu_);
        slots_[i % window_] = Slot{true, std::move(record), bytes};
        bytesAhead_ += bytes;
        next = i == handed_;
      }
      if (next) ready_.notify_one();
    }
  }

  const store::Store& store_;
  index::Index& idx_;  // packs the bodies
  const std::string ns_;
  const DocList::Rows rows_;
  const std::size_t window_;
  const std::size_t maxBytes_;
  Mutex mu_;
  CondVar ready_;  // the row to be handed out next is read
  CondVar room_;   // readers may take rows again
  bool stop_ QUILLO_GUARDED_BY(mu_) = false;
  unsigned idle_ QUILLO_GUARDED_BY(mu_) = 0;           // readers waiting for room
  std::size_t taken_ QUILLO_GUARDED_BY(mu_) = 0;       // rows given to a reader
  std::size_t handed_ QUILLO_GUARDED_BY(mu_) = 0;      // rows handed out by next
  std::size_t bytesAhead_ QUILLO_GUARDED_BY(mu_) = 0;  // of the records not handed out yet
  std::vector<Slot> slots_ QUILLO_GUARDED_BY(mu_);     // row i in slot i % window
  std::vector<std::jthread> threads_;                  // last: joined before the rest goes
};

// One reader keeps up with the index on most documents; a few more cover
// the large ones and a loaded machine.
unsigned readerThreads() { return std::clamp(std::thread::hardware_concurrency(), 2u, 5u) - 1; }
constexpr std::size_t kReadAhead = 256;
constexpr std::size_t kReadAheadBytes = 64 << 20;
// The shards' merges free large runs of memory in their writers' arenas,
// which the other threads do not reuse; the load gives them back this often.
constexpr std::int64_t kTrimEvery = 10000;

}  // namespace

void LoadedDocs::loadDocs(const Ident& id) {
  if (docsFor(id)) return;
  // The list is made of the parsed rows, which then go on a thread of their
  // own: freeing 100,000 rows takes a tenth of a second the start need not
  // wait for. Their memory lies in the arena of the thread that parsed them,
  // which the index's threads do not allocate from: it is given back at once
  // rather than at the end of the load.
  auto saved = std::make_shared<Json>(savedRows(store_, id.ns()));
  auto list = switchTo(id, saved->get_ref<const Json::array_t&>());
  background_.go([saved = std::move(saved)](const Context&) mutable {
    saved.reset();
    malloc_trim(0);
  });
  std::uint64_t load = 0;
  {
    MutexLock ix(indexMu_);
    beginLoad();
    load = load_;
  }
  // The index fills while requests are served; a change of user, or a newer
  // load, stops it.
  background_.go([this, id, list, load](const Context& ctx) {
    const std::string ns = id.ns();
    // The rows' records; none once the load was stopped.
    auto fill = [&]() -> std::optional<std::int64_t> {
      std::int64_t count = 0;
      ListReader reader(store_, idx_, ns, *list, readerThreads(), kReadAhead, kReadAheadBytes);
      for (ListReader::Record record; reader.next(record);) {
        if (ctx.Done() || !docsFor(id)) return std::nullopt;
        if (!record.indexed) continue;
        // Outside the lock: the searches and the sync's writes do not wait
        // while a shard's writer catches up.
        if (record.doc) idx_.AwaitRoom(record.doc->doc.ID);
        {
          // As put does, with the record prepared, in its shard's writer;
          // one the index refused still counts as given. A document that
          // the sync put or removed since the load began is left as it is:
          // the record was read ahead and may be older. (One the sync
          // writes later drops this put if it is still queued.)
          MutexLock ix(indexMu_);
          if (!owns(ns) || load_ != load) return std::nullopt;
          if (record.doc && !writtenSinceLoad_.contains(record.doc->doc.ID)) {
            idx_.PutLater(std::move(*record.doc));
          }
        }
        if (++count % kTrimEvery == 0) malloc_trim(0);
      }
      // Ready once every shard's writer has put its part.
      idx_.Flush();
      return count;
    };
    const std::optional<std::int64_t> count = fill();
    {
      MutexLock ix(indexMu_);
      if (load_ == load) endLoad();
    }
    if (!count) return;
    // The records read and the index's building leave free pages in the
    // index's databases and freed memory in the allocator's arenas (one per
    // thread that read or wrote); give them back.
    idx_.Trim();
    malloc_trim(0);
    log_("offline index ready: " + std::to_string(*count) + " documents");
  });
}

void LoadedDocs::forget(std::string_view ns) {
  MutexLock ix(indexMu_);
  if (!owns(ns)) return;
  {
    MutexLock lock(mu_);
    docs_.reset();
  }
  endLoad();
  idx_.Clear();
}

void LoadedDocs::forgetAll() {
  if (stopOthers_) stopOthers_("");
  MutexLock ix(indexMu_);
  {
    MutexLock lock(mu_);
    docs_.reset();
  }
  endLoad();
  idx_.Clear();
}

}  // namespace quillo::agent
