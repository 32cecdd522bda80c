/*
 * Exercises the table that maps bearer tokens to user identities: learning them from server
 * answers, finding, touching and dropping them, and keeping them across restarts. The fixture
 * holds a real encrypted store in a temporary folder and a clock that tests set by hand. Most
 * checks look at two sides, the table in memory through lookup() and active(), and the saved entry
 * through saved() or the store itself. Calling reopen() rebuilds the table from that entry,
 * judging expiry by the clock at that moment, so a test must set the time before it.
 */
#include "agent/services/identity.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "store/store.h"
#include "vault/vault.h"

namespace quillo::agent {
namespace {

using std::chrono::seconds;

constexpr const char* kServer = "https://docs.example";

// base64url of a JSON claim set, for building test JWTs.
std::string b64url(std::string_view in) {
  // The URL alphabet ends in - and _ where the standard one has + and /.
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes make 24 bits, read from the top as four 6-bit digits: "abc" gives 24, 22, 9, 35,
    // which is YWJj. The casts keep bytes above 127 from turning negative before the shift.
    unsigned v =
        (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += abc[(v >> s) & 63];
  }
  // One leftover byte gives two digits and two give three, with no = padding, because the parts of
  // a JWT carry none. "a" becomes YQ.
  if (in.size() - i == 1) {
    unsigned v = (unsigned char)in[i] << 16;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
  } else if (in.size() - i == 2) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += abc[(v >> 18) & 63];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
  }
  return out;
}

// The third part is a fixed text, not computed from the other two; the tests here depend only on
// the claims and the number of parts.
std::string jwt(std::string_view claims) {
  return b64url(R"({"alg":"HS256","typ":"JWT"})") + "." + b64url(claims) + ".c2ln";
}

Time at(std::int64_t secs) { return Time::FromUnixSeconds(secs); }

// This is 2023-11-14T22:13:20Z, so the written-out times below can be read as offsets: 22:13:30 is
// ten seconds later.
constexpr std::int64_t kT0 = 1'700'000'000;

// A store in a folder of its own, a clock the test moves, and the table.
class IdentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the folder's final name into this buffer, so it has to be a writable array.
    char tmpl[] = "/tmp/quillo-Idents-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    auto k = vault::Generate();
    ASSERT_TRUE(k) << k.error().Text();
    // Kept as text for the whole test, so that each reopen() can build a vault able to read what
    // the previous one wrote.
    keyText = *k;
    reopen();
  }
  void TearDown() override {
    // The table was made from the store, so it goes first, and the folder is removed only after
    // both.
    table.reset();
    st.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // A fresh Store over the same folder and key, and the table loaded from
  // it: what a restart of the agent does.
  void reopen() {
    table.reset();
    st.reset();
    auto v = vault::Vault::New(keyText);
    ASSERT_TRUE(v) << v.error().Text();
    vlt.emplace(*v);
    auto s = store::Store::Open(dir + "/cache", *vlt);
    ASSERT_TRUE(s) << s.error().Text();
    st.emplace(*s);
    // The clock reads the member at each call, so assigning now moves time for the live table as
    // well.
    table = loadIdents(*st, [this] { return now; });
  }

  // The token is passed beside the answer, not inside it. The extra text is pasted in unescaped
  // after org_id, so it must start with a comma and be valid JSON members, as in ,"name":"Old".
  std::optional<Ident> learnUser(std::string token, std::string server = kServer,
                                 std::string org = "o1", std::string user = "u1",
                                 std::string extra = "") {
    std::string answer = R"({"user_id":")" + user + R"(","org_id":")" + org + R"(")" + extra + "}";
    return table->learn(server, token, answer);
  }

  // Reads the entry from the store by its literal names, so it shows what was saved even where the
  // table in memory differs.
  Json saved() {
    Json j;
    auto r = st->ReadJSON("agent", "identities", j);
    EXPECT_TRUE(r) << r.error().Text();
    return j;
  }
  std::string savedFile() const { return st->Path("agent", "identities"); }

  std::string dir;
  std::string keyText;
  std::optional<vault::Vault> vlt;
  std::optional<store::Store> st;
  Time now = at(kT0);
  std::unique_ptr<Idents> table;
};

// The digest is the well-known SHA-256 example for "abc", independent of the code being tested.
TEST(TokenHash, IsLowerHexSHA256) {
  EXPECT_EQ(tokenHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A zero Time means that no expiry was found. Values out of range are clamped instead: beyond year
// 9999 to its last nanosecond, and before year 1 to one second after the zero time, so that a
// hugely negative claim still counts as long expired and not as no expiry. 1.7e9 is refused for
// its notation, although its value is whole.
TEST(JwtExpiry, ReadsOnlyWellFormedExpClaims) {
  struct Case {
    const char* name;
    std::string token;
    Time want;
  };
  // The claim itself is good, so the rows that use it directly fail only because of their number
  // of parts.
  std::string claim = b64url(R"({"exp":1700000600})");
  std::vector<Case> cases = {
      {"exp claim", jwt(R"({"sub":"x","exp":1700000600})"), at(1'700'000'600)},
      {"name case ignored", jwt(R"({"EXP":1700000600})"), at(1'700'000'600)},
      {"two parts", "a." + claim, Time()},
      {"four parts", "a." + claim + ".c.d", Time()},
      {"exp zero", jwt(R"({"exp":0})"), Time()},
      {"exp past 2262", jwt(R"({"exp":10413792000})"), *Time::Parse("2300-01-01T00:00:00Z")},
      {"exp past 9999", jwt(R"({"exp":9000000000000000000})"),
       *Time::Parse("9999-12-31T23:59:59.999999999Z")},
      {"exp before year 1", jwt(R"({"exp":-9000000000000000000})"),
       *Time::Parse("0001-01-01T00:00:01Z")},
      {"no exp", jwt(R"({"sub":"x"})"), Time()},
      {"exp not a whole number", jwt(R"({"exp":1.7e9})"), Time()},
      {"exp a text", jwt(R"({"exp":"1700000600"})"), Time()},
      {"claim not an object", jwt(R"([1700000600])"), Time()},
      {"claim not JSON", jwt("exp=1700000600"), Time()},
      {"padded middle part", "a." + b64url(R"({"exp":1700000600})") + "==.c", Time()},
      {"standard alphabet", "a.+/+/.c", Time()},
      {"empty token", "", Time()},
  };
  for (const auto& c : cases) EXPECT_EQ(jwtExpiry(c.token), c.want) << c.name;
}

TEST_F(IdentsTest, LearnTakesTheIdentityFromTheAnswer) {
  std::string tok = jwt(R"({"exp":1700003600})");
  // No token is given, so the one inside the answer must be used. User_ID shows that member names
  // match in any case, and role that an unknown member does no harm.
  auto id = table->learn(kServer, "",
                         R"({"token":")" + tok +
                             R"(","User_ID":"u1","org_id":"o1","org_name":"Acme",)"
                             R"("email":"a@b.example","name":"Ann","role":"admin"})");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Server, kServer);
  EXPECT_EQ(id->UserID, "u1");
  EXPECT_EQ(id->OrgID, "o1");
  EXPECT_EQ(id->OrgName, "Acme");
  EXPECT_EQ(id->Email, "a@b.example");
  EXPECT_EQ(id->Name, "Ann");
  EXPECT_EQ(id->Token, tok);
  EXPECT_EQ(id->LastUsed, now);
  EXPECT_EQ(id->Expires, at(1'700'003'600));  // from the token's claim
  EXPECT_EQ(id->ns(), "user|https://docs.example|o1|u1");

  auto found = table->lookup(tok);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->UserID, "u1");
}

TEST_F(IdentsTest, LearnRejectsAnswersThatTeachNothing) {
  struct Case {
    const char* name;
    std::string token;
    std::string answer;
  };
  // The token "t" is usable in all rows but the last, so those refusals come from the answer
  // alone. A wrong type in an optional member such as name is enough to refuse the whole answer.
  std::vector<Case> cases = {
      {"not JSON", "t", "<html>"},
      {"not an object", "t", R"([{"user_id":"u","org_id":"o"}])"},
      {"trailing data", "t", R"({"user_id":"u","org_id":"o"} x)"},
      {"no user_id", "t", R"({"org_id":"o"})"},
      {"empty org_id", "t", R"({"user_id":"u","org_id":""})"},
      {"member of the wrong type", "t", R"({"user_id":7,"org_id":"o"})"},
      {"name of the wrong type", "t", R"({"user_id":"u","org_id":"o","name":["x"]})"},
      {"bad expires_at", "t", R"({"user_id":"u","org_id":"o","expires_at":"tomorrow"})"},
      {"expires_at not a text", "t", R"({"user_id":"u","org_id":"o","expires_at":5})"},
      {"no token anywhere", "", R"({"user_id":"u","org_id":"o","token":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(table->learn(kServer, c.token, c.answer)) << c.name;
    EXPECT_FALSE(table->lookup(c.token)) << c.name;
  }
  // Checked once after the loop: no refused answer may have caused a save.
  EXPECT_FALSE(st->Has("agent", "identities"));
}

TEST_F(IdentsTest, TheAnswersTokenWinsOverTheGivenOne) {
  auto id = table->learn(kServer, "given", R"({"user_id":"u","org_id":"o","token":"own"})");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Token, "own");
  // The given token must not be stored as a second key for the same identity.
  EXPECT_FALSE(table->lookup("given"));

  id = table->learn(kServer, "given", R"({"user_id":"u","org_id":"o"})");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Token, "given");
}

TEST_F(IdentsTest, ExpiryComesFromExpiresAtBeforeTheClaim) {
  std::string claimed = jwt(R"({"exp":1700000600})");
  struct Case {
    const char* name;
    std::string token;
    std::string expiresAt;  // member text, or empty for none
    Time want;
  };
  // Null and the zero time both count as not given, which lets the claim decide. In the first row
  // the offset is applied: midnight at +02:00 is 22:00 UTC of the day before, with the quarter
  // second kept.
  std::vector<Case> cases = {
      {"expires_at over the claim", claimed, R"(,"expires_at":"2030-01-01T00:00:00.25+02:00")",
       *Time::Parse("2029-12-31T22:00:00.25Z")},
      {"zero expires_at falls back to the claim", claimed,
       R"(,"expires_at":"0001-01-01T00:00:00Z")", at(1'700'000'600)},
      {"null expires_at falls back to the claim", claimed, R"(,"expires_at":null)",
       at(1'700'000'600)},
      {"no claim, no expiry", "opaque-token", "", Time()},
      {"far future", claimed, R"(,"expires_at":"2300-01-01T00:00:00Z")",
       *Time::Parse("2300-01-01T00:00:00Z")},
      {"last second of 9999", claimed, R"(,"expires_at":"9999-12-31T23:59:59.999999999Z")",
       *Time::Parse("9999-12-31T23:59:59.999999999Z")},
  };
  for (const auto& c : cases) {
    // Several rows learn the same token in one table, so a result also shows that the expiry of
    // the row before did not stick.
    auto id = learnUser(c.token, kServer, "o1", "u1", c.expiresAt);
    ASSERT_TRUE(id) << c.name;
    EXPECT_EQ(id->Expires, c.want) << c.name;
  }
}

TEST_F(IdentsTest, TokensWithoutAReadableClaimNeverExpire) {
  // The four-part token carries an expiry of 1, one second into 1970, so reading it by mistake
  // would make the identity long expired.
  for (std::string tok :
       {std::string("a.b"), "a." + b64url(R"({"exp":1})") + ".c.d", jwt(R"({"exp":0})")}) {
    auto id = learnUser(tok);
    ASSERT_TRUE(id) << tok;
    EXPECT_TRUE(id->Expires.IsZero()) << tok;
    // The LL matters: a hundred years are 3,153,600,000 seconds, more than a 32-bit int holds.
    EXPECT_FALSE(id->expired(at(kT0 + 100LL * 365 * 24 * 3600))) << tok;
  }
}

TEST_F(IdentsTest, LearningATokenAgainKeepsTheLaterIdentity) {
  ASSERT_TRUE(learnUser("tok", kServer, "o1", "u1", R"(,"name":"Old")"));
  now = at(kT0 + 5);
  ASSERT_TRUE(learnUser("tok", kServer, "o1", "u1", R"(,"name":"New")"));
  auto id = table->lookup("tok");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->Name, "New");
  EXPECT_EQ(id->LastUsed, at(kT0 + 5));
  // The second learning replaced the record and did not add another beside it.
  EXPECT_EQ(saved().size(), 1u);
}

TEST_F(IdentsTest, LookupOfAnEmptyTokenFindsNothing) {
  ASSERT_TRUE(learnUser("tok"));
  EXPECT_FALSE(table->lookup(""));
}

TEST_F(IdentsTest, LookupReturnsExpiredIdentities) {
  // Expires ten seconds after kT0. lookup() still returns the identity an hour later and leaves
  // the decision to the caller through expired(), whereas active() skips expired ones.
  ASSERT_TRUE(learnUser("tok", kServer, "o1", "u1", R"(,"expires_at":"2023-11-14T22:13:30Z")"));
  now = at(kT0 + 3600);
  auto id = table->lookup("tok");
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->expired(now));
}

// The limit is strict: 60 seconds after the last use nothing changes, 61 seconds do. Within the
// minute the time in memory stays old too, not just the saved one.
TEST_F(IdentsTest, TouchSavesAtMostOnceAMinute) {
  struct Case {
    int after;
    bool saves;
  };
  for (Case c : std::vector<Case>{{59, false}, {60, false}, {61, true}}) {
    now = at(kT0);
    // Learning the token again sets its last use back to kT0, so each row measures from the same
    // start.
    ASSERT_TRUE(learnUser("tok"));
    now = at(kT0 + c.after);
    table->touch("tok");
    Time want = c.saves ? now : at(kT0);
    EXPECT_EQ(table->lookup("tok")->LastUsed, want) << c.after;
    Json j = saved();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0]["last_used"], want.RFC3339()) << c.after;
  }
}

TEST_F(IdentsTest, TouchOfAnUnknownTokenChangesNothing) {
  table->touch("nobody");
  EXPECT_FALSE(st->Has("agent", "identities"));
}

// t1 and t2 are two tokens of one user and must both go. t3, t4 and t5 each differ from that user
// in exactly one part, the server, the organisation or the user, so a comparison that left out a
// part would drop one of them.
TEST_F(IdentsTest, DropUserRemovesOnlyThatUserAtThatServer) {
  ASSERT_TRUE(learnUser("t1", kServer, "o1", "u1"));
  ASSERT_TRUE(learnUser("t2", kServer, "o1", "u1"));
  ASSERT_TRUE(learnUser("t3", "https://other.example", "o1", "u1"));
  ASSERT_TRUE(learnUser("t4", kServer, "o2", "u1"));
  ASSERT_TRUE(learnUser("t5", kServer, "o1", "u2"));

  table->dropUser(kServer, "o1", "u1");
  for (auto [tok, kept] : std::vector<std::pair<std::string, bool>>{
           {"t1", false}, {"t2", false}, {"t3", true}, {"t4", true}, {"t5", true}}) {
    EXPECT_EQ(table->lookup(tok).has_value(), kept) << tok;
  }
  EXPECT_EQ(saved().size(), 3u);
}

TEST_F(IdentsTest, DropSavesOnlyWhenSomethingWasRemovedAndDropUserAlways) {
  ASSERT_TRUE(learnUser("t1"));
  struct Case {
    const char* name;
    std::function<void()> act;
    bool saves;
  };
  // The order matters: t1 has to be in the table until the last row. That row removes the only
  // identity and still expects an entry, so an empty table is saved as such and not deleted.
  std::vector<Case> cases = {
      {"drop of an unknown token", [&] { table->drop("nobody"); }, false},
      {"dropUser without a match", [&] { table->dropUser(kServer, "o9", "u9"); }, true},
      {"drop of a known token", [&] { table->drop("t1"); }, true},
  };
  for (const auto& c : cases) {
    // With the saved entry gone, a save shows by the entry coming back.
    st->Delete("agent", "identities");
    c.act();
    EXPECT_EQ(st->Has("agent", "identities"), c.saves) << c.name;
  }
  EXPECT_FALSE(table->lookup("t1"));
}

TEST_F(IdentsTest, ActiveChoosesTheLatestUnexpiredIdentityOfTheServer) {
  std::string soon = R"(,"expires_at":"2023-11-14T22:20:00Z")";  // kT0 + 400 s
  now = at(kT0);
  ASSERT_TRUE(learnUser("old", kServer, "o1", "u1"));
  now = at(kT0 + 10);
  ASSERT_TRUE(learnUser("mid", kServer, "o1", "u2"));
  now = at(kT0 + 20);
  ASSERT_TRUE(learnUser("late-but-expiring", kServer, "o1", "u3", soon));
  now = at(kT0 + 30);
  ASSERT_TRUE(learnUser("other-server", "https://other.example", "o1", "u4"));

  // At kT0 + 30 the other server's identity is the most recently used, so this also shows that the
  // server is compared before the time.
  auto a = table->active(kServer);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Token, "late-but-expiring");

  // One second past the expiry of u3. Of the two left, mid was used at kT0 + 10 and old at kT0, so
  // mid is next.
  now = at(kT0 + 401);
  a = table->active(kServer);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Token, "mid");

  now = at(kT0 + 500);
  // 500 seconds have passed since the last use, well over the minute that touch() requires, so old
  // becomes the latest.
  table->touch("old");
  EXPECT_EQ(table->active(kServer)->Token, "old");
  EXPECT_FALSE(table->active("https://nobody.example"));
}

TEST_F(IdentsTest, ActiveOfAServerWithOnlyExpiredIdentitiesIsNone) {
  ASSERT_TRUE(learnUser("t1", kServer, "o1", "u1", R"(,"expires_at":"2023-11-14T22:14:00Z")"));
  now = at(kT0 + 3600);
  EXPECT_FALSE(table->active(kServer));
}

TEST_F(IdentsTest, SavedTableIsOneEncryptedEntryWithoutTheTokenInClear) {
  std::string tok = "secret-bearer-" + std::string(40, 'z');
  ASSERT_TRUE(learnUser(tok, kServer, "o1", "u1", R"(,"email":"a@b.example")"));

  Json j = saved();
  ASSERT_TRUE(j.is_array());
  ASSERT_EQ(j.size(), 1u);
  // Compares the text, so the order of the members counts as well. The empty organisation name and
  // name are left out, while a missing expiry is written as the zero time.
  EXPECT_EQ(EncodeJSON(j[0]), R"({"server":"https://docs.example","user_id":"u1","org_id":"o1",)"
                              R"("email":"a@b.example","token":")" +
                                  tok +
                                  R"(","expires":"0001-01-01T00:00:00Z",)"
                                  R"("last_used":"2023-11-14T22:13:20Z"})");

  // Nothing under the store's folder names or holds the token in clear.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    // Done before the check for regular files, so that folder names are covered too.
    EXPECT_EQ(e.path().string().find(tok), std::string::npos);
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // Searches for the start of the token only, which would also find a copy that was cut short.
    EXPECT_EQ(ss.str().find("secret-bearer"), std::string::npos) << e.path();
  }
}

TEST_F(IdentsTest, ARestartKeepsUnexpiredIdentitiesAndDropsExpiredOnes) {
  ASSERT_TRUE(learnUser("forever", kServer, "o1", "u1", R"(,"org_name":"Acme","name":"Ann")"));
  ASSERT_TRUE(learnUser(jwt(R"({"exp":1700003600})"), kServer, "o1", "u2"));  // kT0 + 1 h
  ASSERT_TRUE(learnUser(jwt(R"({"exp":1700000600})"), kServer, "o1", "u3"));  // kT0 + 10 min
  // Just over 60 seconds after kT0, so the touch is late enough to be saved. The nanoseconds show,
  // in the comparison of LastUsed below, that saving keeps the full precision.
  now = *Time::Parse("2023-11-14T22:14:20.123456789Z");
  table->touch("forever");
  auto before = table->lookup("forever");

  now = at(kT0 + 1800);
  // At kT0 + 1800 the token expiring after 600 seconds is dropped on load, and the one with 3600
  // seconds is kept.
  reopen();
  auto kept = table->lookup("forever");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->ns(), before->ns());
  EXPECT_EQ(kept->OrgName, "Acme");
  EXPECT_EQ(kept->Name, "Ann");
  EXPECT_EQ(kept->LastUsed, before->LastUsed);
  EXPECT_TRUE(kept->Expires.IsZero());
  EXPECT_TRUE(table->lookup(jwt(R"({"exp":1700003600})")));
  EXPECT_FALSE(table->lookup(jwt(R"({"exp":1700000600})")));

  // A far-future expiry is saved and read back like any other.
  ASSERT_TRUE(learnUser("far", kServer, "o1", "u4", R"(,"expires_at":"2300-01-01T00:00:00Z")"));
  reopen();
  auto far = table->lookup("far");
  ASSERT_TRUE(far);
  EXPECT_EQ(far->Expires, *Time::Parse("2300-01-01T00:00:00Z"));
  EXPECT_TRUE(table->lookup("forever"));

  // Everything has expired by the next start except the tokens without an
  // expiry in reach.
  now = at(kT0 + 7200);
  reopen();
  EXPECT_TRUE(table->lookup("forever"));
  EXPECT_TRUE(table->lookup("far"));
  EXPECT_FALSE(table->lookup(jwt(R"({"exp":1700003600})")));
}

// The saved table is intact here. One expiry comes from the claim, at kT0 + 600, the other from
// expires_at, at kT0 + 400, and both have passed when the table is loaded.
TEST_F(IdentsTest, ASavedTableOfExpiredIdentitiesLoadsEmpty) {
  ASSERT_TRUE(learnUser(jwt(R"({"exp":1700000600})"), kServer, "o1", "u1"));
  ASSERT_TRUE(learnUser("t2", kServer, "o1", "u2", R"(,"expires_at":"2023-11-14T22:20:00Z")"));
  now = at(kT0 + 3600);
  reopen();
  EXPECT_FALSE(table->active(kServer));
  EXPECT_FALSE(table->lookup("t2"));
}

TEST_F(IdentsTest, ADamagedSavedTableLoadsEmptyAndTheTableStillWorks) {
  struct Case {
    const char* name;
    std::function<void()> damage;
  };
  // The first three rows spoil the bytes on disk. The others save a properly encrypted entry whose
  // JSON has the wrong shape, so they get past decryption and test the decoding of records.
  std::vector<Case> cases = {
      {"garbage bytes", [&] { std::ofstream(savedFile(), std::ios::trunc) << "not an age file"; }},
      {"empty file", [&] { std::ofstream(savedFile(), std::ios::trunc); }},
      {"cut short",
       [&] {
         std::filesystem::resize_file(savedFile(), std::filesystem::file_size(savedFile()) / 2);
       }},
      {"an object, not an array",
       [&] {
         // A failing ASSERT inside a lambda leaves only the lambda, so the test would record the
         // failure and go on with the row.
         ASSERT_TRUE(st->PutJSON("agent", "identities", Json{{"token", "t"}}));
       }},
      {"a record of the wrong shape",
       [&] {
         Json arr = Json::array({Json{{"token", "t"}, {"user_id", 5}}});
         ASSERT_TRUE(st->PutJSON("agent", "identities", arr));
       }},
      {"a record with a bad time",
       [&] {
         Json arr = Json::array({Json{{"token", "t"}, {"user_id", "u"}, {"expires", "soon"}}});
         ASSERT_TRUE(st->PutJSON("agent", "identities", arr));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now = at(kT0);
    ASSERT_TRUE(learnUser("tok"));
    c.damage();
    reopen();
    EXPECT_FALSE(table->lookup("tok"));
    // "t" is the token of the planted records; a record that decodes only in part must not turn up
    // under it.
    EXPECT_FALSE(table->lookup("t"));

    // The next save writes a whole new table over the damaged one.
    ASSERT_TRUE(learnUser("fresh"));
    reopen();
    EXPECT_TRUE(table->lookup("fresh"));
    // Removes the row's identity so that the next row starts without it.
    table->drop("fresh");
  }
}

}  // namespace
}  // namespace quillo::agent
