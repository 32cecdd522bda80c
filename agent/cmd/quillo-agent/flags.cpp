/*
 * Turns the agent's arguments into a Flags value and writes the matching help text. One table,
 * kOptions, drives both: parseFlags looks up each name there to learn what kind of value to
 * expect, and usage walks it to print a line per option. Parsing runs left to right and ends at
 * the first error or help request, so a caller has to check help and error before it uses the
 * flags, which may be only partly filled by then.
 */
#include "quillo-agent/flags.h"

#include <algorithm>
#include <charconv>
#include <optional>

#include "agent/services/config.h"
#include "base/strings.h"

namespace quillo::agent {

namespace {

enum class Kind { text, boolean, integer };

struct Option {
  std::string_view name;
  Kind kind;
  std::string_view help;
};

// A new row is recognised and listed by usage at once, but parseFlags stores values by fixed
// rules: a boolean needs its own name test there, a second text option would overwrite DataDir and
// a second integer Port.
constexpr Option kOptions[] = {
    {"data-dir", Kind::text, "where the agent keeps its settings and encrypted cache"},
    {"dev", Kind::boolean, "run without the desktop shell (development only)"},
    {"gen-key", Kind::boolean,
     "print a new cache key and exit (the shell keeps it in the keychain)"},
    {"port", Kind::integer, "listen on this port instead of the saved one"},
    {"version", Kind::boolean, "print the version and exit"},
};

const Option* find(std::string_view name) {
  for (const auto& o : kOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

std::optional<bool> parseBool(std::string_view s) {
  for (auto t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (auto f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// A signed integer in decimal, or with a 0x, 0o, 0b or leading-0 (octal) base.
std::optional<std::int64_t> parseInt(std::string_view s) {
  // The sign comes off before the base prefix, so -0x10 is read as 16 and then negated to -16.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    // 017 is read as 17 in base 8, which is 15; a lone 0 stays decimal, since stripping it would
    // leave nothing to read.
    base = 8;
    s.remove_prefix(1);
  }
  // Refuses a second sign, as in +-5 or 0x-5, and text that was empty or only a sign.
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  auto parsed = ParseInt<std::uint64_t>(s, base);
  if (!parsed) return std::nullopt;
  std::uint64_t v = *parsed;
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  // The negative side reaches one further than the positive: 9223372036854775808 passes with a
  // minus sign and is refused without one.
  if (v > kMax + (neg ? 1 : 0)) return std::nullopt;
  // That one magnitude does not fit in int64_t before it is negated, so it maps to INT64_MIN
  // directly.
  if (neg) return v == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(v);
  return static_cast<std::int64_t>(v);
}

}  // namespace

FlagParse parseFlags(const std::vector<std::string>& args) {
  FlagParse out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // the first argument that is no option
    std::size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the options
    std::string_view name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      out.error = "malformed option " + quote(a);
      return out;
    }
    std::optional<std::string> value;
    // Only the first = splits: -data-dir=a=b gives a=b, and -data-dir= gives an empty value, which
    // still counts as given.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    const Option* o = find(name);
    if (o == nullptr) {
      if (name == "h" || name == "help") {
        out.help = true;
        return out;
      }
      out.error = "unknown option -" + std::string(name);
      return out;
    }
    if (o->kind == Kind::boolean) {
      // A boolean does not take the next argument: in "-dev false" the option is switched on and
      // "false" ends the parsing. Switching it off needs the = form, as in -dev=false.
      bool v = true;
      if (value) {
        auto b = parseBool(*value);
        if (!b) {
          out.error = "option -" + std::string(name) + " takes true or false, not " + quote(*value);
          return out;
        }
        v = *b;
      }
      if (name == "dev") out.flags.Dev = v;
      if (name == "version") out.flags.Version = v;
      if (name == "gen-key") out.flags.GenKey = v;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        out.error = "option -" + std::string(name) + " needs a value";
        return out;
      }
      // Taken whatever it looks like, so a negative number works as a value; moving i on keeps it
      // from being read again as an option.
      value = args[++i];
    }
    if (o->kind == Kind::text) {
      out.flags.DataDir = *value;
    } else {
      auto n = parseInt(*value);
      if (!n) {
        out.error = "option -" + std::string(name) + " takes a whole number, not " + quote(*value);
        return out;
      }
      out.flags.Port = *n;
    }
  }
  return out;
}

std::string usage(std::string_view program) {
  // One line per option: its form, padded to one column, then its help and
  // what it is when not given.
  auto line = [](std::string form, const std::string& text) {
    // Pads to column 20 but keeps two blanks at least: a form of 16 characters is filled to 20,
    // one of 19 grows to 21.
    form.resize(std::max<std::size_t>(form.size() + 2, 20), ' ');
    return "  " + form + text + "\n";
  };
  std::string out = "usage: " + std::string(program) + " [options]\n\noptions (- or --):\n";
  for (const auto& o : kOptions) {
    std::string form = "-" + std::string(o.name);
    // Written out by hand to match the initial values in Flags; a changed default has to be
    // changed here too.
    std::string_view unset;
    switch (o.kind) {
      case Kind::text:
        form += " FOLDER";
        unset = "none";
        break;
      case Kind::integer:
        form += " NUMBER";
        unset = "0";
        break;
      case Kind::boolean:
        unset = "off";
        break;
    }
    out += line(form, std::string(o.help) + " [default: " + std::string(unset) + "]");
  }
  out += line("-h, -help", "show this text");
  return out;
}

}  // namespace quillo::agent
