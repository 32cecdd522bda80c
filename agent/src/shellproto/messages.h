// The lines the shell and the agent exchange over the agent's standard
// streams, one JSON object per line:
//
//   shell -> agent, first line   StartMessage  {"key","secret"}
//   shell -> agent, later lines  ShellMessage  {"type":"secret","secret"} or
//                                              {"type":"update","update":<UpdateSnapshot>}
//   agent -> shell, once         ReadyLine     QUILLO_AGENT_READY {"port","server","version"}
//   agent -> shell, any time     AgentEvent    QUILLO_AGENT_EVENT {"type",...}
//
// Both programs link this library, so the two sides cannot drift apart.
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

}  // namespace quillo::shellproto
