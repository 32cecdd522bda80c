// Fuzzes the streaming gzip decoder of the server's answers: the first input
// byte picks the size of the pieces the body arrives in, the rest is the body.
// Nothing may crash or hang; the decoded bytes and the verdict must not depend
// on how the body was cut; a sink's error stops the decoder.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/gzip.h"

namespace {

constexpr std::size_t kMaxOut = 8u << 20;  // a bomb stops here, as a size cap would

struct Outcome {
  std::string out;
  bool ok = false;
};

Outcome decode(std::string_view body, std::size_t piece) {
  quillo::http::GzipDecoder d;
  Outcome o;
  auto sink = [&](std::string_view s) -> quillo::Result<void> {
    if (o.out.size() + s.size() > kMaxOut) return quillo::Fail("too large");
    o.out.append(s);
    return {};
  };
  for (std::size_t at = 0; at < body.size(); at += piece) {
    if (!d.Write(body.substr(at, piece), sink)) return o;
  }
  o.ok = static_cast<bool>(d.Finish());
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = std::size_t{1} << (data[0] % 13);
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const Outcome whole = decode(body, std::max<std::size_t>(body.size(), 1));
  const Outcome cut = decode(body, piece);
  if (whole.ok != cut.ok) std::abort();
  // A failed decode may stop at different places; a good one gives the same bytes.
  if (whole.ok && whole.out != cut.out) std::abort();
  return 0;
}
