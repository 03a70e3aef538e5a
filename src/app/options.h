// The command line: single- or double-dash long options, "-name value" or
// "-name=value" for text options, "-flag", "-flag=true" or "-flag=false" for
// flags; parsing stops at the first argument that is not an option.
#pragma once

#include <string>
#include <vector>

namespace app {

inline constexpr char kVersion[] = ZEDAD_APP_VERSION;

struct Options {
  bool Headless = false;
  std::string Listen = "127.0.0.1:0";
  bool SelfTest = false;
  std::string StateDir;
  std::string Origin;
  // Test-only (not in the usage): lets a WebDriver session drive the window's
  // web view. The window tests start the program with -automation.
  bool Automation = false;
  std::vector<std::string> Rest;  // arguments after the options
};

enum class ParseStatus { kOk, kHelp, kBad };

struct ParseResult {
  ParseStatus status = ParseStatus::kOk;
  Options options;
  std::string message;  // for kBad: what was wrong (printed before the usage)
};

// `args` are the arguments after the program name; `default_origin` is the
// build's community site origin.
ParseResult ParseOptions(const std::vector<std::string>& args, const std::string& default_origin);

// Every option with its default and help text.
std::string Usage(const std::string& program, const std::string& default_origin);

}  // namespace app
