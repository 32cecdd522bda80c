// The desktop API's "offline": the active user's pinned documents, and the
// rows of the loaded list whose original is kept, written byte for byte.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/desktop/documents_api.h"
#include "agent/services/cache_layout.h"
#include "agent/services/pins.h"
#include "base/json.h"
#include "support/recording.h"
#include "support/temp_dir.h"
#include "sync/sync_world.h"

namespace quillo::agent {
namespace {

using quillo::testing::RecordingWriter;

constexpr std::string_view kServer = "https://docs.example";

TEST(OfflineList, PinsAndTheListedDocumentsWhoseOriginalIsKept) {
  // Rows whose record id is a text in any letter case (the last such member
  // counts), no text, or missing; a row listed twice is named twice.
  const char* rows = R"([
    {"id":"doc-a","doc_type":"invoice"},
    {"id":"doc-b"},
    {"ID":"doc-upper","filename":"u.pdf"},
    {"id":"doc-x","Id":"doc-last"},
    {"id":7},
    {"id":null},
    {"filename":"none.pdf"},
    {"id":["doc-a"]},
    {"id":"doc-a"}
  ])";
  const std::vector<std::string> files = {"doc-a", "doc-upper", "doc-x", "doc-last", "7"};
  struct Case {
    const char* name;
    bool signedIn;
    const char* rows;  // none: no list loaded
    std::vector<std::string> pins;
    std::string want;
  };
  const Case cases[] = {
      {"nobody signed in", false, rows, {"doc-p1"}, R"({"pinned":[],"files":[]})"},
      {"no list loaded",
       true,
       nullptr,
       {"doc-p2", "doc-p1"},
       R"({"pinned":["doc-p1","doc-p2"],"files":[]})"},
      {"an empty list", true, "[]", {"doc-p1"}, R"({"pinned":["doc-p1"],"files":[]})"},
      {"the list",
       true,
       rows,
       {},
       R"({"pinned":[],"files":["doc-a","doc-upper","doc-last","doc-a"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quillo::testing::TempDir dir;
    auto made = testing::SyncWorld::make(dir.file("data"));
    ASSERT_TRUE(made) << made.error().Text();
    auto& world = **made;
    ASSERT_TRUE(world.cfg->update([](Config& cfg) { cfg.Server = std::string(kServer); }));
    // Signed in at another server only, the active user is nobody.
    auto user = world.ids->learn(c.signedIn ? kServer : "https://other.example", "token-1",
                                 R"({"user_id":"u1","org_id":"o1"})");
    ASSERT_TRUE(user);
    Pins pins(*world.store);
    for (const std::string& id : c.pins) ASSERT_TRUE(pins.change(user->ns(), id, true));
    for (const std::string& id : files) {
      store::Meta meta;
      meta.Key = fileKey(id);
      meta.Status = 200;
      ASSERT_TRUE(world.store->Put(filesNamespace(*user), meta, "original"));
    }
    if (c.rows != nullptr) {
      auto list = ParseJSON(c.rows);
      ASSERT_TRUE(list);
      world.docs->setDocs(*user, list->get<std::vector<Json>>());
    }
    Syncer sync(world.services());
    DocumentsAPI api(*world.cfg, *world.ids, *world.store, *world.upstream, *world.docs, pins, sync,
                     world.background, dir.file("data"));
    RecordingWriter w;
    api.handleOfflineList(w);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(w.body, c.want + "\n");
    world.background.wait();
  }
}

}  // namespace
}  // namespace quillo::agent
