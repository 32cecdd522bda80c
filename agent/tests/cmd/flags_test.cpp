/*
 * Runs parseFlags over a table of argument lists and compares the error, the help mark and, after
 * a successful parse, the flag values. Each table entry becomes a test of its own, named after its
 * name field. A separate test pins the usage text.
 */
#include "quillo-agent/flags.h"

#include <gtest/gtest.h>

namespace quillo::agent {
namespace {

// The arguments leave out the program name. A case that should parse can stop after want, because
// help and error default to false and empty. The name becomes part of a test name, so it has to be
// unique and made of letters, digits and underscores.
struct FlagCase {
  const char* name;
  std::vector<std::string> args;
  Flags want;
  bool help = false;
  std::string error;
};

// The values are passed by position, so their order has to follow the fields of Flags; two swapped
// booleans would still compile.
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
  // After an error or a help request the flags are not compared, which is why those cases give {}
  // for want.
  if (!c.error.empty() || c.help) return;
  EXPECT_EQ(got.flags.DataDir, c.want.DataDir);
  EXPECT_EQ(got.flags.Dev, c.want.Dev);
  EXPECT_EQ(got.flags.Port, c.want.Port);
  EXPECT_EQ(got.flags.Version, c.want.Version);
  EXPECT_EQ(got.flags.GenKey, c.want.GenKey);
}

// An option that needs a value takes the next argument even if it starts with a dash, so
// --data-dir -x gives "-x". A boolean takes a value only after an equals sign, so in -dev rest the
// second word ends the options. Help wins over a bad option that follows it. Messages name a
// recognised or unknown option with one dash, however it was typed. The out-of-range port has
// twenty digits, more than a signed 64-bit integer can hold.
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
        FlagCase{"unknown", {"--bogus"}, {}, false, "unknown option -bogus"},
        FlagCase{"missing_value", {"--data-dir"}, {}, false, "option -data-dir needs a value"},
        FlagCase{"bad_port",
                 {"--port", "eighty"},
                 {},
                 false,
                 "option -port takes a whole number, not \"eighty\""},
        FlagCase{"port_out_of_range",
                 {"--port=99999999999999999999"},
                 {},
                 false,
                 "option -port takes a whole number, not \"99999999999999999999\""},
        FlagCase{"bad_boolean",
                 {"--dev=maybe"},
                 {},
                 false,
                 "option -dev takes true or false, not \"maybe\""},
        FlagCase{"three_dashes", {"---dev"}, {}, false, "malformed option \"---dev\""}),
    [](const auto& p) { return std::string(p.param.name); });

// The text is compared whole, so a new option or a change in wording, order or column spacing has
// to be made here too.
TEST(UsageTest, NamesEveryOptionWithHelpAndDefault) {
  EXPECT_EQ(
      usage("quillo-agent"),
      "usage: quillo-agent [options]\n"
      "\n"
      "options (- or --):\n"
      "  -data-dir FOLDER    where the agent keeps its settings and encrypted cache "
      "[default: none]\n"
      "  -dev                run without the desktop shell (development only) [default: off]\n"
      "  -gen-key            print a new cache key and exit (the shell keeps it in the "
      "keychain) [default: off]\n"
      "  -port NUMBER        listen on this port instead of the saved one [default: 0]\n"
      "  -version            print the version and exit [default: off]\n"
      "  -h, -help           show this text\n");
}

}  // namespace
}  // namespace quillo::agent
