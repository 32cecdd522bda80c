// The app's own origin (where the start page is served from), and the command
// bridge through which a page of that origin calls a command of the shell,
// guarded by the access table.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quillo::platform {

// The app's own pages live on the custom scheme "quillo" with the host
// "localhost": quillo://localhost/index.html. Only the platform serves it.
inline constexpr std::string_view kAppScheme = "quillo";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAppOrigin = "quillo://localhost";
// The origin that stands for the command bridge in a content security policy.
// The bridge does not go through the network, so nothing answers there.
inline constexpr std::string_view kIpcOrigin = "http://ipc.localhost";

// "quillo://localhost" + path (path begins with "/").
std::string app_url(std::string_view path);
// True when `url` is on the app's own origin (scheme and host compared exactly,
// as the web view writes them: lower case).
bool is_app_origin(std::string_view url);

// One answer of the app scheme.
struct AppResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // Content-Security-Policy, ...
};

// Answers a request of the app's origin by its URL path ("/index.html").
// Runs on the main thread.
using AppSchemeHandler = std::function<AppResponse(std::string_view path)>;

// Which page may call which command. A call is let through when no denied rule
// and at least one allowed rule matches it.
struct AccessRule {
  std::string command;
  std::vector<std::string> windows;  // label patterns; "*" matches any run of characters
  bool local = true;                 // pages of the app's own origin match
  std::vector<std::string> remote;   // URL patterns of other pages that match ("*" as above)
};

struct AccessTable {
  std::vector<AccessRule> allowed;
  std::vector<AccessRule> denied;
};

// The one access decision, shared by every implementation of the bridge.
bool permits(const AccessTable& table, std::string_view window_label, std::string_view page_url,
             std::string_view command);
// `text` matches `pattern` where "*" stands for any run of characters.
bool glob_match(std::string_view pattern, std::string_view text);

// One call of a page script: `invoke(command, args)` of the page's bridge.
struct CommandCall {
  std::string window_label;
  std::string page_url;
  std::string command;
  std::string args_json;  // the arguments as JSON text ("{}" when none)
};

// The shell's command dispatcher. It runs on the main thread, after the access
// check let the call through. nullopt: no such command (the page's call fails
// with "command <name> not found"); otherwise the call's JSON result or error.
using CommandHandler = std::function<std::optional<Result<std::string>>(const CommandCall&)>;

// Texts the page sees when a call fails before any handler runs.
std::string command_not_allowed_text(std::string_view command);
std::string command_not_found_text(std::string_view command);

}  // namespace quillo::platform
