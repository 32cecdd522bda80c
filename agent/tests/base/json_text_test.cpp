/*
 * Checks the functions that treat JSON as text: validating it, splitting an object into members,
 * compacting it and splicing raw text into an encoded object. Numbers too large for a double, such
 * as 1e400, recur because the text has to come through without being converted.
 */
#include "base/json_text.h"

#include <string>

#include <gtest/gtest.h>

namespace quillo {
namespace {

TEST(CheckJSON, TakesEveryJSONValueAndNothingElse) {
  // Nesting this deep would exhaust the stack of a checker that recursed once for each bracket.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::string good[] = {
      "1e400",
      "-123456789012345678901234567890",
      "-0.5E-7",
      "0",
      " true ",
      "null",
      R"({"a":[1,{"b":null},[]],"c":"\u00e9\n\"\\\/","":{}})",
      "\"\xd7\x90\xf0\x9f\x98\x80\"",  // two- and four-byte UTF-8
      R"("\ud800")",                   // an unpaired surrogate escape is still JSON text
      deep,
  };
  for (const auto& t : good) EXPECT_TRUE(CheckJSON(t)) << t.substr(0, 40);

  const std::string bad[] = {
      "",
      " ",
      "01",
      "1.",
      ".5",
      "-",
      "1e",
      "+1",
      "tru",
      "nul",
      "1 2",
      "{\"a\"}",
      "{\"a\":1,}",
      "{a:1}",
      "[1,]",
      "[1 2]",
      "{\"a\":1]",
      "\"a",
      "\"\x01\"",
      R"("\q")",
      R"("\u12g4")",
      "\"\xff\"",
      "\"\xc0\xaf\"",          // overlong
      "\"\xed\xa0\x80\"",      // a surrogate in UTF-8
      "\"\xf4\x90\x80\x80\"",  // past U+10FFFF
      "\"\xe2\x82\"",          // cut short
      std::string(100000, '['),
      "NaN",
      "'a'",
  };
  for (const auto& t : bad) EXPECT_FALSE(CheckJSON(t)) << t.substr(0, 40);
}

TEST(ScanMembers, GivesNamesDecodedAndValuesAsTheirText) {
  auto m = ScanMembers(R"( { "Type" : "x" , "up\u0064ate" : { "n" : 1e400 } , "type":null } )");
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[0].name, "Type");
  EXPECT_EQ((*m)[0].value, R"("x")");
  EXPECT_EQ((*m)[1].name, "update");
  EXPECT_EQ((*m)[1].value, R"({ "n" : 1e400 })");
  EXPECT_EQ((*m)[2].name, "type");
  EXPECT_EQ((*m)[2].value, "null");

  // A top-level null counts as an object without members, while the other non-objects below are
  // errors.
  auto none = ScanMembers(" null ");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto empty = ScanMembers("{}");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  for (const char* t : {"[1]", "1", "\"a\"", "{\"a\":1} x", "{\"a\":1", "{\"a\":01}", ""}) {
    EXPECT_FALSE(ScanMembers(t)) << t;
  }
}

TEST(CompactJSON, DropsSpaceAndEscapesLikeTheWriter) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" { \"a\" : [ 1 , 2.50 ] ,\n\t\"b\" : 1e400 } ", R"({"a":[1,2.50],"b":1e400})"},
      {R"("a <b> & c")", R"("a \u003cb\u003e \u0026 c")"},
      {R"(" \" < \\ ")", R"(" \" \u003c \\ ")"},
      {"\"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa\"", "\"\\u2028\\u2029\xe2\x80\xaa\""},
      {R"("\u00e9 \n")", R"("\u00e9 \n")"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(CheckJSON(c.in)) << c.in;
    EXPECT_EQ(CompactJSON(c.in), c.want) << c.in;
  }
  // What the writer makes of a parsed value is what compacting makes of its text.
  const std::string text = R"({ "s" : "<&> \u2028", "n" : [ true, null, -1.5 ] })";
  EXPECT_EQ(CompactJSON(text), EncodeJSON(*ParseJSON(text)));
}

TEST(EncodeJSONWith, PutsTheTextInPlaceOfOneMember) {
  Json obj = Json::object();
  obj["a"] = "<x>";
  obj["update"] = nullptr;
  obj["z"] = 1;
  // The null under update only marks the place: the given text goes in as it stands, so 1e400
  // survives, while the other members are encoded as usual.
  EXPECT_EQ(EncodeJSONWith(obj, "update", "{\"n\":1e400}"),
            R"({"a":"\u003cx\u003e","update":{"n":1e400},"z":1})");
  // With no member of that name the text is dropped.
  EXPECT_EQ(EncodeJSONWith(obj, "missing", "1"), EncodeJSON(obj));
}

}  // namespace
}  // namespace quillo
