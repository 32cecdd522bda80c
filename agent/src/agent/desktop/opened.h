// Copies of documents opened with the system's application: their names,
// the opening, and the removal of old copies from the data directory.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/ticker.h"
#include "base/time.h"

namespace quillo::agent {

// The folder of the copies, inside the data directory.
inline constexpr std::string_view kOpenedDir = "opened";

// A file name without the characters that file systems refuse (those below
// U+0020 and <>:"/\|?*, each made "_"), without dots and spaces at its ends,
// of at most 120 characters and 255 bytes (cut between characters) with its
// extension kept; "document" when nothing is left.
std::string safeName(std::string_view name);

// Starts the desktop's default application for `path` (passed as one
// argument, no shell involved) without waiting for it; a waiter collects
// its end. An error only when the program cannot be started.
Result<void> openWithSystem(const std::string& path);

// Removes the entries of "<dataDir>/opened" last changed more than an hour
// before `now`, with everything inside them. Failures are skipped.
void cleanOpened(Env& env, const std::string& dataDir, Time now);

// How often a running agent removes the copies that have had their hour.
inline constexpr auto kCleanOpenedEvery = std::chrono::minutes(10);

// cleanOpened at every tick of `ticks`, with the time `now` gives, until
// `ctx` ends.
void keepOpenedClean(const Context& ctx, Env& env, const std::string& dataDir, Ticker& ticks,
                     const std::function<Time()>& now);

}  // namespace quillo::agent
