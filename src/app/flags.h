// The command line: two options, parsed the way the usual Unix tools of
// this kind do it (one or two dashes, "=value" or the next argument, a
// switch alone or with "=true"/"=false", stop at the first non-option or
// after "--").
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bl::app {

struct Flags {
  std::string config;  // -config: the configuration file; empty for the standard one
  bool setup = false;  // -setup: run the setup form even when a configuration exists
};

struct ParsedFlags {
  enum class Outcome { kRun, kHelp, kError };
  Outcome outcome = Outcome::kRun;
  Flags flags;
  // For kHelp and kError: what goes to standard error (the problem, then
  // the usage summary).
  std::string message;
};

// args are the arguments after the program's name; program is that name,
// used in the usage summary's first line.
ParsedFlags ParseFlags(std::string_view program, const std::vector<std::string>& args);

// "Usage of <program>:" and both options with their help texts.
std::string Usage(std::string_view program);

}  // namespace bl::app
