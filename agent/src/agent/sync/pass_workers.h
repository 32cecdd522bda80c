// A bounded pool for the requests of one sync pass: at most `workers` calls
// run at once, and the first failure (or the end of the caller's context)
// stops the handing-out of further work.
#pragma once

#include <cstddef>
#include <functional>

#include "base/context.h"
#include "base/error.h"

namespace quillo::agent {

// Calls fn(i) for i = 0 ... n-1, in that order of hand-out, on up to `workers`
// threads of its own, and returns once every started call has returned.
//
// After the first call that fails no further index is handed out; calls
// already running finish. The result is that first failure, else the
// cancellation error when `ctx` ended before the pool was done (indices may
// then be left out), else success. fn only gets the index: it makes its
// requests under a context of its own choosing, so a failure stops the
// hand-out but does not break off requests other workers have started.
Result<void> parallel(const Context& ctx, int workers, std::size_t n,
                      const std::function<Result<void>(std::size_t)>& fn);

}  // namespace quillo::agent
