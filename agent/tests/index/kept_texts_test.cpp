#include "index/kept_texts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <zstd.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "index/index.h"
#include "support/index_access.h"

namespace quillo::index {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Bodies of about 4 KiB in a language of its own (`seed`): words of a
// vocabulary, the common ones far more often, and phrases that recur, as in
// one person's documents; the marker word of the document in the middle.
class Writer {
 public:
  explicit Writer(unsigned seed) : rng_(seed) {
    const char* syllables[] = {"ka", "lo", "mi", "re", "tu", "sa", "ne", "vo", "pi", "da",
                               "gu", "fe", "zo", "ri", "be", "ha", "jo", "wu", "xi", "ce"};
    for (int i = 0; i < 3000; ++i) {
      std::string w;
      for (int k = 0, n = 2 + static_cast<int>(rng_() % 3); k < n; ++k) w += syllables[rng_() % 20];
      words_.push_back(w);
    }
    for (int i = 0; i < 40; ++i) {
      std::string phrase;
      for (int k = 0; k < 8; ++k) phrase += word() + " ";
      phrases_.push_back(phrase);
    }
  }

  static std::string marker(int i) { return "mark" + std::to_string(i) + "x"; }

  IndexDoc doc(int i) {
    std::string body;
    while (body.size() < 4000) {
      body += rng_() % 4 == 0 ? phrases_[rng_() % phrases_.size()] : word() + " ";
      if (body.size() > 2000 && body.find(marker(i)) == std::string::npos) {
        body += marker(i) + " ";
      }
    }
    std::string id = "d" + std::to_string(i);
    return IndexDoc{id, id + ".txt", "", "summary " + id, "", body};
  }

 private:
  std::string word() {
    double u = std::uniform_real_distribution<double>(0, 1)(rng_);
    return words_[static_cast<std::size_t>(u * u * u * static_cast<double>(words_.size()))];
  }
  std::mt19937 rng_;
  std::vector<std::string> words_, phrases_;
};

std::unique_ptr<Index> newIndex(unsigned shards) {
  auto idx = Index::New({}, shards);
  if (!idx) {
    ADD_FAILURE() << idx.error().Text();
    std::abort();
  }
  return std::move(*idx);
}

// The ids of the dictionaries the kept bodies of every shard name (0: none),
// with the number of bodies of each.
std::map<unsigned, int> framesByDictionary(Index& idx) {
  std::map<unsigned, int> out;
  for (std::size_t i = 0; i < IndexTestAccess::shards(idx); ++i) {
    sqlite3_stmt* s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(IndexTestAccess::connection(idx, i), "SELECT body FROM texts", -1,
                                 &s, nullptr),
              SQLITE_OK);
    while (sqlite3_step(s) == SQLITE_ROW) {
      ++out[ZSTD_getDictID_fromFrame(sqlite3_column_blob(s, 0),
                                     static_cast<std::size_t>(sqlite3_column_bytes(s, 0)))];
    }
    sqlite3_finalize(s);
  }
  return out;
}

// FTS5's own check of every shard's index against the texts it was given
// (through the view, so every kept body unpacks): a replaced or removed row
// whose terms stayed behind, or went with another row's, fails it.
void expectConsistent(Index& idx) {
  idx.Trim();  // commits the open batches
  for (std::size_t i = 0; i < IndexTestAccess::shards(idx); ++i) {
    sqlite3* db = IndexTestAccess::connection(idx, i);
    EXPECT_EQ(sqlite3_exec(db, "INSERT INTO docs (docs, rank) VALUES ('integrity-check', 1)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK)
        << "shard " << i << ": " << sqlite3_errmsg(db);
  }
}

std::vector<std::string> found(Index& idx, const std::string& query) {
  std::vector<std::string> out;
  auto hits = idx.Search(query, 10);
  EXPECT_TRUE(hits) << query << ": " << (hits ? "" : hits.error().Text());
  if (!hits) return out;
  for (const auto& h : *hits) {
    out.push_back(h.DocumentID);
    EXPECT_THAT(h.Snippet, HasSubstr("«")) << query;  // read from the unpacked body
  }
  return out;
}

// Enough documents for the sample, which trains the dictionary.
constexpr int kSampled = 1100;

class DictionaryTest : public ::testing::TestWithParam<unsigned> {};

// Bodies packed alone before the dictionary and with it after give their
// texts back, for the searches' snippets and for the replacing and removing
// of their rows.
TEST_P(DictionaryTest, RowsPackedBeforeAndAfterTheDictionary) {
  auto idx = newIndex(GetParam());
  Writer w(1);
  for (int i = 0; i < kSampled; ++i) ASSERT_TRUE(idx->Put(w.doc(i)));
  auto dict = IndexTestAccess::dictionary(*idx);
  ASSERT_NE(dict, nullptr);
  for (int i = kSampled; i < kSampled + 200; ++i) ASSERT_TRUE(idx->Put(w.doc(i)));
  auto frames = framesByDictionary(*idx);
  ASSERT_EQ(frames.size(), 2u);
  // The bodies that filled the sample (4 MiB of bodies of about 4 KiB) are
  // packed alone; those put while it was trained on, alone or with the
  // dictionary, as the training's pace has it; all after, with it.
  EXPECT_GE(frames[0], 1000);
  EXPECT_GE(frames[dict->id()], 200);
  EXPECT_EQ(frames[0] + frames[dict->id()], kSampled + 200);

  for (int i : {0, 3, 4, kSampled - 1, kSampled, kSampled + 50, kSampled + 51}) {
    EXPECT_THAT(found(*idx, Writer::marker(i)), ElementsAre("d" + std::to_string(i))) << i;
  }
  // Replaced and removed, a row packed alone and one with the dictionary.
  for (int i : {3, kSampled + 50}) {
    ASSERT_TRUE(idx->Put({"d" + std::to_string(i), "new.txt", "", "", "", "replacement text"}));
  }
  idx->Remove("d4");
  idx->Remove("d" + std::to_string(kSampled + 51));
  EXPECT_THAT(found(*idx, "replacement"), ElementsAre("d3", "d" + std::to_string(kSampled + 50)));
  for (int i : {3, 4, kSampled + 50, kSampled + 51}) {
    EXPECT_THAT(found(*idx, Writer::marker(i)), IsEmpty()) << i;
  }
  EXPECT_EQ(idx->Count(), kSampled + 198);
  expectConsistent(*idx);
}

// Clear drops the dictionary with the texts: a document packed with it and
// put after Clear goes in packed alone, and the next filling trains a
// dictionary of its own.
TEST_P(DictionaryTest, ClearDropsTheDictionary) {
  auto idx = newIndex(GetParam());
  Writer first(1);
  for (int i = 0; i < kSampled; ++i) ASSERT_TRUE(idx->Put(first.doc(i)));
  auto dictA = IndexTestAccess::dictionary(*idx);
  ASSERT_NE(dictA, nullptr);
  auto stale = idx->Pack(first.doc(5000));
  auto staleLater = idx->Pack(first.doc(5001));
  ASSERT_TRUE(stale && staleLater);
  ASSERT_EQ(stale->dict, dictA);

  idx->Clear();
  EXPECT_EQ(IndexTestAccess::dictionary(*idx), nullptr);
  ASSERT_TRUE(idx->PutPrepared(std::move(*stale)));
  idx->PutLater(std::move(*staleLater));
  idx->Flush();
  EXPECT_THAT(framesByDictionary(*idx), ElementsAre(std::pair{0u, 2}));
  EXPECT_THAT(found(*idx, Writer::marker(5000)), ElementsAre("d5000"));
  EXPECT_THAT(found(*idx, Writer::marker(5001)), ElementsAre("d5001"));

  // A sample handed over and cleared before it is trained on, or just
  // after, gives no dictionary.
  for (int i = 0; i < kSampled; ++i) ASSERT_TRUE(idx->Put(first.doc(i)));
  idx->Clear();
  EXPECT_EQ(IndexTestAccess::dictionary(*idx), nullptr);

  Writer second(2);
  for (int i = 0; i < kSampled + 100; ++i) ASSERT_TRUE(idx->Put(second.doc(i)));
  auto dictB = IndexTestAccess::dictionary(*idx);
  ASSERT_NE(dictB, nullptr);
  EXPECT_NE(dictB->id(), dictA->id());
  EXPECT_GT(dictB->filling(), dictA->filling());
  for (int i = kSampled; i < kSampled + 100; ++i) ASSERT_TRUE(idx->Put(second.doc(i)));
  auto frames = framesByDictionary(*idx);
  EXPECT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames.count(dictA->id()), 0u);
  EXPECT_GE(frames[dictB->id()], 100);
  EXPECT_THAT(found(*idx, Writer::marker(kSampled + 10)),
              ElementsAre("d" + std::to_string(kSampled + 10)));
  expectConsistent(*idx);
}

// A load that ends before its bodies fill the sample (Trim follows every
// load) has the sample trained on as it is, or dropped when it is too small
// for a dictionary; either way the filling samples no more.
TEST_P(DictionaryTest, TrimSettlesASampleTheLoadDidNotFill) {
  struct Case {
    int docs;
    bool dictionary;
  };
  for (const Case& c : {Case{300, true}, Case{20, false}}) {
    SCOPED_TRACE(c.docs);
    auto idx = newIndex(GetParam());
    Writer w(3);
    for (int i = 0; i < c.docs; ++i) ASSERT_TRUE(idx->Put(w.doc(i)));
    ASSERT_EQ(IndexTestAccess::dictionary(*idx), nullptr);  // still sampling
    idx->Trim();
    auto dict = IndexTestAccess::dictionary(*idx);
    EXPECT_EQ(dict != nullptr, c.dictionary);
    // Past the sample's size, and still the dictionary of the settled one.
    for (int i = c.docs; i < c.docs + kSampled; ++i) ASSERT_TRUE(idx->Put(w.doc(i)));
    EXPECT_EQ(IndexTestAccess::dictionary(*idx), dict);
    auto frames = framesByDictionary(*idx);
    EXPECT_EQ(frames[0], c.docs + (dict ? 0 : kSampled));
    if (dict) {
      EXPECT_EQ(frames[dict->id()], kSampled);
    }
    EXPECT_THAT(found(*idx, Writer::marker(c.docs + 1)),
                ElementsAre("d" + std::to_string(c.docs + 1)));
  }
}

// Packing and putting on several threads while the dictionary is trained,
// with a Clear among them and searches beside (for ThreadSanitizer); the
// rows written across the fillings stay consistent.
TEST_P(DictionaryTest, ConcurrentPackWhileTraining) {
  auto idx = newIndex(GetParam());
  constexpr int kThreads = 4, kEach = 700;
  std::vector<IndexDoc> docs;
  Writer w(3);
  for (int i = 0; i < kThreads * kEach; ++i) docs.push_back(w.doc(i));
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t; i < kThreads * kEach; i += kThreads) {
          if (t == 0 && i == 1400) idx->Clear();
          if (i % 5 == 0) {
            EXPECT_TRUE(idx->Put(docs[static_cast<std::size_t>(i)]));
          } else {
            auto p = idx->Pack(docs[static_cast<std::size_t>(i)]);
            ASSERT_TRUE(p);
            idx->AwaitRoom(p->doc.ID);
            idx->PutLater(std::move(*p));
          }
          if (i % 97 == 0) {
            EXPECT_TRUE(idx->Search("mark", 5));
          }
        }
      });
    }
  }
  idx->Flush();
  for (const auto& d : docs) ASSERT_TRUE(idx->Put(d));
  EXPECT_EQ(idx->Count(), kThreads * kEach);
  for (int i : {0, 1, 1399, 2799}) {
    EXPECT_THAT(found(*idx, Writer::marker(i)), ElementsAre("d" + std::to_string(i))) << i;
  }
  expectConsistent(*idx);
}

INSTANTIATE_TEST_SUITE_P(Shards, DictionaryTest, ::testing::Values(1u, 3u));

// The pieces of `n` documents as TrainDictionary takes them.
struct Sample {
  std::string bytes;
  std::vector<std::size_t> sizes;
  void add(const std::string& piece) {
    bytes += piece;
    sizes.push_back(piece.size());
  }
};

Sample sampleOf(Writer& w, int n) {
  Sample s;
  for (int i = 0; i < n; ++i) s.add(w.doc(i).Body);
  return s;
}

TEST(TrainDictionary, NoneFromTooFewPiecesOrFromTextItDoesNotHelp) {
  Writer w(1);
  Sample few = sampleOf(w, 50);
  EXPECT_EQ(TrainDictionary(few.bytes, few.sizes, 1), nullptr);
  // Random bytes share nothing a dictionary could hold.
  std::mt19937 rng(9);
  Sample noise;
  for (int i = 0; i < 400; ++i) {
    std::string piece(4096, '\0');
    for (auto& c : piece) c = static_cast<char>(rng());
    noise.add(piece);
  }
  EXPECT_EQ(TrainDictionary(noise.bytes, noise.sizes, 1), nullptr);
  // Sizes that say more than the bytes hold.
  Sample text = sampleOf(w, 400);
  auto dict = TrainDictionary(text.bytes, text.sizes, 7);
  ASSERT_NE(dict, nullptr);
  EXPECT_NE(dict->id(), 0u);
  EXPECT_EQ(dict->filling(), 7u);
  text.sizes.back() += 1;
  EXPECT_EQ(TrainDictionary(text.bytes, text.sizes, 1), nullptr);
}

// A frame unpacks alone, or with the dictionary in use; one that names
// another dictionary, or is cut short, fails as a damaged text, and so does
// the search or the replacing of a row whose kept body is such a frame.
TEST(Unpacker, FramesOfAnotherDictionaryFailCleanly) {
  Writer a(1), b(2);
  Sample sa = sampleOf(a, 400), sb = sampleOf(b, 400);
  auto dictA = TrainDictionary(sa.bytes, sa.sizes, 1);
  auto dictB = TrainDictionary(sb.bytes, sb.sizes, 1);
  ASSERT_TRUE(dictA && dictB);
  ASSERT_NE(dictA->id(), dictB->id());
  const std::string text = a.doc(500).Body;
  auto alone = PackBody(text);
  auto withA = PackBody(text, dictA.get());
  auto withB = PackBody(text, dictB.get());
  ASSERT_TRUE(alone && withA && withB);
  EXPECT_LT(withA->size(), alone->size());
  const struct {
    const char* name;
    std::shared_ptr<const BodyDictionary> use;
    std::string frame;
    bool unpacks;
  } cases[] = {
      {"alone, no dictionary in use", nullptr, *alone, true},
      {"alone, a dictionary in use", dictA, *alone, true},
      {"with the dictionary in use", dictA, *withA, true},
      {"with another dictionary", dictA, *withB, false},
      {"with a dictionary, none in use", nullptr, *withA, false},
      {"cut short", dictA, withA->substr(0, withA->size() - 1), false},
      {"its header only", dictA, withA->substr(0, 8), false},
      {"empty", dictA, "", false},
  };
  Unpacker u;
  ASSERT_TRUE(u.ok());
  for (const auto& c : cases) {
    u.use(c.use);
    std::size_t size = 0;
    std::unique_ptr<char, decltype(&sqlite3_free)> out(
        u.unpack(c.frame.data(), c.frame.size(), &size), sqlite3_free);
    EXPECT_EQ(out != nullptr, c.unpacks) << c.name;
    if (out) {
      EXPECT_EQ(std::string(out.get(), size), text) << c.name;
    }
  }

  // In an index whose dictionary is another one.
  auto idx = newIndex(1);
  for (int i = 0; i < kSampled; ++i) ASSERT_TRUE(idx->Put(a.doc(i)));
  ASSERT_NE(IndexTestAccess::dictionary(*idx), nullptr);
  ASSERT_TRUE(idx->Put(a.doc(kSampled)));
  (void)idx->Search("anything", 1);  // commits the batch
  sqlite3* db = IndexTestAccess::connection(*idx);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "UPDATE texts SET body = ? WHERE id = ?", -1, &s, nullptr),
            SQLITE_OK);
  const std::string id = "d" + std::to_string(kSampled);
  auto foreign = PackBody(a.doc(kSampled).Body, dictB.get());
  ASSERT_TRUE(foreign);
  sqlite3_bind_blob(s, 1, foreign->data(), static_cast<int>(foreign->size()), SQLITE_STATIC);
  sqlite3_bind_text(s, 2, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
  ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
  sqlite3_finalize(s);
  auto hits = idx->Search(Writer::marker(kSampled), 5);
  ASSERT_FALSE(hits);
  EXPECT_THAT(hits.error().Text(), HasSubstr("a kept text does not unpack"));
  auto put = idx->Put({id, "x.txt", "", "", "", "new"});
  ASSERT_FALSE(put);
  EXPECT_THAT(put.error().Text(), HasSubstr("a kept text does not unpack"));
  // The other rows are untouched.
  EXPECT_THAT(found(*idx, Writer::marker(7)), ElementsAre("d7"));
}

}  // namespace
}  // namespace quillo::index
