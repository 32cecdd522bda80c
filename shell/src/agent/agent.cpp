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
  if (auto child = std::move(state->child)) (void)child->kill();
}

void retry_agent(App& app) {
  {
    auto state = app.agent_state().lock();
    if (auto child = std::move(state->child)) (void)child->kill();
    state->port = 0;
    state->starts.clear();
  }
  start_agent(app);
}

std::optional<std::string> last_page_url(App& app) { return app.agent_state().lock()->last_url; }

void set_last_page_url(App& app, std::string url) {
  app.agent_state().lock()->last_url = std::move(url);
}

}  // namespace quillo::shell
