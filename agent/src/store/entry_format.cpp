/*
 * Writing and reading mirror each other: EncodeEntryHeader frames the JSON that MetaToJSON builds,
 * and ReadEntryHeader undoes the frame, parses the text and hands it to MetaFromJSON. Failures
 * return through Result, and no state is kept between calls.
 */
#include "store/entry_format.h"

namespace quillo::store {

Json MetaToJSON(const Meta& m) {
  Json j = Json::object();
  j["key"] = m.Key;
  if (m.Status != 0) j["status"] = m.Status;
  if (!m.ContentType.empty()) j["content_type"] = m.ContentType;
  if (!m.Disposition.empty()) j["disposition"] = m.Disposition;
  j["fetched_at"] = m.FetchedAt.RFC3339();
  return j;
}

std::string EncodeEntryHeader(const Meta& m) {
  std::string js = EncodeJSON(MetaToJSON(m));
  auto n = static_cast<std::uint32_t>(js.size());
  std::string out;
  out.reserve(4 + js.size());
  // Highest byte first: a JSON text of 300 bytes (0x12C) gets the prefix 00 00 01 2C, which
  // ReadEntryHeader shifts back together.
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out += js;
  return out;
}

Result<Meta> MetaFromJSON(const Json& j) {
  if (!j.is_object()) {
    return Fail("json: cannot read " + std::string(j.type_name()) + " into Meta");
  }
  Meta m;
  std::string fetched;
  if (auto r = ReadMember(j, "key", m.Key); !r) return Fail(r.error());
  if (auto r = ReadMember(j, "status", m.Status); !r) return Fail(r.error());
  if (auto r = ReadMember(j, "content_type", m.ContentType); !r) return Fail(r.error());
  if (auto r = ReadMember(j, "disposition", m.Disposition); !r) return Fail(r.error());
  if (auto r = ReadMember(j, "fetched_at", fetched); !r) return Fail(r.error());
  // The member is tested, not `fetched`: an absent or null time skips parsing, while an empty
  // string still goes to Time::Parse.
  if (const Json* f = Member(j, "fetched_at"); f != nullptr && !f->is_null()) {
    auto t = Time::Parse(fetched);
    if (!t) return Fail(t.error());
    m.FetchedAt = *t;
  }
  return m;
}

Result<Meta> ReadEntryHeader(Reader& r) {
  std::uint8_t len[4];
  if (auto k = ReadFull(r, len, sizeof len); !k) {
    return Fail(Error::Prefix("store: short entry: ", k.error()));
  }
  std::uint32_t n = (std::uint32_t{len[0]} << 24) | (std::uint32_t{len[1]} << 16) |
                    (std::uint32_t{len[2]} << 8) | std::uint32_t{len[3]};
  // A length of exactly 1,048,576 passes and one more is refused; unchecked, four 0xFF bytes would
  // ask for nearly 4 GiB.
  if (n > kMaxHeader) return Fail("store: bad entry header");
  std::string text(n, '\0');
  if (auto k = ReadFull(r, text.data(), n); !k) {
    return Fail(Error::Prefix("store: short entry: ", k.error()));
  }
  auto j = ParseJSON(text);
  if (!j) return Fail(Error::Prefix("store: bad entry header: ", j.error()));
  // Valid JSON is not enough: a bare 5 parses, but is refused here under the same prefix as a
  // parse error.
  auto m = MetaFromJSON(*j);
  if (!m) return Fail(Error::Prefix("store: bad entry header: ", m.error()));
  return m;
}

}  // namespace quillo::store
