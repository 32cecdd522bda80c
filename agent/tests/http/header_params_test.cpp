/*
 * Checks how a header value such as Content-Disposition is split into a lower-case type and its
 * parameters. One table of named cases runs through a single parameterized test, covering quoting,
 * the extended "name*=" form, numbered pieces and malformed input. A separate test feeds two very
 * long values.
 */
#include "http/header_params.h"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace quillo::http {
namespace {

struct Case {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores and has
  // to be unique.
  const char* name;
  std::string value;
  bool ok;
  std::string type;
  // Keys are in lower case, and the extended and numbered forms end up under the plain name:
  // "filename*" is found as "filename".
  std::map<std::string, std::string> params;
};

class ParseHeaderValue : public ::testing::TestWithParam<Case> {};

TEST_P(ParseHeaderValue, Parses) {
  const Case& c = GetParam();
  auto got = parseHeaderValue(c.value);
  // On a mismatch this prints the type that was parsed or the error, whichever there is. For
  // values that must fail, only the failure is checked.
  ASSERT_EQ(got.has_value(), c.ok) << (got ? got->type : got.error().Text());
  if (!c.ok) return;
  EXPECT_EQ(got->type, c.type);
  EXPECT_EQ(got->params, c.params);
}

// In a quoted string a backslash is removed before a quote but kept in "C:\dev\a.txt". A readable
// extended value wins over the plain one in either order; an unreadable one is dropped without
// failing the header. Numbered pieces are joined by number: "%D7%90" decodes to "א", "b" is taken
// as it is and "%41.txt" becomes "A.txt", giving "אbA.txt". With piece 1 absent, only piece 0
// counts. A repeated parameter fails the header only if its values differ.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseHeaderValue,
    ::testing::Values(
        Case{"bare_type", "attachment", true, "attachment", {}},
        Case{"media_type", "Text/HTML; Charset=UTF-8", true, "text/html", {{"charset", "UTF-8"}}},
        Case{"quoted",
             R"(attachment; filename="a b;c.pdf")",
             true,
             "attachment",
             {{"filename", "a b;c.pdf"}}},
        Case{"escaped_quote",
             R"(attachment; filename="say \"hi\".txt")",
             true,
             "attachment",
             {{"filename", "say \"hi\".txt"}}},
        Case{"windows_path",
             R"(attachment; filename="C:\dev\a.txt")",
             true,
             "attachment",
             {{"filename", R"(C:\dev\a.txt)"}}},
        Case{"spaces_around",
             "inline ;  filename = x.txt ",
             true,
             "inline",
             {{"filename", "x.txt"}}},
        Case{"trailing_semicolon",
             "attachment; filename=x;",
             true,
             "attachment",
             {{"filename", "x"}}},
        Case{"extended_wins",
             "attachment; filename=\"fallback.pdf\"; filename*=UTF-8''%D7%97%D7%95%D7%96%D7%94.pdf",
             true,
             "attachment",
             {{"filename", "חוזה.pdf"}}},
        Case{"extended_first",
             "attachment; filename*=utf-8'he'%D7%90.txt; filename=a.txt",
             true,
             "attachment",
             {{"filename", "א.txt"}}},
        Case{"extended_unknown_charset_keeps_plain",
             "attachment; filename=a.txt; filename*=iso-8859-1''%E9.txt",
             true,
             "attachment",
             {{"filename", "a.txt"}}},
        Case{"extended_bad_escape_keeps_plain",
             "attachment; filename=a.txt; filename*=UTF-8''%G1",
             true,
             "attachment",
             {{"filename", "a.txt"}}},
        Case{"extended_cut_escape", "attachment; filename*=UTF-8''ab%4", true, "attachment", {}},
        Case{"extended_without_quotes_part",
             "attachment; filename*=UTF-8%41",
             true,
             "attachment",
             {}},
        Case{"continuations",
             "attachment; filename*0*=UTF-8''%D7%90; filename*1=b; filename*2*=%41.txt",
             true,
             "attachment",
             {{"filename", "אbA.txt"}}},
        Case{"continuation_gap_stops",
             "attachment; filename*0=a; filename*2=c",
             true,
             "attachment",
             {{"filename", "a"}}},
        Case{"same_duplicate_allowed",
             "attachment; filename=a; filename=a",
             true,
             "attachment",
             {{"filename", "a"}}},
        Case{"duplicate", "attachment; filename=a; FILENAME=b", false, "", {}},
        Case{"empty", "", false, "", {}}, Case{"no_type", "; filename=a", false, "", {}},
        Case{"two_slashes", "a/b/c", false, "", {}},
        Case{"slash_without_subtype", "text/", false, "", {}},
        Case{"unclosed_quote", R"(attachment; filename="abc)", false, "", {}},
        Case{"no_equals", "attachment; filename", false, "", {}},
        Case{"empty_value", "attachment; filename=", false, "", {}},
        Case{"garbage_after_value", "attachment; filename=a b", false, "", {}},
        Case{"newline_in_quotes", "attachment; filename=\"a\nb\"", false, "", {}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(ParseHeaderValue, LongInputsStayLinear) {
  // A parameter list of a megabyte and a value without its closing quote.
  std::string many = "attachment";
  // The names are distinct, since equal ones would fold into one entry and spoil the count below.
  for (int i = 0; i < 50000; ++i) many += "; p" + std::to_string(i) + "=v";
  auto got = parseHeaderValue(many);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->params.size(), 50000u);
  // A mebibyte without the closing quote has to be refused. No time is measured, so a parser that
  // rescans its input would show as a very slow run.
  EXPECT_FALSE(parseHeaderValue("attachment; filename=\"" + std::string(1 << 20, 'a')).has_value());
}

}  // namespace
}  // namespace quillo::http
