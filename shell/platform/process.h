// Child processes: start a program carried beside the shell, write to its
// standard input, read its standard output and error line by line, learn its
// exit, kill it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"

namespace quillo::platform {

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
// child's standard input; it does not kill the process.
class Child {
 public:
  virtual ~Child() = default;
  virtual int pid() const = 0;
  // Writes all of `bytes` to the child's standard input.
  virtual Result<void> write(std::string_view bytes) = 0;
  // Kills the process (SIGKILL) without waiting for it to end. Its Terminated
  // event still arrives on its event stream.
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
};

}  // namespace quillo::platform
