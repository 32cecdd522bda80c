// Child processes on POSIX: posix_spawn with three pipes and a pidfd, each
// child the leader of a process group of its own.
//
// Each child's events are read by the one caller of `next()`, which polls the
// two output pipes and the process's pidfd: no reader thread. When the pidfd
// reports the exit, what the pipes still hold is drained without waiting (a
// grandchild that kept the pipes open cannot hold the exit back), the process
// is reaped and Terminated is the last event. An event stream dropped before
// that leaves the reaping to a waiter thread of its own, so no child stays a
// zombie. `kill` signals through the pidfd, so it never reaches another
// process that got the same pid later, and its process group while the child
// is not yet reaped (the group's id is the child's pid, which stays taken until
// then).
//
// Standard input: `write` queues (up to kMaxQueuedInput bytes) and one writer
// thread per child, started at the first write, writes the queue in order.
// The thread ends at the first failed write, or once the handle is dropped and
// the queue is written; it then closes the input. A child that accepts none of
// its input for the input time limit is taken for hung: the writer kills it,
// its event stream gets an Error event saying so before its Terminated, and
// every later write fails.
#pragma once

#include <chrono>
#include <cstddef>

#include "platform/process.h"

namespace quillo::platform::posix {

// How long a child may accept none of the input waiting for it.
inline constexpr std::chrono::milliseconds kInputTimeLimit{10000};
// The most bytes queued for one child's standard input.
inline constexpr std::size_t kMaxQueuedInput = std::size_t{16} << 20;

class PosixProcesses final : public Processes {
 public:
  // Ignores SIGPIPE for the process: a write to a child that has gone fails
  // with EPIPE instead of ending the shell. `input_limit` replaces
  // kInputTimeLimit (tests).
  explicit PosixProcesses(std::chrono::milliseconds input_limit = kInputTimeLimit);
  Result<std::filesystem::path> sidecar(const std::string& name) override;
  Result<Spawned> spawn(const std::filesystem::path& program,
                        const std::vector<std::string>& args) override;
  Result<Output> output(const std::filesystem::path& program,
                        const std::vector<std::string>& args) override;
  Result<Output> output_killable(
      const std::filesystem::path& program, const std::vector<std::string>& args,
      const std::function<void(std::unique_ptr<Child>)>& started) override;

 private:
  std::chrono::milliseconds input_limit_;
};

// The folder of the running executable (from /proc/self/exe).
Result<std::filesystem::path> executable_dir();

}  // namespace quillo::platform::posix
