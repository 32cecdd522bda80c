/*
 * Feeds hand-written multipart bodies to MultipartReader and compares the parts, header fields and
 * error text that come out. Table cases go through parse, which walks the parts with NextPart and
 * drains one through part().Read before asking for the next. The result must not depend on the
 * read size, so a delimiter split between two reads has to be found too. The large-part test
 * instead leaves a part unread and generates most of its body as it is read.
 */
#include "agent/outbox/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "base/io.h"

namespace quillo::agent {
namespace {

// A body handed out in pieces of at most `step` bytes.
class PieceReader : public Reader {
 public:
  PieceReader(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
  // Returns 0 once at_ has reached the end of data_, which stands for the end of the body. With
  // step 3 and 8 bytes of data, large reads give 3, 3, 2 and then 0.
  Result<std::size_t> Read(void* buf, std::size_t n) override {
    n = std::min({n, step_, data_.size() - at_});
    std::memcpy(buf, data_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t at_ = 0;
};

struct Parsed {
  std::vector<std::string> parts;  // "<name>=<value>;..." of the fields, "|", the content
  std::string error;               // of the call that failed, or empty
};

Parsed parse(const std::string& body, std::string_view boundary, std::size_t step) {
  PieceReader in(body, step);
  MultipartReader mr(in, boundary);
  Parsed out;
  for (;;) {
    auto next = mr.NextPart();
    // An error is a failed parse; a false value is the regular end of the parts.
    if (!next) {
      out.error = next.error().Text();
      return out;
    }
    if (!*next) return out;
    std::string p;
    for (const auto& f : mr.header()) p += f.name + "=" + f.value + ";";
    p += "|";
    char buf[5];
    for (;;) {
      auto k = mr.part().Read(buf, sizeof buf);
      if (!k) {
        out.error = k.error().Text();
        // Keeps what was read before the failure. The case cut inside a part relies on it: of
        // abcdefgh it expects abcd, so four bytes stay back, one less than the five of CR LF --b.
        out.parts.push_back(p);
        return out;
      }
      if (*k == 0) break;
      p.append(buf, *k);
    }
    out.parts.push_back(p);
  }
}

TEST(Multipart, PartsHeadersAndContentWhateverTheReadSizes) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> parts;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"two parts",
       "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\none\r\n"
       "--b\r\nA: 1\r\nB:2\r\n\r\ntwo\r\n--b--\r\n",
       {"Content-Disposition=form-data; name=\"a\";|one", "A=1;B=2;|two"},
       ""},
      {"preamble and epilogue are no one's",
       "preamble line\r\n--b-not-it\r\n\r\n--b\r\n\r\nx\r\n--b--\r\nepilogue\r\n--b\r\n\r\ny",
       {"|x"},
       ""},
      {"lines ending in LF alone",
       "--b\nA: 1\n\nline1\nline2\n--b\n\n\n--b--\n",
       {"A=1;|line1\nline2", "|"},
       ""},
      {"delimiter look-alikes are content",
       "--b\r\n\r\na--b\r\n--bx\r\n--b-\r\n\r\n--b \t \r\n\r\nlast\r\n--b--",
       {"|a--b\r\n--bx\r\n--b-\r\n", "|last"},
       ""},
      {"a folded field", "--b\r\nA: one\r\n  two\r\n\r\nx\r\n--b--", {"A=one two;|x"}, ""},
      {"CR and LF inside content", "--b\r\n\r\n\r\r\n\n\r\n\r\n--b--", {"|\r\r\n\n\r\n"}, ""},
      {"a body that ends after a delimiter has no more parts", "--b\r\n\r\nx\r\n--b", {"|x"}, ""},
      {"no delimiter at all", "just text\r\n", {}, "unexpected EOF"},
      // What may still begin a delimiter is held back until the body ends.
      {"cut inside a part", "--b\r\n\r\nabcdefgh", {"|abcd"}, "unexpected EOF"},
      {"cut inside the header", "--b\r\nA: 1\r\n", {}, "unexpected EOF"},
      {"a field line without a colon",
       "--b\r\nnot a field\r\n\r\nx\r\n--b--",
       {},
       "multipart: malformed header"},
      {"a folded line first",
       "--b\r\n folded\r\n\r\nx\r\n--b--",
       {},
       "multipart: malformed header"},
  };
  for (const auto& c : cases) {
    // Step 1 splits every delimiter across reads, step 3 cuts at shifting places, and 1 MiB hands
    // over any of these bodies at once.
    for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 20}) {
      Parsed got = parse(c.body, "b", step);
      EXPECT_EQ(got.parts, c.parts) << c.name << " step " << step;
      EXPECT_EQ(got.error, c.error) << c.name << " step " << step;
    }
  }
}

TEST(Multipart, BoundariesAreThoseTheStandardAllows) {
  EXPECT_TRUE(validBoundary("----WebKitFormBoundary7MA4YWxkTrZu0gW"));
  EXPECT_TRUE(validBoundary("a'()+_,-./:=? z"));
  EXPECT_TRUE(validBoundary(std::string(70, 'x')));
  EXPECT_FALSE(validBoundary(std::string(71, 'x')));
  EXPECT_FALSE(validBoundary(""));
  EXPECT_FALSE(validBoundary("ends in space "));
  EXPECT_FALSE(validBoundary("line\r\nbreak"));
  EXPECT_FALSE(validBoundary("quote\""));

  // The body really uses this boundary, so the error can come from the check of the boundary alone
  // and not from a delimiter that was not found.
  Parsed got = parse("--a\"b\r\n\r\nx\r\n--a\"b--", "a\"b", 64);
  EXPECT_EQ(got.error, "multipart: bad boundary");
}

TEST(Multipart, AHeaderOverItsLimitIsRefused) {
  std::string body = "--b\r\nA: " + std::string(70 << 10, 'x') + "\r\n\r\nx\r\n--b--";
  EXPECT_EQ(parse(body, "b", 4096).error, "multipart: header too long");
}

// A part of any size passes through the reader's fixed buffer; what is
// skipped of a part is never copied out.
class PatternReader : public Reader {
 public:
  PatternReader(std::string head, std::size_t size, std::string tail)
      : head_(std::move(head)), size_(size), tail_(std::move(tail)) {}
  Result<std::size_t> Read(void* buf, std::size_t n) override {
    auto* out = static_cast<char*>(buf);
    std::size_t total = head_.size() + size_ + tail_.size();
    n = std::min(n, total - at_);
    for (std::size_t i = 0; i < n; ++i, ++at_) {
      if (at_ < head_.size()) {
        out[i] = head_[at_];
      } else if (at_ < head_.size() + size_) {
        // Line feeds and dashes galore, so that delimiters are looked for.
        std::size_t j = at_ - head_.size();
        // The seven bytes repeat, so CR LF --b- turns up all through the part, but the x after it
        // keeps it from being a delimiter. 20 MiB leaves 3 when divided by 7, so the content ends
        // in CR LF and one dash, right before the real delimiter in tail_.
        out[i] = "\r\n--b-x"[j % 7];
      } else {
        out[i] = tail_[at_ - head_.size() - size_];
      }
    }
    return n;
  }

 private:
  std::string head_;
  std::size_t size_;
  std::string tail_;
  std::size_t at_ = 0;
};

TEST(Multipart, LargePartsStreamThrough) {
  constexpr std::size_t kSize = 20 << 20;
  PatternReader in(
      "--b\r\nA: skipped\r\n\r\n" + std::string(3 << 20, 'z') + "\r\n--b\r\nA: 2\r\n\r\n", kSize,
      "\r\n--b--\r\n");
  MultipartReader mr(in, "b");
  // The 3 MiB of the first part are left unread, so the next call has to find its way past them by
  // itself.
  ASSERT_EQ(mr.NextPart(), true);
  ASSERT_EQ(mr.NextPart(), true);
  EXPECT_EQ(mr.header().Get("A"), "2");
  std::vector<char> buf(1 << 16);
  std::size_t size = 0;
  for (;;) {
    auto k = mr.part().Read(buf.data(), buf.size());
    ASSERT_TRUE(k) << k.error().Text();
    if (*k == 0) break;
    size += *k;
  }
  // An exact match shows that no look-alike ended the part early and that the line break before
  // the closing delimiter is not counted as content.
  EXPECT_EQ(size, kSize);
  EXPECT_EQ(mr.NextPart(), false);
}

}  // namespace
}  // namespace quillo::agent
