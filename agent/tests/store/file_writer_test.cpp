#include "store/file_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "store_test_util.h"

namespace quillo::store {
namespace {

// Reads the pipe `fd` until its end, or only `limit` bytes, then closes it.
std::thread drainPipe(int fd, std::string& got, std::size_t limit = SIZE_MAX) {
  return std::thread([fd, &got, limit] {
    char buf[65536];
    while (got.size() < limit) {
      ssize_t k = ::read(fd, buf, std::min(sizeof buf, limit - got.size()));
      if (k <= 0) break;
      got.append(buf, static_cast<std::size_t>(k));
    }
    ::close(fd);
  });
}

TEST(FileWriter, KeepsTheOrderOfEveryByte) {
  // Sizes below, at and past the part written at once, and past several
  // buffers handed to the background thread.
  for (std::size_t n : {0ul, 1000ul, FileWriter::kSyncLimit, FileWriter::kSyncLimit + 1,
                        3 * FileWriter::kBufSize + 12345}) {
    SCOPED_TRACE(n);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    std::string got;
    std::thread reader = drainPipe(p[0], got);
    std::string body = testing::Pattern(n, 3);
    {
      FileWriter w(p[1]);
      for (std::size_t i = 0, step = 1; i < n; i += step, step = step * 5 % 300007 + 1) {
        ASSERT_TRUE(w.Write(body.data() + i, std::min(step, n - i)));
      }
      ASSERT_TRUE(w.Close());
      ASSERT_TRUE(w.Close());  // a second Close does nothing
      EXPECT_FALSE(w.Write("x"));
    }
    ::close(p[1]);
    reader.join();
    EXPECT_TRUE(got == body);
  }
}

TEST(FileWriter, ReportsAFailedBackgroundWrite) {
  ::signal(SIGPIPE, SIG_IGN);  // a closed pipe then fails the write instead
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string got;
  // The reader goes away after the part written at once.
  std::thread reader = drainPipe(p[0], got, FileWriter::kSyncLimit);
  std::string chunk(65536, 'x');
  Result<void> last = Ok();
  {
    FileWriter w(p[1]);
    for (int i = 0; i < 64 && last; ++i) last = w.Write(chunk);
    if (last) last = w.Close();
    ASSERT_FALSE(last);
    EXPECT_EQ(last.error().Text(), "write: Broken pipe");
  }
  ::close(p[1]);
  reader.join();
}

TEST(FileWriter, DroppedUnclosedStopsItsThread) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string got;
  std::thread reader = drainPipe(p[0], got);
  {
    FileWriter w(p[1]);
    std::string body(3 * FileWriter::kBufSize, 'y');
    ASSERT_TRUE(w.Write(body));
  }  // joins the background thread
  ::close(p[1]);
  reader.join();
  EXPECT_GE(got.size(), FileWriter::kSyncLimit);
}

}  // namespace
}  // namespace quillo::store
