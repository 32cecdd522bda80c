#include "shellproto/messages.h"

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

std::optional<ShellMessage> decodeShellMessage(std::string_view line) {
  auto parsed = ParseJSON(line);
  if (!parsed) return std::nullopt;
  const Json& j = *parsed;
  if (!j.is_null() && !j.is_object()) return std::nullopt;
  ShellMessage m;
  if (!ReadMember(j, "type", m.Type) || !ReadMember(j, "secret", m.Secret)) return std::nullopt;
  // The snapshot is kept as it came, null included; only its absence clears it.
  if (const Json* snapshot = Member(j, "update")) m.Update = EncodeJSON(*snapshot);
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
