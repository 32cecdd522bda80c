/*
 * Runs parseFlags over a table of argument lists and looks for set phrases in the text of usage. A
 * row gives the arguments and one wanted outcome: parsed flags, a request for help, or an error
 * text. One parameterized body checks all rows, comparing the flags only where neither help nor an
 * error is wanted.
 */
#include "agent/flags.h"

#include <gtest/gtest.h>

namespace quillo::agent {
namespace {

// The last two fields have defaults, so a row for a successful parse can end after its flags; help
// and error rows give {} for flags that are not compared.
struct FlagCase {
  const char* name;
  std::vector<std::string> args;
  Flags want;
  bool help = false;
  std::string error;
};

// Fills Flags by position, so the order has to follow that of its fields: two swapped booleans
// would still compile and test the wrong option.
Flags flags(std::string dir, bool dev = false, std::int64_t port = 0, bool version = false,
            bool genKey = false) {
  return Flags{dir, dev, port, version, genKey};
}

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }

class ParseFlagsTest : public ::testing::TestWithParam<FlagCase> {};

TEST_P(ParseFlagsTest, Parses) {
  const auto& c = GetParam();
  FlagParse got = parseFlags(c.args);
  EXPECT_EQ(got.error, c.error);
  EXPECT_EQ(got.help, c.help);
  // A failed parse or a help request promises nothing about the flags, so whatever was read before
  // it is not held against the row.
  if (!c.error.empty() || c.help) return;
  EXPECT_EQ(got.flags.DataDir, c.want.DataDir);
  EXPECT_EQ(got.flags.Dev, c.want.Dev);
  EXPECT_EQ(got.flags.Port, c.want.Port);
  EXPECT_EQ(got.flags.Version, c.want.Version);
  EXPECT_EQ(got.flags.GenKey, c.want.GenKey);
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores. A port may have a base prefix: 0x10 gives 16.
INSTANTIATE_TEST_SUITE_P(
    Forms, ParseFlagsTest,
    ::testing::Values(
        FlagCase{"nothing", {}, flags("")},
        FlagCase{"two_dashes_next_argument", {"--data-dir", "/d"}, flags("/d")},
        FlagCase{"one_dash_equals", {"-data-dir=/d"}, flags("/d")},
        FlagCase{"value_may_start_with_dash", {"--data-dir", "-x"}, flags("-x")},
        FlagCase{"booleans", {"-dev", "--version", "--gen-key"}, flags("", true, 0, true, true)},
        FlagCase{"boolean_with_value", {"--dev=false", "-version=1"}, flags("", false, 0, true)},
        FlagCase{"port_forms", {"--port", "8080"}, flags("", false, 8080)},
        FlagCase{"port_equals_negative", {"-port=-1"}, flags("", false, -1)},
        FlagCase{"port_hex", {"-port=0x10"}, flags("", false, 16)},
        FlagCase{"stops_at_first_non_option", {"-dev", "rest", "--bogus"}, flags("", true)},
        FlagCase{"stops_after_double_dash", {"--", "--bogus"}, flags("")},
        FlagCase{"help_short", {"-h"}, {}, true},
        FlagCase{"help_long", {"--help", "--bogus"}, {}, true},
        FlagCase{"unknown", {"--bogus"}, {}, false, "flag provided but not defined: -bogus"},
        FlagCase{"missing_value", {"--data-dir"}, {}, false, "flag needs an argument: -data-dir"},
        FlagCase{"bad_port",
                 {"--port", "eighty"},
                 {},
                 false,
                 "invalid value \"eighty\" for flag -port: parse error"},
        FlagCase{"port_out_of_range",
                 {"--port=99999999999999999999"},
                 {},
                 false,
                 "invalid value \"99999999999999999999\" for flag -port: parse error"},
        FlagCase{"bad_boolean",
                 {"--dev=maybe"},
                 {},
                 false,
                 "invalid boolean value \"maybe\" for -dev: parse error"},
        FlagCase{"three_dashes", {"---dev"}, {}, false, "bad flag syntax: ---dev"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(UsageTest, NamesEveryOptionWithHelpAndDefault) {
  std::string u = usage("quillo-agent");
  // Plain substrings, so order and layout stay free. The line feed in "-dev\n" shows that a
  // boolean is listed without a type word, unlike "-port int".
  for (const char* want :
       {"-data-dir string", "where the agent keeps its settings and encrypted cache", "-dev\n",
        "run without the desktop shell (development only)", "-port int",
        "listen on this port instead of the saved one", "(default 0)", "-version\n",
        "print the version and exit", "-gen-key\n",
        "print a new cache key and exit (the shell keeps it in the keychain)"}) {
    EXPECT_NE(u.find(want), std::string::npos) << want;
  }
}

}  // namespace
}  // namespace quillo::agent
