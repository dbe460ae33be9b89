/*
 * Turns the argument list into a ParsedFlags, walking it once from left to right. Each option is
 * split into a name and an optional value, then matched by name; a bad option or a help request
 * ends the walk at once with a message that ends in the usage text. The returned strings are built
 * fresh, so the result does not depend on args afterwards.
 */
#include "app/flags.h"

#include <fmt/format.h>

#include "core/quote.h"

namespace bl::app {
namespace {

constexpr std::string_view kConfigHelp = "path to config file (default: $XDG_CONFIG_HOME/brassleaf/config.json)";
constexpr std::string_view kSetupHelp = "re-run setup to change the server or password storage";

// Accepts exactly these spellings, so "tRUE" or "yes" is refused; out is written only on success.
bool ParseBool(std::string_view s, bool* out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) {
      *out = true;
      return true;
    }
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) {
      *out = false;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string Usage(std::string_view program) {
  return fmt::format(
      "Usage of {}:\n"
      "  -config string\n"
      "    \t{}\n"
      "  -setup\n"
      "    \t{}\n",
      program, kConfigHelp, kSetupHelp);
}

ParsedFlags ParseFlags(std::string_view program, const std::vector<std::string>& args) {
  ParsedFlags r;
  auto fail = [&](std::string problem) {
    r.outcome = ParsedFlags::Outcome::kError;
    r.message = problem + "\n" + Usage(program);
    // Returns a copy of r, so options accepted before the bad one stay set in flags.
    return r;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-') break;  // the first non-option ends the options
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--"
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(fmt::format("bad flag syntax: {}", s));
    bool has_value = false;
    std::string_view value;
    // Splits at the first '=' only: "-config=a=b" gives the name "config" and the value "a=b".
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "setup") {
      // A bare switch never takes the next argument: in "-setup false", setup becomes true and
      // "false" ends the options.
      bool on = true;
      if (has_value && !ParseBool(value, &on)) {
        return fail(fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), name));
      }
      r.flags.setup = on;
    } else if (name == "config") {
      if (!has_value) {
        if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
        // The next argument is taken whatever it looks like, even with a leading dash, and the
        // increment keeps the loop from parsing it again.
        value = args[++i];
      }
      r.flags.config = std::string(value);
    } else if (name == "h" || name == "help") {
      r.outcome = ParsedFlags::Outcome::kHelp;
      r.message = Usage(program);
      return r;
    } else {
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
  }
  return r;
}

}  // namespace bl::app
