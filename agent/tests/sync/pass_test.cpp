// A sync pass against the fake document server, in process: what it fetches,
// stores, indexes and removes, and what the status says afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include <set>
#include <string>
#include <vector>

#include "agent/passthrough/docs.h"
#include "agent/services/pins.h"
#include "agent/sync/essentials.h"
#include "sync/sync_test_util.h"

namespace quillo::agent::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> listedIDs(const store::Store& st, const std::string& ns) {
  std::vector<std::string> out;
  Json j;
  if (!st.ReadJSON(ns, kListKey, j)) return out;
  for (const Json& row : j) out.push_back(rowText(row, "id"));
  return out;
}

std::string idOf(const Json& made, std::size_t i) { return made[i]["id"].get<std::string>(); }

class SyncPass : public SyncFixture {};

// Exactly 500 rows cost a second list request with the 500th row's cursor;
// a second pass over an unchanged list fetches no detail, also from a server
// that ignores the cursor and sends its first page again.
TEST_F(SyncPass, FullPageThenUnchangedList) {
  seed(500);
  ASSERT_TRUE(pass());
  Json lists = fake->requests("/api/documents");
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0]["query"], "limit=500");
  Json first = fake->ctl("GET", "documents")["documents"];
  // Newest first: the 500th row is the oldest, doc-000001.
  EXPECT_THAT(lists[1]["query"].get<std::string>(), HasSubstr("&before_id=doc-000001"));
  SyncStatus s = sync->status();
  EXPECT_EQ(s.Docs, 500);
  EXPECT_EQ(s.Saved, 500);
  EXPECT_EQ(fake->count("/api/documents/", true), 1000u + 1u);  // details, texts, todo count

  // The server answers every cursor with its first page.
  auto page =
      world->upstream->fetch(Context::Background(), server, user.Token, "/api/documents?limit=500");
  ASSERT_TRUE(page);
  fake->rule({{"path", "/api/documents"},
              {"query_contains", "before="},
              {"status", 200},
              {"body", *page},
              {"content_type", "application/json"}});
  fake->post("requests/clear");
  ASSERT_TRUE(pass());
  EXPECT_EQ(fake->count("/api/documents"), 2u);
  EXPECT_EQ(fake->count("/api/documents/", true), 1u);  // the todo count only
  EXPECT_EQ(listedIDs(st(), user.ns()).size(), 500u);
  EXPECT_EQ(sync->status().Saved, 500);
  EXPECT_EQ(sync->status().Total, 0);
}

// Of two rows with one id the first stays; rows without a text id go.
TEST_F(SyncPass, DuplicateAndBadRows) {
  seed(2);
  Json rows =
      Json::array({Json{{"id", "doc-000001"}, {"n", 1}}, Json{{"id", "doc-000001"}, {"n", 2}},
                   Json{{"id", 7}}, Json{{"filename", "x"}}, Json{{"id", "doc-000002"}}});
  fake->rule({{"path", "/api/documents"}, {"status", 200}, {"json", Json{{"documents", rows}}}});
  ASSERT_TRUE(pass());
  Json list;
  ASSERT_TRUE(st().ReadJSON(user.ns(), kListKey, list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], (Json{{"id", "doc-000001"}, {"n", 1}}));
  EXPECT_EQ(list[1], (Json{{"id", "doc-000002"}}));
  EXPECT_EQ(sync->status().Docs, 2);
  EXPECT_EQ(sync->status().Saved, 2);
}

// A detail that answers 404 is skipped, not counted, and tried again by the
// next pass; the pass succeeds.
TEST_F(SyncPass, DetailNotFoundIsSkippedAndRetried) {
  Json made = seed(3);
  std::string gone = idOf(made, 1);
  fake->rule({{"path", detailsKey(gone)}, {"status", 404}});
  ASSERT_TRUE(pass());
  SyncStatus s = sync->status();
  EXPECT_EQ(s.Saved, 2);
  EXPECT_TRUE(s.LastError.empty());
  EXPECT_FALSE(s.LastOK.IsZero());
  EXPECT_FALSE(stored(detailsKey(gone)));
  EXPECT_EQ(fake->count(textKey(gone)), 0u);
  ASSERT_TRUE(pass());
  EXPECT_EQ(fake->count(detailsKey(gone)), 2u);
  EXPECT_EQ(fake->count("/api/documents/", true), 3u + 2u + 1u + 1u + 1u);
}

// A 500 stops the documents step: nothing further is handed out, what was
// stored keeps its version, removals still happen, and no file is fetched.
TEST_F(SyncPass, ServerErrorStopsTheDocumentsStep) {
  setFiles(kOfflineAll);
  Json made = seed(40);
  ASSERT_TRUE(pass());
  ASSERT_EQ(sync->status().Saved, 40);
  // One document goes from the server; every other one changes, and the
  // newest (the first handed out) answers 500.
  fake->post("documents/delete", {{"ids", {idOf(made, 0)}}});
  Json specs = Json::array();
  for (std::size_t i = 1; i < 40; ++i) {
    specs.push_back({{"id", idOf(made, i)},
                     {"created_at", made[i]["row"]["created_at"]},
                     {"short_summary", "changed"}});
  }
  fake->post("documents", {{"documents", specs}});
  std::string newest = idOf(made, 39);
  fake->rule({{"path", detailsKey(newest)}, {"status", 500}});
  fake->post("requests/clear");

  auto r = pass();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "server answered Internal Server Error");
  SyncStatus s = sync->status();
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.Phase, "");
  EXPECT_EQ(s.LastError, "server answered Internal Server Error");
  // The hand-out stops within a few of the 39: the other workers finish
  // what they hold.
  std::size_t details = 0;
  for (const Json& req : fake->requests("/api/documents/", true)) {
    std::string p = req["path"];
    if (p.find("/text") == std::string::npos && p != "/api/documents/todo/count") ++details;
  }
  EXPECT_LE(details, 8u);
  EXPECT_GE(details, 1u);
  // The removed document is gone; the version map lost it; files untouched.
  EXPECT_FALSE(stored(detailsKey(idOf(made, 0))));
  EXPECT_FALSE(storedFile(idOf(made, 0)));
  EXPECT_EQ(s.Saved, 39);
  for (const Json& req : fake->requests("/api/documents/", true)) {
    EXPECT_EQ(req["path"].get<std::string>().find("/file"), std::string::npos);
  }
}

// A document that is no longer listed loses its entries and index row; an
// empty first page takes everything the passes stored.
TEST_F(SyncPass, DisappearingDocuments) {
  setFiles(kOfflineAll);
  Json made = seed(3, {{"text", "unique words of each"}});
  ASSERT_TRUE(pass());
  std::string gone = idOf(made, 0);
  ASSERT_TRUE(stored(detailsKey(gone)));
  ASSERT_TRUE(stored(textKey(gone)));
  ASSERT_TRUE(storedFile(gone));
  ASSERT_EQ(idx().Count(), 3);
  ASSERT_EQ(sync->status().Saved, 3);

  fake->post("documents/delete", {{"ids", {gone}}});
  ASSERT_TRUE(pass());
  EXPECT_FALSE(stored(detailsKey(gone)));
  EXPECT_FALSE(stored(textKey(gone)));
  EXPECT_FALSE(storedFile(gone));
  EXPECT_EQ(idx().Count(), 2);
  EXPECT_EQ(sync->status().Saved, 2);
  EXPECT_EQ(sync->status().Docs, 2);

  fake->rule(
      {{"path", "/api/documents"}, {"status", 200}, {"json", Json{{"documents", Json::array()}}}});
  ASSERT_TRUE(pass());
  EXPECT_EQ(idx().Count(), 0);
  EXPECT_EQ(sync->status().Saved, 0);
  EXPECT_EQ(sync->status().Docs, 0);
  EXPECT_EQ(sync->status().Files, 0);
  Json list;
  ASSERT_TRUE(st().ReadJSON(user.ns(), kListKey, list));
  EXPECT_EQ(list, Json::array());
}

// A row whose details were removed (as "clear" does) is fetched again though
// its version is unchanged.
TEST_F(SyncPass, RemovedDetailIsFetchedAgain) {
  Json made = seed(2);
  ASSERT_TRUE(pass());
  st().Delete(user.ns(), detailsKey(idOf(made, 0)));
  fake->post("requests/clear");
  ASSERT_TRUE(pass());
  EXPECT_EQ(fake->count(detailsKey(idOf(made, 0))), 1u);
  EXPECT_EQ(fake->count(detailsKey(idOf(made, 1))), 0u);
}

// "opened" fetches only pinned files; "all" fetches every one and trims
// nothing; back on "opened" the cap removes unpinned files, least recently
// used first, and never a pinned one.
TEST_F(SyncPass, FilesOpenedAllAndTheCap) {
  Json made = seed(6, {{"size", 300 * 1024}});
  ASSERT_TRUE(pass());
  EXPECT_EQ(fake->count("/api/documents/", true) - 6 * 2 - 1, 0u);  // no file requests
  EXPECT_EQ(sync->status().Files, 0);
  EXPECT_EQ(sync->status().AllBytes, 6 * 300 * 1024);

  // Two pinned files, both among the oldest; a pin taken back (false) is none.
  Json pinSet{{idOf(made, 0), true}, {idOf(made, 1), true}, {idOf(made, 2), false}};
  ASSERT_TRUE(st().PutJSON(user.ns(), kPinsKey, pinSet));
  ASSERT_TRUE(pass());
  EXPECT_TRUE(storedFile(idOf(made, 0)));
  EXPECT_TRUE(storedFile(idOf(made, 1)));
  EXPECT_FALSE(storedFile(idOf(made, 2)));

  setFiles(kOfflineAll, 1);
  ASSERT_TRUE(pass());
  for (std::size_t i = 0; i < 6; ++i) EXPECT_TRUE(storedFile(idOf(made, i))) << i;
  EXPECT_EQ(sync->status().Files, 6);
  EXPECT_GT(sync->status().FileBytes, 6 * 300 * 1024);

  // Use the files in a known order, newest last; the cap of 1 MiB holds
  // three files of 300 KiB (and their headers). Reads in quick succession
  // can share one modification time (the file system's clock is coarse),
  // so each use is then dated a second apart.
  const auto now = std::filesystem::file_time_type::clock::now();
  int second = 0;
  for (std::size_t i : {2, 3, 4, 5}) {
    auto got = st().Get(filesNamespace(user), fileKey(idOf(made, i)));
    ASSERT_TRUE(got);
    std::filesystem::last_write_time(st().Path(filesNamespace(user), fileKey(idOf(made, i))),
                                     now + std::chrono::seconds(++second));
  }
  setFiles(kOfflineOpened, 1);
  sync->trimFiles(user);
  EXPECT_TRUE(storedFile(idOf(made, 0)));
  EXPECT_TRUE(storedFile(idOf(made, 1)));
  EXPECT_FALSE(storedFile(idOf(made, 2)));
  EXPECT_FALSE(storedFile(idOf(made, 3)));
  EXPECT_TRUE(storedFile(idOf(made, 5)));
  EXPECT_LE(sync->status().FileBytes, 1 << 20);
  EXPECT_EQ(sync->status().Files, 3);
}

// After a pass, an offline search finds a Hebrew word behind a prefix letter
// in the synced text.
TEST_F(SyncPass, IndexesHebrewText) {
  fake->post("documents", {{"id", "doc-hebrew-1"}, {"text", "שילמנו את החשבונית בזמן"}});
  fake->post("documents", {{"id", "doc-other-1"}, {"text", "nothing to see"}});
  ASSERT_TRUE(pass());
  auto hits = idx().Search("חשבונית", 10);
  ASSERT_TRUE(hits) << hits.error().Text();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].DocumentID, "doc-hebrew-1");
}

// The essentials land where the pass-through looks: the public ones in the
// server's namespace, the user's in the user's; one refusal skips only its path.
TEST_F(SyncPass, Essentials) {
  fake->rule({{"path", "/api/auth/signup/status"}, {"status", 503}});
  ASSERT_TRUE(pass());
  std::string serverNS = "server|" + server;
  EXPECT_TRUE(st().Has(serverNS, "/api/setup/status"));
  EXPECT_FALSE(st().Has(serverNS, "/api/auth/signup/status"));
  for (auto path : kUserEssentials) EXPECT_TRUE(stored(path)) << path;
  auto home = st().Read(user.ns(), "/api/home");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->meta.Status, 200);
  EXPECT_EQ(home->meta.ContentType, "application/json; charset=utf-8");
  // The public ones go without a token.
  for (const Json& req : fake->requests("/api/setup/status")) {
    EXPECT_FALSE(req["headers"].contains("authorization"));
  }
}

// Without a connected server or a signed-in user a pass changes nothing.
TEST_F(SyncPass, NothingToDo) {
  seed(1);
  setFiles(kOfflineOpened);
  ASSERT_TRUE(world->cfg->update([](Config& c) { c.Connected = false; }));
  ASSERT_TRUE(pass());
  ASSERT_TRUE(world->cfg->update([](Config& c) { c.Connected = true; }));
  world->ids->drop(user.Token);
  ASSERT_TRUE(pass());
  EXPECT_EQ(sync->status(), SyncStatus{});
  EXPECT_EQ(fake->count("/api/documents"), 0u);
}

// A failed pass keeps the last success's time; the next success clears the
// error.
TEST_F(SyncPass, StatusAcrossFailureAndSuccess) {
  seed(1);
  fake->rule({{"path", "/api/documents"}, {"status", 502}, {"times", 1}});
  ASSERT_FALSE(pass());
  SyncStatus s = sync->status();
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.LastError, "server answered Bad Gateway");
  EXPECT_TRUE(s.LastOK.IsZero());
  EXPECT_FALSE(s.toJSON().contains("last_ok"));
  ASSERT_TRUE(pass());
  s = sync->status();
  EXPECT_EQ(s.LastError, "");
  EXPECT_FALSE(s.LastOK.IsZero());
  EXPECT_FALSE(s.toJSON().contains("last_error"));
  EXPECT_FALSE(s.toJSON().contains("phase"));
}

// A document's file is kept up to what its row says (with a margin), counted
// as decoded, and only while the disk has room, looked at before it begins
// and as it grows: a lying row stops no other file, a disk without room fails
// the files step.
TEST_F(SyncPass, ADocumentsFileIsBoundedByItsRowAndTheFreeSpace) {
  constexpr std::int64_t kBig = 20 << 20;
  struct Case {
    const char* name;
    Json rule;          // how the server answers for the file
    std::int64_t free;  // the disk's free bytes (0: the real count)
    const char* error;  // of the pass; empty: it succeeds
  };
  const Case cases[] = {
      {"longer than its row", Json{{"status", 200}, {"size", 3 << 20}}, 0, ""},
      {"unpacked past its row", Json{{"status", 200}, {"size", 8 << 20}, {"gzip", true}}, 0, ""},
      {"no room", Json{{"status", 200}, {"size", kBig}}, 1 << 20, "not enough free disk space"},
      // Declared small (compressed), it unpacks past what the disk can spare.
      {"unpacked past the room", Json{{"status", 200}, {"size", 40 << 20}, {"gzip", true}},
       70 << 20, "not enough free disk space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake->post("reset");
    user = signIn("user-1");
    setFiles(kOfflineAll);
    const std::int64_t rowSize = c.free == 0 ? 10 : kBig;
    fake->post("documents", Json{{"id", "doc-lying-01"}, {"row", {{"file_size_bytes", rowSize}}}});
    fake->post("documents", Json{{"id", "doc-honest-01"}, {"file_text", "fine"}});
    Json rule = c.rule;
    rule["path"] = fileKey("doc-lying-01");
    fake->rule(rule);
    SyncOptions o;
    if (c.free != 0)
      o.FreeBytes = [&](const std::string&) -> Result<std::int64_t> { return c.free; };
    sync = std::make_unique<Syncer>(world->services(), o);

    auto r = pass();
    if (*c.error == 0) {
      EXPECT_TRUE(r) << r.error().Text();
      EXPECT_TRUE(storedFile("doc-honest-01"));
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Text(), HasSubstr(c.error));
    }
    EXPECT_FALSE(storedFile("doc-lying-01"));
    EXPECT_LT(st().Usage(filesNamespace(user)).bytes, 1 << 20);
  }
}

}  // namespace
}  // namespace quillo::agent::testing
