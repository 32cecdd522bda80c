// Reading and writing whole files in tests, and reading a socket to its end.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quillo::testing {

// The whole file; empty when it cannot be read.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates or replaces `path` (and its missing folders) with `data`.
inline void writeFile(const std::filesystem::path& path, std::string_view data) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Reads until the peer closes; bounded so that a fault fails instead of hanging.
inline std::string readToClose(int fd, int timeoutMs = 20000) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return out + "<no close>";
    ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k <= 0) return out;
    out.append(buf, static_cast<std::size_t>(k));
  }
}

}  // namespace quillo::testing
