#include "platform/fake/fake_platform.h"

#include <fmt/format.h>
#include <cstdio>
#include <cstdlib>

namespace quillo::platform::fake {

// ---- window ----

FakeWindow::FakeWindow(FakePlatform& p, WindowSettings settings)
    : p_(p), settings_(std::move(settings)), url_(settings_.url), size_(settings_.inner_size) {
  visible_ = settings_.visible;
  focused_ = settings_.focused && settings_.visible;
}

Result<void> FakeWindow::record(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
  if (destroyed_) return Fail("window closed");
  if (!fail_.empty()) return Fail(fail_);
  return Ok();
}

std::string FakeWindow::url() const {
  std::lock_guard lock(mu_);
  return url_;
}

void FakeWindow::settle() const {
  if (p_.loop_.on_main_thread()) p_.drain();
}

bool FakeWindow::posted(std::function<void(FakeWindow&)> op) {
  if (p_.loop_.on_main_thread()) return false;
  p_.loop_.post([&p = p_, label = settings_.label, op = std::move(op)] {
    if (auto w = p.fake_window(label)) op(*w);
  });
  return true;
}

Result<void> FakeWindow::navigate(const std::string& url) {
  if (posted([url](FakeWindow& w) { (void)w.navigate(url); })) return Ok();
  if (auto r = record("navigate"); !r) return r;
  {
    std::lock_guard lock(mu_);
    navigations_.push_back(url);
    url_ = url;
  }
  if (settings_.hooks.on_page_load) settings_.hooks.on_page_load(*this, url, PageLoad::Started);
  return Ok();
}

Result<void> FakeWindow::eval(const std::string& script) {
  if (posted([script](FakeWindow& w) { (void)w.eval(script); })) return Ok();
  if (auto r = record("eval"); !r) return r;
  std::lock_guard lock(mu_);
  scripts_.push_back(script);
  return Ok();
}

void FakeWindow::evaluate(const std::string& script,
                          std::function<void(Result<std::string>)> done) {
  if (posted([script, done](FakeWindow& w) { w.evaluate(script, done); })) return;
  if (auto r = record("evaluate"); !r) {
    if (done) done(Fail(r.error()));
    return;
  }
  {
    std::lock_guard lock(mu_);
    scripts_.push_back(script);
  }
  Result<std::string> answer = answer_script ? answer_script(script) : Result<std::string>("null");
  if (done) done(std::move(answer));
}

Result<void> FakeWindow::show() {
  if (posted([](FakeWindow& w) { (void)w.show(); })) return Ok();
  if (auto r = record("show"); !r) return r;
  std::lock_guard lock(mu_);
  visible_ = true;
  return Ok();
}

Result<void> FakeWindow::hide() {
  if (posted([](FakeWindow& w) { (void)w.hide(); })) return Ok();
  if (auto r = record("hide"); !r) return r;
  std::lock_guard lock(mu_);
  visible_ = false;
  focused_ = false;
  return Ok();
}

Result<void> FakeWindow::unminimize() {
  if (posted([](FakeWindow& w) { (void)w.unminimize(); })) return Ok();
  if (auto r = record("unminimize"); !r) return r;
  std::lock_guard lock(mu_);
  minimized_ = false;
  return Ok();
}

Result<void> FakeWindow::minimize() {
  if (posted([](FakeWindow& w) { (void)w.minimize(); })) return Ok();
  if (auto r = record("minimize"); !r) return r;
  std::lock_guard lock(mu_);
  minimized_ = true;
  return Ok();
}

Result<void> FakeWindow::set_focus() {
  if (posted([](FakeWindow& w) { (void)w.set_focus(); })) return Ok();
  if (auto r = record("set_focus"); !r) return r;
  std::lock_guard lock(mu_);
  focused_ = true;
  return Ok();
}

Result<void> FakeWindow::close() {
  if (posted([](FakeWindow& w) { (void)w.close(); })) return Ok();
  if (auto r = record("close"); !r) return r;
  user_closes();
  return Ok();
}

Result<void> FakeWindow::set_size(Size size) {
  if (posted([size](FakeWindow& w) { (void)w.set_size(size); })) return Ok();
  if (auto r = record("set_size"); !r) return r;
  std::lock_guard lock(mu_);
  if (settings_.min_inner_size) {
    size.width = std::max(size.width, settings_.min_inner_size->width);
    size.height = std::max(size.height, settings_.min_inner_size->height);
  }
  size_ = size;
  return Ok();
}

Result<Geometry> FakeWindow::geometry() const {
  if (!p_.loop_.on_main_thread()) return Fail("geometry is read on the main thread");
  std::lock_guard lock(mu_);
  if (destroyed_) return Fail("window closed");
  Geometry g;
  g.inner_size = size_;
  g.visible = visible_;
  g.minimized = minimized_;
  return g;
}

std::vector<std::string> FakeWindow::navigations() const {
  settle();
  std::lock_guard lock(mu_);
  return navigations_;
}
std::vector<std::string> FakeWindow::scripts() const {
  settle();
  std::lock_guard lock(mu_);
  return scripts_;
}
std::vector<std::string> FakeWindow::calls() const {
  settle();
  std::lock_guard lock(mu_);
  return calls_;
}
bool FakeWindow::visible() const {
  settle();
  std::lock_guard lock(mu_);
  return visible_;
}
bool FakeWindow::minimized() const {
  settle();
  std::lock_guard lock(mu_);
  return minimized_;
}
bool FakeWindow::focused() const {
  settle();
  std::lock_guard lock(mu_);
  return focused_;
}
bool FakeWindow::destroyed() const {
  settle();
  std::lock_guard lock(mu_);
  return destroyed_;
}

void FakeWindow::fail_operations(std::string error) {
  std::lock_guard lock(mu_);
  fail_ = std::move(error);
}

bool FakeWindow::page_navigates(const std::string& url) {
  return page_navigates(Navigation{url, Navigation::Frame::Top, false});
}

bool FakeWindow::page_navigates(const Navigation& navigation) {
  const std::string& url = navigation.url;
  bool allowed = !settings_.hooks.on_navigation || settings_.hooks.on_navigation(navigation);
  if (!allowed) return false;
  if (navigation.frame == Navigation::Frame::Sub) return true;
  {
    std::lock_guard lock(mu_);
    url_ = url;
  }
  if (settings_.hooks.on_page_load) settings_.hooks.on_page_load(*this, url, PageLoad::Started);
  return true;
}

void FakeWindow::page_opens_window(const std::string& url) {
  if (settings_.hooks.on_new_window) settings_.hooks.on_new_window(url);
}

void FakeWindow::page_load(const std::string& url, PageLoad load) {
  {
    std::lock_guard lock(mu_);
    url_ = url;
  }
  if (settings_.hooks.on_page_load) settings_.hooks.on_page_load(*this, url, load);
}

bool FakeWindow::download(const DownloadEvent& e) {
  return !settings_.hooks.on_download || settings_.hooks.on_download(*this, e);
}

bool FakeWindow::user_closes() {
  if (destroyed()) return false;
  WindowEvent e;
  e.kind = WindowEvent::Kind::CloseRequested;
  if (p_.window_events_) p_.window_events_(*this, e);
  if (e.prevent_close) return false;
  {
    std::lock_guard lock(mu_);
    destroyed_ = true;
    visible_ = false;
  }
  WindowEvent gone;
  gone.kind = WindowEvent::Kind::Destroyed;
  if (p_.window_events_) p_.window_events_(*this, gone);
  // The platform drops its reference: the test or the shell may hold the last one.
  std::string label = settings_.label;
  p_.window_destroyed(label);
  return true;
}

// ---- loop, clock, tasks ----

void FakeLoop::require_main(const char* what) const {
  if (on_main_thread()) return;
  std::fprintf(stderr, "%s was called off the main thread, which GTK does not allow\n", what);
  std::abort();
}

void FakeLoop::exit(int status) {
  post([this, status] { p_.request_exit(status, false); });
}
void FakeLoop::restart() {
  post([this] { p_.request_exit(0, true); });
}
void FakeLoop::post(std::function<void()> task) {
  std::lock_guard lock(p_.posted_mu_);
  if (p_.exit_status_) return;
  p_.posted_.push_back(std::move(task));
}

Clock::Monotonic FakeClock::now() const {
  std::lock_guard lock(mu_);
  return mono_;
}
Clock::Wall FakeClock::wall_now() const {
  std::lock_guard lock(mu_);
  return wall_;
}
bool FakeClock::sleep_for(std::chrono::milliseconds d) {
  {
    std::lock_guard lock(mu_);
    for (auto end : ends_at_once)
      if (d == end) return false;
    sleeps_.push_back(d);
    if (stopped_) return false;
    mono_ += d;
    wall_ += d;
  }
  if (on_sleep) on_sleep();
  std::lock_guard lock(mu_);
  return !stopped_;
}
void FakeClock::advance(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  mono_ += d;
  wall_ += d;
}
void FakeClock::set_wall(Wall w) {
  std::lock_guard lock(mu_);
  wall_ = w;
}
std::vector<std::chrono::milliseconds> FakeClock::sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}
void FakeClock::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
}

void FakeTasks::spawn(std::function<void()> task) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(task));
}
int FakeTasks::run_all() {
  int ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return ran;
      task = std::move(queue_.front());
      queue_.pop_front();
    }
    std::thread(std::move(task)).join();
    ++ran;
  }
}
std::size_t FakeTasks::pending() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

// ---- recorders ----

void FakeLogger::write(Level level, std::string_view target, std::string_view message) {
  if (!enabled(level)) return;
  std::lock_guard lock(mu_);
  records_.push_back({level, std::string(target), std::string(message)});
}
std::vector<LogRecord> FakeLogger::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

namespace {
Result<std::filesystem::path> below(const std::optional<std::filesystem::path>& root,
                                    const char* sub) {
  if (!root) return Fail("no home folder");
  auto dir = *root / sub;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail("can't create " + dir.string() + ": " + ec.message());
  return dir;
}
}  // namespace

Result<std::filesystem::path> FakeEnvironment::app_data_dir() const { return below(root, "data"); }
Result<std::filesystem::path> FakeEnvironment::app_config_dir() const {
  return below(root, "config");
}
Result<std::filesystem::path> FakeEnvironment::app_log_dir() const { return below(root, "logs"); }

std::optional<ChildEvent> FakeChildEvents::next() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  ChildEvent e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}
void FakeChildEvents::push(ChildEvent e) {
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(e));
  cv_.notify_all();
}
void FakeChildEvents::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

namespace {

class FakeChild final : public Child {
 public:
  FakeChild(std::shared_ptr<FakeChildRecord> r, std::mutex& mu) : r_(std::move(r)), mu_(mu) {}
  ~FakeChild() override {
    std::lock_guard lock(mu_);
    r_->dropped = true;
  }
  int pid() const override { return 4242; }
  Result<void> write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    if (!r_->fail_writes.empty()) return Fail(r_->fail_writes);
    r_->written += bytes;
    return Ok();
  }
  Result<void> kill() override {
    std::lock_guard lock(mu_);
    r_->killed = true;
    return Ok();
  }

 private:
  std::shared_ptr<FakeChildRecord> r_;
  std::mutex& mu_;
};

// Hands the shared event queue of a record to the shell.
class SharedEvents final : public ChildEvents {
 public:
  explicit SharedEvents(std::shared_ptr<FakeChildEvents> e) : e_(std::move(e)) {}
  std::optional<ChildEvent> next() override { return e_->next(); }

 private:
  std::shared_ptr<FakeChildEvents> e_;
};

}  // namespace

Result<std::filesystem::path> FakeProcesses::sidecar(const std::string& name) {
  if (!sidecar_error.empty()) return Fail(sidecar_error);
  return std::filesystem::path("/fake/bin") / name;
}

Result<Spawned> FakeProcesses::spawn(const std::filesystem::path& program,
                                     const std::vector<std::string>& args) {
  auto r = std::make_shared<FakeChildRecord>();
  r->program = program;
  r->args = args;
  if (on_spawn) {
    if (auto ok = on_spawn(*r); !ok) return Fail(ok.error());
  }
  {
    std::lock_guard lock(mu_);
    children_.push_back(r);
  }
  Spawned s;
  s.child = std::make_unique<FakeChild>(r, mu_);
  s.events = std::make_unique<SharedEvents>(r->events);
  return s;
}

Result<Output> FakeProcesses::output(const std::filesystem::path& program,
                                     const std::vector<std::string>& args) {
  {
    std::lock_guard lock(mu_);
    outputs_.push_back(args);
  }
  if (on_output) return on_output(program, args);
  return Fail("no program");
}

Result<Output> FakeProcesses::output_killable(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::function<void(std::unique_ptr<Child>)>& started) {
  auto r = std::make_shared<FakeChildRecord>();
  r->program = program;
  r->args = args;
  {
    std::lock_guard lock(mu_);
    output_runs_.push_back(r);
  }
  if (started) started(std::make_unique<FakeChild>(r, mu_));
  return output(program, args);
}

std::vector<std::shared_ptr<FakeChildRecord>> FakeProcesses::output_runs() const {
  std::lock_guard lock(mu_);
  return output_runs_;
}

std::vector<std::shared_ptr<FakeChildRecord>> FakeProcesses::children() const {
  std::lock_guard lock(mu_);
  return children_;
}
std::vector<std::vector<std::string>> FakeProcesses::outputs() const {
  std::lock_guard lock(mu_);
  return outputs_;
}

Result<void> FakeOpener::open_url(const std::string& url) {
  std::lock_guard lock(mu_);
  opened_.push_back(url);
  if (!fail.empty()) return Fail(fail);
  return Ok();
}
Result<void> FakeOpener::open_path(const std::filesystem::path& path) {
  return open_url("file://" + path.string());
}
std::vector<std::string> FakeOpener::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

Result<void> FakeShortcuts::register_shortcut(const std::string& accelerator) {
  if (loop != nullptr) loop->require_main("register_shortcut");
  if (!fail.empty()) return Fail(fail);
  registered.push_back(accelerator);
  return Ok();
}
void FakeShortcuts::press(const std::string& accelerator, ShortcutState state) {
  if (handler) handler(accelerator, state);
}

Result<void> FakeNotifications::show(const std::string& title, const std::string& body) {
  if (!fail.empty()) return Fail(fail);
  std::lock_guard lock(mu_);
  shown_.emplace_back(title, body);
  return Ok();
}
std::vector<std::pair<std::string, std::string>> FakeNotifications::shown() const {
  std::lock_guard lock(mu_);
  return shown_;
}

Result<void> FakeTray::create(TraySettings settings) {
  if (loop != nullptr) loop->require_main("the tray");
  if (!fail.empty()) return Fail(fail);
  made = std::move(settings);
  return Ok();
}

std::expected<std::optional<std::string>, CredentialError> FakeCredentials::get_password(
    const std::string& service, const std::string& account) {
  std::lock_guard lock(mu_);
  if (fail_get) return std::unexpected(*fail_get);
  auto it = entries.find({service, account});
  if (it == entries.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}
std::expected<void, CredentialError> FakeCredentials::set_password(const std::string& service,
                                                                   const std::string& account,
                                                                   const std::string& password) {
  std::lock_guard lock(mu_);
  if (fail_set) return std::unexpected(*fail_set);
  entries[{service, account}] = password;
  return {};
}
std::expected<void, CredentialError> FakeCredentials::add_password(const std::string& service,
                                                                   const std::string& account,
                                                                   const std::string& password) {
  std::lock_guard lock(mu_);
  if (fail_set) return std::unexpected(*fail_set);
  if (!entries.emplace(std::pair{service, account}, password).second)
    return std::unexpected(
        CredentialError{CredentialError::Kind::Failed, Error("the entry exists already")});
  return {};
}

Result<std::optional<Release>> FakeUpdater::check(const UpdateRequest& request) {
  {
    std::lock_guard lock(mu_);
    checks_.push_back(request);
  }
  if (on_check) return on_check(request);
  return std::optional<Release>();
}
Result<void> FakeUpdater::download_and_install(
    const Release& release,
    const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_chunk,
    const std::function<void()>& on_downloaded) {
  if (on_install) return on_install(release, on_chunk, on_downloaded);
  return Fail("no update server");
}
std::vector<UpdateRequest> FakeUpdater::checks() const {
  std::lock_guard lock(mu_);
  return checks_;
}

// ---- platform ----

FakePlatform::FakePlatform() : loop_(*this) {
  shortcuts_fake.loop = &loop_;
  tray_fake.loop = &loop_;
}

void FakePlatform::require(const char* facility) const {
  for (const auto& f : installed)
    if (f == facility) return;
  std::fprintf(stderr, "the %s facility was used without being installed\n", facility);
  std::abort();
}

void FakePlatform::install_single_instance(SecondInstanceHandler on_second) {
  installed.push_back("single_instance");
  on_second_ = std::move(on_second);
}
void FakePlatform::install_log(LogSettings settings) {
  installed.push_back("log");
  log_settings = settings;
  log.level_ = settings.level;
}
void FakePlatform::install_processes() { installed.push_back("processes"); }
void FakePlatform::install_opener() { installed.push_back("opener"); }
void FakePlatform::install_window_state(WindowStateSettings settings) {
  installed.push_back("window_state");
  window_state_settings = std::move(settings);
}
void FakePlatform::install_global_shortcuts(ShortcutHandler handler) {
  installed.push_back("global_shortcuts");
  shortcuts_fake.handler = std::move(handler);
}
void FakePlatform::install_updater() { installed.push_back("updater"); }
void FakePlatform::install_notifications() { installed.push_back("notifications"); }

void FakePlatform::set_command_handler(CommandHandler handler) {
  hooks.push_back("command_handler");
  commands_ = std::move(handler);
}
void FakePlatform::set_setup(SetupStep setup) {
  hooks.push_back("setup");
  setup_ = std::move(setup);
}
void FakePlatform::set_window_event_handler(WindowEventHandler handler) {
  hooks.push_back("window_events");
  window_events_ = std::move(handler);
}

Processes& FakePlatform::processes() {
  require("processes");
  if (processes_override) return *processes_override;
  return processes_fake;
}
Opener& FakePlatform::opener() {
  require("opener");
  return opener_fake;
}
GlobalShortcuts& FakePlatform::shortcuts() {
  require("global_shortcuts");
  return shortcuts_fake;
}
Updater& FakePlatform::updater() {
  require("updater");
  return updater_fake;
}
Notifications& FakePlatform::notifications() {
  require("notifications");
  return notifications_fake;
}

Result<Built> FakePlatform::build(AppConfig c) {
  if (built_) return Fail("the application is built already");
  config = std::move(c);
  built_ = true;
  if (another_instance_runs) {
    handed_over.push_back(env.command_line);
    return Built::HandedOver;
  }
  return Built::Primary;
}

Result<int> FakePlatform::run(RunEventHandler on_event) {
  if (!built_) return Fail("the application is not built");
  on_event_ = std::move(on_event);
  if (setup_) {
    if (auto r = setup_(); !r) return Fail(r.error());
  }
  run_events.push_back(RunEvent::Ready);
  if (on_event_) on_event_(RunEvent::Ready);
  drain();
  return exit_status_.value_or(-1);
}

bool FakePlatform::drain() {
  loop_.require_main("posted work");
  bool any = false;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(posted_mu_);
      if (posted_.empty()) return any;
      task = std::move(posted_.front());
      posted_.pop_front();
    }
    task();
    any = true;
  }
}

void FakePlatform::request_exit(int status, bool restart) {
  if (exiting_) return;
  exiting_ = true;
  status_ = status;
  restart_ = restart;
  run_events.push_back(RunEvent::ExitRequested);
  if (on_event_) on_event_(RunEvent::ExitRequested);
  std::map<std::string, std::shared_ptr<FakeWindow>> gone;
  {
    std::lock_guard lock(windows_mu_);
    gone.swap(windows_);
  }
  for (auto& [label, w] : gone) {
    std::lock_guard lock(w->mu_);
    w->destroyed_ = true;
    w->visible_ = false;
  }
  run_events.push_back(RunEvent::Exit);
  if (on_event_) on_event_(RunEvent::Exit);
  clock_.stop();
  std::lock_guard lock(posted_mu_);
  exit_status_ = status_;
  posted_.clear();
}

void FakePlatform::window_destroyed(const std::string& label) {
  bool none = false;
  {
    std::lock_guard lock(windows_mu_);
    windows_.erase(label);
    none = windows_.empty();
  }
  if (none && !exiting_) loop_.exit(0);
}

Result<std::shared_ptr<Window>> FakePlatform::create_window(WindowSettings settings) {
  if (!built_) return Fail("the application is not built");
  if (!loop_.on_main_thread()) return Fail("windows are made on the main thread");
  if (!fail_window.empty()) return Fail(fail_window);
  std::lock_guard lock(windows_mu_);
  if (windows_.contains(settings.label))
    return Fail(fmt::format("a window labelled {} exists", settings.label));
  std::string label = settings.label;
  auto w = std::make_shared<FakeWindow>(*this, std::move(settings));
  if (window_state_settings) {
    if (auto it = saved_windows.find(label); it != saved_windows.end())
      w->size_ = it->second.inner_size;
  }
  windows_[label] = w;
  return std::shared_ptr<Window>(w);
}

std::shared_ptr<Window> FakePlatform::window(const std::string& label) {
  return fake_window(label);
}

std::shared_ptr<FakeWindow> FakePlatform::fake_window(const std::string& label) {
  std::lock_guard lock(windows_mu_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return nullptr;
  return it->second;
}

Result<std::string> FakePlatform::invoke(const std::string& label, const std::string& command,
                                         const std::string& args_json) {
  auto w = fake_window(label);
  if (!w) return Fail("no window " + label);
  CommandCall call{label, w->url(), command, args_json};
  AccessTable table = config ? config->access : AccessTable{};
  if (!permits(table, call.window_label, call.page_url, call.command))
    return Fail(command_not_allowed_text(command));
  std::optional<Result<std::string>> answer;
  if (commands_) answer = commands_(call);
  if (!answer) return Fail(command_not_found_text(command));
  return *answer;
}

void FakePlatform::second_start(std::vector<std::string> args, std::string cwd) {
  if (on_second_) on_second_(args, cwd);
}

}  // namespace quillo::platform::fake
