// Child processes whose events the test pushes.
#include "platform/fake/fake_platform.h"

namespace quillo::platform::fake {

// Child processes played in memory: spawn and output_killable make a FakeChildRecord, list it for
// the test and give the shell a FakeChild that writes into the same record. Events run the other
// way, from push through the record's queue to a reader blocked in next. Each FakeChild borrows
// the mutex of the FakeProcesses that made it, which must therefore outlive it.
std::optional<ChildEvent> FakeChildEvents::next() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !queue_.empty(); });
  // closed_ only ends the wait: events queued before close are still handed out, and nullopt comes
  // once the queue is empty.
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
    // A failing write leaves written as it was.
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
  // Runs before the record is listed and without mu_ held, so a refused spawn never shows up in
  // children().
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
    // Noted before on_output runs, so failed runs count too.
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
  // mu_ must be free here: the callback may drop the child at once, and ~FakeChild locks it.
  if (started) started(std::make_unique<FakeChild>(r, mu_));
  // A kill made in started only marks the record; the run goes on, and output adds its arguments
  // to outputs_ as well.
  return output(program, args);
}

std::vector<std::shared_ptr<FakeChildRecord>> FakeProcesses::output_runs() const {
  std::lock_guard lock(mu_);
  return output_runs_;
}

// The list is a copy but its records are shared, so later writes and kills show through it.
std::vector<std::shared_ptr<FakeChildRecord>> FakeProcesses::children() const {
  std::lock_guard lock(mu_);
  return children_;
}
std::vector<std::vector<std::string>> FakeProcesses::outputs() const {
  std::lock_guard lock(mu_);
  return outputs_;
}

}  // namespace quillo::platform::fake
