#include "agent/services/shell_link.h"

#include "shellproto/messages.h"

namespace quillo::agent {

void ShellLink::toShell(const JsonMap& ev) {
  if (out_ == nullptr) return;
  std::string line = shellproto::eventLine(ev);
  MutexLock lock(writeMu_);
  // A shell that went away is no reason to stop serving.
  (void)out_->Write(line);
}

std::string ShellLink::updateSnapshot() {
  MutexLock lock(updateMu_);
  return update_;
}

void ShellLink::setUpdateSnapshot(std::string raw) {
  MutexLock lock(updateMu_);
  update_ = std::move(raw);
}

}  // namespace quillo::agent
