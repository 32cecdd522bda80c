/*
 * Checks ReadEntryHeader, which takes a four-byte length and that many bytes of JSON and returns a
 * Meta or an error, first on hand-built input and then on what EncodeEntryHeader writes. Small
 * helpers build the bytes and a StringReader feeds them in. The table test compares either the
 * error text or the fields of the Meta, and also where reading stopped. The two tests after it
 * cover what the table cannot show: the cause behind an error, and a round trip.
 */
#include "store/entry_format.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "support/string_reader.h"

namespace quillo::store {
namespace {

using quillo::testing::StringReader;
// Small reads on purpose.
const std::vector<std::size_t> kSmallReads = {5};

std::string be32(std::uint32_t n) {
  // Most significant byte first. The braces build the string from a list of chars, so zero bytes
  // count as content: be32(10) is 00 00 00 0A, four bytes long.
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}
std::string framed(const std::string& json) {
  // The length counts the JSON alone, not its own four bytes: "[]" gets the length 2 and makes six
  // bytes in all.
  return be32(static_cast<std::uint32_t>(json.size())) + json;
}
// A header of exactly n bytes: a valid object padded with an unknown member.
std::string headerOfSize(std::size_t n) {
  std::string head = R"({"key":"k","pad":")", tail = "\"}";
  // The fixed parts take 18 and 2 bytes, so n must be at least 20; below that the unsigned
  // subtraction wraps around. For n = 30 the padding is 10 bytes.
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

// With an error set the read must fail; without one it must succeed and give `want`, whose unnamed
// members keep their defaults.
struct Case {
  const char* name;
  std::string input;
  std::optional<std::string> error;  // exact text, or a prefix when it ends with "..."
  Meta want{};
};

TEST(ReadEntryHeader, Cases) {
  const Time t = *Time::Parse("2024-01-02T03:04:05Z");
  // "length all ones" has nothing after its length, yet expects a bad header and not a short
  // entry: the length is judged before the JSON is read.
  const Case cases[] = {
      {"empty", "", "store: short entry: unexpected EOF"},
      {"length cut", std::string("\0\0", 2), "store: short entry: unexpected EOF"},
      {"header cut", be32(10) + R"({"key")", "store: short entry: unexpected EOF"},
      {"length over the cap", be32(kMaxHeader + 1) + std::string(64, ' '),
       "store: bad entry header"},
      {"length all ones", be32(0xFFFFFFFF), "store: bad entry header"},
      {"length at the cap", framed(headerOfSize(kMaxHeader)), std::nullopt, Meta{"k"}},
      {"zero length", be32(0), "store: bad entry header: ..."},
      {"not json", framed("nope"), "store: bad entry header: ..."},
      {"trailing text", framed(R"({"key":"k"} x)"), "store: bad entry header: ..."},
      {"array", framed("[]"), "store: bad entry header: json: cannot read array into Meta"},
      {"null", framed("null"), "store: bad entry header: json: cannot read null into Meta"},
      {"key of wrong type", framed(R"({"key":1})"), "store: bad entry header: ..."},
      {"fractional status", framed(R"({"key":"k","status":200.5})"),
       "store: bad entry header: ..."},
      {"status too large", framed(R"({"key":"k","status":99999999999})"),
       "store: bad entry header: ..."},
      {"bad time", framed(R"({"key":"k","fetched_at":"yesterday"})"),
       "store: bad entry header: ..."},
      {"time of wrong type", framed(R"({"key":"k","fetched_at":5})"),
       "store: bad entry header: ..."},
      {"all members",
       framed(R"({"key":"k","status":200,"content_type":"a/b",)"
              R"("disposition":"inline","fetched_at":"2024-01-02T03:04:05Z"})"),
       std::nullopt, Meta{"k", 200, "a/b", "inline", t}},
      {"names in any case",
       framed(R"({"KEY":"k","Status":201,"Content_Type":"a/b",)"
              R"("DISPOSITION":"d","Fetched_AT":"2024-01-02T03:04:05Z"})"),
       std::nullopt, Meta{"k", 201, "a/b", "d", t}},
      {"last duplicate counts", framed(R"({"key":"a","Key":"b"})"), std::nullopt, Meta{"b"}},
      {"unknown and null members", framed(R"({"key":"k","x":[1,{}],"status":null})"), std::nullopt,
       Meta{"k"}},
      {"zero time", framed(R"({"key":"k","fetched_at":"0001-01-01T00:00:00Z"})"), std::nullopt,
       Meta{"k"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only good input gets a body. "header cut" announces 10 bytes and holds 6, so the four of
    // "BODY" would complete it and hide the cut.
    StringReader r(c.error ? c.input : c.input + "BODY", kSmallReads);
    auto m = ReadEntryHeader(r);
    if (c.error) {
      ASSERT_FALSE(m);
      std::string want = *c.error;
      if (want.ends_with("...")) {
        EXPECT_THAT(m.error().Text(), ::testing::StartsWith(want.substr(0, want.size() - 3)));
        // A reason must follow the prefix: "store: bad entry header: " has 25 characters, so the
        // text needs at least 26.
        EXPECT_GT(m.error().Text().size(), want.size() - 3);
      } else {
        EXPECT_EQ(m.error().Text(), want);
      }
      continue;
    }
    ASSERT_TRUE(m) << m.error().Text();
    EXPECT_EQ(m->Key, c.want.Key);
    EXPECT_EQ(m->Status, c.want.Status);
    EXPECT_EQ(m->ContentType, c.want.ContentType);
    EXPECT_EQ(m->Disposition, c.want.Disposition);
    EXPECT_EQ(m->FetchedAt, c.want.FetchedAt);
    EXPECT_EQ(r.rest(), "BODY");  // left at the first byte of the body
  }
}

TEST(ReadEntryHeader, CutShortKeepsTheEndOfDataCause) {
  // The explicit count keeps the zero bytes, which would otherwise end the literal at once. Three
  // bytes are one short of a length.
  StringReader r(std::string("\0\0\0", 3), kSmallReads);
  auto m = ReadEntryHeader(r);
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(ErrUnexpectedEOF()));
  // An over-long length has no cause.
  StringReader big(be32(kMaxHeader + 1), kSmallReads);
  auto b = ReadEntryHeader(big);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().Cause(), nullptr);
}

TEST(ReadEntryHeader, ReadsWhatTheWriterWrites) {
  // Quotes, non-ASCII letters and <>& show a mistake in escaping, and the nanoseconds show a time
  // cut to whole seconds.
  Meta m{"ключ \"<&>\"", 304, "text/plain", "attachment; filename*=UTF-8''%E2%82%AC",
         *Time::Parse("2024-02-29T23:59:59.123456789Z")};
  StringReader r(EncodeEntryHeader(m), kSmallReads);
  auto got = ReadEntryHeader(r);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->Key, m.Key);
  EXPECT_EQ(got->Status, m.Status);
  EXPECT_EQ(got->ContentType, m.ContentType);
  EXPECT_EQ(got->Disposition, m.Disposition);
  EXPECT_EQ(got->FetchedAt, m.FetchedAt);
}

}  // namespace
}  // namespace quillo::store
