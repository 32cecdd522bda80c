// A stand-in service of the tests (a Python/Gio script on the session bus):
// started with the system interpreter, read line by line, killed at the end.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/processes.h"

namespace quillo::testing {

class StandIn {
 public:
  explicit StandIn(std::vector<std::string> args) {
    auto spawned = processes_.spawn("/usr/bin/python3", args);
    if (!spawned) {
      ADD_FAILURE() << spawned.error().Text();
      return;
    }
    child_ = std::move(spawned->child);
    events_ = std::move(spawned->events);
  }
  ~StandIn() {
    if (child_) (void)child_->kill();
  }
  // The next line it printed (its standard error goes to the test's), "" once it ended.
  std::string line() {
    while (events_) {
      auto e = events_->next();
      if (!e) break;
      if (e->kind == platform::ChildEvent::Kind::Stdout) return e->text;
      if (e->kind == platform::ChildEvent::Kind::Stderr)
        std::fprintf(stderr, "%s\n", e->text.c_str());
    }
    return "";
  }
  // Ends it and gives the lines it printed that were not read yet.
  std::vector<std::string> rest() {
    if (child_) (void)child_->kill();
    child_.reset();
    std::vector<std::string> lines;
    while (events_) {
      auto e = events_->next();
      if (!e) break;
      if (e->kind == platform::ChildEvent::Kind::Stdout) lines.push_back(e->text);
    }
    events_.reset();
    return lines;
  }
  // Writes one line to its standard input.
  bool write(const std::string& line) {
    return child_ && static_cast<bool>(child_->write(line + "\n"));
  }

 private:
  platform::posix::PosixProcesses processes_;
  std::unique_ptr<platform::Child> child_;
  std::unique_ptr<platform::ChildEvents> events_;
};

}  // namespace quillo::testing
