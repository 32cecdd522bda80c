/*
 * Checks how BufferedReader cuts a stream into lines and how InterruptibleInput gets out of a
 * blocked read. The small readers defined here feed it fixed text in pieces of a chosen size, or
 * bytes without end, so a line end can fall anywhere in a read. ReadLine and ScanLines work on one
 * buffer: what ReadLine has read past its line must still reach the scan. Both count the line feed
 * towards the limit, but ReadLine keeps it in the text while ScanLines strips it along with one
 * carriage return.
 */
#include "shellproto/lines.h"

#include <unistd.h>

#include <cstring>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"

namespace quillo::shellproto {
namespace {

// Hands out its text in reads of at most `chunk` bytes.
class ChunkReader : public Reader {
 public:
  ChunkReader(std::string text, std::size_t chunk) : text_(std::move(text)), chunk_(chunk) {}
  Result<std::size_t> Read(void* buf, std::size_t n) override {
    // Takes the smallest of the caller's room, the chunk and what is left. Once the text is used
    // up this is 0, which the reader takes as the end of input.
    std::size_t k = std::min({n, chunk_, text_.size() - pos_});
    text_.copy(static_cast<char*>(buf), k, pos_);
    pos_ += k;
    return k;
  }

 private:
  std::string text_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

std::vector<std::string> scan(BufferedReader& r, Result<void>* end = nullptr,
                              std::size_t max = kMaxShellLine) {
  std::vector<std::string> lines;
  // Copies each view into a string, so the lines outlive the callback. Lines handed out before an
  // error stay in the result.
  auto res = r.ScanLines([&](std::string_view l) { lines.emplace_back(l); }, max);
  if (end) *end = res;
  return lines;
}

TEST(BufferedReaderTest, LinesSentWithTheStartLineReachTheScanner) {
  // One write from the shell: the start line and two more lines.
  ChunkReader src("{\"key\":\"k\"}\n{\"type\":\"update\"}\r\n\nlast", 4096);
  BufferedReader r(src);
  auto first = r.ReadLine();
  EXPECT_FALSE(first.err);
  EXPECT_EQ(first.text, "{\"key\":\"k\"}\n");
  Result<void> end;
  // The chunk is larger than the text, so the first read had already buffered all of this. The
  // empty line counts as a line, and so does "last" without a line feed.
  EXPECT_EQ(scan(r, &end), (std::vector<std::string>{"{\"type\":\"update\"}", "", "last"}));
  EXPECT_TRUE(end);
}

TEST(BufferedReaderTest, ReadLineAtTheEndOfInput) {
  ChunkReader empty("", 10);
  BufferedReader r(empty);
  auto line = r.ReadLine();
  ASSERT_TRUE(line.err);
  EXPECT_EQ(line.err->Text(), "EOF");
  EXPECT_EQ(line.text, "");

  // A start line without its line feed is still the start line.
  ChunkReader partial(std::string(5000, 'a'), 7);
  BufferedReader p(partial);
  auto got = p.ReadLine();
  // The text comes together with the error, so a caller has to look at both before giving up on
  // the line.
  EXPECT_EQ(got.text, std::string(5000, 'a'));
  EXPECT_TRUE(got.err);
}

TEST(BufferedReaderTest, LineLimitCountsTheLineFeed) {
  constexpr std::size_t kMax = 16;
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
    bool tooLong;
  };
  // With a limit of 16, 15 bytes and a line feed just fit, while 16 bytes are too long even where
  // the input ends without one. Lines before the long one are still delivered, as "x" shows.
  const Case cases[] = {
      {"fits_with_line_feed", std::string(15, 'a') + "\nb", {std::string(15, 'a'), "b"}, false},
      {"fits_without_line_feed_at_end", std::string(15, 'a'), {std::string(15, 'a')}, false},
      {"one_over_with_line_feed", "x\n" + std::string(16, 'a') + "\nb", {"x"}, true},
      {"one_over_at_end", std::string(16, 'a'), {}, true},
      {"carriage_return_counts", std::string(15, 'a') + "\r\n", {}, true},
      {"one_carriage_return_removed", "a\r\r\nb\r", {"a\r", "b"}, false},
  };
  // Reads of 1 and 5 bytes split lines and their endings across reads; 4096 takes each input in
  // one. The results must not differ.
  for (std::size_t chunk : {std::size_t(1), std::size_t(5), std::size_t(4096)}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      ChunkReader src(c.input, chunk);
      BufferedReader r(src);
      Result<void> end;
      EXPECT_EQ(scan(r, &end, kMax), c.lines);
      if (c.tooLong) {
        ASSERT_FALSE(end);
        EXPECT_TRUE(end.error().Is(ErrLineTooLong()));
        EXPECT_EQ(end.error().Text(), "line too long");
      } else {
        EXPECT_TRUE(end);
      }
    }
  }
}

// Hands out the same byte for ever, without a line feed.
class EndlessReader : public Reader {
 public:
  // Fills the whole request and never returns 0, so nothing but a line limit can end a read from
  // it.
  Result<std::size_t> Read(void* buf, std::size_t n) override {
    std::memset(buf, 'x', n);
    return n;
  }
};

TEST(BufferedReaderTest, ReadLineLimitCountsTheLineFeed) {
  constexpr std::size_t kMax = 16;
  struct Case {
    const char* name;
    std::string input;
    std::string text;
    bool tooLong;
  };
  const Case cases[] = {
      {"fits_with_line_feed", std::string(15, 'a') + "\nb", std::string(15, 'a') + "\n", false},
      {"fits_without_line_feed_at_end", std::string(15, 'a'), std::string(15, 'a'), false},
      {"one_over_with_line_feed", std::string(16, 'a') + "\nb", "", true},
      {"one_over_at_end", std::string(16, 'a'), "", true},
      {"carriage_return_counts", std::string(15, 'a') + "\r\n", "", true},
  };
  for (std::size_t chunk : {std::size_t(1), std::size_t(5), std::size_t(4096)}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      ChunkReader src(c.input, chunk);
      BufferedReader r(src);
      auto line = r.ReadLine(kMax);
      if (c.tooLong) {
        ASSERT_TRUE(line.err);
        EXPECT_TRUE(line.err->Is(ErrLineTooLong()));
        // The text beside the error is merely bounded, not compared: the cases' text has no use in
        // this branch.
        EXPECT_LT(line.text.size(), kMax);
      } else {
        EXPECT_EQ(line.text, c.text);
      }
    }
  }

  // A start line that never ends stops at the shell lines' limit.
  EndlessReader endless;
  BufferedReader r(endless);
  auto line = r.ReadLine();
  ASSERT_TRUE(line.err);
  EXPECT_TRUE(line.err->Is(ErrLineTooLong()));
  EXPECT_LT(line.text.size(), kMaxShellLine);
}

TEST(BufferedReaderTest, ShellLineLimitIsOneMebibyte) {
  // One byte below the limit, so that the line feed added next makes the line exactly as long as
  // allowed.
  std::string fits(kMaxShellLine - 1, 'x');
  ChunkReader ok(fits + "\n", 65536);
  BufferedReader r(ok);
  Result<void> end;
  auto lines = scan(r, &end);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), kMaxShellLine - 1);
  EXPECT_TRUE(end);

  // 2 << 20 is 2,097,152 bytes without a line feed, twice the limit. The scan must fail without
  // handing out a part of them as a line.
  ChunkReader big(std::string(2 << 20, 'x'), 65536);
  BufferedReader b(big);
  EXPECT_TRUE(scan(b, &end).empty());
  EXPECT_FALSE(end);
}

TEST(InterruptibleInputTest, InterruptEndsABlockedRead) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto in = InterruptibleInput::New(fds[0]);
  ASSERT_TRUE(in);
  // Two bytes for a buffer of eight: the read returns what is there instead of waiting for more.
  ASSERT_EQ(::write(fds[1], "ab", 2), 2);
  char buf[8];
  auto n = (*in)->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2u);

  // The interrupt may come before this read blocks or while it does, and must end it either way.
  // The write end stays open, so no end of input could wake the read instead.
  auto blocked = std::async(std::launch::async, [&] { return (*in)->Read(buf, sizeof buf); });
  (*in)->Interrupt();
  auto r = blocked.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCanceled()));
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace quillo::shellproto
