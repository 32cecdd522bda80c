#include "shellproto/messages.h"

#include "base/json_text.h"
#include "base/strings.h"

namespace quillo::shellproto {

std::string StartMessage::line() const {
  return EncodeJSON(JsonMap{{"key", Key}, {"secret", Secret}}) + "\n";
}

std::optional<StartMessage> decodeStart(std::string_view line) {
  auto j = ParseJSON(line);
  if (!j || !(j->is_object() || j->is_null())) return std::nullopt;
  StartMessage m;
  if (!ReadMember(*j, "key", m.Key) || !ReadMember(*j, "secret", m.Secret)) return std::nullopt;
  if (m.Key.empty() || m.Secret.empty()) return std::nullopt;
  return m;
}

namespace {

// A text member's value: a string replaces `out`, null leaves it; anything
// else is the wrong type.
bool readText(std::string_view value, std::string& out) {
  if (value == "null") return true;
  auto j = ParseJSON(value);
  if (!j || !j->is_string()) return false;
  out = j->get<std::string>();
  return true;
}

}  // namespace

std::optional<ShellMessage> decodeShellMessage(std::string_view line) {
  // Scanned rather than parsed, so that the snapshot's text stays as it came
  // (a parsed value would refuse 1e400 and round long integers).
  auto members = ScanMembers(line);
  if (!members) return std::nullopt;
  ShellMessage m;
  // In document order, so of duplicates the last counts.
  for (const auto& [name, value] : *members) {
    if (AsciiEqualFold(name, "type")) {
      if (!readText(value, m.Type)) return std::nullopt;
    } else if (AsciiEqualFold(name, "secret")) {
      if (!readText(value, m.Secret)) return std::nullopt;
    } else if (AsciiEqualFold(name, "update")) {
      // Kept as it came, null included; only its absence clears it.
      m.Update = CompactJSON(value);
    }
  }
  return m;
}

std::string ReadyLine::line() const {
  JsonMap ready{{"port", Port}, {"server", Server}, {"version", Version}};
  return std::string(kReadyPrefix) + EncodeJSON(ready) + "\n";
}

std::string eventLine(const JsonMap& ev) {
  return std::string(kEventPrefix) + EncodeJSON(ev) + "\n";
}

}  // namespace quillo::shellproto
