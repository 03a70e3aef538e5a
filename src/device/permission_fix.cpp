#include "device/permission_fix.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/os_error.h"
#include "device/serial.h"

extern char** environ;

namespace device {

namespace {

constexpr char kRule[] =
    "# AI Velmora card: the ESP32-C3's own USB serial/JTAG port, opened by the\n"
    "# user at the seat without a dialout group (ai-velmora-zedad).\n"
    "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"303a\", ATTRS{idProduct}==\"1001\", "
    "TAG+=\"uaccess\"\n";

// Applies the rule to the cards plugged in now: "uaccess" is acted on when a
// device is added or changed, so a change event hands the port to the user
// at the seat without a replug. settle waits until udev has done so.
constexpr char kApply[] =
    "udevadm control --reload-rules\n"
    "udevadm trigger --action=change --subsystem-match=tty --property-match=ID_VENDOR_ID=303a\n"
    "udevadm settle --timeout=10\n";

// pkexec's exit statuses when the password dialog was dismissed, or the
// user is not allowed to act as administrator.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecRefused = 127;

// The script pkexec runs as root. It takes the folder as its first argument
// and nothing else from outside: the port's name never reaches a root shell.
std::string RootScript() {
  return std::string(
             "set -e\n"
             "umask 022\n"
             "mkdir -p \"$1\"\n"
             "tmp=\"$1/.") +
         kUdevRuleName + ".$$\"\n" + "cat > \"$tmp\" <<'ZEDAD_RULE'\n" + kRule +
         "ZEDAD_RULE\n"
         "mv -f \"$tmp\" \"$1/" +
         kUdevRuleName + "\"\n" + kApply;
}

// A serial device node: "/dev/" and one name of letters, digits, '.', '_'
// or '-'.
bool DevicePath(const std::string& port) {
  const std::string prefix = "/dev/";
  if (port.size() <= prefix.size() || port.compare(0, prefix.size(), prefix) != 0) return false;
  for (size_t i = prefix.size(); i < port.size(); ++i) {
    char c = port[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return port != "/dev/." && port != "/dev/..";
}

std::string FindProgram(const std::string& name, const std::string& search_path) {
  std::string path = search_path;
  if (path.empty()) {
    const char* env = std::getenv("PATH");
    path = env ? env : "/usr/bin:/bin";
  }
  size_t start = 0;
  for (;;) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string::npos) return "";
    start = colon + 1;
  }
}

base::Result<int> RunAndWait(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ);
  if (rc != 0) return base::OsError("start", argv[0], rc);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::OsError("wait", argv[0], errno);
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A single-quoted shell word (the rule has no single quote, but be exact).
std::string Quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

std::string_view UdevRule() { return kRule; }

std::string ManualFixCommand(const std::string& folder) {
  std::string lines;
  std::string_view rule = kRule;
  while (!rule.empty()) {
    size_t nl = rule.find('\n');
    lines += " " + Quote(rule.substr(0, nl));
    rule.remove_prefix(nl == std::string_view::npos ? rule.size() : nl + 1);
  }
  return "printf '%s\\n'" + lines + " | sudo tee " + Quote(folder + "/" + kUdevRuleName) +
         " >/dev/null && sudo udevadm control --reload-rules && sudo udevadm trigger "
         "--action=change --subsystem-match=tty --property-match=ID_VENDOR_ID=303a";
}

base::Json ToJson(const PermissionFix& fix) {
  base::Json j = base::Json::object();
  j["fixed"] = fix.Fixed;
  j["command"] = fix.Command;
  return j;
}

base::Result<PermissionFix> FixPortPermission(const std::string& port, const FixEnv& env) {
  if (!DevicePath(port)) return base::Error::New("request", "not a serial device: " + port);
  std::function<base::Error(const std::string&)> access =
      env.Access ? env.Access : portAccess;
  PermissionFix fix;
  if (!access(port)) {
    fix.Fixed = true;
    return fix;
  }
  const std::string pkexec = FindProgram("pkexec", env.SearchPath);
  if (pkexec.empty()) {
    fix.Command = ManualFixCommand(env.RuleFolder);
    return fix;
  }
  std::function<base::Result<int>(const std::vector<std::string>&)> run =
      env.Run ? env.Run : RunAndWait;
  auto status = run({pkexec, "/bin/sh", "-c", RootScript(), "sh", env.RuleFolder});
  if (!status.ok()) return base::Error::Wrap("other", "installing the udev rule", status.error());
  if (*status == kPkexecDismissed || *status == kPkexecRefused) {
    return base::Error::New("cancelled", "the administrator password was not given");
  }
  if (*status != 0) {
    return base::Error::New("other",
                            "installing the udev rule failed (status " + std::to_string(*status) + ")");
  }
  if (base::Error err = access(port)) {
    return base::Error::New("port_permission",
                            "the udev rule is installed, but " + port +
                                " still cannot be opened: unplug the card and plug it in again");
  }
  fix.Fixed = true;
  return fix;
}

}  // namespace device
