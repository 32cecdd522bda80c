#include "agent/agent.h"
#include "lib/app.h"

namespace quillo::shell {

// Still to come: the keychain, the agent's start line, its output and restarts.
void supervise_agent(App&) {}

}  // namespace quillo::shell
