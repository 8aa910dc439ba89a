/*
 * Feeds argument lists to FlagSet and checks the outcome, the error text, the values written and
 * the arguments left over. Flags are bound to variables by pointer, so Register must come before
 * Parse, and results are read from the Values object. A second test checks the usage listing made
 * from the same registrations.
 */
#include "main/flags.hpp"

#include <gtest/gtest.h>

using zm::mainpkg::FlagSet;

namespace {

struct Values {
  bool debug = false, cli = false, help = false, version = false;
  std::string cliport, home, uipath;
};

// Leaves uipath empty, as no parse case sets it; the loop does not compare it either.
Values V(bool debug, bool cli, bool help, bool version, std::string cliport = "", std::string home = "") {
  Values v;
  v.debug = debug;
  v.cli = cli;
  v.help = help;
  v.version = version;
  v.cliport = std::move(cliport);
  v.home = std::move(home);
  return v;
}

// Parse writes through these addresses, so v has to live as long as f is used for parsing.
void Register(FlagSet& f, Values& v) {
  f.BoolVar(&v.debug, "debug", false, "Display Debug Information");
  f.BoolVar(&v.cli, "cli", false, "RUN in CLI mode");
  f.StringVar(&v.cliport, "cliport", "", "Listen a specific port (works in CLI mode only)");
  f.StringVar(&v.home, "home", "", "Home Directory");
  f.BoolVar(&v.help, "help", false, "Show Usage");
  f.StringVar(&v.uipath, "uipath", "", "UI Path");
  f.BoolVar(&v.version, "version", false, "Display version");
}

}  // namespace

TEST(Flags, ParsesTheGoStyleForms) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string error;
    Values want;
    std::vector<std::string> rest;
  };
  using O = FlagSet::Outcome;
  // Parsing ends at the first argument that is not a flag, and the rest is kept unread: -cli
  // mintcoins -debug leaves debug false and two arguments over. A lone -- ends it too but is
  // dropped, while a lone - stays as the first leftover. -h is not registered and gives Help,
  // whereas the registered -help is an ordinary boolean with outcome Ok.
  const Case cases[] = {
      {{}, O::Ok, "", Values{}, {}},
      {{"-cli", "-cliport", "9000"}, O::Ok, "", V(false, true, false, false, "9000"), {}},
      {{"--cli", "--cliport=9000"}, O::Ok, "", V(false, true, false, false, "9000"), {}},
      {{"-home", "-cli"}, O::Ok, "", V(false, false, false, false, "", "-cli"), {}},  // a text flag takes the next argument as it is
      {{"-cli=false", "-debug=1"}, O::Ok, "", V(true, false, false, false), {}},
      {{"-cli", "true"}, O::Ok, "", V(false, true, false, false), {"true"}},  // a boolean never takes the next argument
      {{"-cli", "mintcoins", "-debug"}, O::Ok, "", V(false, true, false, false), {"mintcoins", "-debug"}},
      {{"--", "-cli"}, O::Ok, "", Values{}, {"-cli"}},
      {{"-", "-cli"}, O::Ok, "", Values{}, {"-", "-cli"}},
      {{"-home="}, O::Ok, "", V(false, false, false, false), {}},
      {{"-version", "-help"}, O::Ok, "", V(false, false, true, true), {}},
      {{"-h"}, O::Help, "", Values{}, {}},
      {{"--h"}, O::Help, "", Values{}, {}},
      {{"-nosuchflag"}, O::Error, "flag provided but not defined: -nosuchflag", Values{}, {}},
      {{"-cliport"}, O::Error, "flag needs an argument: -cliport", Values{}, {}},
      {{"-cli=maybe"}, O::Error, "invalid boolean value \"maybe\" for -cli: parse error", Values{}, {}},
      {{"---cli"}, O::Error, "bad flag syntax: ---cli", Values{}, {}},
      {{"-=x"}, O::Error, "bad flag syntax: -=x", Values{}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    FlagSet f;
    Values v;
    Register(f, v);
    auto r = f.Parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.error, c.error);
    // After Help or Error, neither the variables nor the leftovers are part of what is checked.
    if (c.outcome != O::Ok) continue;
    EXPECT_EQ(v.debug, c.want.debug);
    EXPECT_EQ(v.cli, c.want.cli);
    EXPECT_EQ(v.help, c.want.help);
    EXPECT_EQ(v.version, c.want.version);
    EXPECT_EQ(v.cliport, c.want.cliport);
    EXPECT_EQ(v.home, c.want.home);
    EXPECT_EQ(f.Args(), c.rest);
  }
}

TEST(Flags, ListingIsSortedWithTypesAndHelpTexts) {
  FlagSet f;
  Values v;
  Register(f, v);
  // Registered as debug, cli, cliport and so on, but listed by name. Text flags show the word
  // string, booleans show no type, and the empty and false defaults are not mentioned.
  EXPECT_EQ(f.PrintDefaults(),
            "  -cli\n    \tRUN in CLI mode\n"
            "  -cliport string\n    \tListen a specific port (works in CLI mode only)\n"
            "  -debug\n    \tDisplay Debug Information\n"
            "  -help\n    \tShow Usage\n"
            "  -home string\n    \tHome Directory\n"
            "  -uipath string\n    \tUI Path\n"
            "  -version\n    \tDisplay version\n");
}
