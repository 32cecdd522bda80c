/*
 * Encodes and decodes the lines of the shell protocol for both programs. Encoders build a JSON
 * object, put a marker in front for the agent's lines and end with a line feed. The agent's
 * decoders work on a whole line; the shell first sorts a line by its marker with readAgentLine,
 * then hands the rest to decodeReady or decodeAgentEvent. Malformed input yields an empty
 * optional, not an error text.
 */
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
  // Catches empty texts as well as members that were absent and left the defaults in place.
  if (m.Key.empty() || m.Secret.empty()) return std::nullopt;
  return m;
}

namespace {

// A text member's value: a string replaces `out`, null leaves it; anything
// else is the wrong type.
bool readText(std::string_view value, std::string& out) {
  // `value` is raw JSON text, so null is recognised by its spelling, while the string "null" still
  // has its quotes here. Since null leaves `out` alone, a null after an earlier duplicate keeps
  // that one's value.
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
    // Names match without regard to ASCII case here, unlike on the shell's side, where exactMember
    // compares them exactly. Members with other names are skipped, so new ones do not break the
    // line.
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

// ---- The shell's side ----

std::string shellLine(const JsonMap& message) {
  // -1 means no indentation, so the object stays on one line; line feeds inside texts are escaped.
  // The `replace` handler matters because the default one throws on invalid UTF-8.
  return message.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace) + "\n";
}

JsonMap startMessage(std::string_view key, std::string_view secret) {
  return JsonMap{{"key", key}, {"secret", secret}};
}

JsonMap secretMessage(std::string_view secret) {
  return JsonMap{{"secret", secret}, {"type", "secret"}};
}

JsonMap updateMessage(JsonMap snapshot) {
  return JsonMap{{"type", "update"}, {"update", std::move(snapshot)}};
}

AgentLine readAgentLine(std::string_view raw) {
  // `line` is a view into this local copy, so `rest` has to be a string of its own.
  std::string text = ToValidUTF8(raw);
  std::string_view line = TrimUnicodeSpace(text);
  AgentLine out;
  if (line.size() >= kReadyPrefix.size() && line.starts_with(kReadyPrefix)) {
    out.kind = AgentLine::Kind::Ready;
    out.rest = line.substr(kReadyPrefix.size());
  } else if (line.size() >= kEventPrefix.size() && line.starts_with(kEventPrefix)) {
    out.kind = AgentLine::Kind::Event;
    out.rest = line.substr(kEventPrefix.size());
  }
  return out;
}

namespace {

// The member `name` of an object, by its exact name; nullptr otherwise.
const Json* exactMember(const Json& v, const char* name) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(name);
  return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> textMember(const Json& v, const char* name) {
  const Json* m = exactMember(v, name);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

}  // namespace

std::optional<ReadyInfo> decodeReady(std::string_view rest) {
  // Text that does not parse becomes null, which has no members, so the missing port below rejects
  // it.
  Json v = ParseJSON(rest).value_or(Json());
  const Json* port = exactMember(v, "port");
  if (port == nullptr) return std::nullopt;
  ReadyInfo ready;
  if (port->is_number_unsigned()) {
    auto p = port->get<std::uint64_t>();
    // Must be tested before the cast, which would turn 65536 into port 0.
    if (p > 65535) return std::nullopt;
    ready.Port = static_cast<std::uint16_t>(p);
  } else if (port->is_number_integer() && port->get<std::int64_t>() == 0) {
    ready.Port = 0;
  } else {
    return std::nullopt;
  }
  // A missing or non-text server does not fail the start; only the port can.
  ready.Server = textMember(v, "server");
  return ready;
}

std::optional<AgentEvent> decodeAgentEvent(std::string_view rest) {
  auto v = ParseJSON(rest);
  if (!v) return std::nullopt;
  auto type = textMember(*v, "type");
  if (!type) return std::nullopt;
  // Unknown types are dropped here, so a new event type must be added to this test as well as to
  // the constants.
  if (*type != kEventReenter && *type != kEventServer && *type != kEventUpdateCheck &&
      *type != kEventUpdateInstall)
    return std::nullopt;
  AgentEvent ev;
  ev.Type = std::move(*type);
  // Optional for every type: a missing or non-text "to" leaves the field empty and the event still
  // counts, so whoever acts on it must check.
  ev.To = textMember(*v, "to");
  ev.Server = textMember(*v, "server");
  return ev;
}

}  // namespace quillo::shellproto
