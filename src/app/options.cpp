#include "app/options.h"

#include <algorithm>

namespace app {

namespace {

// is_flag decides whether a value is an optional boolean or a required text argument. hidden
// affects only Usage.
struct OptionInfo {
  const char* name;
  bool is_flag;
  const char* help;
  bool hidden = false;  // accepted, but not listed in the usage
};

// Sorted by name: the usage lists them in this order.
const OptionInfo kOptions[] = {
    // For the window tests only: lets WebDriver drive the web view.
    {"automation", true, "Allow web automation of the window (tests only)", true},
    {"headless", true, "Serve the UI on a private loopback HTTP listener (development)"},
    {"listen", false, "Loopback listener for -headless"},
    {"origin", false, "Community site origin"},
    {"self-test", true, "Check the bundled flasher stub and factory firmware, print JSON and exit"},
    {"state-dir", false, "Override the private settings directory"},
};

// Only these exact spellings are accepted: "yes" or "TrUe" return false and leave *out unchanged.
bool ParseBool(const std::string& v, bool* out) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue) {
    if (v == t) return *out = true, true;
  }
  for (const char* f : kFalse) {
    if (v == f) return *out = false, true;
  }
  return false;
}

}  // namespace

ParseResult ParseOptions(const std::vector<std::string>& args, const std::string& default_origin) {
  ParseResult res;
  Options& o = res.options;
  o.Origin = default_origin;
  // Returns a copy of res, so every error path is a single return.
  auto bad = [&](std::string msg) {
    res.status = ParseStatus::kBad;
    res.message = std::move(msg);
    return res;
  };

  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" or any argument without a leading dash ends the options and goes to Rest.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) {  // "--" ends the options
      ++i;
      break;
    }
    std::string name = arg.substr(dashes);
    // Rejects forms such as "---x", "-=v" and "--=v".
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad("bad flag syntax: " + arg);
    std::string value;
    bool has_value = false;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    const OptionInfo* info = nullptr;
    for (const OptionInfo& s : kOptions) {
      if (name == s.name) info = &s;
    }
    if (info == nullptr) {
      // -h and -help work only because they are absent from kOptions, and "-help=x" also yields
      // help.
      if (name == "h" || name == "help") {
        res.status = ParseStatus::kHelp;
        return res;
      }
      return bad("flag provided but not defined: -" + name);
    }
    if (info->is_flag) {
      bool on = true;
      if (has_value && !ParseBool(value, &on)) {
        return bad("invalid boolean value \"" + value + "\" for -" + name + ": parse error");
      }
      (name == "headless" ? o.Headless : name == "automation" ? o.Automation : o.SelfTest) = on;
      continue;
    }
    if (!has_value) {
      // The next argument is taken even if it starts with a dash: "-listen -headless" sets Listen
      // to "-headless".
      if (i + 1 >= args.size()) return bad("flag needs an argument: -" + name);
      value = args[++i];
    }
    // Anything other than listen or origin is state-dir, the only remaining text option.
    if (name == "listen") o.Listen = value;
    else if (name == "origin") o.Origin = value;
    else o.StateDir = value;
  }
  // After "--", i is already past it, so "--" itself is not kept. The min guards the iterator
  // arithmetic.
  o.Rest.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  // Every catalogue, picture and firmware address is checked against the
  // origin; one on another scheme would refuse the site's own files later,
  // with a far less helpful message. An empty value means the default.
  if (!o.Origin.empty() &&
      (o.Origin.rfind("https://", 0) != 0 || o.Origin.size() == std::string("https://").size())) {
    return bad("invalid value \"" + o.Origin +
               "\" for -origin: the community site origin must be an https:// address");
  }
  return res;
}

std::string Usage(const std::string& program, const std::string& default_origin) {
  std::string out = "Usage of " + program + ":\n";
  for (const OptionInfo& s : kOptions) {
    // Hidden options such as automation are still parsed but are left out of this listing.
    if (s.hidden) continue;
    out += "  -";
    out += s.name;
    if (!s.is_flag) out += " string";
    out += "\n    \t";
    out += s.help;
    // Only listen and origin show a default. An empty default_origin prints none.
    std::string def = std::string(s.name) == "listen"   ? "127.0.0.1:0"
                      : std::string(s.name) == "origin" ? default_origin
                                                        : "";
    if (!def.empty()) out += " (default \"" + def + "\")";
    out += "\n";
  }
  return out;
}

}  // namespace app
