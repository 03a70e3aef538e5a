// The harness as a program, for page tests and benchmarks:
//   zedad_harness_server -plays 1500 -line real -sync -fetch -separate-site
// builds the whole program over the site fixture and one simulated card,
// prints the headless announce line and then one JSON line with the token,
// the card's port and the install play, and serves until SIGINT or SIGTERM.
//
// With -window it shows the pages in the program's own window instead (no
// listener), runs until the window quits, and then prints one JSON line
// {"exit":...,"sync":PHASE}. -control FIFO takes the test commands of
// standard input (harness/commands.h) there too, one a line.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "ble/sim_radio.h"
#include "core/core.h"
#include "harness/commands.h"
#include "harness/harness.h"
#include "syncer/syncer.h"
#include "tests/site/site.h"
#include "tests/site/variants.h"
#if ZEDAD_HARNESS_WINDOW
#include <fcntl.h>

#include <thread>

#include "app/ui_desktop.h"
#include "flasher/flasher.h"
#endif

namespace {

// Prints the options and the test commands; it goes to standard output with exit status 0 for -h
// or -help, and to standard error before exit status 2 for an unknown option, a bad value or a
// missing value.
void usage(FILE* out) {
  std::fprintf(out,
               "usage: zedad_harness_server [options]\n"
               "  -plays N            catalogue size of the site fixture (default 20)\n"
               "  -gallery N          gallery pictures per play (default 1)\n"
               "  -catalogue NAME     catalogue variant: showcase, hostile or bignum\n"
               "  -latency-ms N       after the start-up sync, the site answers this late\n"
               "  -stale N            after the start-up sync, the site changes N plays\n"
               "                      (so an update check finds N changes)\n"
               "standard input takes test commands, one a line (tests/harness/commands.h):\n"
               "  latency MS | stale N | fault PATH STATUS [RETRY-AFTER [TIMES]]\n"
               "  plug PATH [MAC [PRODUCT]] | foreign PATH [PRODUCT]\n"
               "  unplug PATH | replug PATH | reenumerate PATH NEW | stuck PATH on|off\n"
               "  slow MS | ports ok|fail | hold | release | sha256 PATH OFFSET LENGTH\n"
               "  stall PREFIX | revealed | pick PATH\n"
               "  -install-size N     firmware size of the first play in bytes (default 3538944)\n"
               "  -line fast|real     line model: bytes at once, or 460800 baud (default fast)\n"
               "  -threads N          request tasks of the listener (default 2)\n"
               "  -workers N          catalogue workers of the sync (default 8)\n"
               "  -root DIR           working folder (default: a new temporary one)\n"
               "  -picker-wait-ms N   native pickers that wait N ms, then answer cancelled\n"
               "  -native             native pickers that answer what 'pick' gave\n"
               "  -origin URL         use this community site instead of the fixture\n"
               "  -separate-site      run the site fixture in a child process, so the\n"
               "                      serving process holds only what the program holds\n"
               "  -sync               choose ROOT/library and sync the catalogue first\n"
               "  -fetch              then download the first play's firmware\n"
               "  -window             show the pages in the program's window (no listener)\n"
               "  -automation         with -window: let WebDriver drive the web view\n"
               "  -control FIFO       read test commands from FIFO too (with -window)\n"
               "  -ble-cards N        simulated Bluetooth cards in range (default 0)\n");
}

// The site fixture in a child process; writes "ORIGIN SLUG\n" to `out` and
// serves until the parent ends.
[[noreturn]] void serveSite(int out, const harness::Options& o) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // Builds the fixture from the same Options the in-process harness gets, so a separate site
  // serves the same catalogue; gradients are drawn only for the "showcase" variant.
  site::Options so;
  so.plays = o.plays;
  so.gallery = o.gallery;
  so.gradients = o.catalogue == "showcase";
  site::Site s(so);
  // The variant is applied first and the first play's size afterwards, so -install-size wins over
  // a variant; a catalogue that ends up empty keeps no size at all.
  s.Mutate([&](site::Catalogue& c) {
    site::ApplyVariant(o.catalogue, c);
    if (!c.plays.empty() && o.install_firmware_size > 0) {
      c.plays[0].firmwareSize = o.install_firmware_size;
    }
  });
  // _Exit skips the destructors and atexit handlers the forked child inherited from the parent;
  // the parent then sees end-of-file on the pipe and reports that the fixture did not start.
  if (base::Error err = s.Start()) {
    std::fprintf(stderr, "site: %s\n", err.message().c_str());
    std::_Exit(1);
  }
  const auto plays = s.Snapshot().plays;
  // The line keeps its space even with no plays, so the parent's split gives an empty slug and
  // main falls back to Harness::InstallSlug.
  std::string line = s.Origin() + " " + (plays.empty() ? "" : plays[0].slug) + "\n";
  if (::write(out, line.data(), line.size()) < 0) std::_Exit(1);
  ::close(out);
  // Blocks both signals and takes them with sigwait, so either the SIGTERM from PR_SET_PDEATHSIG
  // or the one main sends at shutdown ends the child through _Exit(0).
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  int sig = 0;
  // sigwait returns non-zero only on error; the loop retries until SIGINT or SIGTERM arrives.
  while (sigwait(&signals, &sig) != 0) {
  }
  std::_Exit(0);
}

#if ZEDAD_HARNESS_WINDOW
// Test commands from a named pipe; reopened whenever its writer goes.
void serveControl(const std::string& fifo, harness::Harness* h) {
  // The thread is detached and runs until the process ends; open blocks until a writer opens the
  // FIFO, each end-of-file reopens it, and a failed open ends the thread.
  std::thread([fifo, h] {
    for (;;) {
      int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      std::string line;
      char c;
      // One byte at a time; a last line without a newline is dropped when the writer closes.
      // Answers go to the log with the command echoed, not to standard output.
      while (::read(fd, &c, 1) == 1) {
        if (c != '\n') {
          line.push_back(c);
          continue;
        }
        if (!line.empty()) base::Log("harness: " + line + ": " + harness::RunCommand(*h, line));
        line.clear();
      }
      ::close(fd);
    }
  }).detach();
}
#endif

// Stops at the first newline without storing it; false on end-of-file or a read error before one,
// with `line` holding what came.
bool readLine(int fd, std::string* line) {
  char c;
  while (::read(fd, &c, 1) == 1) {
    if (c == '\n') return true;
    line->push_back(c);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // The harness's own default is 6 plays; the program serves 20 unless -plays says otherwise.
  harness::Options o;
  o.plays = 20;
  bool separate = false, sync = false, fetch = false, window = false, automation = false;
  int latency_ms = 0, stale = 0;
  std::string control;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // "--plays" becomes "-plays"; a bare "--" is only two characters, stays as it is and is
    // refused as unknown.
    if (arg.size() > 2 && arg.rfind("--", 0) == 0) arg.erase(0, 1);
    // Takes the next argument as the option's value; an option that needs one but ends argv exits
    // with status 2.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage(stderr);
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "-h" || arg == "-help") {
      usage(stdout);
      return 0;
    } else if (arg == "-plays") {
      // atoi turns non-numeric text into 0, so numeric values are not checked here.
      o.plays = std::atoi(value().c_str());
    } else if (arg == "-gallery") {
      o.gallery = std::atoi(value().c_str());
    } else if (arg == "-latency-ms") {
      latency_ms = std::atoi(value().c_str());
    } else if (arg == "-stale") {
      stale = std::atoi(value().c_str());
    } else if (arg == "-catalogue") {
      o.catalogue = value();
      // The name is tried on a throwaway catalogue, so an unknown variant is refused before
      // anything starts.
      site::Catalogue probe;
      if (!site::ApplyVariant(o.catalogue, probe)) {
        usage(stderr);
        return 2;
      }
    } else if (arg == "-install-size") {
      // atoll because the size is int64_t; the default 0x360000 (3538944) lies above the 0x356000
      // at which the flash job copies the identity area first.
      o.install_firmware_size = std::atoll(value().c_str());
    } else if (arg == "-line") {
      std::string v = value();
      if (v != "fast" && v != "real") {
        usage(stderr);
        return 2;
      }
      o.real_line_rate = v == "real";
    } else if (arg == "-threads") {
      o.host_threads = std::atoi(value().c_str());
    } else if (arg == "-workers") {
      o.catalog_workers = std::atoi(value().c_str());
    } else if (arg == "-picker-wait-ms") {
      o.picker_wait_ms = std::atoi(value().c_str());
    } else if (arg == "-native") {
      o.native = true;
    } else if (arg == "-root") {
      o.root = value();
    } else if (arg == "-origin") {
      o.origin = value();
    } else if (arg == "-separate-site") {
      separate = true;
    } else if (arg == "-sync") {
      sync = true;
    } else if (arg == "-fetch") {
      fetch = true;
    } else if (arg == "-window") {
      window = true;
    } else if (arg == "-automation") {
      automation = true;
    } else if (arg == "-control") {
      control = value();
    } else if (arg == "-ble-cards") {
      o.ble_cards = std::atoi(value().c_str());
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      usage(stderr);
      return 2;
    }
  }

  // The signals are taken synchronously at the end; blocked before any
  // thread starts, so none of them is interrupted by one.
  sigset_t signals;
  // The set is only built here; the child blocks its own copy in serveSite, and the parent blocks
  // it after the fork.
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);

  std::string slug;
  pid_t site_pid = -1;
  // With -origin set, -separate-site does nothing: there is no fixture to move.
  if (separate && o.origin.empty()) {
    int p[2];
    if (::pipe(p) != 0) return 1;
    // serveSite never returns, so only the parent goes past this block; it closes the write end so
    // that readLine sees end-of-file if the child dies before writing.
    site_pid = ::fork();
    if (site_pid < 0) return 1;
    if (site_pid == 0) {
      ::close(p[0]);
      serveSite(p[1], o);
    }
    ::close(p[1]);
    std::string line;
    if (!readLine(p[0], &line)) {
      std::fprintf(stderr, "harness: the site fixture did not start\n");
      return 1;
    }
    ::close(p[0]);
    // Split at the first space of "ORIGIN SLUG"; the origin then makes Start build no in-process
    // fixture, so h.Site() is null below and -stale and -latency-ms have no effect.
    o.origin = line.substr(0, line.find(' '));
    slug = line.substr(line.find(' ') + 1);
  }
  // The window takes the signals itself, as quit requests.
  if (!window) pthread_sigmask(SIG_BLOCK, &signals, nullptr);
#if !ZEDAD_HARNESS_WINDOW
  if (window) {
    std::fprintf(stderr, "harness: this build has no native window\n");
    return 2;
  }
#endif
  // A window run has no listener, so PageURL and Client are not usable there.
  o.listen = !window;
#if ZEDAD_HARNESS_WINDOW
  if (window) o.shell = app::WindowShell;
#endif

  auto started = harness::Harness::Start(o);
  if (!started.ok()) {
    std::fprintf(stderr, "harness: %s\n", started.error().message().c_str());
    return 1;
  }
  harness::Harness& h = **started;
  // Empty when no child site ran, or when the child's catalogue had no plays.
  if (slug.empty()) slug = h.InstallSlug();
  core::Core& c = h.Core();

  // -fetch needs a synced library too, so it runs the same library and sync steps first.
  if (sync || fetch) {
    if (auto err = c.SetLibrary(h.LibraryDir(), ""); !err.ok()) {
      std::fprintf(stderr, "harness: library: %s\n", err.message().c_str());
      return 1;
    }
    if (auto err = c.StartSync(); !err.ok()) {
      std::fprintf(stderr, "harness: sync: %s\n", err.message().c_str());
      return 1;
    }
    // Wait returns when the sync manager is idle; any phase other than "done" ends the start with
    // status 1.
    h.Sync().Wait();
    if (h.Sync().Snapshot().Phase != "done") {
      std::fprintf(stderr, "harness: sync ended in %s: %s\n", h.Sync().Snapshot().Phase.c_str(),
                   h.Sync().Snapshot().Error.c_str());
      return 1;
    }
  }
  if (fetch) {
    // The download runs on the sync manager as well; after waiting, FirmwareReady decides, and the
    // reason comes from the manager's fetch state.
    if (auto err = c.FetchFirmware(slug); !err.ok()) {
      std::fprintf(stderr, "harness: fetch: %s\n", err.message().c_str());
      return 1;
    }
    h.Sync().Wait();
    if (!c.FirmwareReady(slug)) {
      std::fprintf(stderr, "harness: fetch of %s failed: %s\n", slug.c_str(),
                   h.Sync().Fetch().Error.c_str());
      return 1;
    }
  }

  if (site::Site* fixture = h.Site()) {
    if (stale > 0) {
      fixture->Mutate([&](site::Catalogue& cat) {
        // Raises the revision of the first N plays, bounded by the catalogue: -stale 5 on 3 plays
        // changes 3. It runs after the start-up sync, so only a later update check sees the
        // changes.
        for (int i = 0; i < stale && i < static_cast<int>(cat.plays.size()); ++i) {
          ++cat.plays[i].revision;
        }
      });
    }
    // Set after the start-up sync, so that sync runs at full speed.
    if (latency_ms > 0) fixture->SetLatency(std::chrono::milliseconds(latency_ms));
  }

  // Listener mode only; the program test expects this shape: prefix, version, then the page URL
  // ending in "/".
  if (!window) {
    std::cout << "AI Velmora 玩法社区 " << ZEDAD_APP_VERSION << " " << h.PageURL() << std::endl;
  }
  base::Json details = base::Json::object();
  // A window run has no listener and an empty PageURL, so the window's own scheme address is given
  // instead.
  details["url"] = window ? "zedad://app/" : h.PageURL();
  details["token"] = h.Token();
  details["port"] = harness::kCardPort;
  details["mac"] = harness::kCardMAC;
  details["slug"] = slug;
  details["root"] = h.Root();
  details["library"] = h.LibraryDir();
  details["backups"] = h.BackupDir();
  details["origin"] = h.Origin();
  base::Json ble_cards = base::Json::array();
  // IDs 1 to N, the same numbering AddBleCard uses.
  for (int i = 1; i <= o.ble_cards; ++i) ble_cards.push_back(blesim::DeviceID(i));
  details["bleCards"] = ble_cards;
  std::cout << base::EncodeCompact(details) << std::endl;

  // Test commands on standard input change the world while the program runs.
  std::thread([&h] {
    // Answers go to standard output, one line each; empty lines are skipped. The thread holds `h`
    // by reference and is never joined.
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      std::cout << harness::RunCommand(h, line) << std::endl;
    }
  }).detach();
#if ZEDAD_HARNESS_WINDOW
  if (window) {
    if (!control.empty()) serveControl(control, &h);
    // The window asks whether a device job is running and can cancel the sync.
    app::WindowHooks hooks{[&c] { return c.DeviceJobActive(); }, [&c] { c.CancelSync(); }};
    app::WindowOptions wo{h.Root() + "/webview", automation};
    // Blocks until the window quits.
    base::Error err = app::RunUI(h.Server(), hooks, wo);
    // The run is over: what the shutdown left behind.
    h.Sync().Wait();
    base::Json end = base::Json::object();
    end["exit"] = err ? err.message() : "quit";
    end["sync"] = h.Sync().Snapshot().Phase;
    end["job"] = c.DeviceJobActive();
    std::cout << base::EncodeCompact(end) << std::endl;
    std::fflush(nullptr);
    // The toolkit's objects are not torn down one by one: the process ends.
    std::_Exit(err ? 1 : 0);
  }
#endif

  int sig = 0;
  // sigwait returns non-zero only on error, so the loop waits until SIGINT or SIGTERM arrives.
  while (sigwait(&signals, &sig) != 0) {
  }
  // The site child is ended and reaped before the harness is torn down.
  if (site_pid > 0) {
    ::kill(site_pid, SIGTERM);
    ::waitpid(site_pid, nullptr, 0);
  }
  // The harness's destructor stops a running job and removes its folder.
  started.value().reset();
  return 0;
}
