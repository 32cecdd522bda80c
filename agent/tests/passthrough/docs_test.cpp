/*
 * Checks how saved document rows become a list that can be looked up and filtered, and how the
 * listed documents reach the search index. DocList, rowVersion and flatten are tried first on JSON
 * made in the tests, with no store behind them. indexDoc then runs against a store and joins a row
 * with the record and the text kept under the same id. The last fixture drives the whole chain: a
 * list saved in the store, loadDocs, background work that fills the index, and search. Index
 * counts and log lines there are read only after background().wait(), since the indexing outlives
 * the call that starts it.
 */
#include "agent/passthrough/docs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "../store/store_test_util.h"
#include "base/json.h"
#include "passthrough/services_world.h"
#include "support/temp_dir.h"

namespace quillo::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A text that does not parse marks the test as failed but lets it run on with a null value. EXPECT
// is used because gtest's ASSERT macros need a function that returns void.
Json parse(std::string_view text) {
  auto j = ParseJSON(text);
  EXPECT_TRUE(j.has_value()) << text;
  return j ? *j : Json();
}

// The newline ends a line rather than separating two, so "x\ny\n" gives "x" and "y" with no empty
// piece after them.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Keeps the order of the rows, so comparing the result also checks the order in which filter gives
// them.
std::vector<std::string> ids(const std::vector<Json>& rows) {
  std::vector<std::string> out;
  for (const Json& r : rows) out.push_back(rowText(r, "id"));
  return out;
}

// Equal values of equal types, members in the same order, texts byte for
// byte and floats bit for bit (operator== takes 1 and 1.0, -0.0 and 0.0 as
// equal).
bool identical(const Json& a, const Json& b) {
  // Equal sizes are settled before the walks below, which move through both values in step and
  // test only the end of a. The type check also tells signed from unsigned integers, so a 1 built
  // from an int differs from a parsed 1.
  if (a.type() != b.type() || a.size() != b.size()) return false;
  if (a.is_object()) {
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      // Comparing the keys pair by pair is what makes member order count: {"a":1,"b":2} and
      // {"b":2,"a":1} fail at the first pair.
      if (i.key() != j.key() || !identical(*i, *j)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    for (std::size_t k = 0; k < a.size(); ++k) {
      if (!identical(a[k], b[k])) return false;
    }
    return true;
  }
  if (a.is_number_float()) {
    return std::bit_cast<std::uint64_t>(a.get<double>()) ==
           std::bit_cast<std::uint64_t>(b.get<double>());
  }
  // Only nulls, booleans, texts and integers get here, both of one type, so == has no numbers of
  // different kinds to convert.
  return a == b;
}

// n rows "d1".."dn"; every third is a letter, the others invoices.
std::shared_ptr<const DocList> numbered(int n) {
  std::vector<Json> rows;
  for (int i = 1; i <= n; ++i) {
    rows.push_back(Json{{"id", "d" + std::to_string(i)},
                        {"doc_type", i % 3 == 0 ? "letter" : "invoice"},
                        {"source", "upload"}});
  }
  return DocList::make("user|s|o|u", std::move(rows));
}

// DocList -----------------------------------------------------------------------

TEST(DocsList, FilesRowsByIdLastOneWins) {
  // Two rows share "a", and the later one, n 2, is found. The id 7 and the missing id are both
  // filed under the empty text, where n 4 comes last. The number 7 is not turned into "7", and
  // rows() still holds all four, duplicates included.
  auto list = DocList::make("ns", {parse(R"({"id":"a","n":1})"), parse(R"({"id":"a","n":2})"),
                                   parse(R"({"id":7,"n":3})"), parse(R"({"n":4})")});
  ASSERT_NE(list->byID("a"), nullptr);
  EXPECT_EQ(list->byID("a")->at("n"), 2);
  ASSERT_NE(list->byID(""), nullptr);  // ids that are not texts share the empty text
  EXPECT_EQ(list->byID("")->at("n"), 4);
  EXPECT_EQ(list->byID("7"), nullptr);
  EXPECT_EQ(list->rows().size(), 4u);
}

// A type that is no text and an id that is not listed give the same empty answer, so docType alone
// cannot tell "b" from "c".
TEST(DocsList, DocTypeIsTheRowsTextOrEmpty) {
  auto list = DocList::make(
      "ns", {parse(R"({"id":"a","doc_type":"invoice"})"), parse(R"({"id":"b","doc_type":3})")});
  EXPECT_EQ(list->docType("a"), "invoice");
  EXPECT_EQ(list->docType("b"), "");
  EXPECT_EQ(list->docType("c"), "");
}

TEST(DocsFilter, LimitOutsideOneToFiveHundredMeansOneHundred) {
  // With 600 rows the list is longer than the highest limit, so the limit alone decides each
  // count.
  auto list = numbered(600);
  struct Case {
    std::string query;
    std::size_t want;
  };
  // A limit of 501 is not cut down to 500 but falls back to 100, as does one with trailing
  // characters such as 5x. When limit is repeated, the first one counts.
  const std::vector<Case> cases = {
      {"", 100},          {"limit=0", 100},   {"limit=-5", 100},
      {"limit=501", 100}, {"limit=abc", 100}, {"limit=5x", 100},
      {"limit=500", 500}, {"limit=1", 1},     {"limit=7&limit=9", 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(list->filter(http::parseQuery(c.query)).size(), c.want) << c.query;
  }
}

TEST(DocsFilter, IdsWidenTheLimitAndMatchWhole) {
  auto list = numbered(10);
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  // The second query decodes to " d3 ,,d3,": blanks around an id are dropped, empty pieces are
  // ignored, and naming d3 twice gives its row once. Of two ids parameters the first counts. An
  // ids value with nothing but commas and blanks is still a filter, unlike an empty doc_type,
  // which filters nothing. In the last case d4 is dropped because it is an invoice.
  const std::vector<Case> cases = {
      {"ids=d9,d2,d5&limit=1", {"d2", "d5", "d9"}},  // list order, up to three
      {"ids=%20d3%20,,d3,&limit=1", {"d3"}},
      {"ids=d1&ids=d2", {"d1"}},
      {"ids=d", {}},
      {"ids=,%20,", {}},  // only commas and blanks: nothing matches
      {"ids=d3,d4,d6&doc_type=letter", {"d3", "d6"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(list->filter(http::parseQuery(c.query))), c.want) << c.query;
  }
}

TEST(DocsFilter, MembersMustBeEqualTexts) {
  auto list = DocList::make(
      "ns", {parse(R"({"id":"a","doc_type":"invoice","source":"mail","batch_id":"b1"})"),
             parse(R"({"id":"b","doc_type":5,"source":"upload"})"),
             parse(R"({"id":"c","doc_type":"Invoice","batch_id":"b1"})"), parse(R"({"id":"d"})")});
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  // The number 5 in row b does not match the query text "5", and invoice does not match Invoice.
  // Row d, which has none of the members, passes only where no filter is set; an empty value sets
  // none.
  const std::vector<Case> cases = {
      {"", {"a", "b", "c", "d"}},
      {"doc_type=invoice", {"a"}},
      {"doc_type=5", {}},
      {"source=upload", {"b"}},
      {"batch_id=b1", {"a", "c"}},
      {"batch_id=b1&doc_type=Invoice", {"c"}},
      {"doc_type=", {"a", "b", "c", "d"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(list->filter(http::parseQuery(c.query))), c.want) << c.query;
  }
}

TEST(DocsFilter, GivesTheListsOwnRows) {
  auto list = numbered(3);
  auto rows = list->filter({});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(identical(rows[0], list->rows()[0]));
  EXPECT_TRUE(identical(rows[2], *list->byID("d3")));
}

// The list keeps its rows packed and decodes them when read: every way of
// reading a row gives it back as received, or, asked for, as a copy of it
// into a map has it (every object's members sorted by name).
TEST(DocsList, GivesEachRowBackAsReceived) {
  // Built in code because the JSON parser rejects invalid UTF-8. The explicit length of 12 keeps
  // the zero byte and the " end" after it; without it the text would stop at the zero.
  Json invalidUTF8 = Json::object();
  invalidUTF8["id"] = "bytes";
  invalidUTF8[std::string("k\xff")] = std::string("\xc3\x28 \xed\xa0\x80 \0 end", 12);
  // The values sit where a packed form could lose something: both ends of the 64-bit integers,
  // 4294967296 just past 32 bits, 0.5 that a 32-bit float holds exactly beside 0.1 that it does
  // not, the smallest positive double, and a 30-digit integer that the parser can only keep as a
  // double. The text of 70000 letters is longer than a 16-bit length can count.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"member order",
       parse(R"({"id":"order","z":1,"a":2,"m":{"y":[3,{"q":null,"b":[]}],"b":{}}})")},
      {"integers", parse(R"({"id":"ints","min":-9223372036854775808,"max":18446744073709551615,
                            "neg":-1,"zero":0,"small":7,"two32":4294967296})")},
      {"floats", parse(R"({"id":"floats","one":1.0,"tenth":0.1,"negzero":-0.0,"huge":1e308,
                          "f32":0.5,"tiny":5e-324,"beyond":123456789012345678901234567890})")},
      {"texts",
       parse(R"({"id":"texts","he":"שלום – עולם","emoji":"😀\u0000x","esc":"\"\\\n\u2028<&>",
                         "long":")" +
             std::string(70000, 'w') + R"("})")},
      {"other values",
       parse(R"({"id":"other","t":true,"f":false,"n":null,"deep":[[[[{"a":[1]}]]]]})")},
      {"invalid UTF-8, made in code", invalidUTF8},
  };
  std::vector<Json> rows;
  for (const auto& [name, row] : cases) rows.push_back(row);
  auto list = DocList::make("ns", rows);
  ASSERT_EQ(list->rows().size(), cases.size());
  const auto filtered = list->filter(http::parseQuery("limit=500"));
  ASSERT_EQ(filtered.size(), cases.size());
  const auto sorted = list->filter(http::parseQuery("limit=500"), DocList::Members::Sorted);
  ASSERT_EQ(sorted.size(), cases.size());
  // Counts along with the range loop, so that each row is read both by iterating and by index and
  // the two ways are held against the same case.
  std::size_t i = 0;
  for (const Json& row : list->rows()) {
    const auto& [name, want] = cases[i];
    // The replace handler is needed for the message: by default dump throws on the row with
    // invalid UTF-8, which would hide the real failure.
    EXPECT_TRUE(identical(row, want))
        << name << ": " << row.dump(-1, ' ', false, Json::error_handler_t::replace);
    EXPECT_TRUE(identical(list->rows()[i], want)) << name;
    EXPECT_TRUE(identical(filtered[i], want)) << name;
    EXPECT_TRUE(identical(sorted[i], Json(JsonMap(want)))) << name;
    auto byID = list->byID(rowText(want, "id"));
    ASSERT_NE(byID, nullptr) << name;
    EXPECT_TRUE(identical(*byID, want)) << name;
    ++i;
  }
  // Read as 64-bit integers, since a double cannot hold the maximum exactly: it would round up to
  // 18446744073709551616.
  EXPECT_EQ(list->rows()[1]["max"].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(list->rows()[1]["min"].get<std::int64_t>(), INT64_MIN);
}

// Which row an id names, and what the filters and the look-ups read of
// rows whose id or members are not texts, or that are not objects.
TEST(DocsList, IdsAndMembersOfEveryKind) {
  // Each row's n is its place in the list, counted from 1. Places 7 and 8 are a bare number and an
  // array, which have no members at all.
  auto list = DocList::make(
      "ns",
      {parse(R"({"id":"a","doc_type":"mail","n":1})"),
       parse(R"({"id":"ab","doc_type":"letter","source":"mail","n":2})"),
       parse(R"({"id":"a","doc_type":"invoice","batch_id":"mail","n":3})"),
       parse(R"({"id":"é","n":4,"file_size_bytes":12.75})"),
       parse(R"({"ID":"up","n":5,"source":null})"), parse(R"({"id":null,"n":6})"), parse(R"(7)"),
       parse(R"(["a"])"), parse(R"({"id":"","doc_type":"","n":9})"),
       parse(R"({"id":"big","file_size_bytes":18446744073709551615,"n":10})"),
       parse(R"({"id":"sized","file_size_bytes":4096,"doc_type":["mail"],"n":11})"),
       parse(R"({"id":"twice","Id":"later","n":12})"), parse(R"({"Id":5,"id":"num","n":13})")});
  struct Look {
    std::string id;
    Json n;  // the row's "n"; null: no row
    std::string docType;
    std::int64_t fileSize;
  };
  // "a" finds the later of its two rows, n 3, hence the type invoice. Several rows have no text
  // under "id", but the empty id finds n 9, the last one filed there. Look-ups take the lower-case
  // "id" only, so "up" and "later" find nothing. A size of 12.75 is cut to 12; one that is missing
  // or too large for a signed 64-bit integer gives -1. The id of "a" and a zero byte is two bytes
  // long and is not "a".
  const std::vector<Look> looks = {
      {"a", 3, "invoice", -1},
      {"ab", 2, "letter", -1},
      {"é", 4, "", 12},
      {"up", nullptr, "", -1},
      {"", 9, "", -1},
      {"A", nullptr, "", -1},
      {"big", 10, "", -1},
      {"twice", 12, "", -1},
      {"later", nullptr, "", -1},
      {"sized", 11, "", 4096},
      {std::string("a\0", 2), nullptr, "", -1},
  };
  for (const auto& l : looks) {
    auto row = list->byID(l.id);
    if (l.n.is_null()) {
      EXPECT_EQ(row, nullptr) << l.id;
    } else {
      ASSERT_NE(row, nullptr) << l.id;
      EXPECT_EQ(row->at("n"), l.n) << l.id;
    }
    EXPECT_EQ(list->docType(l.id), l.docType) << l.id;
    EXPECT_EQ(rowFileSize(list.get(), l.id), l.fileSize) << l.id;
  }

  struct Case {
    std::string query;
    std::vector<int> want;  // the rows' "n"; 7 and 8: the rows that are no objects
  };
  // "mail" stands in a different member of each of the first three rows, which shows that a filter
  // looks at its own member only. Unlike byID, ids=a gives both rows with that id. In the query
  // with four ids the limit widens from 1 to 4, yet three rows come back: "up" is stored under
  // "ID", and the bare 7 has no id.
  const std::vector<Case> cases = {
      {"", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}},
      {"doc_type=mail", {1}},
      {"source=mail", {2}},
      {"batch_id=mail", {3}},
      {"doc_type=mail&source=mail", {}},
      {"doc_type=letter&source=mail", {2}},
      {"doc_type=nothing", {}},
      {"source=null", {}},
      {"ids=a", {1, 3}},
      {"ids=a&limit=1", {1}},  // the limit counts the rows, not the ids
      {"ids=a,up,7,%C3%A9&limit=1", {1, 3, 4}},
      {"ids=a&doc_type=invoice", {3}},
      {"limit=3&doc_type=", {1, 2, 3}},
  };
  // Turns rows into their places: an object gives its n, the bare number 7 is its own place, and
  // the array counts as 8.
  auto ns = [](const std::vector<Json>& rows) {
    std::vector<int> out;
    for (const Json& r : rows) {
      out.push_back(r.is_object() ? r.at("n").get<int>() : r.is_array() ? 8 : r.get<int>());
    }
    return out;
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ns(list->filter(http::parseQuery(c.query))), c.want) << c.query;
  }

  // The ids as the rows' records read them: in any letter case, the last.
  const std::vector<std::optional<std::string>> recordIDs = {
      "a",          "ab", "a",   "é",     "up",    std::nullopt, std::nullopt,
      std::nullopt, "",   "big", "sized", "later", "num"};
  // These ids differ from those byID uses: n 5 has "up" here, and n 12 has "later" instead of
  // "twice". Rows with a null id or no members have no record id, which is not the same as the
  // empty text of n 9.
  ASSERT_EQ(list->rows().size(), recordIDs.size());
  for (std::size_t i = 0; i < recordIDs.size(); ++i) {
    EXPECT_EQ(list->recordID(i), recordIDs[i]) << i;
  }
}

// rowVersion --------------------------------------------------------------------

TEST(DocsRowVersion, MemberOrderDoesNotCount) {
  // The members are swapped on the outside and again inside an object within an array, so sorting
  // the top level alone would not make the two equal.
  EXPECT_EQ(rowVersion(parse(R"({"b":1,"a":{"y":[1,{"q":1,"p":2}],"x":null}})")),
            rowVersion(parse(R"({"a":{"x":null,"y":[1,{"p":2,"q":1}]},"b":1})")));
  // Pins the exact text, so a change in sorting, spacing or the escaping of "<" shows up here.
  EXPECT_EQ(rowVersion(parse(R"({"b":1,"a":"<"})")), R"({"a":"\u003c","b":1})");
  // The order of array items does carry meaning and must give another version.
  EXPECT_NE(rowVersion(parse(R"({"a":[1,2]})")), rowVersion(parse(R"({"a":[2,1]})")));
}

// flatten -----------------------------------------------------------------------

TEST(DocsFlatten, KeepsTextsThatDescribeTheDocument) {
  std::string b;
  flatten(b, "", parse(R"({"title":"Lease","owner_id":"u1","created_at":"2024","sha256":"ab",
                    "tags":["x","y"],"text":"body","page_count":3})"),
          0);
  // The id, the dates, the hash and the "text" member are dropped by their keys, page_count
  // because it is a number. Members are compared in no fixed order, but the items of one array
  // must keep theirs, as the last check demands.
  auto got = lines(b);
  EXPECT_THAT(got, UnorderedElementsAre("Lease", "x", "y"));
  EXPECT_LT(std::find(got.begin(), got.end(), "x"), std::find(got.begin(), got.end(), "y"));
}

TEST(DocsFlatten, SkippedKeys) {
  struct Case {
    const char* key;
    bool kept;
  };
  // "ID" and "Status" are skipped in spite of their capitals, while "Text" is kept although the
  // lower-case "text" above was dropped. "identity" and "sources" merely begin like skipped keys
  // and stay.
  const std::vector<Case> cases = {
      {"id", false},           {"ID", false},     {"doc_id", false},   {"updated_at", false},
      {"ocr_status", false},   {"Status", false}, {"file_sha", false}, {"md5sum", false},
      {"mime_type", false},    {"source", false}, {"language", false}, {"token", false},
      {"text_content", false}, {"Text", true},    {"title", true},     {"identity", true},
      {"sources", true},       {"summary", true},
  };
  for (const auto& c : cases) {
    std::string b;
    Json v = Json::object();
    v[c.key] = "value";
    flatten(b, "", v, 0);
    EXPECT_EQ(b == "value\n", c.kept) << c.key;
  }
  // Under keys that are kept, an empty text and values that are no texts add nothing, not even an
  // empty line.
  std::string b;
  flatten(b, "", parse(R"({"a":"","b":true,"c":1.5,"d":null})"), 0);
  EXPECT_EQ(b, "");
}

// Wraps a text in objects and arrays by turns, starting with an object: nested(2) is
// [{"k":"deep"}]. Both kinds therefore count towards the depth under test.
Json nested(int containers) {
  Json v = "deep";
  for (int i = 0; i < containers; ++i) v = (i % 2 == 0) ? Json{{"k", v}} : Json::array({v});
  return v;
}

TEST(DocsFlatten, SixContainersDeepIsTheLimit) {
  std::string six, seven;
  flatten(six, "", nested(6), 0);
  flatten(seven, "", nested(7), 0);
  EXPECT_EQ(six, "deep\n");
  EXPECT_EQ(seven, "");
}

TEST(DocsFlatten, StopsGrowingPastTheCap) {
  // The array offers 100 * (10240 + 1) = 1024100 bytes, newlines included, which must stay above
  // kDetailsCap for this test to mean anything. Its items have no keys of their own, so "title" is
  // passed in as one that is kept.
  Json v = Json::array();
  for (int i = 0; i < 100; ++i) v.push_back(std::string(10 << 10, 'a'));
  std::string b;
  flatten(b, "title", v, 0);
  EXPECT_GT(b.size(), kDetailsCap);
  EXPECT_LE(b.size(), kDetailsCap + (10 << 10) + 1);  // one value past the test at most
}

// indexDoc ----------------------------------------------------------------------

class DocsIndexDocTest : public store::testing::StoreFixture {};

TEST_F(DocsIndexDocTest, GathersRowDetailsAndText) {
  const std::string ns = "user|s|o|u";
  // The record has a "text" member of its own, which must show up in neither Details nor Body: the
  // body comes from the separate /text entry.
  ASSERT_TRUE(s->PutJSON(ns, "/api/documents/d1", parse(R"({"title":"Lease","text":"no"})")));
  ASSERT_TRUE(s->PutJSON(ns, "/api/documents/d1/text", parse(R"({"text":"the body"})")));
  auto doc = indexDoc(*s, ns, parse(R"({"id":"d1","filename":"a.pdf","doc_type":"lease",
                                "short_summary":"sum"})"));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->ID, "d1");
  EXPECT_EQ(doc->Filename, "a.pdf");
  EXPECT_EQ(doc->DocType, "lease");
  EXPECT_EQ(doc->Summary, "sum");
  EXPECT_EQ(doc->Details, "Lease\n");
  EXPECT_EQ(doc->Body, "the body");
}

// The stored record decides whether there is a document at all: without it indexDoc gives nothing.
// Everything else may be missing or of the wrong type and just leaves its field empty.
TEST_F(DocsIndexDocTest, NoDetailsNoRecordNoTextNoBody) {
  const std::string ns = "user|s|o|u";
  EXPECT_FALSE(indexDoc(*s, ns, parse(R"({"id":"d1"})")).has_value());
  ASSERT_TRUE(s->PutJSON(ns, "/api/documents/d1", parse(R"("just a text")")));
  // Put stores the bytes as they are, which is how an entry that is not JSON gets in.
  ASSERT_TRUE(s->Put(ns, store::Meta{"/api/documents/d1/text", 200, "", "", {}}, "not json"));
  auto doc = indexDoc(*s, ns, parse(R"({"id":"d1","filename":7})"));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->Body, "");
  EXPECT_EQ(doc->Filename, "");
  EXPECT_EQ(doc->Details, "just a text\n");
}

// The text entry is read as a record: its member's name in any letter case,
// the last one when there are several.
TEST_F(DocsIndexDocTest, TextMemberInAnyLetterCase) {
  const std::string ns = "user|s|o|u";
  ASSERT_TRUE(s->PutJSON(ns, "/api/documents/d1", Json::object()));
  for (auto [stored, want] : {std::pair{R"({"Text":"upper"})", "upper"},
                              {R"({"text":"first","TEXT":"last"})", "last"},
                              {R"({"TEXT":7})", ""}}) {
    SCOPED_TRACE(stored);
    // Each round writes over the same entry, so the body has to follow the latest text.
    ASSERT_TRUE(s->PutJSON(ns, "/api/documents/d1/text", parse(stored)));
    auto doc = indexDoc(*s, ns, parse(R"({"id":"d1"})"));
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->Body, want);
  }
}

TEST_F(DocsIndexDocTest, BodyCutToTwoMebibytes) {
  const std::string ns = "user|s|o|u";
  ASSERT_TRUE(s->PutJSON(ns, "/api/documents/d1", Json::object()));
  // Letters of one byte each let the cut fall exactly on the cap, so the size can be compared for
  // equality.
  ASSERT_TRUE(s->PutJSON(ns, "/api/documents/d1/text", Json{{"text", std::string(3 << 20, 'w')}}));
  auto doc = indexDoc(*s, ns, parse(R"({"id":"d1"})"));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->Body.size(), kBodyCap);
}

// The agent's current list -------------------------------------------------------

class DocsLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = testing::ServicesWorld::make(dir.file("data"));
    ASSERT_TRUE(w) << w.error().Text();
    world = std::move(*w);
  }
  // Background work uses the store and the index that world owns, so it has to end before world is
  // destroyed. gtest calls this even when SetUp failed, and world is null then.
  void TearDown() override {
    if (world) world->background.wait();
  }

  const store::Store& store() { return *world->store; }
  index::Index& idx() { return *world->idx; }
  LoadedDocs& docs() { return *world->docs; }
  TaskGroup& background() { return world->background; }

  // Users differ in id and token but share the server and the organisation, so only the user tells
  // their lists apart.
  static Ident user(std::string id) {
    Ident i;
    i.Server = "http://docs.example";
    i.OrgID = "org-1";
    i.UserID = std::move(id);
    i.Token = "token-" + i.UserID;
    return i;
  }

  // Saves `n` rows of `who`, with details for the first `withDetails`.
  void save(const Ident& who, int n, int withDetails) {
    // Writes to the store alone; the list is not current until loadDocs reads it. A failed ASSERT
    // in here ends this helper, not the test that called it.
    Json rows = Json::array();
    for (int i = 0; i < n; ++i) {
      std::string id = "doc-" + std::to_string(i);
      rows.push_back(Json{{"id", id}, {"filename", id + ".pdf"}});
      if (i < withDetails) {
        ASSERT_TRUE(store().PutJSON(who.ns(), "/api/documents/" + id, Json{{"title", id}}));
      }
    }
    ASSERT_TRUE(store().PutJSON(who.ns(), kListKey, rows));
  }

  // Counts whole lines equal to the text, so a ready line with another number of documents is not
  // counted.
  int logLines(std::string_view text) {
    const auto lines = world->lines();
    return static_cast<int>(std::count(lines.begin(), lines.end(), text));
  }

  // Goes to the index directly, past docs(), to plant an entry that a load must clear or, when it
  // does nothing, leave alone.
  void putInIndex(std::string id) {
    index::IndexDoc d;
    d.ID = std::move(id);
    d.Body = "something";
    ASSERT_TRUE(idx().Put(d));
  }

  // Declared before world and so destroyed after it: the services are gone before their directory
  // is removed.
  quillo::testing::TempDir dir;
  std::unique_ptr<testing::ServicesWorld> world;
};

TEST_F(DocsLoadTest, NoSavedListGivesAnEmptyListAndAnEmptyIndex) {
  putInIndex("left-over");
  Ident a = user("a");
  docs().loadDocs(a);
  // Asked for before the wait: loadDocs sets the list itself and leaves only the indexing to the
  // background. An empty list is not null, which means that this user has no list loaded.
  auto list = docs().docsFor(a);
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->rows().empty());
  background().wait();
  EXPECT_EQ(idx().Count(), 0);
  EXPECT_EQ(logLines("offline index ready: 0 documents"), 1);
}

TEST_F(DocsLoadTest, IndexesTheListedDocumentsWhoseDetailsAreStored) {
  Ident a = user("a");
  // Three rows are listed but doc-2 has no record, so indexDoc gives nothing for it. The log line
  // counts the documents indexed, not the rows.
  save(a, 3, 2);
  docs().loadDocs(a);
  background().wait();
  EXPECT_EQ(docs().docsFor(a)->rows().size(), 3u);
  EXPECT_EQ(idx().Count(), 2);
  EXPECT_EQ(logLines("offline index ready: 2 documents"), 1);
  EXPECT_EQ(docs().docsFor(user("b")), nullptr);
  EXPECT_EQ(docs().docsFor(std::nullopt), nullptr);
}

// The readers keep at most 256 rows ahead of the index and wait for room
// beyond that; lists just under, at and well past that bound are indexed
// whole, the last row too.
TEST_F(DocsLoadTest, IndexesListsLongerThanTheReadAhead) {
  for (int n : {255, 256, 257, 700}) {
    SCOPED_TRACE(n);
    // A new user each time, because loadDocs does nothing for the user whose list is already
    // current. Each load also replaces the index, so the count is n and not a running sum.
    Ident who = user("u" + std::to_string(n));
    save(who, n, n);
    docs().loadDocs(who);
    background().wait();
    EXPECT_EQ(idx().Count(), n);
    EXPECT_EQ(logLines("offline index ready: " + std::to_string(n) + " documents"), 1);
    const std::string last = "doc-" + std::to_string(n - 1);
    auto hits = docs().search(who, last + ".pdf", 5);
    ASSERT_TRUE(hits) << hits.error().Text();
    ASSERT_FALSE(hits->empty());
    EXPECT_EQ(hits->front().DocumentID, last);
  }
}

// The sync may put or remove a document while the load still runs. The load
// reads its records well ahead of the index, so what it read of such a
// document can be older than the sync's write: the sync's write stays.
TEST_F(DocsLoadTest, TheSyncsWritesDuringALoadAreKept) {
  Ident a = user("a");
  save(a, 700, 700);
  docs().loadDocs(a);
  index::IndexDoc fresh;
  fresh.ID = "doc-699";
  fresh.Filename = "doc-699.pdf";
  fresh.Body = "freshly synced words";
  // Written right after the load starts, usually while it still runs. The checks hold in either
  // case, since a write after the load's end wins as well.
  ASSERT_TRUE(docs().put(a.ns(), fresh));
  docs().remove(a.ns(), "doc-698");
  background().wait();
  // The load counts doc-698 among its 700 documents, while the index holds 699 because the removal
  // stands.
  EXPECT_EQ(logLines("offline index ready: 700 documents"), 1);
  EXPECT_EQ(idx().Count(), 699);
  // These words are only in the version put above; the stored record has just a title, so a hit
  // proves that the load did not write over it.
  auto hits = docs().search(a, "freshly synced", 5);
  ASSERT_TRUE(hits) << hits.error().Text();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ(hits->front().DocumentID, "doc-699");
  auto gone = docs().search(a, "doc-698.pdf", 5);
  ASSERT_TRUE(gone) << gone.error().Text();
  // Other documents may match parts of the name, so the test looks for the removed id instead of
  // expecting no hits.
  for (const auto& h : *gone) EXPECT_NE(h.DocumentID, "doc-698");

  // Once the load is over, a later load is not held back by those writes.
  docs().forget(a.ns());
  // The load runs again only because forget dropped the current list. The store still has the
  // record of doc-698, so all 700 are indexed.
  docs().loadDocs(a);
  background().wait();
  EXPECT_EQ(idx().Count(), 700);
}

TEST_F(DocsLoadTest, TheCurrentUsersListIsKept) {
  Ident a = user("a");
  // Nothing is saved in the store for this user, so a load that really ran would empty both the
  // list and the index and log a line. The same pointer, the one entry and the empty log show that
  // it did not.
  docs().setDocs(a, {Json{{"id", "x"}}});
  auto before = docs().docsFor(a);
  putInIndex("x");
  docs().loadDocs(a);
  background().wait();
  EXPECT_EQ(docs().docsFor(a), before);
  EXPECT_EQ(idx().Count(), 1);
  EXPECT_TRUE(world->lines().empty());
}

TEST_F(DocsLoadTest, AnotherUsersListStopsTheIndexing) {
  Ident a = user("a");
  save(a, 300, 300);
  docs().loadDocs(a);
  docs().setDocs(user("b"), {});
  background().wait();
  // How far the load gets before it sees the change depends on timing, so only an upper bound is
  // checked. The ready line must not appear for a load that was given up.
  EXPECT_LT(idx().Count(), 300);
  EXPECT_EQ(logLines("offline index ready: 300 documents"), 0);
  EXPECT_EQ(docs().docsFor(a), nullptr);
}

TEST_F(DocsLoadTest, ADamagedSavedListCountsAsNone) {
  Ident a = user("a");
  // One item that is no object spoils the whole list: the good row "x" is not kept either.
  ASSERT_TRUE(store().PutJSON(a.ns(), kListKey, Json::array({Json{{"id", "x"}}, 5})));
  docs().loadDocs(a);
  EXPECT_TRUE(docs().docsFor(a)->rows().empty());
}

TEST_F(DocsLoadTest, ASavedListWithADeeplyNestedRowCountsAsNone) {
  Ident a = user("a");
  // The brackets are balanced, so this is well-formed JSON and only its depth of 50000 can make
  // the list count as none. It is built as text and stored as raw bytes.
  std::string deep =
      "[{\"id\":\"x\",\"extra\":" + std::string(50000, '[') + std::string(50000, ']') + "}]";
  ASSERT_TRUE(store().Put(a.ns(), store::Meta{.Key = std::string(kListKey)}, deep));
  docs().loadDocs(a);
  background().wait();
  EXPECT_TRUE(docs().docsFor(a)->rows().empty());
}

}  // namespace
}  // namespace quillo::agent
