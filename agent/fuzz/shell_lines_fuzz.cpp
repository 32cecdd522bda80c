// Fuzzes the agent's reading of its standard input, which the shell writes:
// the start line, then the shell's lines through the line scanner, each
// decoded as the agent does (the members scanned, the update snapshot kept
// as compact JSON text). The first input byte picks the size of the reads,
// the second the line limit of both readers; the rest is the stream. Besides
// crashes and hangs it checks that no line over the limit reaches the agent,
// and that a snapshot it keeps is one JSON text that stays one where the
// status answer puts it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_text.h"
#include "piece_reader.h"
#include "shellproto/lines.h"
#include "shellproto/messages.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void checkShellLine(std::string_view line) {
  auto m = quillo::shellproto::decodeShellMessage(line);
  if (!m) return;
  check(static_cast<bool>(quillo::CheckJSON(line)));
  if (!m->Update) return;
  const std::string& raw = *m->Update;
  check(static_cast<bool>(quillo::CheckJSON(raw)));
  check(quillo::CompactJSON(raw) == raw);
  const quillo::Json status = {{"indexed", 1}, {"update", nullptr}};
  check(static_cast<bool>(quillo::CheckJSON(quillo::EncodeJSONWith(status, "update", raw))));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t step = std::size_t{data[0]} * 61 + 1;
  const std::size_t maxLine =
      std::min(std::size_t{16} << (data[1] % 17), quillo::shellproto::kMaxShellLine);
  quillo::fuzz::PieceReader in(std::string_view(reinterpret_cast<const char*>(data + 2), size - 2),
                               step);
  quillo::shellproto::BufferedReader lines(in);

  auto start = lines.ReadLine(maxLine);
  check(start.text.size() <= maxLine);
  if (auto m = quillo::shellproto::decodeStart(start.text)) {
    check(!m->Key.empty() && !m->Secret.empty());
  }
  checkShellLine(start.text);
  if (start.err) return 0;

  auto scanned = lines.ScanLines(
      [&](std::string_view line) {
        check(line.size() < maxLine);
        checkShellLine(line);
      },
      maxLine);
  check(scanned || scanned.error().Text() == quillo::shellproto::ErrLineTooLong().Text());
  return 0;
}
