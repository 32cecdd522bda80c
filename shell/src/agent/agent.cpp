/*
 * Starts, stops and feeds the agent process through the record behind agent_state(). Each function
 * takes the lock for its own short step, and supervision runs apart from the caller as a spawned
 * task.
 */
#include "agent/agent.h"

#include "lib/app.h"

namespace quillo::shell {

void start_agent(App& app) {
  app.agent_state().lock()->starts.push_back(app.platform().clock().now());
  app.platform().tasks().spawn([&app] { supervise_agent(app); });
}

void stop_agent(App& app) {
  auto state = app.agent_state().lock();
  state->quitting = true;
  // Moving the pointer out leaves child null, so a later send_to_agent drops its message.
  if (auto child = std::move(state->child)) (void)child->kill();
}

void retry_agent(App& app) {
  {
    // The block ends before start_agent, which takes the same lock: held across that call, it
    // would deadlock.
    auto state = app.agent_state().lock();
    if (auto child = std::move(state->child)) (void)child->kill();
    state->port = 0;
    state->starts.clear();
  }
  start_agent(app);
}

void send_to_agent(App& app, const nlohmann::json& message) {
  // Texts from outside (release notes) may hold invalid UTF-8: replaced, never thrown.
  std::string line = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  auto state = app.agent_state().lock();
  if (!state->child) return;
  if (auto written = state->child->write(line); !written)
    app.warn(kAgentTarget, "couldn't talk to the agent: {}", written.error().Text());
}

std::optional<std::string> agent_server(App& app) { return app.agent_state().lock()->server; }

std::optional<std::string> last_page_url(App& app) { return app.agent_state().lock()->last_url; }

void set_last_page_url(App& app, std::string url) {
  app.agent_state().lock()->last_url = std::move(url);
}

}  // namespace quillo::shell
