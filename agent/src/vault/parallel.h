// A small pool of threads that seals and opens the chunks of one batch at
// the same time: one core's ChaCha20-Poly1305 is slower than the disk.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace quillo::vault {

// Runs fn(0) ... fn(n-1) on the pool's threads and the calling one (a few
// calls on the calling one alone), and returns when every call has returned.
// Calls may come from any number of threads at once; fn must not throw.
void ParallelFor(std::size_t n, const std::function<void(std::size_t)>& fn);

// The same calls, started at once on one idle pool thread (others that come
// free join in) and finished by Wait, so that the caller goes on with other
// work meanwhile. Wait (or the destructor) runs what no pool thread has taken
// yet on the calling thread, so the calls end even when the pool's threads
// are all busy elsewhere.
class ParallelBatch {
 public:
  ParallelBatch(std::size_t n, std::function<void(std::size_t)> fn);
  ~ParallelBatch();
  ParallelBatch(const ParallelBatch&) = delete;
  ParallelBatch& operator=(const ParallelBatch&) = delete;
  // Returns once every call has returned; later calls return at once.
  void Wait();

  struct Job;

 private:
  std::function<void(std::size_t)> fn_;
  std::unique_ptr<Job> job_;
};

}  // namespace quillo::vault
