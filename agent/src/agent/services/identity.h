// The signed-in users the agent has learned from the server's answers, one per
// bearer token, kept as one encrypted entry of the store.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "http/server.h"
#include "store/store.h"

namespace quillo::agent {

// One signed-in user as seen through one token. The members' order is the
// order of the saved record.
struct Ident {
  std::string Server;   // normalised server address that accepted the token
  std::string UserID;   // never empty
  std::string OrgID;    // never empty
  std::string OrgName;  // left out of the JSON when empty
  std::string Email;    // left out of the JSON when empty
  std::string Name;     // left out of the JSON when empty
  std::string Token;
  Time Expires;   // the zero time: no known expiry
  Time LastUsed;  // kept to a granularity of a minute, see Idents::touch

  // The user's store namespace, shared by all tokens of the user.
  std::string ns() const;
  bool expired(Time now) const;

  Json toJSON() const;
  static Result<Ident> fromJSON(const Json& j);
};

// The request's bearer token: from "Authorization: Bearer ...", else the
// first "token" parameter; possibly empty.
std::string tokenOf(const http::Request& r);

// 64 lower-case hexadecimal digits of the SHA-256 of the token.
std::string tokenHash(std::string_view token);
// The "exp" claim of a JWT, unverified; the zero time when none can be read.
Time jwtExpiry(std::string_view token);

// The identity table. Every identity it hands out is a copy. Safe for any
// thread: one lock guards the table and its saving.
class Idents {
 public:
  using Now = std::function<Time()>;

  Idents(const store::Store& st, Now now);
  Idents(const Idents&) = delete;
  Idents& operator=(const Idents&) = delete;

  // A copy of the token's identity, expired or not; none for an empty token.
  std::optional<Ident> lookup(std::string_view token);
  // Records a use of a known token, saving at most once a minute per token.
  void touch(std::string_view token);
  // Learns the identity in a sign-in or "/api/me" answer; the answer's own
  // token wins over `token`. None when the answer teaches nothing.
  std::optional<Ident> learn(std::string_view server, std::string_view token,
                             std::string_view answer);
  // Forgets one token.
  void drop(std::string_view token);
  // Forgets every token of one user at one server.
  void dropUser(std::string_view server, std::string_view orgID, std::string_view userID);
  // A copy of every identity, expired or not.
  std::vector<Ident> all();
  // The unexpired identity of `server` used last, or none.
  std::optional<Ident> active(std::string_view server);

 private:
  friend std::unique_ptr<Idents> loadIdents(const store::Store& st, Now now);
  void saveLocked() QUILLO_REQUIRES(mu_);

  const store::Store* store_;  // the agent's store outlives the table
  Now now_;
  Mutex mu_;  // held while the table is saved to the store
  std::unordered_map<std::string, Ident> byHash_ QUILLO_GUARDED_BY(mu_);
};

// The saved table without the identities that have expired by now. A missing
// or unreadable saved table gives an empty one.
std::unique_ptr<Idents> loadIdents(const store::Store& st, Idents::Now now = Time::Now);

}  // namespace quillo::agent
