// Fuzzes the reader of an entry's decrypted header (4-byte length + Meta JSON).
// Built as cmake/fuzz.cmake says.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "store/entry_format.h"

namespace {

// Hands out the input in small, uneven pieces so partial reads are exercised.
class PieceReader : public quillo::Reader {
 public:
  PieceReader(const std::uint8_t* data, std::size_t n) : data_(data), n_(n) {}
  quillo::Result<std::size_t> Read(void* buf, std::size_t n) override {
    std::size_t k = std::min({n, n_ - pos_, std::size_t{1} + (pos_ % 7) * 1000});
    std::memcpy(buf, data_ + pos_, k);
    pos_ += k;
    return k;
  }
  std::size_t pos() const { return pos_; }

 private:
  const std::uint8_t* data_;
  std::size_t n_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  PieceReader r(data, size);
  auto m = quillo::store::ReadEntryHeader(r);
  if (!m) {
    if (m.error().Text().rfind("store: ", 0) != 0) std::abort();
    return 0;
  }
  // A header that reads must leave the reader right after it, and must read
  // back the same after a round trip through the writer.
  std::uint32_t n = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
                    (std::uint32_t{data[2]} << 8) | std::uint32_t{data[3]};
  if (r.pos() != 4 + std::size_t{n}) std::abort();
  std::string again = quillo::store::EncodeEntryHeader(*m);
  PieceReader r2(reinterpret_cast<const std::uint8_t*>(again.data()), again.size());
  auto m2 = quillo::store::ReadEntryHeader(r2);
  if (!m2 || m2->Key != m->Key || m2->Status != m->Status || m2->ContentType != m->ContentType ||
      m2->Disposition != m->Disposition || !(m2->FetchedAt == m->FetchedAt)) {
    std::abort();
  }
  return 0;
}
