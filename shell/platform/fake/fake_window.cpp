// The fake window: records every operation, plays the page and the user.
#include "platform/fake/fake_platform.h"

#include <algorithm>

namespace quillo::platform::fake {

// A window kept as plain state under mu_. Operations called off the main thread are posted to the
// loop and return at once; on it, they pass through record and then change the state. The page and
// user methods call the shell's hooks directly, and most of the test's getters drain the loop
// first so that posted work shows. Hooks and platform callbacks run with mu_ released, since they
// may call back into the window.
FakeWindow::FakeWindow(FakePlatform& p, WindowSettings settings)
    : p_(p), settings_(std::move(settings)), url_(settings_.url), size_(settings_.inner_size) {
  visible_ = settings_.visible;
  // A window created hidden never starts focused, whatever its settings ask.
  focused_ = settings_.focused && settings_.visible;
}

// Logs the call before checking, so refused operations appear in calls() too. A destroyed window
// reports that ahead of any error set by fail_operations. Takes mu_ itself, so callers lock only
// after it returns.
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

// Off the main thread this does nothing, and the getter reads the state as it stands.
void FakeWindow::settle() const {
  if (p_.loop_.on_main_thread()) p_.drain();
}

// False means the caller is on the main thread and must do the work itself; true means op is
// queued and will call the same method again from the loop.
bool FakeWindow::posted(std::function<void(FakeWindow&)> op) {
  if (p_.loop_.on_main_thread()) return false;
  p_.loop_.post([&p = p_, label = settings_.label, op = std::move(op)] {
    // Looked up by label when the task runs, not held by pointer: a window gone by then is
    // skipped.
    if (auto w = p.fake_window(label)) op(*w);
  });
  return true;
}

Result<void> FakeWindow::navigate(const std::string& url) {
  // Ok here means queued, not done: the result of the later run is discarded.
  if (posted([url](FakeWindow& w) { (void)w.navigate(url); })) return Ok();
  if (auto r = record("navigate"); !r) return r;
  {
    std::lock_guard lock(mu_);
    navigations_.push_back(url);
    url_ = url;
  }
  // url_ is already set, so the hook sees the new address. on_navigation is not asked, unlike in
  // page_navigates.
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
    // Failure reaches the caller through done, as there is no return value.
    if (done) done(Fail(r.error()));
    return;
  }
  {
    std::lock_guard lock(mu_);
    scripts_.push_back(script);
  }
  // With no answer_script set, every script evaluates to the JSON text null.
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
  // A hidden window cannot keep the focus; show does not give it back, only set_focus does.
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
  // Takes the same path as a user's close, so the shell can still prevent it; the result is Ok
  // either way.
  user_closes();
  return Ok();
}

Result<void> FakeWindow::set_size(Size size) {
  if (posted([size](FakeWindow& w) { (void)w.set_size(size); })) return Ok();
  if (auto r = record("set_size"); !r) return r;
  std::lock_guard lock(mu_);
  // Each side is raised on its own: with a minimum of 400x300, a request for 200x500 gives
  // 400x500.
  if (settings_.min_inner_size) {
    size.width = std::max(size.width, settings_.min_inner_size->width);
    size.height = std::max(size.height, settings_.min_inner_size->height);
  }
  size_ = size;
  return Ok();
}

Result<Geometry> FakeWindow::geometry() const {
  // The answer is needed at once, so this fails off the main thread where the other operations
  // would post.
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

// Holds for every later operation that goes through record; an empty text lifts it.
void FakeWindow::fail_operations(std::string error) {
  std::lock_guard lock(mu_);
  fail_ = std::move(error);
}

bool FakeWindow::page_navigates(const std::string& url) {
  return page_navigates(Navigation{url, Navigation::Frame::Top, false});
}

bool FakeWindow::page_navigates(const Navigation& navigation) {
  const std::string& url = navigation.url;
  // Without a hook every navigation is allowed.
  bool allowed = !settings_.hooks.on_navigation || settings_.hooks.on_navigation(navigation);
  if (!allowed) return false;
  // A subframe leaves the window's own URL alone and reports no page load.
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

// Reports a load at any stage without asking on_navigation.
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
  // A second close sends no events. destroyed() also drains the loop when on the main thread, so
  // operations posted earlier run first.
  if (destroyed()) return false;
  WindowEvent e;
  e.kind = WindowEvent::Kind::CloseRequested;
  if (p_.window_events_) p_.window_events_(*this, e);
  // A prevented close leaves the window as it was.
  if (e.prevent_close) return false;
  {
    std::lock_guard lock(mu_);
    // Set before the Destroyed event, so its handler already finds the window closed and
    // operations on it fail.
    destroyed_ = true;
    visible_ = false;
  }
  WindowEvent gone;
  gone.kind = WindowEvent::Kind::Destroyed;
  if (p_.window_events_) p_.window_events_(*this, gone);
  // The platform drops its reference: the test or the shell may hold the last one.
  std::string label = settings_.label;
  // The label is passed from a local copy because settings_ goes with the window if this drops the
  // last reference; touch no member after it.
  p_.window_destroyed(label);
  return true;
}

}  // namespace quillo::platform::fake
