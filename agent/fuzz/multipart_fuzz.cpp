// Fuzzes the streaming multipart reader: the first input byte picks the size
// of the reads the body hands out, the rest is the body under the boundary
// "b". Every part is walked and read to its end; nothing may crash, hang or
// hand out more bytes than the body holds.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/outbox/multipart.h"
#include "piece_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = std::size_t{data[0]} * 37 + 1;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  quillo::fuzz::PieceReader in(body, step);
  quillo::agent::MultipartReader mr(in, "b");
  std::size_t total = 0;
  char buf[4096];
  for (;;) {
    auto next = mr.NextPart();
    if (!next || !*next) break;
    // Reads of odd sizes, to cross every boundary of the buffer.
    for (std::size_t want = 1;; want = want % 4093 + 7) {
      auto k = mr.part().Read(buf, want);
      if (!k || *k == 0) break;
      if (*k > want) std::abort();
      total += *k;
    }
  }
  if (total > body.size()) std::abort();
  return 0;
}
