// Small streams and helpers shared by the vault tests.
#pragma once

#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/strings.h"
#include "support/string_reader.h"

namespace quillo::vault::testing {

using quillo::testing::StringReader;

class StringWriter : public Writer {
 public:
  using Writer::Write;
  Result<void> Write(const void* buf, std::size_t n) override {
    out.append(static_cast<const char*>(buf), n);
    ++writes;
    return {};
  }
  std::string out;
  int writes = 0;
};

// Deterministic bytes that differ from chunk to chunk.
inline std::string TestBytes(std::size_t n, std::uint32_t seed = 1) {
  std::string s(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

inline std::string Sha256Hex(std::string_view s) {
  unsigned char h[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(s.data()), s.size());
  return HexEncode(h, sizeof h);
}

// All that the reader releases, and the error that ended it (if any).
struct Drained {
  std::string data;
  std::optional<Error> err;
};

inline Drained Drain(Reader& r, std::size_t bufSize) {
  Drained d;
  std::vector<char> buf(bufSize);
  for (;;) {
    auto k = r.Read(buf.data(), buf.size());
    if (!k) {
      d.err = k.error();
      return d;
    }
    if (*k == 0) return d;
    d.data.append(buf.data(), *k);
  }
}

}  // namespace quillo::vault::testing
