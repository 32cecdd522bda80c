// The agent process: its start, supervision, restarts and stop; the lines the
// shell writes to it; its events; and the hand-over of the main window through
// the one-time entry.
//
// Threads: supervise_agent runs as a task and reads one process's events one
// after another; retry_agent and stop_agent come from the main thread. Every
// operation here holds the AgentState lock only for one short step (never
// across a wait, a window call or the UpdateState lock); queueing one line for
// the agent's standard input is such a step, so lines never interleave, and
// the child's own writer writes them without any lock of the shell.
//
// Runs: each start_agent begins a supervision run with a number of its own
// (AgentState::run). Only the current run changes the record or restarts; a
// run that Try again replaced ends when its agent does, unnoticed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "core/agent_state.h"
#include "core/guarded.h"
#include "platform/event_loop.h"

namespace quillo::shell {

class App;

// ---- supervision ----

// Records the start and launches supervise_agent as a task; does not wait.
void start_agent(App& app);
// The supervision task of one agent process, as the current run: data folder,
// cache key, entry secret, start, start line, then the process's events until
// it ends. A fatal start error is logged ("agent: {}") and shown on the start
// page. After a bad start line the agent's output is still read (standard
// error logged) until it ends, but nothing of it is acted on.
void supervise_agent(App& app);
// Sets quitting and kills the agent and a running key run without waiting for
// them (failures ignored).
void stop_agent(App& app);
// The start page's "Try again": kills the agent and a running key run, clears
// the port and the starts, then start_agent. Runs on the main thread.
void retry_agent(App& app);
// After an update that stopped the agent (stop_agent) and then failed: clears
// quitting and starts the agent afresh as retry_agent does, unless the
// stopped agent's run has yet to see its exit (its port still set) and so
// restarts it itself. Any thread.
void resume_agent(App& app);

Guarded<AgentState>::Locked lock_agent_state(App& app);

// Runs the agent once with "--gen-key", kept in AgentState::key_run while it
// runs: the new cache key, or the error text that ends the supervision run.
Result<std::string> make_cache_key(App& app);

// n bytes of the system's secure random source as 2n lower-case hexadecimal
// digits. A failing source is a fatal internal error ("no system randomness").
std::string random_hex_token(std::size_t n);

// Forgets, in place, the starts whose age at `now` is 60 whole seconds or more.
void prune_restart_times(std::vector<platform::Clock::Monotonic>& starts,
                         platform::Clock::Monotonic now);
// "the agent keeps stopping"
std::string keeps_stopping_error();
// Loads the start page with "#error=<message>" in the main window and shows it.
void show_start_error(App& app, std::string_view message);

// ---- the conversation ----

// Queues `message` as one compact JSON line for the agent's standard input,
// whole, under the AgentState lock; it never waits for the agent to read. Without
// a running agent the line is dropped; a line the child refuses (its input
// failed, too much waits) is logged at Warn and dropped. An agent that reads
// none of its input for the facility's limit is killed as hung, and its exit
// is handled by the restart rule. Any thread.
void send_to_agent(App& app, const JsonMap& message);
// Acts on the text after an event marker (reenter, server, update_check,
// update_install); anything else is ignored. The re-entries wait in
// AgentState::reentries (at most a few; the oldest goes) for one worker task;
// the update events run the matching AgentHooks as tasks.
void handle_agent_event(App& app, std::string_view text);
// The server the agent last reported.
std::optional<std::string> agent_server(App& app);

// Loads http://127.0.0.1:<port>/__desktop/enter?k=<secret>&to=<path> in the
// main window (nothing when it does not exist; failures ignored).
void enter_agent_at(App& app, std::uint16_t port, std::string_view secret, std::string_view to);
// After a ready line: enters at the path of the agent page the window last
// loaded, else at "/app/".
void enter_agent(App& app, std::uint16_t port, std::string_view secret);
// The landing path that enter_agent chooses for the last page's URL.
std::string landing_path(const std::optional<std::string>& last_url);
// Percent-encodes every byte but A-Z a-z 0-9 - . / _ ~ (upper-case digits).
std::string percent_encode(std::string_view text);

}  // namespace quillo::shell
