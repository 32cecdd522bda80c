/*
 * Tests how a vault is opened from key text and how it derives names from lists of strings.
 * Vault::New trims and parses the text, and the vault then offers the identity, its recipient and
 * Name, whose result depends on the key and the list alone. The cases hold that different
 * spellings of one key give the same names, that bad keys are refused with the parser's error kept
 * as the cause, and that the derivation itself stays fixed.
 */
#include "vault/vault.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace quillo::vault {
namespace {

constexpr char kKey[] =
    "AGE-SECRET-KEY-1EGTZVFFV20835NWYV6270LXYVK2VKNX2MMDKWYKLMGR48UAWX40Q2P2LM0";
constexpr char kPub[] = "age1xmwwc06ly3ee5rytxm9mflaz2u56jjj36s0mypdrwsvlul66mv4q47ryef";

// 64 lower-case hex digits, the text of a 32-byte value.
bool IsKeyedName(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(Vault, GenerateMakesAnOpenableKey) {
  auto a = Generate(), b = Generate();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  // The prefix with its separator is 16 characters, 32 key bytes take 52 characters of 5 bits
  // each, and the checksum adds 6.
  EXPECT_EQ(a->size(), 74u);
  EXPECT_TRUE(HasPrefix(*a, "AGE-SECRET-KEY-1"));
  for (char c : *a) EXPECT_FALSE(c >= 'a' && c <= 'z');
  auto v = Vault::New(*a);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->id().String(), *a);
  EXPECT_EQ(v->rcpt().Bytes(), v->id().Recipient().Bytes());
}

TEST(Vault, OpensTheKeyWithItsRecipient) {
  auto v = Vault::New(kKey);
  ASSERT_TRUE(v.has_value()) << v.error().Text();
  EXPECT_EQ(v->id().String(), kKey);
  EXPECT_EQ(v->rcpt().String(), kPub);
}

TEST(Vault, SpellingsOfOneKeyOpenTheSameStore) {
  auto base = Vault::New(kKey).value();
  const std::string key = kKey;
  // White space around the key is dropped, the Unicode kinds included, and case is evened out
  // before names are derived. If a spelling led to other names, the same key would no longer find
  // what was stored under it.
  for (const std::string& text : {
           key + "\n",
           key + "\r\n",
           "  \t" + key + " \n\n",
           AsciiLower(key),
           "\u00A0\u3000" + key + "\u2028\u0085",
       }) {
    auto v = Vault::New(text);
    ASSERT_TRUE(v.has_value()) << text << ": " << v.error().Text();
    EXPECT_EQ(v->Name({"key-check"}), base.Name({"key-check"})) << text;
    EXPECT_EQ(v->Name({"ns", "docs"}), base.Name({"ns", "docs"})) << text;
    EXPECT_EQ(v->id().String(), key);
  }
}

TEST(Vault, NewRejectsAnythingButAnX25519Identity) {
  std::string badSum(kKey);
  // The key ends in '0', so this always changes the checksum.
  badSum.back() = 'Q';
  std::string mixed(kKey);
  mixed[20] = 'v';
  // White space is trimmed at the ends only: the space inserted at index 30 is refused, and a text
  // of nothing but white space fails just as the empty one does.
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {"", "separator '1' at invalid position"},
      {" \n\t\u00A0", "separator '1' at invalid position"},
      {kPub, "unknown type \"age\""},
      {"AGE-SECRET-KEY-PQ-1HZLGZUPT4ETPKDEV8HSGFDCYZ4E522W0A7PU2LHT8EH9W6YLNC3SW78XKG",
       "unknown type \"AGE-SECRET-KEY-PQ-\""},
      {badSum, "invalid checksum"},
      {mixed, "mixed case"},
      {std::string(kKey).insert(30, " "), "invalid character in data part"},
      {std::string(kKey).substr(0, 70), "invalid checksum"},
      {"AGE-SECRET-KEY-1", "separator '1' at invalid position"},
  };
  for (const auto& c : cases) {
    auto v = Vault::New(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    const Error& e = v.error();
    EXPECT_EQ(e.Text(), "vault: bad key: malformed secret key: " + c.reason) << c.text;
    // The parser's own error stays reachable as the cause.
    ASSERT_NE(e.Cause(), nullptr);
    EXPECT_EQ("vault: bad key: " + e.Cause()->Text(), e.Text());
    EXPECT_TRUE(e.Is(ErrMalformedSecretKey()));
  }
}

TEST(Vault, NamesAreStableHexAndKeepListBoundaries) {
  auto v = Vault::New(kKey).value();
  auto other = Vault::New(Generate().value()).value();

  // Pinned: a changed derivation would rename, and so discard, every store.
  EXPECT_EQ(v.Name({"key-check"}),
            "1afa0c65f7bc722391de624bdb2e25a5cf938ff356943fd92e30ca7176631852");
  EXPECT_EQ(v.Name({"key-check"}), Vault::New(kKey)->Name({"key-check"}));
  EXPECT_NE(v.Name({"key-check"}), other.Name({"key-check"}));

  // Lists that would collide if their parts were simply joined: {"ab"}, {"a", "b"}, {"ab", ""} and
  // {"", "ab"} all join to "ab", and {}, {""} and {"", ""} to nothing. Each must get a name of its
  // own.
  std::vector<std::string> all = {
      v.Name({}),          v.Name({""}),       v.Name({"", ""}),   v.Name({"ab"}),
      v.Name({"a", "b"}),  v.Name({"ab", ""}), v.Name({"", "ab"}), v.Name({"key-check"}),
      v.Name({"ns", "x"}), v.Name({"nsx"}),
  };
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_TRUE(IsKeyedName(all[i])) << all[i];
    for (std::size_t j = i + 1; j < all.size(); ++j) {
      EXPECT_NE(all[i], all[j]) << i << " " << j;
    }
  }
  // Both ways of passing a list must derive the same name, the empty list included.
  EXPECT_EQ(v.Name(std::vector<std::string>{"a", "b"}), v.Name({"a", "b"}));
  EXPECT_EQ(v.Name(std::vector<std::string>{}), v.Name({}));
}

}  // namespace
}  // namespace quillo::vault
