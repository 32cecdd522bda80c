// Child processes on POSIX: posix_spawn with three pipes and a pidfd.
//
// Each child's events are read by the one caller of `next()`, which polls the
// two output pipes and the process's pidfd: no reader thread. When the pidfd
// reports the exit, what the pipes still hold is drained without waiting (a
// grandchild that kept the pipes open cannot hold the exit back), the process
// is reaped and Terminated is the last event. `kill` signals through the pidfd,
// so it never reaches another process that got the same pid later.
#pragma once

#include "platform/process.h"

namespace quillo::platform::posix {

class PosixProcesses final : public Processes {
 public:
  // Ignores SIGPIPE for the process: a write to a child that has gone fails
  // with EPIPE instead of ending the shell.
  PosixProcesses();
  Result<std::filesystem::path> sidecar(const std::string& name) override;
  Result<Spawned> spawn(const std::filesystem::path& program,
                        const std::vector<std::string>& args) override;
  Result<Output> output(const std::filesystem::path& program,
                        const std::vector<std::string>& args) override;
};

// The folder of the running executable (from /proc/self/exe).
Result<std::filesystem::path> executable_dir();

}  // namespace quillo::platform::posix
