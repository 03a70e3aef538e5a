// What the window tests stand on: a private X display (Xvfb started by the
// test), WebKitWebDriver driving the program's own web view, and a few looks
// at the X server the way a window manager would take them.
//
// Every wait here waits for a condition (a line of output, a window mapped,
// a process gone) with a deadline; none sleeps for a fixed time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

typedef struct _XDisplay Display;

namespace window_test {

using std::chrono::milliseconds;
inline constexpr milliseconds kWait{30000};

// Waits for `ready` to hold, looking again every 20 ms; false at the deadline.
bool WaitFor(const std::function<bool()>& ready, milliseconds timeout = kWait);

// A child process whose standard output and error are collected as lines.
class Process {
 public:
  // `env` entries ("NAME=value") replace or add to the test's environment.
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~Process();  // SIGKILL if still running, then reaped
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Waits until a collected line contains `text`; returns that line.
  std::optional<std::string> WaitLine(const std::string& text, milliseconds timeout = kWait);
  std::string Output();
  // Waits for the process to end; its exit status (128 + signal when killed).
  std::optional<int> Wait(milliseconds timeout = kWait);
  void Signal(int sig);

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool ended_ = false;
  std::optional<int> status_;
};

// An X server of our own on a free display number.
class Xvfb {
 public:
  Xvfb();
  const std::string& display() const { return display_; }  // ":N"
  bool ok() const { return !display_.empty(); }

 private:
  std::unique_ptr<Process> server_;
  std::string display_;
};

// Xlib, as a window manager sees the windows.
class XView {
 public:
  explicit XView(const std::string& display);
  ~XView();
  XView(const XView&) = delete;
  XView& operator=(const XView&) = delete;

  struct Window {
    unsigned long id = 0;
    int width = 0, height = 0;
    int min_width = 0, min_height = 0;  // WM_NORMAL_HINTS, 0 when unset
    std::string title;
  };
  // The mapped top-level windows whose title is `title`.
  std::vector<Window> Find(const std::string& title);
  // Waits until exactly one mapped window has `title` (or none, for `gone`).
  std::optional<Window> WaitMapped(const std::string& title, milliseconds timeout = kWait);
  bool WaitGone(const std::string& title, milliseconds timeout = kWait);
  // Asks the window to close as a window manager's close button does
  // (WM_DELETE_WINDOW).
  void Close(unsigned long window);
  // The colour of one pixel, 0xRRGGBB.
  uint32_t Pixel(unsigned long window, int x, int y);
  // Whether any pixel of the rectangle differs from `colour` (0xRRGGBB).
  bool AnyPixelBut(unsigned long window, int x, int y, int width, int height, uint32_t colour);

 private:
  Display* dpy_ = nullptr;
};

// WebKitWebDriver on a free port; one session at a time.
class Driver {
 public:
  // Starts the driver with `env` added to its (and so the program's)
  // environment.
  explicit Driver(const std::string& display, std::vector<std::string> env = {});
  ~Driver();

  // Starts `binary` with `args` under automation and attaches to its view.
  bool NewSession(const std::string& binary, const std::vector<std::string>& args);
  // The program the driver started (a child of the driver).
  pid_t ProgramPid() const;
  Process& Output() { return *process_; }

  base::Json Call(const std::string& method, const std::string& path,
                  const base::Json& body = nullptr);
  // Runs a function body in the page; `arguments` as in WebDriver.
  base::Json Exec(const std::string& script, const base::Json& args = base::Json::array());
  // An API call from the page with the page's own token: the reply's status
  // and body text.
  std::pair<int, std::string> PageFetch(const std::string& method, const std::string& path,
                                        const std::string& body = "", bool token = true);
  base::Json State();

 private:
  std::unique_ptr<Process> process_;
  int port_ = 0;
  std::string session_;
};

// Listening TCP ports (IPv4 and IPv6) held by process `pid`.
std::set<int> ListeningPorts(pid_t pid);
// The processes below `pid` (children, grandchildren, ...).
std::vector<pid_t> Descendants(pid_t pid);
// Types `text`, or presses `keys` (space-separated, xdotool names), into
// window `id`, focusing it first.
bool TypeInto(const std::string& display, unsigned long id, const std::string& text);
bool KeysInto(const std::string& display, unsigned long id, const std::string& keys);

}  // namespace window_test
