// One running instance per user: a second start hands its arguments over.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace quillo::platform {

// Runs in the running instance, on the main thread, for every second start:
// the second start's arguments (program path first) and working folder.
using SecondInstanceHandler =
    std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

}  // namespace quillo::platform
