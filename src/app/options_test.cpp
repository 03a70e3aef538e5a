/*
 * Tests command-line parsing and the usage text: each ParseOptions call gets the arguments and the
 * default origin and returns a status, a message and the parsed options, which the tests compare
 * field by field. Accepted command lines come from one table, refused ones and help requests from
 * another with their exact messages, and the automation switch gets its own test because the usage
 * must not list it.
 */
#include "app/options.h"

#include <gtest/gtest.h>

namespace app {
namespace {

// The default origin handed to every ParseOptions and Usage call; cases without -origin expect it
// back unchanged.
const std::string kOrigin = "https://vezev.velmora.ai";

TEST(Options, Accepted) {
  // One accepted command line with the options it must yield; rest is how many arguments are left
  // over once flag parsing stops.
  struct Case {
    std::vector<std::string> args;
    bool headless, self_test;
    const char *listen, *state_dir, *origin;
    size_t rest;
  } cases[] = {
      {{}, false, false, "127.0.0.1:0", "", "https://vezev.velmora.ai", 0},
      {{"-headless"}, true, false, "127.0.0.1:0", "", "https://vezev.velmora.ai", 0},
      {{"--headless=true", "-headless=false"}, false, false, "127.0.0.1:0", "", "https://vezev.velmora.ai", 0},
      {{"-listen", "127.0.0.1:8080"}, false, false, "127.0.0.1:8080", "", "https://vezev.velmora.ai", 0},
      {{"--listen=127.0.0.1:1"}, false, false, "127.0.0.1:1", "", "https://vezev.velmora.ai", 0},
      {{"-state-dir", "/s", "-origin="}, false, false, "127.0.0.1:0", "/s", "", 0},
      {{"-self-test", "extra", "-headless"}, false, true, "127.0.0.1:0", "", "https://vezev.velmora.ai", 2},
      {{"--", "-headless"}, false, false, "127.0.0.1:0", "", "https://vezev.velmora.ai", 1},
      {{"-headless=1", "-"}, true, false, "127.0.0.1:0", "", "https://vezev.velmora.ai", 1},
  };
  // Traced rows: "--headless=true" then "-headless=false" ends false, since two dashes act as one
  // and the later flag wins; "-self-test extra -headless" leaves Headless false with two left
  // over, because parsing stops at the first non-flag; "--" ends the flags and is itself dropped,
  // leaving one; a lone "-" counts as a non-flag; "-origin=" sets an empty origin.
  for (const auto& c : cases) {
    ParseResult r = ParseOptions(c.args, kOrigin);
    // ASSERT rather than EXPECT: a refused case stops the test here, with its message printed,
    // before the option fields are compared.
    ASSERT_EQ(r.status, ParseStatus::kOk) << r.message;
    EXPECT_EQ(r.options.Headless, c.headless);
    EXPECT_EQ(r.options.SelfTest, c.self_test);
    EXPECT_EQ(r.options.Listen, c.listen);
    EXPECT_EQ(r.options.StateDir, c.state_dir);
    EXPECT_EQ(r.options.Origin, c.origin);
    EXPECT_EQ(r.options.Rest.size(), c.rest);
  }
}

// The switch the window tests start the program with; it stays out of the
// usage, and a plain start never has it on.
TEST(Options, AutomationIsAHiddenSwitch) {
  EXPECT_FALSE(ParseOptions({}, kOrigin).options.Automation);
  EXPECT_FALSE(ParseOptions({"-headless"}, kOrigin).options.Automation);
  // The switch may come with other flags and still be parsed.
  EXPECT_TRUE(ParseOptions({"-automation", "-state-dir", "/s"}, kOrigin).options.Automation);
  EXPECT_FALSE(ParseOptions({"--automation=false"}, kOrigin).options.Automation);
  // A value that is not a boolean is refused, as for any other boolean flag.
  ParseResult bad = ParseOptions({"-automation=sometimes"}, kOrigin);
  EXPECT_EQ(bad.status, ParseStatus::kBad);
  // Usage must not name the switch anywhere.
  EXPECT_EQ(Usage("zedad", kOrigin).find("automation"), std::string::npos);
}

TEST(Options, RefusedAndHelp) {
  struct Case {
    std::vector<std::string> args;
    ParseStatus status;
    const char* message;
  } cases[] = {
      {{"-h"}, ParseStatus::kHelp, ""},
      {{"--help"}, ParseStatus::kHelp, ""},
      {{"-headless", "-help"}, ParseStatus::kHelp, ""},
      {{"-nope"}, ParseStatus::kBad, "flag provided but not defined: -nope"},
      {{"-listen"}, ParseStatus::kBad, "flag needs an argument: -listen"},
      {{"-headless=maybe"}, ParseStatus::kBad, "invalid boolean value \"maybe\" for -headless: parse error"},
      {{"---x"}, ParseStatus::kBad, "bad flag syntax: ---x"},
      {{"-=x"}, ParseStatus::kBad, "bad flag syntax: -=x"},
      {{"-origin", "http://vezev.example.com"},
       ParseStatus::kBad,
       "invalid value \"http://vezev.example.com\" for -origin: the community site origin must "
       "be an https:// address"},
      {{"-origin=vezev.example.com"},
       ParseStatus::kBad,
       "invalid value \"vezev.example.com\" for -origin: the community site origin must be an "
       "https:// address"},
      {{"-origin", "https://"},
       ParseStatus::kBad,
       "invalid value \"https://\" for -origin: the community site origin must be an https:// "
       "address"},
      {{"-origin", "https://vezev.example.com:8443"}, ParseStatus::kOk, ""},
  };
  for (const auto& c : cases) {
    ParseResult r = ParseOptions(c.args, kOrigin);
    // The first argument names the failing case in the test output.
    EXPECT_EQ(r.status, c.status) << c.args[0];
    // Cases that pass or ask for help expect an empty message.
    EXPECT_EQ(r.message, c.message);
  }
}

TEST(Options, UsageListsEveryOptionWithDefaultAndHelp) {
  // Flags appear in name order; boolean ones carry no "string" type word, and a default is shown
  // only where one is set, the origin's being the one passed in.
  EXPECT_EQ(Usage("zedad", kOrigin),
            "Usage of zedad:\n"
            "  -headless\n    \tServe the UI on a private loopback HTTP listener (development)\n"
            "  -listen string\n    \tLoopback listener for -headless (default \"127.0.0.1:0\")\n"
            "  -origin string\n    \tCommunity site origin (default \"https://vezev.velmora.ai\")\n"
            "  -self-test\n    \tCheck the bundled flasher stub and factory firmware, print JSON and exit\n"
            "  -state-dir string\n    \tOverride the private settings directory\n");
}

}  // namespace
}  // namespace app
