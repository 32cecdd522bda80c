// The agent's command line: each option with one or two leading dashes, a
// value as the next argument or after "=", boolean options without a value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillo::agent {

struct Flags {
  std::string DataDir;
  bool Dev = false;
  std::int64_t Port = 0;
  bool Version = false;
  bool GenKey = false;
};

struct FlagParse {
  Flags flags;
  bool help = false;  // -h or -help was given
  std::string error;  // why the command line does not parse; empty when it does
};

// Parses the arguments after the program name. Parsing stops at the first
// argument that is not an option, and after "--".
FlagParse parseFlags(const std::vector<std::string>& args);

// Every option with its help text and default, one line feed at the end.
std::string usage(std::string_view program);

}  // namespace quillo::agent
