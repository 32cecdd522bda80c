// The multipart reader's time on bodies of growing size, with and without
// delimiters in them: linear time shows as a constant rate. Run by hand:
//   build/bench/bench/multipart_bench [MiB]     (default 100)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/outbox/multipart.h"

namespace {

// `size` bytes of a repeating pattern after `head`.
class Generated : public quillo::Reader {
 public:
  Generated(std::string head, std::size_t size, std::string pattern)
      : head_(std::move(head)), size_(size), pattern_(std::move(pattern)) {}
  quillo::Result<std::size_t> Read(void* buf, std::size_t n) override {
    if (at_ < head_.size()) {
      n = std::min(n, head_.size() - at_);
      std::memcpy(buf, head_.data() + at_, n);
    } else {
      // The pattern's length divides the block's, so every block is alike.
      if (block_.empty()) {
        for (std::size_t i = 0; i < 1 << 16; ++i) block_ += pattern_[i % pattern_.size()];
      }
      const std::size_t off = (at_ - head_.size()) % block_.size();
      n = std::min({n, block_.size() - off, head_.size() + size_ - at_});
      std::memcpy(buf, block_.data() + off, n);
    }
    at_ += n;
    return n;
  }

 private:
  std::string head_;
  std::size_t size_;
  std::string pattern_;
  std::string block_;
  std::size_t at_ = 0;
};

double run(std::size_t size, const std::string& pattern) {
  Generated in("--b\r\n\r\n", size, pattern);
  quillo::agent::MultipartReader mr(in, "b");
  std::vector<char> buf(1 << 16);
  auto t0 = std::chrono::steady_clock::now();
  (void)mr.NextPart();
  std::size_t got = 0;
  for (;;) {
    auto k = mr.part().Read(buf.data(), buf.size());
    if (!k || *k == 0) break;
    got += *k;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const char* names[] = {"no boundary at all", "delimiter look-alikes"};
  const std::string patterns[] = {"abcdefghijklmnop", "\r\n--b-\r\n--\r\n-"};
  for (int p = 0; p < 2; ++p) {
    for (std::size_t m : {mib / 4, mib / 2, mib}) {
      double s = run(m << 20, patterns[p]);
      std::printf("%-24s %5zu MiB  %7.3f s  %7.1f MiB/s\n", names[p], m, s,
                  static_cast<double>(m) / s);
    }
  }
  return 0;
}
