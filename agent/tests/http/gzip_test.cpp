/*
 * Feeds gzip bodies to the decoder in pieces of a chosen size and compares the text that comes
 * out, or the error for damaged input. Decode passes each piece to Write, which hands unpacked
 * text to a sink, and then calls Finish, since only the end of the input shows that a member was
 * cut short. Bodies come from the shared Gzip helper and are damaged at known offsets.
 */
#include "http/gzip.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/io.h"
#include "gzip_util.h"

namespace quillo::http {
namespace {

using testing::Gzip;
using testing::LongText;

// Decodes `in` fed in pieces of `piece` bytes.
Result<std::string> Decode(std::string_view in, std::size_t piece) {
  GzipDecoder d;
  std::string out;
  auto sink = [&](std::string_view s) -> Result<void> {
    out.append(s);
    return {};
  };
  for (std::size_t i = 0; i < in.size(); i += piece) {
    // The first error ends the decoding, and the text gathered so far is dropped.
    if (auto r = d.Write(in.substr(i, piece), sink); !r) return Fail(r.error());
  }
  if (auto r = d.Finish(); !r) return Fail(r.error());
  return out;
}

TEST(Gzip, DecodesWhateverThePieces) {
  const std::string big = LongText(300000);
  struct Case {
    std::string name, in, want;
  };
  // For the empty body the loop in Decode does not run at all, so Finish has to accept a decoder
  // that saw no byte. Two members in a row give one joined text.
  const std::vector<Case> cases = {
      {"empty body", "", ""},
      {"empty member", Gzip(""), ""},
      {"text", Gzip("hello, world"), "hello, world"},
      {"all header fields", Gzip("fields", 0x02 | 0x04 | 0x08 | 0x10), "fields"},
      {"two members", Gzip("one ") + Gzip("two"), "one two"},
      {"spans many buffers", Gzip(big), big},
  };
  for (const auto& c : cases) {
    // Single bytes split each header and trailer field; the largest size passes any of these
    // bodies in one call.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 20}) {
      SCOPED_TRACE(c.name + " in pieces of " + std::to_string(piece));
      if (piece == 1 && c.in.size() > 100000) continue;  // slow and adds nothing
      auto r = Decode(c.in, piece);
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(Gzip, RefusesDamagedBodies) {
  std::string good = Gzip("some text to damage");
  std::string badCrc = good;
  // The trailer is four bytes of checksum, then four of size. Sixth from the end is inside the
  // checksum; the last byte is the top of the size.
  badCrc[badCrc.size() - 6] ^= 1;
  std::string badSize = good;
  badSize[badSize.size() - 1] ^= 1;
  std::string badHcrc = Gzip("x", 0x02);
  // The fixed header takes bytes 0 to 9, so with no other field byte 10 starts the header
  // checksum.
  badHcrc[10] ^= 1;
  struct Case {
    std::string name, in, error;
  };
  // Fourteen bytes are the ten of the header and four of the packed data. The "x" after a member
  // stands where another member may begin, so it is reported as a bad header.
  const std::vector<Case> cases = {
      {"not gzip", "plain text", "gzip: invalid header"},
      {"reserved flags", std::string("\x1f\x8b\x08\xe0", 4) + std::string(6, '\0'),
       "gzip: invalid header"},
      {"bad header crc", badHcrc, "gzip: invalid header"},
      {"bad crc", badCrc, "gzip: invalid checksum"},
      {"bad size", badSize, "gzip: invalid checksum"},
      {"cut in the header", good.substr(0, 5), "gzip: unexpected EOF"},
      {"cut in the data", good.substr(0, 14), "gzip: unexpected EOF"},
      {"cut in the trailer", good.substr(0, good.size() - 3), "gzip: unexpected EOF"},
      {"garbage after a member", good + "x", "gzip: invalid header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Decode(c.in, 3);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

TEST(Gzip, SinkErrorsComeBackAsTheyAre) {
  static const Error stop("stop");
  GzipDecoder d;
  auto r = d.Write(Gzip("abc"), [](std::string_view) -> Result<void> { return Fail(stop); });
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(stop));
}

}  // namespace
}  // namespace quillo::http
