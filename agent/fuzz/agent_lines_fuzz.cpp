// Fuzzes the shell's reading of the agent's standard output: the lossy UTF-8
// decoding and trim, the markers, the ready line and the event line.
// Built as cmake/fuzz.cmake says.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/strings.h"
#include "shellproto/messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t n) {
  std::string_view raw(reinterpret_cast<const char*>(data), n);
  // Decoding is idempotent: its output is valid UTF-8.
  std::string valid = quillo::ToValidUTF8(raw);
  if (quillo::ToValidUTF8(valid) != valid) std::abort();
  auto line = quillo::shellproto::readAgentLine(raw);
  using Kind = quillo::shellproto::AgentLine::Kind;
  if (line.kind == Kind::Ready) {
    (void)quillo::shellproto::decodeReady(line.rest);
  } else if (line.kind == Kind::Event) {
    (void)quillo::shellproto::decodeAgentEvent(line.rest);
  } else if (!line.rest.empty()) {
    std::abort();
  }
  // The whole line is also tried as either record.
  (void)quillo::shellproto::decodeReady(valid);
  (void)quillo::shellproto::decodeAgentEvent(valid);
  return 0;
}
