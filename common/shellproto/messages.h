// The lines the shell and the agent exchange over the agent's standard
// streams, one JSON object per line:
//
//   shell -> agent, first line   StartMessage  {"key","secret"}
//   shell -> agent, later lines  ShellMessage  {"type":"secret","secret"} or
//                                              {"type":"update","update":<UpdateSnapshot>}
//   agent -> shell, once         ReadyLine     QUILLO_AGENT_READY {"port","server","version"}
//   agent -> shell, any time     AgentEvent    QUILLO_AGENT_EVENT {"type",...}
//
// Both programs link this library, so the two sides cannot drift apart. The
// agent reads and writes with the functions at the top; the shell with those
// under "The shell's side" below.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace quillo::shellproto {

inline constexpr std::string_view kReadyPrefix = "QUILLO_AGENT_READY ";
inline constexpr std::string_view kEventPrefix = "QUILLO_AGENT_EVENT ";

struct StartMessage {
  std::string Key;
  std::string Secret;

  // The line the shell writes (with its line feed).
  std::string line() const;
};

// The start line (without its line end); none unless it is a JSON object (or
// null) whose "key" and "secret" are non-empty texts.
std::optional<StartMessage> decodeStart(std::string_view line);

struct ShellMessage {
  std::string Type;    // "secret", "update" or a type this side does not know
  std::string Secret;  // of a "secret" line
  // The "update" member's JSON text as it came (compact, see CompactJSON),
  // null included; none when absent.
  std::optional<std::string> Update;
};

// A later line (without its line end); none for a line that does not read as
// a JSON object (or null) with text members "type" and "secret".
std::optional<ShellMessage> decodeShellMessage(std::string_view line);

struct ReadyLine {
  std::int64_t Port = 0;
  std::string Server;
  std::string Version;

  // "QUILLO_AGENT_READY " and the JSON object, with its line feed.
  std::string line() const;
};

// An event line: "QUILLO_AGENT_EVENT " and `ev` (which has its "type"), with
// its line feed.
std::string eventLine(const JsonMap& ev);

// ---- The shell's side ----

// The event types the agent sends.
inline constexpr std::string_view kEventReenter = "reenter";
inline constexpr std::string_view kEventServer = "server";
inline constexpr std::string_view kEventUpdateCheck = "update_check";
inline constexpr std::string_view kEventUpdateInstall = "update_install";

// One line for the agent's standard input, with its line feed: compact, the
// members of every object sorted by name, only what JSON requires escaped
// (non-ASCII characters stay UTF-8), invalid UTF-8 replaced by U+FFFD.
std::string shellLine(const JsonMap& message);
// {"key","secret"}: the first line of every start.
JsonMap startMessage(std::string_view key, std::string_view secret);
// {"secret","type":"secret"}: a new entry secret.
JsonMap secretMessage(std::string_view secret);
// {"type":"update","update":<snapshot>}: the shell's update state.
JsonMap updateMessage(JsonMap snapshot);

// A line of the agent's standard output as the shell reads it: the bytes are
// decoded as UTF-8 (invalid sequences become U+FFFD) and trimmed of Unicode
// white space at both ends before the 19-byte marker is looked for, so a bare
// marker (whose blank the trim removes) is Other.
struct AgentLine {
  enum class Kind { Ready, Event, Other };
  Kind kind = Kind::Other;
  std::string rest;  // what follows the marker
};
AgentLine readAgentLine(std::string_view raw);

// What the shell takes from a ready line.
struct ReadyInfo {
  std::uint16_t Port = 0;
  std::optional<std::string> Server;  // none unless "server" is a JSON text
};
// The text after the ready marker. None, a failed start, unless it is one JSON
// value whose member "port" is an integer from 0 to 65535 (text that is not
// JSON counts as null). Members are read by their exact names.
std::optional<ReadyInfo> decodeReady(std::string_view rest);

// An event as the shell acts on it.
struct AgentEvent {
  std::string Type;                   // one of the four kEvent* types
  std::optional<std::string> To;      // "to", when it is a JSON text
  std::optional<std::string> Server;  // "server", when it is a JSON text
};
// The text after the event marker; none (the event is ignored) when it is not
// JSON, has no text "type", or names a type the shell does not know (compared
// exactly).
std::optional<AgentEvent> decodeAgentEvent(std::string_view rest);

}  // namespace quillo::shellproto
