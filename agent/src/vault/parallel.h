// A small pool of threads that seals and opens the chunks of one batch at
// the same time: one core's ChaCha20-Poly1305 is slower than the disk.
#pragma once

#include <cstddef>
#include <functional>

namespace quillo::vault {

// Runs fn(0) ... fn(n-1) on the pool's threads and the calling one, and
// returns when every call has returned. Calls may come from any number of
// threads at once; fn must not throw.
void ParallelFor(std::size_t n, const std::function<void(std::size_t)>& fn);

}  // namespace quillo::vault
