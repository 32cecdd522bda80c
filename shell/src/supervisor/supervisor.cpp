// Supervision of the agent process: the data folder, the cache key from the
// system keychain, the start with its start line, the reading of the
// process's output, restarts within their limit, and the stop.
#include <chrono>
#include <filesystem>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "base/random.h"
#include "base/strings.h"
#include "core/app.h"
#include "core/language.h"
#include "notify/notify.h"
#include "shellproto/messages.h"
#include "supervisor/supervisor.h"
#include "window/main_window.h"

namespace quillo::shell {
namespace {

constexpr std::string_view kAgentProgram = "quillo-agent";
// The keychain entry: service = the application identifier, this account.
constexpr std::string_view kCacheKeyAccount = "cache-key";
// How an age X25519 secret key's text begins (its Bech32 prefix).
constexpr std::string_view kSecretKeyPrefix = "AGE-SECRET-KEY-";
// Starts within this window count towards the limit.
constexpr std::chrono::seconds kRestartWindow{60};
constexpr std::size_t kMaxStarts = 3;

// The exit code as the log shows it: "None", or "Some(<code>)".
std::string exit_code_text(std::optional<int> code) {
  return code ? fmt::format("Some({})", *code) : std::string("None");
}

// A new key cannot read what another key wrote, and the agent starts a store
// it cannot read over: before a new key is used, a data folder that holds a
// store (its folder "cache") is moved aside whole (beside it, under a name of
// its own) and an empty one made in its place. The user is told where it went.
Result<void> set_aside_old_data(App& app, const std::filesystem::path& dir) {
  std::error_code ec;
  auto store = std::filesystem::symlink_status(dir / "cache", ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return Fail(fmt::format("can't look into {}: {}", dir.string(), ec.message()));
  if (!std::filesystem::exists(store)) return Ok();
  const auto now = std::chrono::floor<std::chrono::seconds>(app.platform().clock().wall_now());
  const std::string stem = dir.filename().string() + fmt::format("-old-{:%Y%m%d-%H%M%S}", now);
  std::filesystem::path aside;
  for (int n = 1;; ++n) {
    aside = dir.parent_path() / (n == 1 ? stem : fmt::format("{}-{}", stem, n));
    if (!std::filesystem::exists(aside, ec) && !ec) break;
    if (ec || n == 100) return Fail(fmt::format("can't set {} aside", dir.string()));
  }
  std::filesystem::rename(dir, aside, ec);
  if (!ec) std::filesystem::create_directory(dir, ec);
  if (ec) return Fail(fmt::format("can't set {} aside: {}", dir.string(), ec.message()));
  app.warn(kAgentTarget, "no cache key in the system keychain: the old offline copy is kept in {}",
           aside.string());
  if (prefers_hebrew(app.platform().environment().preferred_languages())) {
    show_notification(app, "Quillo התחיל עותק לא מקוון חדש",
                      fmt::format("במחזיק המפתחות של המערכת לא נמצא המפתח של העותק הלא מקוון, "
                                  "ולכן נוצר מפתח חדש. העותק הקודם נשמר בתיקייה {}.",
                                  aside.string()));
  } else {
    show_notification(app, "Quillo started a new offline copy",
                      fmt::format("The system keychain held no key for the offline copy, so a new "
                                  "key was made. The old copy is kept in {}.",
                                  aside.string()));
  }
  return Ok();
}

// The cache key from the keychain; a new one (made by the agent and saved)
// only when the keychain positively holds none. The shell does not check a
// key it finds, and never replaces one that is stored.
Result<std::string> cache_key(App& app, const std::filesystem::path& dir) {
  auto& keychain = app.platform().credentials();
  const std::string& service = app.context().identifier;
  const std::string account(kCacheKeyAccount);
  auto found = keychain.get_password(service, account);
  if (!found) {
    const std::string text = found.error().error.Text();
    if (found.error().kind == platform::CredentialError::Kind::Unavailable)
      return Fail("the system keychain isn't available: " + text);
    return Fail("can't read the key from the system keychain: " + text);
  }
  if (*found) return std::move(**found);
  auto made = make_cache_key(app);
  if (!made) return made;
  // Set aside before the key is saved: a start killed in between finds no
  // key again and an empty folder, never the new key beside the old data.
  if (auto aside = set_aside_old_data(app, dir); !aside) return Fail(aside.error());
  if (auto saved = keychain.add_password(service, account, *made); !saved)
    return Fail("can't save the key in the system keychain: " + saved.error().error.Text());
  return made;
}

// Whether `run` is still the current supervision run.
bool is_current(App& app, std::uint64_t run) { return lock_agent_state(app)->run == run; }

// Whether `run` should still start its agent.
bool wanted(App& app, std::uint64_t run) {
  auto state = lock_agent_state(app);
  return state->run == run && !state->quitting;
}

// A fatal start error of `run`: logged and shown on the start page, unless
// Try again has replaced the run or the application ends.
void report_start_error(App& app, std::uint64_t run, const std::string& text) {
  if (!wanted(app, run)) return;
  app.error(kAgentTarget, "agent: {}", text);
  show_start_error(app, text);
}

// Reads the events of the agent of `run` until it ends. After a bad start line
// its lines are still read (and standard error logged), so it can go on
// writing, but none is acted on. Once Try again has replaced the run, its exit
// is no failure and touches nothing.
void watch(App& app, std::uint64_t run, platform::ChildEvents& events, const std::string& secret) {
  using Kind = platform::ChildEvent::Kind;
  bool failed = false;
  while (auto event = events.next()) {
    switch (event->kind) {
      case Kind::Stdout: {
        if (failed) break;
        auto line = shellproto::readAgentLine(event->text);
        if (line.kind == shellproto::AgentLine::Kind::Other || !is_current(app, run)) break;
        if (line.kind == shellproto::AgentLine::Kind::Event) {
          handle_agent_event(app, line.rest);
          break;
        }
        auto ready = shellproto::decodeReady(line.rest);
        if (!ready) {
          failed = true;
          report_start_error(app, run, "the agent sent a bad start line");
          break;
        }
        {
          auto state = lock_agent_state(app);
          if (state->run != run) break;
          state->port = ready->Port;
          state->server = ready->Server;
        }
        app.info(kAgentTarget, "agent ready on 127.0.0.1:{}", ready->Port);
        if (const auto& ready_hook = app.agent_hooks().ready) ready_hook();
        enter_agent(app, ready->Port, secret);
        break;
      }
      case Kind::Stderr:
        app.info(kAgentTarget, "{}", TrimUnicodeSpaceEnd(ToValidUTF8(event->text)));
        break;
      case Kind::Error:
        app.error(kAgentTarget, "agent: {}", event->text);
        break;
      case Kind::Terminated: {
        std::size_t recent = 0;
        {
          auto state = lock_agent_state(app);
          if (state->run != run) return;
          state->child.reset();
          state->port = 0;
          if (state->quitting) return;
          prune_restart_times(state->starts, app.platform().clock().now());
          recent = state->starts.size();
        }
        app.warn(kAgentTarget, "agent stopped (code {})", exit_code_text(event->code));
        // After a bad start line the start page shows that error already.
        if (failed) return;
        if (recent >= kMaxStarts) {
          report_start_error(app, run, keeps_stopping_error());
          return;
        }
        start_agent(app);
        return;
      }
    }
  }
}

// The running agent of one supervision run.
struct Launched {
  std::unique_ptr<platform::ChildEvents> events;
  std::string secret;
};

// Starts the agent of `run`. An error is a fatal start error; none means that
// the run was replaced or the application ends, and no agent of it was left
// running.
Result<std::optional<Launched>> launch(App& app, std::uint64_t run) {
  auto data = app.platform().environment().app_data_dir();
  if (!data) return Fail("no data folder: " + data.error().Text());
  // The agent's own folder: the shell never reads or writes inside it.
  const std::filesystem::path dir = *data / "agent";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(fmt::format("can't create {}: {}", dir.string(), ec.message()));

  auto key = cache_key(app, dir);
  if (!key) return Fail(key.error());
  if (!wanted(app, run)) return std::nullopt;
  std::string secret = random_hex_token(32);

  auto& processes = app.platform().processes();
  auto program = processes.sidecar(std::string(kAgentProgram));
  if (!program) return Fail("agent missing: " + program.error().Text());
  auto spawned = processes.spawn(*program, {"--data-dir", dir.string()});
  if (!spawned) return Fail("can't start the agent: " + spawned.error().Text());

  // The start line goes first and without the lock: no other line can reach
  // the agent before its handle is stored below. On failure the handle is
  // dropped (closing the agent's standard input), not killed.
  if (auto written =
          spawned->child->write(shellproto::shellLine(shellproto::startMessage(*key, secret)));
      !written)
    return Fail("can't talk to the agent: " + written.error().Text());
  {
    auto state = lock_agent_state(app);
    if (state->run != run || state->quitting) {
      (void)spawned->child->kill();
      return std::nullopt;
    }
    state->child = std::move(spawned->child);
  }
  return Launched{std::move(spawned->events), std::move(secret)};
}

// One supervision run.
void supervise_run(App& app, std::uint64_t run) {
  auto launched = launch(app, run);
  if (!launched) {
    report_start_error(app, run, launched.error().Text());
    return;
  }
  if (*launched) watch(app, run, *(*launched)->events, (*launched)->secret);
}

}  // namespace

Guarded<AgentState>::Locked lock_agent_state(App& app) { return app.agent_state().lock(); }

namespace {
// Counts a start and begins a new supervision run: from then on the run it
// replaces is no longer current.
std::uint64_t next_run(App& app, AgentState& state) {
  state.starts.push_back(app.platform().clock().now());
  return ++state.run;
}

void spawn_run(App& app, std::uint64_t run) {
  app.platform().tasks().spawn([&app, run] { supervise_run(app, run); });
}
}  // namespace

void start_agent(App& app) {
  std::uint64_t run = 0;
  {
    auto state = lock_agent_state(app);
    run = next_run(app, *state);
  }
  spawn_run(app, run);
}

void supervise_agent(App& app) { supervise_run(app, lock_agent_state(app)->run); }

namespace {
// Kills the agent and the key run, if any, without waiting for them.
void kill_agent(AgentState& state) {
  if (auto child = std::move(state.child)) (void)child->kill();
  if (auto key_run = std::move(state.key_run)) (void)key_run->kill();
}
}  // namespace

void stop_agent(App& app) {
  auto state = lock_agent_state(app);
  state->quitting = true;
  kill_agent(*state);
}

void retry_agent(App& app) {
  std::uint64_t run = 0;
  {
    auto state = lock_agent_state(app);
    kill_agent(*state);
    state->port = 0;
    state->starts.clear();
    // The new run begins with the kill, under one hold of the lock: the
    // killed agent's run sees its exit as replaced, with no warning and no
    // start of its own beside this one.
    run = next_run(app, *state);
  }
  spawn_run(app, run);
}

void resume_agent(App& app) {
  {
    auto state = lock_agent_state(app);
    state->quitting = false;
    // stop_agent leaves the port: while it is set, the stopped agent's run
    // has not seen the exit yet, and seeing it now it starts the agent again
    // itself (one start, not two).
    if (state->port != 0) return;
  }
  retry_agent(app);
}

Result<std::string> make_cache_key(App& app) {
  auto& processes = app.platform().processes();
  auto program = processes.sidecar(std::string(kAgentProgram));
  if (!program) return Fail("agent missing: " + program.error().Text());
  // Kept in the record while it runs, so that Try again and the exit end it.
  const std::uint64_t current = lock_agent_state(app)->run;
  auto run = processes.output_killable(*program, {"--gen-key"},
                                       [&app, current](std::unique_ptr<platform::Child> child) {
                                         auto state = lock_agent_state(app);
                                         if (state->run == current && !state->quitting)
                                           state->key_run = std::move(child);
                                         else
                                           (void)child->kill();
                                       });
  {
    auto state = lock_agent_state(app);
    if (state->run == current) state->key_run.reset();
  }
  if (!run) return Fail("can't make a key: " + run.error().Text());
  const std::string text = ToValidUTF8(run->stdout_text);
  std::string_view key = TrimUnicodeSpace(text);
  bool ok = run->code.has_value() && *run->code == 0 && key.size() >= kSecretKeyPrefix.size() &&
            key.starts_with(kSecretKeyPrefix);
  if (!ok) return Fail("can't make a key");
  return std::string(key);
}

std::string random_hex_token(std::size_t n) {
  auto token = RandomHex(n);
  if (!token) {
    std::fprintf(stderr, "no system randomness\n");
    std::abort();
  }
  return std::move(*token);
}

void prune_restart_times(std::vector<platform::Clock::Monotonic>& starts,
                         platform::Clock::Monotonic now) {
  std::erase_if(starts, [now](platform::Clock::Monotonic start) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - start) >= kRestartWindow;
  });
}

std::string keeps_stopping_error() { return "the agent keeps stopping"; }

void show_start_error(App& app, std::string_view message) {
  auto window = app.main_window();
  if (!window) return;
  (void)window->navigate(start_page_url() + "#error=" + percent_encode(message));
  show_main_window(app);
}

}  // namespace quillo::shell
