/*
 * Tests the base helpers one group at a time: errors, contexts, JSON, time, random hex and
 * strings. Most cases feed a small input and compare the exact text or number that comes out, so
 * they pin wire formats and boundary values. The context tests instead build parent and child
 * chains and check which ends see a cancellation or deadline. The tests share no state; the JSON
 * nesting cases get their input from a builder function kept here.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/time.h"

namespace quillo {
namespace {

TEST(Error, SentinelsAreRecognisedThroughWrapping) {
  static const Error notFound("store: not found");
  Error same_text("store: not found");
  // Wrap adds a level whose own text hides the cause, while Prefix only puts text in front. So
  // Text() is "sync: outer", without "store: not found", yet Is() still finds the sentinel below.
  Error wrapped = Error::Prefix("sync: ", Error::Wrap("outer", notFound));
  EXPECT_TRUE(wrapped.Is(notFound));
  EXPECT_FALSE(same_text.Is(notFound));  // identity, not text
  EXPECT_EQ(wrapped.Text(), "sync: outer");
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Text(), "outer");
  Error os = Error::Prefix("store: ", Error::FromErrno("open x", ENOENT));
  // The errno value has to survive the added prefix, so callers can test the code instead of the
  // text.
  EXPECT_EQ(os.Code(), ENOENT);
  EXPECT_EQ(os.Text(), "store: open x: No such file or directory");
}

TEST(Context, CancelReachesChildrenNotParents) {
  Context root = Context::Background();
  Context child = root.WithCancel();
  Context grandchild = child.WithTimeout(std::chrono::hours(1));
  int called = 0;
  auto cb = grandchild.OnCancel([&] { ++called; });
  child.Cancel();
  EXPECT_FALSE(root.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err()->Is(ErrCanceled()));
  // The count is read straight after Cancel() with no waiting, so the callback must have run,
  // once, before Cancel() returns.
  EXPECT_EQ(called, 1);
  // A child of a finished context starts finished.
  EXPECT_TRUE(child.WithCancel().Done());
}

TEST(Context, DeadlineEndsTheWait) {
  Context c = Context::Background().WithDeadline(Context::Clock::now());
  // The deadline has already passed, so this must return at once; waiting out the full hour would
  // stall the test run.
  EXPECT_TRUE(c.WaitFor(std::chrono::hours(1)));
  EXPECT_TRUE(c.Err()->Is(ErrDeadlineExceeded()));
  // The earlier of parent's and own deadline counts.
  Context p = Context::Background().WithTimeout(std::chrono::seconds(1));
  Context k = p.WithTimeout(std::chrono::hours(1));
  EXPECT_EQ(k.Deadline(), p.Deadline());
}

TEST(Context, CancelWakesAWaiterOnAnotherThread) {
  Context c = Context::Background().WithCancel();
  // The thread may start waiting before or after Cancel(). Both orders must end the wait, or
  // join() would hang.
  std::thread t([&] { c.Wait(); });
  c.Cancel();
  t.join();
  EXPECT_TRUE(c.Done());
}

TEST(JSON, WireEscapingAndOrder) {
  // Json keeps insertion order, so "z" is written before "a". JsonMap sorts by byte value, which
  // puts "B" (0x42) ahead of "a" (0x61).
  Json rec;
  rec["z"] = "<a href=\"x\">&</a>";
  rec["a"] = "line\xE2\x80\xA8sep\xE2\x80\xA9";
  // 0xFF can't occur in UTF-8, so it is written as U+FFFD, the bytes EF BF BD.
  rec["bad"] = std::string("x\xFFy");
  EXPECT_EQ(EncodeJSON(rec),
            R"({"z":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","a":"line\u2028sep\u2029",)"
            "\"bad\":\"x\xEF\xBF\xBDy\"}");
  JsonMap m;
  m["b"] = 1;
  m["B"] = 2;
  m["a"] = 3;
  EXPECT_EQ(EncodeJSON(m), R"({"B":2,"a":3,"b":1})");
}

TEST(JSON, ReadingIgnoresCaseAndUnknownMembersAndTakesTheLast) {
  auto v = ParseJSON(R"({"Key":"one","STATUS":200,"other":true,"key":"two"})");
  ASSERT_TRUE(v);
  std::string key;
  int status = 0;
  // Both "Key" and "key" match; the later one in the text wins, giving "two".
  ASSERT_TRUE(ReadMember(*v, "key", key));
  ASSERT_TRUE(ReadMember(*v, "status", status));
  EXPECT_EQ(key, "two");
  EXPECT_EQ(status, 200);
  std::string s;
  // A member of the wrong type is a failure: the number 200 is not turned into a string.
  EXPECT_FALSE(ReadMember(*v, "status", s));
  EXPECT_FALSE(ParseJSON("{} x"));
  EXPECT_FALSE(ParseJSON("{\"a\":"));
}

// `depth` arrays or objects inside each other around `inner`.
std::string nested(int depth, char open, std::string_view inner = "") {
  std::string text;
  // An innermost array may stay empty, but an object member needs a value, hence the "1".
  // nested(2, '{') gives {"a":{"a":1}}.
  for (int i = 0; i < depth; ++i) text += open == '[' ? "[" : "{\"a\":";
  text += inner.empty() ? (open == '[' ? "" : "1") : inner;
  for (int i = 0; i < depth; ++i) text += open == '[' ? ']' : '}';
  return text;
}

TEST(JSON, NestingIsBounded) {
  // The limit itself is accepted and one level more is refused, for arrays and objects alike. In
  // the mixed case the outer array counts too: it pushes the objects one level over, while its
  // second element alone would just fit.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {nested(kMaxJSONDepth, '['), true},
      {nested(kMaxJSONDepth, '{'), true},
      {nested(kMaxJSONDepth + 1, '['), false},
      {nested(kMaxJSONDepth + 1, '{'), false},
      {nested(50000, '['), false},
      {"[" + nested(kMaxJSONDepth, '{') + "," + nested(kMaxJSONDepth - 1, '[') + "]", false},
      // Brackets inside strings are text, escaped quotes included.
      {nested(kMaxJSONDepth, '[', "\"[[[{{{\\\"[[[\""), true},
      {"[\"" + std::string(100000, '[') + "\"]", true},
  };
  for (const auto& c : cases) {
    // Only the start of the text goes into the trace, since some cases are 100,000 characters
    // long.
    SCOPED_TRACE(c.text.substr(0, 40));
    auto v = ParseJSON(c.text);
    EXPECT_EQ(v.has_value(), c.ok);
    if (!c.ok) {
      ASSERT_FALSE(v);
      EXPECT_NE(v.error().Text().find("nesting deeper than 256 levels"), std::string::npos);
    } else {
      // What it holds can be copied and written without running out of stack.
      JsonMap sorted = *v;
      EXPECT_FALSE(EncodeJSON(sorted).empty());
    }
  }
}

TEST(Time, FormatsWithTheFractionNeeded) {
  // Output is in UTC with trailing zeros of the fraction dropped: 12:30 at +02:30 becomes 10:00Z,
  // and .500 becomes .5.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2026-12-15T10:00:00Z", "2026-12-15T10:00:00Z"},
      {"2026-12-15T10:00:00.500Z", "2026-12-15T10:00:00.5Z"},
      {"2026-12-15T10:00:00.123456789Z", "2026-12-15T10:00:00.123456789Z"},
      {"2026-12-15T12:30:00+02:30", "2026-12-15T10:00:00Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    auto t = Time::Parse(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(t->RFC3339(), c.out) << c.in;
  }
  EXPECT_TRUE(Time::Parse("0001-01-01T00:00:00Z")->IsZero());
  EXPECT_TRUE(Time().IsZero());
  // Refused are an empty text, a missing time, month 13, a missing zone, a dot without digits and
  // trailing characters.
  for (const char* bad : {"", "2026-12-15", "2026-13-01T00:00:00Z", "2026-12-15T10:00:00",
                          "2026-12-15T10:00:00.Z", "2026-12-15T10:00:00Zjunk"}) {
    EXPECT_FALSE(Time::Parse(bad)) << bad;
  }
}

// Every year from 1 to 9999 is a time: both ends, the years just outside
// what 64-bit nanoseconds hold, and Unix seconds clamped at the ends.
TEST(Time, CoversYearOneToYear9999) {
  // Unix seconds round down, not towards zero: half a second before 1970 is -1. Signed 64-bit
  // nanoseconds reach about 9223372036.85 seconds either side of 1970, so the 1677 and 2262 rows
  // lie just beyond that.
  struct Case {
    const char* in;
    std::int64_t unix;
    const char* out;
  } cases[] = {
      {"0001-01-01T00:00:00.000000001Z", -62135596800, "0001-01-01T00:00:00.000000001Z"},
      {"0001-01-01T01:00:00+01:00", -62135596800, "0001-01-01T00:00:00Z"},
      {"1677-09-21T00:12:43Z", -9223372037, "1677-09-21T00:12:43Z"},
      {"1969-12-31T23:59:59.5Z", -1, "1969-12-31T23:59:59.5Z"},
      {"2262-04-11T23:47:17Z", 9223372037, "2262-04-11T23:47:17Z"},
      {"2300-01-01T00:00:00Z", 10413792000, "2300-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, "9999-12-31T23:59:59.999999999Z"},
      {"9999-12-31T22:59:59-01:00", 253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = Time::Parse(c.in);
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(t->UnixSeconds(), c.unix);
    EXPECT_EQ(t->RFC3339(), c.out);
    EXPECT_EQ(*Time::Parse(t->RFC3339()), *t);
  }
  // The range applies after the offset is taken off: midnight of year 1 at +00:01 is a minute
  // earlier in UTC, which falls in year 0.
  for (const char* outside :
       {"0000-12-31T23:59:59Z", "0001-01-01T00:00:00+00:01", "9999-12-31T23:59:59-00:01"}) {
    EXPECT_FALSE(Time::Parse(outside)) << outside;
  }
  EXPECT_TRUE(Time::FromUnixSeconds(std::numeric_limits<std::int64_t>::min()).IsZero());
  EXPECT_EQ(Time::FromUnixSeconds(std::numeric_limits<std::int64_t>::max()).RFC3339(),
            "9999-12-31T23:59:59.999999999Z");
  // Differences saturate instead of wrapping; sums stay in the range.
  Time first = *Time::Parse("0001-01-01T00:00:00.5Z");
  Time last = *Time::Parse("9999-12-31T23:59:59Z");
  // Nearly 9,999 years separate the two, while 64-bit nanoseconds hold about 292.
  EXPECT_EQ(last - first, std::chrono::nanoseconds::max());
  EXPECT_EQ(first - last, std::chrono::nanoseconds::min());
  EXPECT_EQ((first + std::chrono::seconds(1)).RFC3339(), "0001-01-01T00:00:01.5Z");
  // The start is 500,000,000 ns away, so this sum would land 1 ns before year 1 and is held at the
  // start.
  EXPECT_EQ((first + std::chrono::nanoseconds(-500000001)).RFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ((last + std::chrono::hours(1)).UnixSeconds(), 253402300799);
  EXPECT_LT(first, last);
}

TEST(Random, HexHasTheLengthAndAlphabet) {
  auto a = RandomHex(32), b = RandomHex(32);
  ASSERT_TRUE(a && b);
  // Each of the 32 random bytes becomes two hex digits. Two equal results are too unlikely to
  // matter.
  EXPECT_EQ(a->size(), 64u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Strings, InvalidUTF8IsReplacedPartByPart) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\uFFFD";
  // A cut sequence gets one replacement for the part that was valid so far. Where the second byte
  // is already impossible, each byte gets its own: after ED only 80 to 9F may follow, so ED A0 80
  // gives three.
  std::vector<Case> cases = {
      {"plain", "plain"},
      {"\u05D0\u05D1 \U0001F600", "\u05D0\u05D1 \U0001F600"},
      {"a\xff b", "a" + r + " b"},
      {"\xe2\x82", r},                      // a cut three-byte sequence: one replacement
      {"\xe2\x82x", r + "x"},               // ... and the byte after it is kept
      {"\xc0\xaf", r + r},                  // an overlong form
      {"\xed\xa0\x80", r + r + r},          // a surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xf0\x9f\x98", r},                  // a cut four-byte sequence
      {"\x80\x80", r + r},                  // lone continuation bytes
  };
  for (const auto& c : cases) EXPECT_EQ(ToValidUTF8(c.in), c.out) << c.in;
}

TEST(Strings, TrimUnicodeSpaceAtTheEndOnly) {
  // Leading spaces stay; the no-break space U+00A0 and the ideographic space U+3000 count as space
  // at the end.
  EXPECT_EQ(TrimUnicodeSpaceEnd("  a b \r\n\u00A0\u3000 "), "  a b");
  EXPECT_EQ(TrimUnicodeSpaceEnd(" \t\u2028"), "");
  EXPECT_EQ(TrimUnicodeSpace("\u0085 x \u2009"), "x");
}

TEST(Strings, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  // A shared prefix is not enough: different lengths are unequal.
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
}

}  // namespace
}  // namespace quillo
