/*
 * Drives the window tests from outside the program under test. It starts child processes in their
 * own process groups and captures their output line by line. It starts a virtual X server and
 * waits for its display number, looks at windows and pixels through Xlib, sends requests to a
 * WebDriver server to run scripts in a page, and reads /proc to find a process's children and
 * listening ports. Waiting is done either by polling through WaitFor or on a condition variable
 * fed by each Process's reader thread. Typing goes through xdotool, spawned once per step.
 */
#include "window/rig.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "harness/harness.h"

// Xlib last: its macros (None, Status, Bool) clash with everything else.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace window_test {

// Polls every 20 ms until ready returns true or the deadline passes. Ready is checked before the
// deadline, so even a zero timeout calls it once.
bool WaitFor(const std::function<bool()>& ready, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
}

// ---- processes ----------------------------------------------------------------

namespace {

// Keys each entry by the text before its first '=', so an entry in extra replaces an inherited
// variable of the same name. The result comes out sorted by name.
std::vector<std::string> MergedEnv(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    vars[kv.substr(0, kv.find('='))] = kv;
  }
  for (const auto& kv : extra) vars[kv.substr(0, kv.find('='))] = kv;
  std::vector<std::string> out;
  for (auto& [k, v] : vars) out.push_back(v);
  return out;
}

// Starts argv[0], looked up in PATH, with stdin on /dev/null and, when out_fd is not negative,
// with stdout and stderr on out_fd. Returns -1 when spawning fails.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd,
            const std::vector<int>& keep = {}) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
  }
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&fa, devnull, 0);
  (void)keep;
  std::vector<std::string> args = argv, envs = MergedEnv(env);
  std::vector<char*> a, e;
  for (auto& s : args) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : envs) e.push_back(s.data());
  e.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that everything it starts can be ended at once.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 makes the child's own pid its group id, which is why callers send signals to -pid to
  // reach the whole group.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, a[0], &fa, &attr, a.data(), e.data()) != 0) pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(devnull);
  return pid;
}

// Returns whatever could be read, and an empty string when the file cannot be opened.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int p[2];
  // Both ends of the pipe are close-on-exec, so unrelated children do not inherit them. The dup2
  // in Spawn gives this child copies on 1 and 2 that do not carry the flag.
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  // After spawning, the parent closes its write end, so the reader sees end of file once every
  // process holding a copy has exited.
  pid_ = Spawn(argv, env, p[1]);
  ::close(p[1]);
  fd_ = p[0];
  // Splits the output into complete lines under mu_ and wakes waiters after each chunk. At end of
  // file or on a read error, it keeps any trailing line that has no newline, sets ended_ and
  // returns.
  reader_ = std::thread([this] {
    std::string partial;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      if (n <= 0) {
        if (!partial.empty()) lines_.push_back(partial);
        ended_ = true;
        cv_.notify_all();
        return;
      }
      partial.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
        lines_.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
      }
      cv_.notify_all();
    }
  });
}

// While the child is not yet reaped, its whole group and the child itself are killed, and the
// child is reaped. Once it has been reaped, only leftover group members are killed. The reader is
// joined afterwards because it returns only when no process still writes to the pipe.
Process::~Process() {
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  } else if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);  // whatever it left behind in its group
  }
  if (reader_.joinable()) reader_.join();
  if (fd_ >= 0) ::close(fd_);
}

// Returns the first line received so far that contains text, including lines that arrived before
// the call. Returns nullopt when the timeout passes, or when output ends without a match.
std::optional<std::string> Process::WaitLine(const std::string& text, milliseconds timeout) {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  cv_.wait_for(lock, timeout, [&] {
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) {
        found = l;
        return true;
      }
    }
    return ended_;
  });
  return found;
}

// Each line gets a newline when rejoined, so a final line that had none gains one.
std::string Process::Output() {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& l : lines_) out += l + "\n";
  return out;
}

// Polls waitpid without blocking. A normal exit gives its exit code, and death by a signal gives
// 128 plus the signal number, so SIGKILL reads as 137. The status is kept, so later calls return
// it without waiting again.
std::optional<int> Process::Wait(milliseconds timeout) {
  if (status_) return status_;
  WaitFor(
      [&] {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_.has_value();
      },
      timeout);
  return status_;
}

void Process::Signal(int sig) {
  // Signals only the child, not its group. It does nothing once the child has been reaped, so a
  // reused pid is never hit.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

// ---- Xvfb -------------------------------------------------------------------------

Xvfb::Xvfb() {
  // Only the read end gets close-on-exec; the write end must stay open across exec so that Xvfb
  // can write the display number into it.
  int p[2];
  if (::pipe(p) != 0) return;
  ::fcntl(p[0], F_SETFD, FD_CLOEXEC);
  // -displayfd: the server picks a free display and writes its number once
  // it accepts connections, which is the moment to go on.
  server_ = std::make_unique<Process>(std::vector<std::string>{
      "Xvfb", "-displayfd", std::to_string(p[1]), "-screen", "0", "1600x1000x24", "-nolisten",
      "tcp", "-noreset"});
  ::close(p[1]);
  // Reads one byte at a time up to the newline. If Xvfb exits first, the closed write end gives
  // end of file, number stays empty and display_ is left unset.
  std::string number;
  char c;
  while (::read(p[0], &c, 1) == 1 && c != '\n') number.push_back(c);
  ::close(p[0]);
  if (!number.empty()) display_ = ":" + number;
}

// ---- X ---------------------------------------------------------------------------------

XView::XView(const std::string& display) {
  // Windows come and go while they are looked at: an error about one that
  // has just gone is no failure (Xlib's own handler would end the process).
  XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
  // dpy_ stays null when the display cannot be opened, and Find then returns nothing.
  dpy_ = XOpenDisplay(display.c_str());
}
XView::~XView() {
  if (dpy_) XCloseDisplay(dpy_);
}

std::vector<XView::Window> XView::Find(const std::string& title) {
  std::vector<Window> out;
  if (!dpy_) return out;
  // Calls XSync first so that windows the program has just mapped or unmapped are reflected in the
  // tree.
  XSync(dpy_, False);
  ::Window root = DefaultRootWindow(dpy_), parent = 0, *children = nullptr;
  unsigned int n = 0;
  // Only direct children of the root window are examined.
  if (!XQueryTree(dpy_, root, &root, &parent, &children, &n)) return out;
  Atom net_name = XInternAtom(dpy_, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes attrs;
    // Skips windows that are not viewable, and windows whose attributes can no longer be read
    // because they vanished after the query.
    if (!XGetWindowAttributes(dpy_, children[i], &attrs) || attrs.map_state != IsViewable) continue;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    std::string name;
    // Reads the title from _NET_WM_NAME as UTF8_STRING, up to 1024 32-bit units. A window without
    // that property has an empty name and matches only an empty title.
    if (XGetWindowProperty(dpy_, children[i], net_name, 0, 1024, False, utf8, &type, &format,
                           &items, &after, &data) == Success &&
        data != nullptr) {
      name.assign(reinterpret_cast<char*>(data), items);
      XFree(data);
    }
    if (name != title) continue;
    Window w;
    w.id = children[i];
    w.width = attrs.width;
    w.height = attrs.height;
    w.title = name;
    XSizeHints hints{};
    long supplied = 0;
    // The minimum size is filled in only when the size hints set PMinSize; otherwise Window's own
    // defaults stay.
    if (XGetWMNormalHints(dpy_, children[i], &hints, &supplied) && (hints.flags & PMinSize)) {
      w.min_width = hints.min_width;
      w.min_height = hints.min_height;
    }
    out.push_back(w);
  }
  if (children) XFree(children);
  return out;
}

// Succeeds only when exactly one viewable window has the title. Two windows with that title at
// once keep it waiting, so a duplicate makes the wait fail.
std::optional<XView::Window> XView::WaitMapped(const std::string& title, milliseconds timeout) {
  std::optional<Window> found;
  WaitFor(
      [&] {
        auto all = Find(title);
        if (all.size() == 1) found = all[0];
        return found.has_value();
      },
      timeout);
  return found;
}

bool XView::WaitGone(const std::string& title, milliseconds timeout) {
  return WaitFor([&] { return Find(title).empty(); }, timeout);
}

// Sends WM_DELETE_WINDOW inside a WM_PROTOCOLS client message, the request a window manager makes
// for its close button, so the program can handle it. XFlush sends the message at once.
void XView::Close(unsigned long window) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy_, window, False, NoEventMask, &ev);
  XFlush(dpy_);
}

uint32_t XView::Pixel(unsigned long window, int x, int y) {
  XImage* img = XGetImage(dpy_, window, x, y, 1, 1, AllPlanes, ZPixmap);
  // 0xFFFFFFFF cannot be a real result, since real pixels are masked to 24 bits.
  if (img == nullptr) return 0xFFFFFFFF;
  uint32_t p = static_cast<uint32_t>(XGetPixel(img, 0, 0)) & 0xFFFFFF;
  XDestroyImage(img);
  return p;
}

bool XView::AnyPixelBut(unsigned long window, int x, int y, int width, int height,
                        uint32_t colour) {
  XImage* img = XGetImage(dpy_, window, x, y, static_cast<unsigned>(width),
                          static_cast<unsigned>(height), AllPlanes, ZPixmap);
  // A failed read also returns false, the same answer as a region filled only with colour.
  if (img == nullptr) return false;
  bool differs = false;
  for (int j = 0; j < height && !differs; ++j) {
    for (int i = 0; i < width; ++i) {
      if ((static_cast<uint32_t>(XGetPixel(img, i, j)) & 0xFFFFFF) != colour) {
        differs = true;
        break;
      }
    }
  }
  XDestroyImage(img);
  return differs;
}

// ---- WebDriver ---------------------------------------------------------------------------

namespace {

// Binds an ephemeral loopback port, reads which port was assigned and closes the socket, leaving
// the number for WebKitWebDriver to bind.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Makes one connect attempt to the loopback port and returns true once something listens there.
bool Connectable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// /proc/<pid>/stat reads "pid (comm) state ppid ...". The name may contain spaces or parentheses,
// so parsing starts after the last ')', skipping it and one space. Returns -1 when the file cannot
// be read.
pid_t ParentOf(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  pid_t ppid = -1;
  rest >> state >> ppid;
  return ppid;
}

// Every all-digit entry in /proc is taken as a process id.
std::vector<pid_t> AllPids() {
  std::vector<pid_t> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long v = std::strtol(e->d_name, &end, 10);
    if (end && *end == '\0' && v > 0) out.push_back(static_cast<pid_t>(v));
  }
  ::closedir(d);
  return out;
}

}  // namespace

// Waits, with WaitFor's default timeout, until the WebDriver server accepts connections; the
// constructor does not report whether it ever did.
Driver::Driver(const std::string& display, std::vector<std::string> env) {
  port_ = FreePort();
  env.push_back("DISPLAY=" + display);
  process_ = std::make_unique<Process>(
      std::vector<std::string>{"WebKitWebDriver", "--port=" + std::to_string(port_)}, env);
  WaitFor([&] { return Connectable(port_); });
}

// Sending DELETE to /session/<id> ends the session that NewSession opened.
Driver::~Driver() {
  if (!session_.empty()) Call("DELETE", "");
}

// Each call opens a fresh client. Paths go under /session/<id> once a session exists and under
// /session before that, which is how NewSession creates one. A transport failure, or a reply
// without a "value" member, comes back as an object with "error"; otherwise the "value" member is
// returned as is.
base::Json Driver::Call(const std::string& method, const std::string& path, const base::Json& body) {
  harness::Client client("http://127.0.0.1:" + std::to_string(port_), "");
  client.send_token = false;
  std::string target = "/session" + (session_.empty() ? "" : "/" + session_) + path;
  auto reply = client.Do(method, target, body.is_null() ? "" : base::EncodeCompact(body),
                         {{"Content-Type", "application/json"}});
  if (!reply.ok()) return base::Json{{"error", reply.error().message()}};
  base::Json j = reply->json();
  if (j.is_discarded() || !j.is_object() || !j.contains("value")) return base::Json{{"error", reply->body}};
  return j["value"];
}

bool Driver::NewSession(const std::string& binary, const std::vector<std::string>& args) {
  base::Json caps = {{"capabilities",
                      {{"alwaysMatch",
                        {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
  base::Json v = Call("POST", "", caps);
  if (!v.is_object() || !v.contains("sessionId")) {
    std::fprintf(stderr, "no WebDriver session: %s\n%s", v.dump().c_str(),
                 process_->Output().c_str());
    return false;
  }
  session_ = v["sessionId"].get<std::string>();
  // Sets the script timeout to 60 seconds, which bounds the execute/async calls that PageFetch
  // makes.
  Call("POST", "/timeouts", {{"script", 60000}});
  return true;
}

// The browser program is taken to be the first process whose parent is the WebDriver server;
// returns -1 when none is found.
pid_t Driver::ProgramPid() const {
  for (pid_t p : AllPids()) {
    if (ParentOf(p) == process_->pid()) return p;
  }
  return -1;
}

base::Json Driver::Exec(const std::string& script, const base::Json& args) {
  return Call("POST", "/execute/sync", {{"script", script}, {"args", args}});
}

std::pair<int, std::string> Driver::PageFetch(const std::string& method, const std::string& path,
                                              const std::string& body, bool token) {
  // The script receives the WebDriver async callback as its last argument and reports [status,
  // text] through it, or [0, error] when fetch rejects. When asked, it reads the token from the
  // page's vezev-token meta tag.
  const char* script = R"js(
    const [method, path, body, useToken, done] = arguments;
    const headers = {};
    if (useToken) headers['X-Zedad-Token'] = document.querySelector('meta[name="vezev-token"]').content;
    const init = {method, headers};
    if (body) init.body = body;
    fetch(path, init).then(async r => done([r.status, await r.text()]))
                     .catch(e => done([0, String(e)]));
  )js";
  base::Json v = Call("POST", "/execute/async",
                      {{"script", script}, {"args", {method, path, body, token}}});
  // A status of -1, with the reply's text, marks a WebDriver failure rather than an HTTP one.
  if (!v.is_array() || v.size() != 2) return {-1, v.dump()};
  return {v[0].get<int>(), v[1].get<std::string>()};
}

base::Json Driver::State() {
  auto [status, body] = PageFetch("GET", "/api/state");
  // null stands for both a failed fetch and a body that is not JSON.
  if (status != 200) return nullptr;
  auto j = base::ParseJson(body);
  return j.ok() ? *j : base::Json(nullptr);
}

// ---- the system ---------------------------------------------------------------------------

std::set<int> ListeningPorts(pid_t pid) {
  // First collects the socket inodes among the process's open descriptors. Then it keeps the
  // LISTEN rows with those inodes from the TCP tables as that process sees them.
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  if (DIR* d = ::opendir((proc + "/fd").c_str())) {
    while (dirent* e = ::readdir(d)) {
      char link[256];
      ssize_t n = ::readlink((proc + "/fd/" + e->d_name).c_str(), link, sizeof link - 1);
      if (n <= 0) continue;
      std::string target(link, static_cast<size_t>(n));
      // For a link such as "socket:[12345]", cutting the 8-character prefix and the closing
      // bracket leaves "12345".
      if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
    }
    ::closedir(d);
  }
  std::set<int> ports;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::istringstream in(ReadFile(proc + table));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state != "0A" || !inodes.count(inode)) continue;  // 0A: LISTEN
      // The local address ends in the port in hex, so "0100007F:1F90" gives port 8080.
      ports.insert(static_cast<int>(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16)));
    }
  }
  return ports;
}

// Walks one snapshot of /proc depth first, so processes started during the walk are missed; every
// level rereads every stat file.
std::vector<pid_t> Descendants(pid_t pid) {
  std::vector<pid_t> out, all = AllPids();
  std::vector<pid_t> frontier{pid};
  while (!frontier.empty()) {
    pid_t p = frontier.back();
    frontier.pop_back();
    for (pid_t c : all) {
      if (ParentOf(c) == p) {
        out.push_back(c);
        frontier.push_back(c);
      }
    }
  }
  return out;
}

namespace {

// Runs xdotool on the given display and waits for it; returns true only for exit status 0.
bool Xdotool(const std::string& display, std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  pid_t pid = Spawn(args, {"DISPLAY=" + display}, -1);
  if (pid < 0) return false;
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

}  // namespace

bool TypeInto(const std::string& display, unsigned long id, const std::string& text) {
  // Focusing with --sync waits until the window actually has focus, so the keystrokes that follow
  // do not go elsewhere.
  if (!Xdotool(display, {"windowfocus", "--sync", std::to_string(id)})) return false;
  // Letters outside the keyboard map are entered the way a person without a
  // Chinese input method does in GTK: Ctrl+Shift+U, the code point, space.
  // (Typing them through a remapped key code loses some under load.)
  std::string ascii;
  // ASCII characters are gathered and typed in one run, and flushing before each non-ASCII letter
  // keeps the typed order. The "--" stops text that starts with '-' from being read as an option.
  auto flush = [&] {
    bool ok = ascii.empty() || Xdotool(display, {"type", "--delay", "15", "--", ascii});
    ascii.clear();
    return ok;
  };
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ascii.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // The lead byte gives the sequence length, and its low bits (mask 0x7F >> len) start the code
    // point; each continuation byte adds 6 bits. For example, bytes E5 86 92 give 5, then 0x146,
    // then 0x5192, which is typed as "5192".
    int len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    uint32_t cp = c & (0x7F >> len);
    for (int k = 1; k < len && i + k < text.size(); ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
    i += static_cast<size_t>(len);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", cp);
    if (!flush() || !Xdotool(display, {"key", "ctrl+shift+u"}) ||
        !Xdotool(display, {"type", "--delay", "15", hex}) || !Xdotool(display, {"key", "space"})) {
      return false;
    }
  }
  return flush();
}

// Each whitespace-separated word of keys becomes one xdotool key name. All of them are sent in one
// run, 30 ms apart, right after focusing.
bool KeysInto(const std::string& display, unsigned long id, const std::string& keys) {
  std::vector<std::string> args{"windowfocus", "--sync", std::to_string(id), "key", "--delay", "30"};
  std::istringstream in(keys);
  for (std::string k; in >> k;) args.push_back(k);
  return Xdotool(display, args);
}

}  // namespace window_test
