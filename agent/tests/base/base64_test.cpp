/*
 * Checks Base64URLDecode against tables of accepted and refused text, padding and whitespace
 * included.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillo {
namespace {

TEST(Base64URL, DecodesTheURLSafeAlphabetWithoutPadding) {
  struct Case {
    std::string in;
    std::string want;
  };
  std::vector<Case> cases = {
      {"", ""},
      {"Zg", "f"},
      {"Zm8", "fo"},
      {"Zm9v", "foo"},
      {"Zm9vYg", "foob"},
      {"-_-_", "\xfb\xff\xbf"},
      {"AAA", std::string(2, '\0')},
  };
  for (const auto& c : cases) {
    auto got = Base64URLDecode(c.in);
    ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(Base64URL, RejectsAnythingOutsideTheStrictForm) {
  // "Zh" is refused because its last character leaves non-zero spare bits: h is 33, 100001, and
  // the low four must be zero.
  for (std::string in : {"Zg==", "Zm8=", "Z", "Zm9vY", "+/+/", "Zm 9v", "Zm9v\n", "Zh", "Zm9"}) {
    EXPECT_FALSE(Base64URLDecode(in)) << in;
  }
}

}  // namespace
}  // namespace quillo
