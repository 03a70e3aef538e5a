// Giving the logged-in user access to the card's port without a terminal:
// installs the udev rule that the package ships (the same bytes), asks udev
// to apply it to the cards plugged in now, and tries the port again.
//
// The rule is written through pkexec, so the desktop asks for the
// administrator's password; without pkexec the caller gets the one command a
// user can run instead. Blocks while the password dialog is open.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace device {

inline constexpr char kUdevRuleName[] = "60-ai-velmora-zedad.rules";
inline constexpr char kUdevRuleFolder[] = "/etc/udev/rules.d";

// The rule: the ESP32-C3's USB serial/JTAG interface (303a:1001) tagged
// "uaccess", so the user at the seat may open it.
std::string_view UdevRule();

// The shell command that installs the rule in `folder` and applies it, for a
// user to run in a terminal (with sudo).
std::string ManualFixCommand(const std::string& folder = kUdevRuleFolder);

struct PermissionFix {
  bool Fixed = false;   // the port can be opened now
  std::string Command;  // when nothing could be done here: what to run instead
};
base::Json ToJson(const PermissionFix& fix);

// The system around the fix; the zero value is the real one.
struct FixEnv {
  std::string SearchPath;  // where pkexec is looked for; the process's PATH when empty
  std::string RuleFolder = kUdevRuleFolder;
  // Whether the port may be opened (portAccess by default).
  std::function<base::Error(const std::string&)> Access;
  // Runs a program and waits for it: its exit status (posix_spawn by default).
  std::function<base::Result<int>(const std::vector<std::string>&)> Run;
};

// For a port that exists but cannot be opened: nothing to do when it opens
// already; else the rule is installed through pkexec and the port tried
// again. Errors carry codes: "request" (not a serial device path),
// "cancelled" (the password dialog was dismissed or refused), "other" (the
// install failed), "port_permission" (installed, yet the port stays shut).
base::Result<PermissionFix> FixPortPermission(const std::string& port, const FixEnv& env = {});

}  // namespace device
