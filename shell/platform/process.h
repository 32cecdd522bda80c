// Child processes: start a program carried beside the shell, write to its
// standard input, read its standard output and error line by line, learn its
// exit, kill it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace quillo::platform {

// The longest line a child's event stream delivers. A longer line is cut: its
// first kMaxLineBytes bytes come as the line, an Error event says that it was
// cut, and the rest of it, up to its "\n", is dropped.
inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;

// One event of a child, in the order the process produced them per stream.
// Lines are the raw bytes without their "\n" (a final line without one is
// delivered too); they need not be UTF-8.
struct ChildEvent {
  enum class Kind {
    Stdout,      // `text`: one line of standard output
    Stderr,      // `text`: one line of standard error
    Error,       // `text`: the facility could not read or wait (not fatal)
    Terminated,  // `code`: the exit status, none when a signal ended it; the last event
  };
  Kind kind = Kind::Stdout;
  std::string text;
  std::optional<int> code;
};

// The events of one child, delivered one by one to one reader.
class ChildEvents {
 public:
  virtual ~ChildEvents() = default;
  // Blocks until the next event; nullopt when the stream has ended (after
  // Terminated, or when the facility gives up). Call from a task, never from
  // the main thread.
  virtual std::optional<ChildEvent> next() = 0;
};

// The running child. Destroying the handle closes the shell's end of the
// child's standard input (once what was queued for it is written); it does not
// kill the process. Any thread; never blocks on the child.
class Child {
 public:
  virtual ~Child() = default;
  virtual int pid() const = 0;
  // Queues all of `bytes` for the child's standard input and returns without
  // waiting for the child to read them; queued bytes are written in order, so
  // the bytes of one call never interleave with another's. Fails at once, and
  // queues nothing, when the input is closed, an earlier write failed, or too
  // much is waiting already. What a facility does with a child that does not
  // read is said by the facility.
  virtual Result<void> write(std::string_view bytes) = 0;
  // Kills the process and the processes it started in its process group
  // (SIGKILL), without waiting for them to end. Its Terminated event still
  // arrives on its event stream.
  virtual Result<void> kill() = 0;
};

struct Spawned {
  std::unique_ptr<Child> child;
  std::unique_ptr<ChildEvents> events;
};

// What a program run to completion printed.
struct Output {
  std::optional<int> code;  // none when a signal ended it
  std::string stdout_text;  // every line followed by "\n"
  std::string stderr_text;  // the same for standard error
};

class Processes {
 public:
  virtual ~Processes() = default;
  // The path of the program `name` carried beside the shell's executable, or
  // the reason it cannot be used (missing, not executable).
  virtual Result<std::filesystem::path> sidecar(const std::string& name) = 0;
  // Starts `program` with exactly `args` and piped standard input, output and
  // error. The child inherits the shell's environment.
  virtual Result<Spawned> spawn(const std::filesystem::path& program,
                                const std::vector<std::string>& args) = 0;
  // Runs `program` to its end with piped streams (standard input closed at
  // once) and collects its output. No time limit.
  virtual Result<Output> output(const std::filesystem::path& program,
                                const std::vector<std::string>& args) = 0;
  // The same, but `started` is first given the running program's handle (its
  // standard input already closed) on the calling thread, so that another
  // thread may kill it meanwhile. By default output(), which hands out none.
  virtual Result<Output> output_killable(
      const std::filesystem::path& program, const std::vector<std::string>& args,
      const std::function<void(std::unique_ptr<Child>)>& started) {
    (void)started;
    return output(program, args);
  }
};

}  // namespace quillo::platform
