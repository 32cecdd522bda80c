/*
 * Keeps the update record that checks and installations share, and sends the agent a snapshot of
 * it as it changes. The periodic loop, the command-line flags, the tray and the agent's hooks all
 * reach check_for_updates, which asks the updater and stores a found release as pending.
 * install_update works only from that pending release, so a check must have found one first. Both
 * claim the record through its busy flag and let go of the lock before slow work or a push. A
 * marker file written before an installation lets the next start tell the user that the new
 * version runs.
 */
#include "updates/updates.h"

#include <chrono>

#include <fmt/format.h>

#include "base/env.h"
#include "base/strings.h"
#include "core/app.h"
#include "core/language.h"
#include "notify/notify.h"
#include "supervisor/supervisor.h"

namespace quillo::shell {
namespace {

using namespace std::chrono_literals;

// The server's release endpoint, below the address the agent reports.
constexpr std::string_view kServerUpdatePath =
    "/desktop/update/{{target}}/{{arch}}/{{current_version}}";
constexpr std::chrono::milliseconds kRequestTimeout = 30s;
constexpr std::chrono::milliseconds kFirstCheckDelay = 20s;
// A pass only compares times, so a clock set back or an agent that has become ready is noticed
// within about a minute, not after hours.
constexpr std::chrono::milliseconds kLoopPass = 60s;
constexpr std::chrono::seconds kCheckInterval = 6h;
constexpr std::chrono::milliseconds kProgressInterval = 250ms;
constexpr std::chrono::milliseconds kReadyPoll = 250ms;
// 240 polls of 250 ms make the 60 s that check_then_install waits at most.
constexpr int kReadyPolls = 240;

// "scheme://authority..." with a non-empty host and no blank or control
// character: what the updater can ask. Placeholders count as text.
bool is_absolute_url(std::string_view url) {
  // Without the cast, bytes of UTF-8 text could be negative where char is signed and would be
  // refused as control characters.
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
  std::size_t colon = url.find("://");
  // Refusing an empty scheme here also makes reading scheme[0] below valid.
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view scheme = url.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return false;
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    // A bracketed IPv6 host has colons of its own, so it ends at the bracket: "[::1]:80" gives
    // "[::1]". With no closing bracket, npos + 1 wraps to 0 and the host comes out empty, which is
    // refused.
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return !host.empty();
}

// The endpoints of one check, in the order they are asked.
std::vector<std::string> update_endpoints(App& app) {
  // A copy, so the server's endpoint added below does not pile up in the context with each check.
  std::vector<std::string> endpoints = app.context().updater.endpoints;
  if (auto server = agent_server(app)) {
    std::string_view base = *server;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    std::string endpoint = std::string(base) + std::string(kServerUpdatePath);
    // A bad address from the agent is skipped quietly, while a bad configured endpoint makes
    // ask_updater fail the whole check.
    if (is_absolute_url(endpoint)) endpoints.push_back(std::move(endpoint));
  }
  return endpoints;
}

// Runs steps 3 to 5 of a check: the endpoint list and the updater's answer.
Result<std::optional<platform::Release>> ask_updater(App& app) {
  platform::UpdateRequest request;
  request.endpoints = update_endpoints(app);
  for (const auto& e : request.endpoints)
    if (!is_absolute_url(e)) return Fail("the update endpoint " + e + " is no absolute URL");
  request.timeout = kRequestTimeout;
  request.current_version = app.context().version;
  // install_update later wraps the hook it finds in the release's request, to learn whether the
  // agent was stopped.
  request.before_exit = [&app] { stop_agent_before_update(app); };
  return app.platform().updater().check(request);
}

// The language rule, asked afresh for each notice.
bool user_prefers_hebrew(App& app) {
  return prefers_hebrew(app.platform().environment().preferred_languages());
}

void notify_new_version(App& app, const std::string& version) {
  if (user_prefers_hebrew(app)) {
    show_notification(
        app, "גרסה חדשה של Quillo",
        fmt::format("גרסה {} מוכנה. פתחו את Quillo ולחצו על „עדכון עכשיו”.", version));
  } else {
    show_notification(
        app, "A new version of Quillo",
        fmt::format("Version {} is ready. Open Quillo and choose Update now.", version));
  }
}

}  // namespace

nlohmann::json update_snapshot(const UpdateState& s, std::string_view current) {
  nlohmann::json j = nlohmann::json::object();
  j["state"] = s.state.empty() ? "idle" : s.state;
  j["current"] = std::string(current);
  if (s.version) j["version"] = *s.version;
  if (s.notes) j["notes"] = *s.notes;
  if (s.date) j["date"] = *s.date;
  // Sent even when 0, unlike the optional fields around it.
  j["downloaded"] = s.downloaded;
  if (s.total) j["total"] = *s.total;
  if (s.error) j["error"] = *s.error;
  if (s.checked_at) j["checked_at"] = *s.checked_at;
  return j;
}

void push_update_state(App& app) {
  UpdateState copy;
  {
    // Only the fields that update_snapshot reads are copied, and the lock ends with this block,
    // before the JSON is built and sent.
    auto s = app.update_state().lock();
    copy.state = s->state;
    copy.version = s->version;
    copy.notes = s->notes;
    copy.date = s->date;
    copy.downloaded = s->downloaded;
    copy.total = s->total;
    copy.error = s->error;
    copy.checked_at = s->checked_at;
  }
  nlohmann::json message = {{"type", "update"},
                            {"update", update_snapshot(copy, app.context().version)}};
  send_to_agent(app, message);
}

void set_update_installing(App& app) {
  // The lock is a temporary that ends with this statement; push_update_state takes the same lock,
  // so it must not be kept in a variable across the call.
  app.update_state().lock()->state = "installing";
  push_update_state(app);
}

void set_update_error(App& app, const Error& error) {
  {
    auto s = app.update_state().lock();
    s->state = "error";
    s->error = error.Text();
  }
  push_update_state(app);
}

std::string utc_now_text(platform::Clock::Wall now) {
  // Whole seconds, the fraction dropped; anything before 1970 is 1970.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (secs < 0) secs = 0;
  std::chrono::sys_seconds t{std::chrono::seconds(secs)};
  // Splits the time into a date and the rest of the day: 86461 s is day 1 plus 61 s, which prints
  // as 1970-01-02T00:01:01Z.
  auto day = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{day};
  std::chrono::hh_mm_ss hms{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::optional<std::filesystem::path> updated_marker_path(App& app) {
  auto dir = app.platform().environment().app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "updated-to";
}

void announce_installed_update(App& app) {
  if (auto marker = updated_marker_path(app)) {
    Env& env = Env::Posix();
    auto text = env.readFile(marker->string());
    // A marker that is unreadable or not valid UTF-8 stays where it is and gives no notice. A
    // readable one is removed before the versions are compared, so one left by an installation
    // that did not take effect is dropped silently.
    if (text && ToValidUTF8(*text) == *text) {
      (void)env.remove(marker->string());
      std::string version(TrimUnicodeSpace(*text));
      if (version == app.context().version) {
        if (user_prefers_hebrew(app)) {
          show_notification(app, "Quillo עודכן", fmt::format("גרסה {} מותקנת.", version));
        } else {
          show_notification(app, "Quillo was updated",
                            fmt::format("Version {} is installed.", version));
        }
      }
    }
  }
  app.platform().tasks().spawn([&app] { run_update_loop(app); });
}

void check_for_updates(App& app) {
  platform::Clock& clock = app.platform().clock();
  {
    auto s = app.update_state().lock();
    // Testing and setting busy under one lock is what keeps two callers from both going on.
    if (s->busy) return;
    s->busy = true;
    // Stamped at the start and whatever the outcome, so a failed check also waits the full
    // interval before the loop tries again.
    s->last_check = clock.wall_now();
    // An update already found stays on offer while the new check runs.
    if (s->state != "available") s->state = "checking";
  }
  push_update_state(app);

  auto outcome = ask_updater(app);

  std::optional<std::string> notify_version;
  {
    auto s = app.update_state().lock();
    // Cleared under the same lock that stores the result, so an installation cannot begin on a
    // half-written record.
    s->busy = false;
    s->checked_at = utc_now_text(clock.wall_now());
    if (!outcome) {
      app.warn(kUpdatesTarget, "update check failed: {}", outcome.error().Text());
      // After a failed installation nothing is "checking" any more: the state
      // goes back to what the pending update allows.
      s->state = s->pending ? "available" : "check_failed";
      s->error = outcome.error().Text();
    } else if (!*outcome) {
      app.info(kUpdatesTarget, "up to date");
      s->state = "none";
      s->version.reset();
      s->error.reset();
      s->pending.reset();
    } else {
      platform::Release& found = **outcome;
      app.info(kUpdatesTarget, "update available: {}", found.version);
      // The periodic check finds the same release again and again; remembering the version limits
      // the notice to one until a different version turns up.
      if (s->notified != found.version) {
        s->notified = found.version;
        notify_version = found.version;
      }
      s->state = "available";
      s->version = found.version;
      s->notes = found.notes;
      s->date = found.date;
      s->error.reset();
      // The move comes last because the lines above still read the fields of found.
      s->pending = std::move(found);
    }
  }
  // The notice goes out once the record is consistent; it touches neither lock.
  if (notify_version) notify_new_version(app, *notify_version);
  push_update_state(app);
}

void run_update_loop(App& app) {
  platform::Clock& clock = app.platform().clock();
  // A false result from sleep_for ends the task; it is the loop's only way out, here and at the
  // end of a pass.
  if (!clock.sleep_for(kFirstCheckDelay)) return;
  for (;;) {
    bool due;
    {
      auto s = app.update_state().lock();
      auto now = clock.wall_now();
      // Without the test for a clock set back, a check at 12:00 followed by a change to 09:00
      // would hold the next one until 18:00, nine hours instead of six.
      due =
          !s->last_check || now < *s->last_check ||
          std::chrono::duration_cast<std::chrono::seconds>(now - *s->last_check) >= kCheckInterval;
    }
    if (due) {
      // While the agent is not ready last_check stays as it was, so the check remains due and is
      // tried on the next pass.
      bool ready = app.agent_state().lock()->port != 0;
      if (ready) check_for_updates(app);
    }
    if (!clock.sleep_for(kLoopPass)) return;
  }
}

bool handle_update_flags(App& app, const std::vector<std::string>& args) {
  bool install = false, check = false;
  for (const auto& a : args) {
    if (a == "--install-update") install = true;
    if (a == "--check-updates") check = true;
  }
  if (!install && !check) return false;
  // The task may outlive this call, so install is captured by value. With both flags given, the
  // update is installed.
  app.platform().tasks().spawn([&app, install] { check_then_install(app, install); });
  return true;
}

void check_then_install(App& app, bool install) {
  platform::Clock& clock = app.platform().clock();
  for (int i = 0; i < kReadyPolls; ++i) {
    if (app.agent_state().lock()->port != 0) break;
    if (!clock.sleep_for(kReadyPoll)) return;
  }
  // Reached after the last poll too, even if the agent never became ready.
  check_for_updates(app);
  if (!install) return;
  // Only a first look: install_update tests pending again under its own lock.
  bool pending = app.update_state().lock()->pending.has_value();
  if (pending) install_update(app);
}

void menu_update_check_task(App& app) { check_for_updates(app); }

void install_update(App& app) {
  platform::Release release;
  {
    auto s = app.update_state().lock();
    if (s->busy || !s->pending) return;
    // Copied, not moved, so that pending survives a failure and the user can try again.
    release = *s->pending;
    s->busy = true;
    s->state = "downloading";
    s->downloaded = 0;
    s->total.reset();
    s->error.reset();
  }
  push_update_state(app);
  app.info(kUpdatesTarget, "installing update {}", release.version);
  // The next start confirms the update only when it runs this version.
  if (auto marker = updated_marker_path(app))
    (void)Env::Posix().replaceFile(marker->string(), release.version);

  platform::Clock& clock = app.platform().clock();
  platform::Clock::Monotonic last_report = clock.now();
  auto on_chunk = [&](std::size_t n, std::optional<std::uint64_t> total) {
    {
      // This lock must end before push_update_state below takes it again.
      auto s = app.update_state().lock();
      s->downloaded += n;
      s->total = total;
    }
    auto now = clock.now();
    // Limits the pushes, not the counting: with chunks at 100, 200 and 260 ms only the third
    // pushes, and it reports the bytes of all three.
    if (now - last_report >= kProgressInterval) {
      last_report = now;
      push_update_state(app);
    }
  };
  auto on_downloaded = [&app] { set_update_installing(app); };
  // Whether the before-exit hook stopped the agent: a failure after it must
  // bring the agent back, since the shell goes on with the version it has.
  bool agent_stopped = false;
  // The capture copies the old hook before the assignment replaces it, so the wrapper calls the
  // original and not itself.
  release.request.before_exit = [&agent_stopped, hook = release.request.before_exit] {
    agent_stopped = true;
    if (hook) hook();
  };

  auto installed = app.platform().updater().download_and_install(release, on_chunk, on_downloaded);
  if (installed) {
    app.info(kUpdatesTarget, "update installed; restarting");
    // busy stays true on this path, so no other check or installation starts before the restart.
    app.agent_state().lock()->quitting = true;
    app.platform().loop().restart();
    return;
  }
  app.error(kUpdatesTarget, "update failed: {}", installed.error().Text());
  // Released before the error is pushed, so a retry prompted by that push is not turned away as
  // busy.
  app.update_state().lock()->busy = false;
  set_update_error(app, installed.error());
  // The new agent's ready line brings it the "error" snapshot.
  if (agent_stopped) resume_agent(app);
}

void stop_agent_before_update(App& app) { stop_agent(app); }

void connect_updates(App& app) {
  AgentHooks& hooks = app.agent_hooks();
  // Pushes made while no agent runs are lost, so each new agent gets the present state here.
  hooks.ready = [&app] { push_update_state(app); };
  hooks.update_check = [&app] { check_for_updates(app); };
  hooks.update_install = [&app] { install_update(app); };
}

}  // namespace quillo::shell
