#include "vault/parallel.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <thread>

#include "base/thread_annotations.h"

namespace quillo::vault {

namespace {

// Beyond a few threads the memory bus, not the cipher, sets the pace.
constexpr unsigned kMaxThreads = 4;
// Fewer calls than this are not worth the pool's wake-ups.
constexpr std::size_t kMinParallel = 4;

struct PoolJob {
  const std::function<void(std::size_t)>* fn = nullptr;
  std::size_t n = 0;
  std::atomic<std::size_t> next{0};
  std::size_t active = 0;  // pool threads inside Work; guarded by the pool's mutex
};

void Work(PoolJob& job) {
  for (;;) {
    std::size_t i = job.next.fetch_add(1);
    if (i >= job.n) return;
    (*job.fn)(i);
  }
}

class Pool {
 public:
  explicit Pool(unsigned threads) {
    for (unsigned i = 0; i < threads; ++i) std::thread([this] { Loop(); }).detach();
  }

  void Run(PoolJob& job) {
    Start(job, true);
    Finish(job);
  }

  // Wakes every idle thread for a job whose caller waits for it, or one for
  // a job that has time until Finish: each wake-up costs the caller a system
  // call, and one thread seals a batch well before the next one comes.
  void Start(PoolJob& job, bool all) {
    {
      MutexLock l(mu_);
      queue_.push_back(&job);
    }
    if (all) {
      ready_.notify_all();
    } else {
      ready_.notify_one();
    }
  }

  void Finish(PoolJob& job) {
    Work(job);
    MutexLock l(mu_);
    // No pool thread may pick the job up once it returns.
    if (auto it = std::find(queue_.begin(), queue_.end(), &job); it != queue_.end()) {
      queue_.erase(it);
    }
    while (job.active != 0) idle_.wait(l);
  }

 private:
  void Loop() {
    MutexLock l(mu_);
    for (;;) {
      while (queue_.empty()) ready_.wait(l);
      PoolJob* job = queue_.front();
      if (job->next.load() >= job->n) {
        queue_.pop_front();
        continue;
      }
      ++job->active;
      l.unlock();
      Work(*job);
      l.lock();
      if (--job->active == 0) idle_.notify_all();
    }
  }

  Mutex mu_;  // also guards each queued job's `active`
  CondVar ready_, idle_;
  std::deque<PoolJob*> queue_ QUILLO_GUARDED_BY(mu_);
};

Pool& ThePool() {
  // Never destroyed: its threads may still wait on it while the process exits.
  static Pool* pool =
      new Pool(std::clamp(std::thread::hardware_concurrency(), 2u, kMaxThreads) - 1);
  return *pool;
}

}  // namespace

struct ParallelBatch::Job : PoolJob {};

ParallelBatch::ParallelBatch(std::size_t n, std::function<void(std::size_t)> fn)
    : fn_(std::move(fn)), job_(std::make_unique<Job>()) {
  job_->fn = &fn_;
  job_->n = n;
  if (n > 0) ThePool().Start(*job_, false);
}

ParallelBatch::~ParallelBatch() { Wait(); }

void ParallelBatch::Wait() {
  if (!job_) return;
  if (job_->n > 0) ThePool().Finish(*job_);
  job_.reset();
}

void ParallelFor(std::size_t n, const std::function<void(std::size_t)>& fn) {
  // A few calls run here: waking pool threads costs about as much as one
  // chunk, and requests served at once already keep the cores busy, so
  // handing small files to the shared pool only makes them wait for each
  // other.
  if (n < kMinParallel) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  PoolJob job;
  job.fn = &fn;
  job.n = n;
  ThePool().Run(job);
}

}  // namespace quillo::vault
