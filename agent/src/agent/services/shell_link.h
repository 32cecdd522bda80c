// The agent's side of the line protocol while it runs: event lines out to the
// shell, and the shell's last update snapshot.
#pragma once

#include <string>

#include "base/io.h"
#include "base/json.h"
#include "base/thread_annotations.h"

namespace quillo::agent {

// Safe for any thread; its two locks guard different things and are never
// held together.
class ShellLink {
 public:
  // `out` (the agent's standard output, or a recorder in tests) outlives the
  // link; null: events go nowhere.
  explicit ShellLink(Writer* out) : out_(out) {}
  ShellLink(const ShellLink&) = delete;
  ShellLink& operator=(const ShellLink&) = delete;

  // Writes one event line; `ev` has its "type" set. Lines never interleave.
  void toShell(const JsonMap& ev);

  // The shell's last update snapshot as JSON text; empty when none.
  std::string updateSnapshot();
  void setUpdateSnapshot(std::string raw);

 private:
  Mutex writeMu_;  // serialises the event lines
  Writer* out_ QUILLO_PT_GUARDED_BY(writeMu_);
  Mutex updateMu_;
  std::string update_ QUILLO_GUARDED_BY(updateMu_);
};

}  // namespace quillo::agent
