/*
 * Pins down how text becomes a search expression, mostly through tables of named cases. It starts
 * with splitting text into words, goes on to stripping Hebrew prefix letters from one word, then
 * to collecting the stripped forms of a whole text, and ends with the match expression that joins
 * a group of terms per word. The later tables build on the earlier rules, so a change to splitting
 * or stripping can also break expectations further down.
 */
#include "index/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillo::index {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Words = std::vector<std::string>;

// The name becomes part of the test's name, so it must be unique within its table and hold only
// letters, digits and underscores.
struct WordsCase {
  const char* name;
  // A std::string, not a C string, so that a case can carry a NUL byte with an explicit length.
  std::string text;
  Words want;
};

class WordsTest : public ::testing::TestWithParam<WordsCase> {};

TEST_P(WordsTest, Splits) { EXPECT_EQ(words(GetParam().text), GetParam().want); }

// Literals are broken after a \x escape because the escape would swallow hex digits that follow,
// as in "\xff" before "cd". Bytes that are not valid UTF-8 separate words like punctuation does:
// "a", an encoded surrogate and "b" give two words.
INSTANTIATE_TEST_SUITE_P(
    Cases, WordsTest,
    ::testing::Values(
        WordsCase{"HyphenBlankComma", "a-b c,d", {"a", "b", "c", "d"}},
        WordsCase{"OnlyPunctuation", "...!? -- ,;", {}}, WordsCase{"Empty", "", {}},
        WordsCase{"DigitsAreWords", "2024", {"2024"}},
        WordsCase{"LettersAndDigits", "report2024 v2", {"report2024", "v2"}},
        WordsCase{"CaseKept", "Hello WORLD", {"Hello", "WORLD"}},
        WordsCase{"HebrewAndEnglish", "שלום world", {"שלום", "world"}},
        // שָׁלוֹם: qamats and shin dot after SHIN, holam after VAV.
        WordsCase{"VowelPointsSplit",
                  "\u05E9\u05B8\u05C1\u05DC\u05D5\u05B9\u05DD",
                  {"\u05E9", "\u05DC\u05D5", "\u05DD"}},
        WordsCase{"LatinCombiningMarkSplits", "cafe\u0301s", {"cafe", "s"}},
        WordsCase{"PrecomposedLetterKept", "caf\u00E9", {"caf\u00E9"}},
        WordsCase{"OtherNumbers", "x\u00B2 \u00BD \u216B", {"x\u00B2", "\u00BD", "\u216B"}},
        WordsCase{"SymbolsSeparate", "hi\U0001F600there a+b", {"hi", "there", "a", "b"}},
        WordsCase{"ControlsSeparate",
                  std::string("a\x01"
                              "b\tc\0d",
                              8),
                  {"a", "b", "c", "d"}},
        WordsCase{"InvalidByte",
                  "ab\xff"
                  "cd",
                  {"ab", "cd"}},
        WordsCase{"TruncatedSequence", "ab\xd7", {"ab"}},
        WordsCase{"OverlongSlash",
                  "\xc0\xaf"
                  "x",
                  {"x"}},
        WordsCase{"EncodedSurrogate",
                  "a\xed\xa0\x80"
                  "b",
                  {"a", "b"}},
        WordsCase{"HebrewPunctuation", "צה\"ל, ת\u05F4א", {"צה", "ל", "ת", "א"}}),
    [](const auto& p) { return p.param.name; });

// The wanted forms run from longest to shortest and leave out the word itself; an empty list means
// that nothing may be stripped.
struct StrippedCase {
  const char* name;
  std::string word;
  Words want;
};

class StrippedTest : public ::testing::TestWithParam<StrippedCase> {};

TEST_P(StrippedTest, Variants) { EXPECT_EQ(stripped(GetParam().word), GetParam().want); }

// A letter comes off only while the word has at least four, and at most two come off: "והבית" (5)
// gives "הבית" (4), then "בית" (3). "בית" stays whole although it begins with a prefix letter.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrippedTest,
    ::testing::Values(StrippedCase{"ThreeLettersWithPrefixLetter", "בית", {}},
                      StrippedCase{"OnePrefixLetter", "הבית", {"בית"}},
                      StrippedCase{"TwoPrefixLetters", "והבית", {"הבית", "בית"}},
                      StrippedCase{"PrefixThenOtherLetter", "בדיקותיהם", {"דיקותיהם"}},
                      StrippedCase{"AtMostTwo", "מממממממ", {"ממממממ", "מממממ"}},
                      StrippedCase{"SecondNeedsFourLetters", "ובית", {"בית"}},
                      StrippedCase{"NoPrefixLetter", "אבגד", {}},
                      StrippedCase{"EachPrefixLetter", "ושכלמבהאבג", {"שכלמבהאבג", "כלמבהאבג"}},
                      StrippedCase{"English", "word", {}}, StrippedCase{"Empty", "", {}}),
    [](const auto& p) { return p.param.name; });

// Duplicates are dropped among the stripped forms, not against the text: "הבית" is listed although
// it is also a word there. A blank follows each form, the last one too.
TEST(Variants, DistinctInOrderOfFirstAppearance) {
  EXPECT_EQ(variants("הבית והבית, לבית הבית"), "בית הבית ");
  EXPECT_EQ(variants("לילה טוב ולילה"), "ילה לילה ");
}

TEST(Variants, EmptyWithoutHebrewPrefixes) {
  EXPECT_EQ(variants("The invoice for March, 2024"), "");
  EXPECT_EQ(variants("בית של אב"), "");
  EXPECT_EQ(variants(""), "");
}

struct MatchCase {
  const char* name;
  std::string query;
  // Goes between the groups and brings its own blanks; the variants inside a group are joined by
  // OR whatever this is.
  const char* joiner;
  // When true, "a of ab cat" leaves just "cat"; when false, even "the" and "a" stay.
  bool dropStop;
  std::string want;
  std::vector<int> groups;  // the terms of each group
};

class MatchExprTest : public ::testing::TestWithParam<MatchCase> {};

// Both functions must give the same expression; the group sizes let a reader map terms back to
// query words. "ולבית בית" gives {3, 1}: "בית" is counted in both groups.
TEST_P(MatchExprTest, Builds) {
  const auto& c = GetParam();
  EXPECT_EQ(matchExpr(c.query, c.joiner, c.dropStop), c.want);
  Match m = matchTerms(c.query, c.joiner, c.dropStop);
  EXPECT_EQ(m.expr, c.want);
  EXPECT_EQ(m.groups, c.groups);
}

// Query syntax must come out as plain quoted words, so NEAR, OR and a column name lose their
// special meaning. A query that leaves no words gives an empty expression and no groups.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatchExprTest,
    ::testing::Values(
        MatchCase{
            "TwoWordsAnd", "alpha beta", " AND ", false, R"(("alpha"*) AND ("beta"*))", {1, 1}},
        MatchCase{"TwoWordsOr", "alpha, beta", " OR ", true, R"(("alpha"*) OR ("beta"*))", {1, 1}},
        MatchCase{
            "HebrewVariants", "והבית", " AND ", false, R"(("והבית"* OR "הבית"* OR "בית"*))", {3}},
        MatchCase{"GroupSizes",
                  "ולבית בית",
                  " AND ",
                  false,
                  R"(("ולבית"* OR "לבית"* OR "בית"*) AND ("בית"*))",
                  {3, 1}},
        MatchCase{"CaseKept", "Invoice", " OR ", true, R"(("Invoice"*))", {1}},
        MatchCase{"StopWordsAnyCase", "The THE the cat", " OR ", true, R"(("cat"*))", {1}},
        MatchCase{"ShortWordsDropped", "a of ab cat", " OR ", true, R"(("cat"*))", {1}},
        MatchCase{"HebrewStopAndShortDropped", "של לב מה האם", " OR ", true, "", {}},
        MatchCase{"KeptWithoutDropStop",
                  "the a cat",
                  " AND ",
                  false,
                  R"(("the"*) AND ("a"*) AND ("cat"*))",
                  {1, 1, 1}},
        MatchCase{"OperatorsBecomeWords",
                  "NEAR(\"x\" y)* OR ^z",
                  " AND ",
                  false,
                  R"(("NEAR"*) AND ("x"*) AND ("y"*) AND ("OR"*) AND ("z"*))",
                  {1, 1, 1, 1, 1}},
        MatchCase{"ColumnFilter",
                  "filename:zebra",
                  " AND ",
                  false,
                  R"(("filename"*) AND ("zebra"*))",
                  {1, 1}},
        MatchCase{"NoWords", "\"()*^:-+", " AND ", false, "", {}},
        MatchCase{"Empty", "", " OR ", true, "", {}}),
    [](const auto& p) { return p.param.name; });

// The exact size means that adding or removing a stop word needs a new number here. The set holds
// "the" but not "The", so ignoring case is the matcher's work.
TEST(StopWords, HoldsTheHebrewAndEnglishLists) {
  const auto& s = stopWords();
  EXPECT_EQ(s.size(), 109u);
  for (const char* w : {"של", "פחות", "האם", "the", "list", "a", "been"}) {
    EXPECT_TRUE(s.contains(w)) << w;
  }
  EXPECT_FALSE(s.contains("The"));
  EXPECT_FALSE(s.contains("invoice"));
}

}  // namespace
}  // namespace quillo::index
