/*
 * Checks the command-line parser by feeding it argument lists from one table and comparing the
 * outcome, the option values and the message with what each row expects. A row's outcome picks the
 * comparison: a run must give the values and an empty message, help must give the usage text
 * alone, and an error must give its problem line followed by that same usage text. The rows do not
 * depend on each other, so one can be added anywhere in the table.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

namespace bl::app {
namespace {

using Outcome = ParsedFlags::Outcome;

// Compared byte for byte, so a changed space, tab or default path fails the help rows and the
// error rows alike. The name in the first line is the "prog" that the loop passes to ParseFlags.
const std::string kUsage =
    "Usage of prog:\n"
    "  -config string\n"
    "    \tpath to config file (default: $XDG_CONFIG_HOME/brassleaf/config.json)\n"
    "  -setup\n"
    "    \tre-run setup to change the server or password storage\n";

// Parsing stops at the first argument that is not an option, which is why {"x", "-setup"} leaves
// setup false and {"-setup", "extra", "-x"} does not fail on -x. An option with a value takes the
// next argument whatever it looks like, so {"-config", "-setup"} gives the path "-setup".
TEST(FlagsTest, Parse) {
  struct {
    std::vector<std::string> args;
    Outcome outcome;
    std::string config;
    bool setup;
    std::string problem;  // the line before the usage, for kError
  } cases[] = {
      {{}, Outcome::kRun, "", false, ""},
      {{"-config", "a.json"}, Outcome::kRun, "a.json", false, ""},
      {{"--config", "a.json"}, Outcome::kRun, "a.json", false, ""},
      {{"-config=a=b.json"}, Outcome::kRun, "a=b.json", false, ""},
      {{"--config="}, Outcome::kRun, "", false, ""},
      {{"-config", "~/$HOME/x"}, Outcome::kRun, "~/$HOME/x", false, ""},
      {{"-config", "-setup"}, Outcome::kRun, "-setup", false, ""},
      {{"-config", "a", "-config", "b"}, Outcome::kRun, "b", false, ""},
      {{"-setup"}, Outcome::kRun, "", true, ""},
      {{"--setup"}, Outcome::kRun, "", true, ""},
      {{"-setup=true"}, Outcome::kRun, "", true, ""},
      {{"-setup=1"}, Outcome::kRun, "", true, ""},
      {{"-setup=T"}, Outcome::kRun, "", true, ""},
      {{"-setup", "-setup=false"}, Outcome::kRun, "", false, ""},
      {{"-setup=F"}, Outcome::kRun, "", false, ""},
      {{"-setup", "false"}, Outcome::kRun, "", true, ""},  // a switch takes no separate value
      {{"-setup", "extra", "-x"}, Outcome::kRun, "", true, ""},
      {{"--", "-x"}, Outcome::kRun, "", false, ""},
      {{"-", "-x"}, Outcome::kRun, "", false, ""},
      {{"x", "-setup"}, Outcome::kRun, "", false, ""},
      {{"-h"}, Outcome::kHelp, "", false, ""},
      {{"-help"}, Outcome::kHelp, "", false, ""},
      {{"--help"}, Outcome::kHelp, "", false, ""},
      {{"-setup", "-h", "-x"}, Outcome::kHelp, "", false, ""},
      {{"-x"}, Outcome::kError, "", false, "flag provided but not defined: -x"},
      {{"--verbose=1"}, Outcome::kError, "", false, "flag provided but not defined: -verbose"},
      {{"-Config", "a"}, Outcome::kError, "", false, "flag provided but not defined: -Config"},
      {{"-config"}, Outcome::kError, "", false, "flag needs an argument: -config"},
      {{"-setup=maybe"}, Outcome::kError, "", false, R"(invalid boolean value "maybe" for -setup: parse error)"},
      {{"-setup="}, Outcome::kError, "", false, R"(invalid boolean value "" for -setup: parse error)"},
      {{"---config"}, Outcome::kError, "", false, "bad flag syntax: ---config"},
      {{"-=x"}, Outcome::kError, "", false, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    SCOPED_TRACE(joined);
    ParsedFlags p = ParseFlags("prog", c.args);
    EXPECT_EQ(p.outcome, c.outcome);
    // config and setup are compared for kRun alone; in the other rows they are fillers. The row
    // {"-setup", "-h", "-x"} therefore says nothing about whether setup was already set when -h
    // was met.
    switch (c.outcome) {
      case Outcome::kRun:
        EXPECT_EQ(p.flags.config, c.config);
        EXPECT_EQ(p.flags.setup, c.setup);
        EXPECT_EQ(p.message, "");
        break;
      case Outcome::kHelp: EXPECT_EQ(p.message, kUsage); break;
      case Outcome::kError: EXPECT_EQ(p.message, c.problem + "\n" + kUsage); break;
    }
  }
}

}  // namespace
}  // namespace bl::app
