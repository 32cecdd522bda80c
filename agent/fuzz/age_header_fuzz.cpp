// libFuzzer target for the age header parser (built as cmake/fuzz.cmake says).
// Its corpus starts from plain age test vectors with their test headers cut
// off; by hand:
//
//   build/fuzz/agent/fuzz/age_header_fuzz -max_total_time=600 -max_len=4096 /tmp/age \
//     agent/fuzz/corpus/age_header_fuzz
//
// Besides memory errors it checks that the parser is strict: a header it
// accepts must be exactly the canonical encoding of what it parsed, and
// feeding the bytes in two pieces must give the same result as in one.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vault/age_format.h"

using quillo::vault::AgeHeaderParser;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  AgeHeaderParser whole;
  auto status = whole.Parse(in);

  // The same bytes in two pieces, split at a point the input chooses.
  std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
  AgeHeaderParser pieces;
  auto first = pieces.Parse(in.substr(0, split));
  auto second = first == AgeHeaderParser::Status::kMore ? pieces.Parse(in) : first;
  Check(second == status);

  if (status != AgeHeaderParser::Status::kDone) return 0;
  Check(pieces.end() == whole.end() && pieces.macEnd() == whole.macEnd());
  Check(whole.end() <= size && whole.macEnd() + 4 < whole.end());

  std::string canonical = quillo::vault::MarshalAgeHeaderWithoutMac(whole.stanzas());
  Check(in.substr(0, whole.macEnd()) == canonical);
  std::string closing =
      " " + quillo::vault::Base64Encode(whole.mac().data(), whole.mac().size()) + "\n";
  Check(in.substr(whole.macEnd(), whole.end() - whole.macEnd()) == closing);
  return 0;
}
