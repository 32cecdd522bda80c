// Supervision of the agent process: start, stop, retry, and the record of the
// main window's last page that the hand-over needs.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace quillo::shell {

class App;

// Records the start and launches supervise_agent as a task; does not wait.
void start_agent(App& app);
// The supervision task of one agent process.
void supervise_agent(App& app);
// Sets quitting and kills the agent without waiting for it (failures ignored).
void stop_agent(App& app);
// The start page's "Try again": kills the agent, clears the port and the
// starts, then start_agent. Runs on the main thread.
void retry_agent(App& app);

// Writes `message` as one compact JSON line to the agent's standard input,
// under the lock of AgentState so lines never interleave; dropped when no
// agent runs. A failed write is one Warn.
void send_to_agent(App& app, const nlohmann::json& message);
// The server the agent last reported, or none.
std::optional<std::string> agent_server(App& app);

// The URL of the page the main window last started to load.
std::optional<std::string> last_page_url(App& app);
void set_last_page_url(App& app, std::string url);

}  // namespace quillo::shell
