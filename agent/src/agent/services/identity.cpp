/*
 * Keeps a table of identities learned from server answers, keyed by the hash of their token, and
 * mirrors it to one entry of the store. loadIdents fills it from that entry; after that learn adds
 * or replaces a record, touch moves its last use, and drop and dropUser remove records, saving the
 * whole table under the lock that guards it. lookup, all and active only read, and return copies.
 * tokenOf takes a token out of a request, and jwtExpiry supplies an expiry when an answer names
 * none.
 */
#include "agent/services/identity.h"

#include "agent/services/cache_layout.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/strings.h"
#include "http/query.h"

namespace quillo::agent {

namespace {

// Identities are saved when a token's last use moves by more than this.
constexpr auto kTouchGranularity = std::chrono::seconds(60);

using TextField = std::pair<std::string_view, std::string*>;

Result<void> readTexts(const Json& j, std::initializer_list<TextField> fields) {
  for (auto [name, field] : fields) {
    if (auto r = ReadMember(j, name, *field); !r) return r;
  }
  return Ok();
}

// A time member as an RFC 3339 text; absent or null leaves `out` as it is.
Result<void> readTime(const Json& j, std::string_view name, Time& out) {
  std::string text;
  if (auto r = ReadMember(j, name, text); !r) return r;
  // An empty `text` can mean an absent member or an empty string. This second look tells them
  // apart: absence is accepted, while an empty string goes on to the parser.
  const Json* v = Member(j, name);
  if (v == nullptr || v->is_null()) return Ok();
  auto t = Time::Parse(text);
  if (!t) return Fail(t.error());
  out = *t;
  return Ok();
}

}  // namespace

// Ident -----------------------------------------------------------------------

std::string Ident::ns() const { return userNamespace(Server, OrgID, UserID); }

// A token still counts as unexpired at the very instant of Expires; only a later time ends it.
bool Ident::expired(Time now) const { return !Expires.IsZero() && now > Expires; }

Json Ident::toJSON() const {
  Json j = Json::object();
  j["server"] = Server;
  j["user_id"] = UserID;
  j["org_id"] = OrgID;
  if (!OrgName.empty()) j["org_name"] = OrgName;
  if (!Email.empty()) j["email"] = Email;
  if (!Name.empty()) j["name"] = Name;
  j["token"] = Token;
  j["expires"] = Expires.RFC3339();
  j["last_used"] = LastUsed.RFC3339();
  return j;
}

Result<Ident> Ident::fromJSON(const Json& j) {
  if (!j.is_object()) return Fail("identity: not a JSON object");
  Ident id;
  if (auto r = readTexts(j, {{"server", &id.Server},
                             {"user_id", &id.UserID},
                             {"org_id", &id.OrgID},
                             {"org_name", &id.OrgName},
                             {"email", &id.Email},
                             {"name", &id.Name},
                             {"token", &id.Token}});
      !r)
    return Fail(r.error());
  if (auto r = readTime(j, "expires", id.Expires); !r) return Fail(r.error());
  if (auto r = readTime(j, "last_used", id.LastUsed); !r) return Fail(r.error());
  return id;
}

// Token helpers -----------------------------------------------------------------

std::string tokenOf(const http::Request& r) {
  std::string auth = r.headers.Get("Authorization");
  // "bearer " is 7 characters long, so a header with nothing after it falls through to the query.
  // A header with only blanks after it does not: it yields an empty token.
  if (auth.size() > 7 && AsciiEqualFold(std::string_view(auth).substr(0, 7), "bearer ")) {
    return std::string(TrimSpace(std::string_view(auth).substr(7)));
  }
  return http::firstValue(http::parseQuery(r.rawQuery), "token");
}

std::string tokenHash(std::string_view token) {
  unsigned char sum[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(sum, reinterpret_cast<const unsigned char*>(token.data()), token.size());
  return HexEncode(sum, sizeof sum);
}

Time jwtExpiry(std::string_view token) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto dot = token.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(token.substr(start));
      break;
    }
    parts.push_back(token.substr(start, dot - start));
    start = dot + 1;
  }
  // Empty parts are kept by the split, so "a.b" has two parts and "a..c" has three. A token of
  // another shape, or one whose claims cannot be read, gets the zero time, which Ident::expired
  // treats as having no end.
  if (parts.size() != 3) return Time();
  auto claims = Base64URLDecode(parts[1]);
  if (!claims) return Time();
  auto j = ParseJSON(*claims);
  if (!j || !j->is_object()) return Time();
  std::int64_t exp = 0;
  if (!ReadMember(*j, "exp", exp)) return Time();
  if (exp == 0) return Time();
  // Before year 1 is long expired, which the zero time ("never") is not.
  return Time::FromUnixSeconds(std::max(exp, Time::kMinUnix + 1));
}

// Idents ------------------------------------------------------------------------

Idents::Idents(const store::Store& st, Now now) : store_(&st), now_(std::move(now)) {}

std::unique_ptr<Idents> loadIdents(const store::Store& st, Idents::Now now) {
  auto t = std::make_unique<Idents>(st, std::move(now));
  Json saved;
  if (!st.ReadJSON(kIdentsNamespace, kIdentsKey, saved) || !saved.is_array()) return t;
  std::vector<Ident> read;
  for (const auto& item : saved) {
    auto id = Ident::fromJSON(item);
    // One bad record makes the whole saved table unreadable.
    if (!id) return t;
    read.push_back(std::move(*id));
  }
  Time at = t->now_();
  // Nobody else has the table yet; the lock only says what guards it.
  MutexLock lock(t->mu_);
  for (auto& id : read) {
    // Expired records are left out of memory only; the stored entry still holds them until the
    // next save rewrites it.
    if (id.expired(at)) continue;
    // Hashed in a statement of its own because the next one moves `id` away. If two saved records
    // carry the same token, the later one wins.
    auto h = tokenHash(id.Token);
    t->byHash_.insert_or_assign(std::move(h), std::move(id));
  }
  return t;
}

// The caller's lock has to cover both its change and this save. Otherwise two threads could save
// in the wrong order and leave the older table in the store.
void Idents::saveLocked() {
  Json arr = Json::array();
  for (const auto& [hash, id] : byHash_) arr.push_back(id.toJSON());
  // A failed save leaves the table in memory as it is; the next save writes
  // it whole.
  (void)store_->PutJSON(kIdentsNamespace, kIdentsKey, arr);
}

std::optional<Ident> Idents::lookup(std::string_view token) {
  if (token.empty()) return std::nullopt;
  auto h = tokenHash(token);
  MutexLock lock(mu_);
  auto it = byHash_.find(h);
  if (it == byHash_.end()) return std::nullopt;
  return it->second;
}

void Idents::touch(std::string_view token) {
  if (token.empty()) return;
  auto h = tokenHash(token);
  MutexLock lock(mu_);
  auto it = byHash_.find(h);
  if (it == byHash_.end()) return;
  Time now = now_();
  const Time& last = it->second.LastUsed;
  // With a last use at 12:00:00, a use at 12:01:00 changes nothing and one at 12:01:01 is saved.
  // LastUsed can therefore lag by a minute, and a clock set back leaves it alone until time has
  // caught up.
  if (!last.IsZero() && now - last <= kTouchGranularity) return;
  it->second.LastUsed = now;
  saveLocked();
}

std::optional<Ident> Idents::learn(std::string_view server, std::string_view token,
                                   std::string_view answer) {
  auto j = ParseJSON(answer);
  if (!j || !j->is_object()) return std::nullopt;
  Ident id;
  std::string answerToken;
  Time expiresAt;
  if (!readTexts(*j, {{"token", &answerToken},
                      {"user_id", &id.UserID},
                      {"org_id", &id.OrgID},
                      {"org_name", &id.OrgName},
                      {"email", &id.Email},
                      {"name", &id.Name}}) ||
      !readTime(*j, "expires_at", expiresAt))
    return std::nullopt;
  // Absent members pass the reading above as empty texts, so this is what turns away answers that
  // are valid JSON but describe no user.
  if (id.UserID.empty() || id.OrgID.empty()) return std::nullopt;

  id.Token = !answerToken.empty() ? answerToken : std::string(token);
  if (id.Token.empty()) return std::nullopt;
  id.Server = std::string(server);
  id.LastUsed = now_();
  // The answer's own expiry comes first, then the token's "exp" claim. With neither, Expires stays
  // zero and the identity does not expire.
  id.Expires = !expiresAt.IsZero() ? expiresAt : jwtExpiry(id.Token);

  auto h = tokenHash(id.Token);
  MutexLock lock(mu_);
  // Copied, not moved, since `id` is still returned below. A known token has its record replaced;
  // a new token of the same user adds a second record beside the old one.
  byHash_.insert_or_assign(std::move(h), id);
  saveLocked();
  return id;
}

void Idents::drop(std::string_view token) {
  auto h = tokenHash(token);
  MutexLock lock(mu_);
  if (byHash_.erase(h) > 0) saveLocked();
}

void Idents::dropUser(std::string_view server, std::string_view orgID, std::string_view userID) {
  MutexLock lock(mu_);
  // The table is keyed by token hash, so finding a user's tokens takes a walk over all records.
  // All three parts must match: the same user in another organisation stays signed in.
  std::erase_if(byHash_, [&](const auto& entry) {
    const Ident& id = entry.second;
    return id.Server == server && id.OrgID == orgID && id.UserID == userID;
  });
  saveLocked();
}

std::vector<Ident> Idents::all() {
  MutexLock lock(mu_);
  std::vector<Ident> out;
  out.reserve(byHash_.size());
  for (const auto& [hash, id] : byHash_) out.push_back(id);
  return out;
}

std::optional<Ident> Idents::active(std::string_view server) {
  MutexLock lock(mu_);
  Time now = now_();
  const Ident* best = nullptr;
  for (const auto& [hash, id] : byHash_) {
    if (id.Server != server || id.expired(now)) continue;
    // A strict comparison, so among equal times the first one met stays, in the map's unspecified
    // order. `best` points into the table and is valid only under the lock; the return copies the
    // record before the lock is released.
    if (best == nullptr || id.LastUsed > best->LastUsed) best = &id;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace quillo::agent
