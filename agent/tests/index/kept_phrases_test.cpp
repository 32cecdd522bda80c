// The phrases an index keeps after a load (a letter or two, the commonest
// words) must hold exactly the rows FTS5 gives for them, as puts, puts that
// replace rows, removes and Clear change the rows, and the searches must
// answer as an index that keeps none: the same hits, scores and snippets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "index/index.h"
#include "support/index_access.h"

namespace quillo::index {
namespace {

constexpr unsigned kShards = 3;

std::unique_ptr<Index> newIndex() {
  auto idx = Index::New({}, kShards);
  if (!idx) {
    ADD_FAILURE() << idx.error().Text();
    std::abort();
  }
  return std::move(*idx);
}

// Words in upper and lower case, with diacritics, Hebrew words with prefix
// letters (whose variants go in the extra column) and digits.
const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = {
      "the",   "The",    "THE",    "then",     "there",    "to",      "To",       "tax",
      "table", "café",   "Café",   "cafe",     "naïve",    "résumé",  "resume",   "Ünïcode",
      "über",  "with",   "within", "contract", "Contract", "co",      "c",        "o",
      "m",     "mark",   "2024",   "42x",      "x42",      "7",       "בית",      "הבית",
      "לבית",  "מהבית",  "והבית",  "שהבית",    "חוזה",     "החוזה",   "מחוזה",    "של",
      "מ",     "מה",     "משכיר",  "המשכיר",   "לדירה",    "דירה",    "ש",        "שלום",
      "כספים", "בכספים", "Ωmega",  "ωmega",    "straße",   "STRASSE", "İstanbul", "ǅemal",
  };
  return words;
}

std::string text(std::mt19937& rng, int n) {
  const auto& v = vocabulary();
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += rng() % 7 == 0 ? ", " : " ";
    out += v[rng() % v.size()];
  }
  return out;
}

IndexDoc doc(std::mt19937& rng, int id) {
  IndexDoc d;
  d.ID = "doc-" + std::to_string(id);
  d.Filename = text(rng, 2) + ".pdf";
  d.Summary = rng() % 3 ? text(rng, 4) : "";
  d.Details = rng() % 2 ? text(rng, 8) : "";
  d.Body = text(rng, 10 + static_cast<int>(rng() % 60));
  return d;
}

// Two indexes given the same writes: one keeps phrases after each load's
// end, the other never does.
class KeptPhrasesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kept = newIndex();
    plain = newIndex();
    IndexTestAccess::keepEvery(*kept);
  }
  void put(const IndexDoc& d) {
    ASSERT_TRUE(kept->Put(d));
    ASSERT_TRUE(plain->Put(d));
  }
  void remove(const std::string& id) {
    kept->Remove(id);
    plain->Remove(id);
  }
  // A load: the documents queued to the shards' writers, then its end.
  void load(const std::vector<IndexDoc>& docs) {
    for (Index* idx : {kept.get(), plain.get()}) {
      for (const IndexDoc& d : docs) {
        auto p = idx->Pack(d);
        ASSERT_TRUE(p);
        idx->AwaitRoom(p->doc.ID);
        idx->PutLater(std::move(*p));
      }
      idx->Flush();
      idx->Trim();
    }
  }
  void load(std::mt19937& rng, int from, int n) {
    std::vector<IndexDoc> docs;
    for (int i = from; i < from + n; ++i) docs.push_back(doc(rng, i));
    load(docs);
  }

  // Every kept phrase's rows, row by row, are those FTS5 gives.
  void expectRowsOfFTS5() {
    std::size_t phrases = 0;
    for (std::size_t s = 0; s < kShards; ++s) {
      for (const std::string& p : IndexTestAccess::keptPhrases(*kept, s)) {
        ++phrases;
        auto read = IndexTestAccess::readRows(*plain, s, p);
        ASSERT_TRUE(read) << "phrase " << p;
        EXPECT_EQ(IndexTestAccess::keptRows(*kept, s, p), *read)
            << "phrase " << p << " in shard " << s;
      }
    }
    EXPECT_GT(phrases, 0u);
  }

  // The searches give what the index without kept phrases gives.
  void expectSameHits() {
    std::vector<std::string> queries = {"t",    "T",     "th",       "the",     "The contract",
                                        "c",    "co",    "o",        "m",       "מ",
                                        "ה",    "ב",     "מה",       "הבית",    "לבית של",
                                        "cafe", "Café",  "CAFÉ",     "naive",   "resume r",
                                        "2",    "20",    "2024",     "4",       "x4",
                                        "ω",    "Ω",     "str",      "STRASSE", "i",
                                        "İ",    "ǆ",     "with a",   "to the",  "within t",
                                        "ש ל",  "כספים", "בכספים m", "ü",       "u"};
    for (const auto& q : queries) {
      for (bool any : {false, true}) {
        auto a = any ? kept->SearchAny(q, 100) : kept->Search(q, 100);
        auto b = any ? plain->SearchAny(q, 100) : plain->Search(q, 100);
        ASSERT_TRUE(a && b) << q;
        ASSERT_EQ(a->size(), b->size()) << q;
        for (std::size_t i = 0; i < a->size(); ++i) {
          EXPECT_EQ((*a)[i].DocumentID, (*b)[i].DocumentID) << q << " hit " << i;
          EXPECT_EQ((*a)[i].Score, (*b)[i].Score) << q << " hit " << i;
          EXPECT_EQ((*a)[i].Snippet, (*b)[i].Snippet) << q << " hit " << i;
        }
      }
    }
  }

  std::unique_ptr<Index> kept, plain;
};

TEST_F(KeptPhrasesTest, HoldFTS5sRowsAcrossWritesAndClear) {
  std::mt19937 rng(7);
  load(rng, 0, 400);
  // Writes while the phrases are being made, then after.
  for (int i = 0; i < 40; ++i) put(doc(rng, 400 + i));
  for (int i = 0; i < 60; ++i) put(doc(rng, static_cast<int>(rng() % 400)));  // in place
  for (int i = 0; i < 30; ++i) remove("doc-" + std::to_string(rng() % 440));
  IndexTestAccess::awaitKept(*kept);
  ASSERT_GT(IndexTestAccess::kept(*kept).first, 0u);
  // The single letters and the words whole are kept, folded.
  EXPECT_THAT(IndexTestAccess::keptPhrases(*kept, 0),
              ::testing::IsSupersetOf({"t", "th", "the", "cafe", "מ", "ה", "2", "ω"}));
  expectRowsOfFTS5();
  expectSameHits();

  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 50; ++i) put(doc(rng, 440 + round * 50 + i));
    for (int i = 0; i < 200; ++i) put(doc(rng, static_cast<int>(rng() % 600)));
    for (int i = 0; i < 40; ++i) remove("doc-" + std::to_string(rng() % 600));
    // A row put again as it was, and one removed twice.
    IndexDoc same = doc(rng, 3);
    put(same);
    put(same);
    remove("doc-5");
    remove("doc-5");
    expectRowsOfFTS5();
    expectSameHits();
  }

  // Clear drops them until the next load's end.
  kept->Clear();
  plain->Clear();
  IndexTestAccess::awaitKept(*kept);
  EXPECT_EQ(IndexTestAccess::kept(*kept).first, 0u);
  for (int i = 0; i < 50; ++i) put(doc(rng, 1000 + i));
  EXPECT_EQ(IndexTestAccess::kept(*kept).first, 0u);
  expectSameHits();
  load(rng, 2000, 300);
  IndexTestAccess::awaitKept(*kept);
  ASSERT_GT(IndexTestAccess::kept(*kept).first, 0u);
  for (int i = 0; i < 100; ++i) put(doc(rng, 2000 + static_cast<int>(rng() % 350)));
  for (int i = 0; i < 20; ++i) remove("doc-" + std::to_string(2000 + rng() % 350));
  expectRowsOfFTS5();
  expectSameHits();
}

// Writes all through the scan: rows put anew, in place and removed, among
// chunks read ahead and tokenized side by side, some taken and some read
// again.
TEST_F(KeptPhrasesTest, HoldFTS5sRowsWhenWritesComeThroughoutTheScan) {
  std::mt19937 rng(3);
  load(rng, 0, 3000);
  for (int i = 0; i < 600; ++i) {
    switch (rng() % 3) {
      case 0:
        put(doc(rng, 3000 + i));
        break;
      case 1:
        put(doc(rng, static_cast<int>(rng() % 3000)));
        break;
      default:
        remove("doc-" + std::to_string(rng() % 3600));
    }
  }
  IndexTestAccess::awaitKept(*kept);
  ASSERT_GT(IndexTestAccess::kept(*kept).first, 0u);
  expectRowsOfFTS5();
  expectSameHits();
}

// The first rows, which choose the phrases, are short and the later ones
// long, so the phrases hold far more rows than the first foretold: the
// cheapest go, and the rest stay within half again the shards' budget, and
// exact.
TEST_F(KeptPhrasesTest, RowsBeyondTheSamplesForecastStayWithinTheBudget) {
  constexpr std::size_t kBytes = 48 << 10;
  IndexTestAccess::keepEvery(*kept, kBytes);
  std::mt19937 rng(5);
  std::vector<IndexDoc> docs;
  for (int i = 0; i < 6000; ++i) {
    IndexDoc d = doc(rng, i);
    if (i < 1500) {  // a shard's first 500 rows, about
      d.Filename = text(rng, 1);
      d.Summary = d.Details = "";
      d.Body = text(rng, 1);
    }
    docs.push_back(std::move(d));
  }
  load(docs);
  IndexTestAccess::awaitKept(*kept);
  auto [phrases, bytes] = IndexTestAccess::kept(*kept);
  EXPECT_GT(phrases, 0u);
  EXPECT_LE(bytes, kBytes * 3 / 2);
  // The costliest to read stays.
  for (std::size_t s = 0; s < kShards; ++s) {
    EXPECT_THAT(IndexTestAccess::keptPhrases(*kept, s), ::testing::Contains("t")) << s;
  }
  expectRowsOfFTS5();
  expectSameHits();
  // Writes keep those that stay current, and pass the dropped by.
  for (int i = 0; i < 100; ++i) put(doc(rng, static_cast<int>(rng() % 6000)));
  for (int i = 0; i < 30; ++i) remove("doc-" + std::to_string(rng() % 6000));
  EXPECT_EQ(IndexTestAccess::kept(*kept).first, phrases);
  expectRowsOfFTS5();
  expectSameHits();
}

// A Clear while the phrases are being made ends their making: none are kept
// of the rows Clear dropped, nor of those put after it.
TEST_F(KeptPhrasesTest, ClearEndsTheirMaking) {
  std::mt19937 rng(11);
  load(rng, 0, 300);
  kept->Clear();
  plain->Clear();
  for (int i = 0; i < 30; ++i) put(doc(rng, 500 + i));
  IndexTestAccess::awaitKept(*kept);
  EXPECT_EQ(IndexTestAccess::kept(*kept).first, 0u);
  expectSameHits();
}

}  // namespace
}  // namespace quillo::index
