// Questions about the user's documents answered while offline from the
// index, and relayed while the server can be reached, against the fake
// document server.
#include "agent/passthrough/questions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/json.h"
#include "passthrough/world_fixture.h"
#include "support/recording.h"

namespace quillo::agent::testing {
namespace {

using quillo::testing::RecordingWriter;

// Calls the handler directly with a recording writer instead of going through a listening server.
// Tests fill the index with put and choose the route by calling goOffline or not: the fixture
// starts out with the server reachable.
class AskTest : public WorldFixture<ServicesWorld> {
 protected:
  // The index answers for the user whose list is loaded.
  void SetUp() override {
    WorldFixture::SetUp();
    // A failed ASSERT in the base only leaves the base's SetUp, so without this check the next
    // line could use a `world` that was never made.
    if (HasFatalFailure()) return;
    questions = std::make_unique<Questions>(*world->upstream, *world->docs);
    world->docs->setDocs(user, {});
  }

  // The request carries the bearer token of `user`; `body` goes out as given, so tests can also
  // send text that is not JSON.
  RecordingWriter ask(std::string body) {
    auto r = post("/api/ask", std::move(body), "application/json");
    RecordingWriter w;
    questions->handleAsk(w, r, server, user);
    return w;
  }

  // Writes straight to the index, without the store or the server. It returns void because
  // ASSERT_TRUE needs that, and a failure ends only this helper, not the calling test.
  void put(const std::string& id, const std::string& name, const std::string& summary,
           const std::string& body) {
    index::IndexDoc d;
    d.ID = id;
    d.Filename = name;
    d.Summary = summary;
    d.Body = body;
    ASSERT_TRUE(idx().Put(d));
  }

  // A member of the derived class, so it is destroyed before the base's `world`, whose services it
  // was built on.
  std::unique_ptr<Questions> questions;
};

TEST_F(AskTest, TheOpeningTextsHaveTheirExactLengths) {
  goOffline();
  put("d1", "lease.pdf", "", "apartment lease contract");
  struct Case {
    std::string question;
    std::size_t openingBytes;
    bool hits;
  };
  // Lengths are in bytes, and Hebrew letters take two each in UTF-8. The mixed question still
  // finds the document through `lease` alone, yet gets the longer opening.
  for (const Case& c : std::vector<Case>{{"lease contract", 110, true},
                                         {"חוזה lease", 142, true},
                                         {"nothing matches", 154, false},
                                         {"שום דבר", 221, false}}) {
    auto w = ask(EncodeJSON(Json{{"question", c.question}}));
    ASSERT_EQ(w.status, 200);
    auto j = ParseJSON(w.body);
    ASSERT_TRUE(j);
    std::string answer = (*j)["answer"];
    // With hits the opening ends where the numbered list begins; without hits the opening is the
    // whole answer.
    std::size_t opening = c.hits ? answer.find("1. ") : answer.size();
    EXPECT_EQ(opening, c.openingBytes) << c.question;
    EXPECT_EQ((*j)["mode"], "offline");
    EXPECT_EQ((*j)["question"], c.question);
    EXPECT_EQ((*j)["sources"].size(), c.hits ? 1u : 0u);
    EXPECT_EQ(w.headers.Get("X-Quillo-Offline"), "1");
  }
}

TEST_F(AskTest, NamesAreEscapedSourcesAreNotAndAtMostEightAreListed) {
  goOffline();
  // The first two rank highest.
  put("d0", "a_b*[c].pdf", "the *main* lease", "lease lease lease lease");
  put("d1", "plain.pdf", "", "lease lease lease lease");
  // Ten more documents make twelve hits, enough to exceed the limit of eight. Each has the word
  // once in a longer text, against four times in the two above.
  for (int i = 2; i < 12; ++i) {
    put("d" + std::to_string(i), "n" + std::to_string(i), "", "lease and many other words here");
  }
  auto w = ask(R"({"question":"lease?"})");
  auto j = ParseJSON(w.body);
  ASSERT_TRUE(j);
  const std::string answer = (*j)["answer"];
  EXPECT_NE(answer.find("**a\\_b\\*\\[c\\].pdf** \u2014 the \\*main\\* lease\n"), std::string::npos)
      << answer;
  // Without a summary the line ends right after the name, with no dash.
  EXPECT_NE(answer.find("**plain.pdf**\n"), std::string::npos) << answer;
  EXPECT_EQ((*j)["sources"].size(), 8u);
  // The leading newline ties the number to the start of a line, so digits within a name or text
  // cannot match.
  EXPECT_NE(answer.find("\n8. "), std::string::npos);
  EXPECT_EQ(answer.find("\n9. "), std::string::npos);
  for (const auto& s : (*j)["sources"]) {
    if (s["document_id"] == "d0") {
      EXPECT_EQ(s["filename"], "a_b*[c].pdf");
    }
    EXPECT_EQ(s["chunk_index"], 0);
    // Members keep the order in which they were written; sorted by name, `chunk_index` would come
    // first.
    EXPECT_EQ(s.begin().key(), "document_id");
  }
  // The backslash itself must be escaped too, or one in the input would cancel the escape that
  // follows it.
  EXPECT_EQ(mdEscape("\\*_`[]x"), "\\\\\\*\\_\\`\\[\\]x");
  EXPECT_EQ(mdEscape("<img src=x onerror=alert(1)> &amp; a>b"),
            "\\<img src=x onerror=alert(1)\\> \\&amp; a\\>b");
}

TEST_F(AskTest, AHitWithoutSnippetGivesItsSummary) {
  goOffline();
  // The body is empty and the word occurs only in the file name, so there is no text to take a
  // snippet from.
  put("d1", "lease.pdf", "a summary", "");
  auto w = ask(R"({"question":"lease"})");
  auto j = ParseJSON(w.body);
  ASSERT_TRUE(j);
  ASSERT_EQ((*j)["sources"].size(), 1u);
  EXPECT_EQ((*j)["sources"][0]["snippet"], "a summary");
}

TEST_F(AskTest, ReachableTheServerAnswersWhateverItSays) {
  // A 500 is still an answer from a reachable server: it is relayed with its body unchanged, and
  // the index is not used instead.
  fake->rule(Json{{"path", "/api/ask"}, {"status", 500}, {"json", {{"error", "boom"}}}});
  auto w = ask(R"({"question":"x"})");
  EXPECT_EQ(w.status, 500);
  EXPECT_EQ(w.body, R"({"error": "boom"})");
  EXPECT_EQ(w.headers.Get("X-Quillo-Offline"), "");
  auto sent = fake->ctl("GET", "requests?path=/api/ask&bodies=1")["requests"];
  // Exactly one logged request also shows that the failed question was not sent again.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["body"], R"({"question":"x"})");

  fake->post("rules/clear");
  w = ask("not json");
  EXPECT_EQ(w.status, 400);  // the server decides
}

TEST_F(AskTest, AQuestionOverOneMebibyteIsRefusedNotCut) {
  // The letters alone fill the mebibyte, and the JSON around them takes the body 15 bytes over it.
  std::string big = R"({"question":")" + std::string(1 << 20, 'a') + R"("})";
  auto w = ask(big);
  EXPECT_EQ(w.status, 413);
  // The refusal comes before anything is sent, so the server never sees a shortened question.
  EXPECT_EQ(fake->count("/api/ask"), 0u);
}

}  // namespace
}  // namespace quillo::agent::testing
