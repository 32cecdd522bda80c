// The offline answer of the document list: the queued uploads' rows as the
// outbox gives them, then the loaded list's rows that pass the filters, each
// with the members of every object sorted by name, written byte for byte.

#include "agent/passthrough/offline.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "passthrough/services_world.h"
#include "support/recording.h"
#include "support/temp_dir.h"

namespace quillo::agent {
namespace {

using quillo::testing::RecordingWriter;

constexpr std::string_view kServer = "https://docs.example";
constexpr std::string_view kToken = "token-1";

Json parsed(std::string_view text) {
  auto j = ParseJSON(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

// The rows in the saved order, and each as the answer writes it.
std::vector<Json> listRows() {
  Json odd = Json::object();  // members of unusual types, built as the server never sends them
  odd["id"] = 42;
  odd["doc_type"] = 7;
  odd["source"] = nullptr;
  odd["batch_id"] = Json::array({"b1"});
  odd["z"] = 1.5;
  odd["big"] = std::numeric_limits<std::uint64_t>::max();
  odd["neg"] = std::numeric_limits<std::int64_t>::min();
  odd["f"] = 0.1;
  odd["e"] = 1e300;
  odd[""] = "empty name";
  odd["\xc3\xa9"] = "after every ASCII name";
  odd["Z"] = "before the lower case";
  odd["bad"] = "bad \xff utf8";
  odd["line"] = "a\xe2\x80\xa8z";
  odd["nested"] = parsed(R"({"b":[{"y":null,"x":[]}],"a":{}})");
  return {
      parsed(R"({"id":"doc-b","filename":"b.pdf","doc_type":"invoice","source":"mail",)"
             R"("batch_id":"b1","file_size_bytes":120,"created_at":"2026-01-02T00:00:00Z"})"),
      parsed(R"({"id":"doc-a","doc_type":"report","source":"upload","batch_id":"b1",)"
             R"("filename":"a <&> .pdf","tags":["x",{"z":1,"a":2}],)"
             R"("meta":{"zeta":null,"Alpha":true,"beta":-5}})"),
      odd,
      parsed(R"({"ID":"doc-upper","doc_type":"invoice"})"),
      parsed(R"({"id":"doc-c","doc_type":"invoice","source":"mail","batch_id":"b2"})"),
  };
}

const std::string kB =
    R"({"batch_id":"b1","created_at":"2026-01-02T00:00:00Z","doc_type":"invoice",)"
    R"("file_size_bytes":120,"filename":"b.pdf","id":"doc-b","source":"mail"})";
const std::string kA =
    R"({"batch_id":"b1","doc_type":"report","filename":"a \u003c\u0026\u003e .pdf","id":"doc-a",)"
    R"("meta":{"Alpha":true,"beta":-5,"zeta":null},"source":"upload","tags":["x",{"a":2,"z":1}]})";
const std::string kOdd =
    "{\"\":\"empty name\",\"Z\":\"before the lower case\",\"bad\":\"bad \xef\xbf\xbd utf8\","
    "\"batch_id\":[\"b1\"],\"big\":18446744073709551615,\"doc_type\":7,\"e\":1e+300,\"f\":0.1,"
    "\"id\":42,\"line\":\"a\\u2028z\",\"neg\":-9223372036854775808,"
    "\"nested\":{\"a\":{},\"b\":[{\"x\":[],\"y\":null}]},\"source\":null,\"z\":1.5,"
    "\"\xc3\xa9\":\"after every ASCII name\"}";
const std::string kUpper = R"({"ID":"doc-upper","doc_type":"invoice"})";
const std::string kC = R"({"batch_id":"b2","doc_type":"invoice","id":"doc-c","source":"mail"})";
// A queued upload's row keeps the outbox's member order.
const std::string kQueued = R"({"id":"local-q1","status":"queued","filename":"q.pdf"})";

std::string answer(const std::vector<std::string>& rows) {
  std::string documents;
  for (const std::string& row : rows) documents += (documents.empty() ? "" : ",") + row;
  return R"({"documents":[)" + documents + R"(],"count":)" + std::to_string(rows.size()) + "}\n";
}

class OfflineListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = testing::ServicesWorld::make(dir.file("data"));
    ASSERT_TRUE(w) << w.error().Text();
    world = std::move(*w);
    auto id = world->ids->learn(kServer, kToken, R"({"user_id":"u1","org_id":"o1"})");
    ASSERT_TRUE(id);
    user = *id;
    offline = std::make_unique<OfflineAnswers>(
        *world->store, *world->ids, *world->docs,
        [](const Ident&) { return std::vector<Json>{parsed(kQueued)}; });
  }
  void TearDown() override {
    if (world) world->background.wait();
  }

  // The answer to GET /api/documents?<query>; false when none was written.
  bool list(std::string_view query, RecordingWriter& w) {
    http::Request r;
    r.method = "GET";
    r.path = r.rawPath = "/api/documents";
    r.rawQuery = std::string(query);
    r.target = r.path + (query.empty() ? "" : "?" + r.rawQuery);
    return offline->serveOffline(w, r, kToken, user, user.ns());
  }

  quillo::testing::TempDir dir;
  std::unique_ptr<testing::ServicesWorld> world;
  Ident user;
  std::unique_ptr<OfflineAnswers> offline;
};

TEST_F(OfflineListTest, QueuedRowsThenTheFilteredRowsSortedByteForByte) {
  struct Case {
    std::string query;
    std::vector<std::string> rows;
  };
  const Case full[] = {
      {"", {kQueued, kB, kA, kOdd, kUpper, kC}},
      // The limit bounds the listed rows only; one outside 1..500 is 100.
      {"limit=2", {kQueued, kB, kA}},
      {"limit=501", {kQueued, kB, kA, kOdd, kUpper, kC}},
      {"doc_type=&limit=1", {kQueued, kB}},
      // A filter leaves the queued rows out and compares texts only.
      {"doc_type=invoice", {kB, kUpper, kC}},
      {"doc_type=invoice&source=mail", {kB, kC}},
      {"batch_id=b1", {kB, kA}},
      {"doc_type=7", {}},
      {"source=nowhere", {}},
      // Ids are matched whole, and widen the limit; an id that is no text
      // matches none.
      {"ids=doc-c,local-q1,42", {kQueued, kC}},
      {"ids=doc-a,doc-b,doc-c&limit=1", {kB, kA, kC}},
      {"ids=local-q&doc_type=report", {}},
  };
  world->docs->setDocs(user, listRows());
  for (const Case& c : full) {
    RecordingWriter w;
    ASSERT_TRUE(list(c.query, w)) << c.query;
    EXPECT_EQ(w.status, 200) << c.query;
    EXPECT_EQ(w.headers.Get("X-Quillo-Offline"), "1") << c.query;
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8") << c.query;
    EXPECT_EQ(w.body, answer(c.rows)) << c.query;
  }

  const Case empty[] = {
      {"", {kQueued}},
      {"limit=1&ids=local-q1", {kQueued}},
      {"doc_type=invoice", {}},
  };
  world->docs->setDocs(user, {});
  for (const Case& c : empty) {
    RecordingWriter w;
    ASSERT_TRUE(list(c.query, w)) << c.query;
    EXPECT_EQ(w.body, answer(c.rows)) << c.query;
  }
}

TEST_F(OfflineListTest, NoLoadedListAnswersNothing) {
  RecordingWriter w;
  EXPECT_FALSE(list("", w));
  EXPECT_EQ(w.status, 0);
  EXPECT_TRUE(w.body.empty());
}

}  // namespace
}  // namespace quillo::agent
