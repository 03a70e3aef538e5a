// Process entry: reads the command line, decides the state folder, builds the
// long-lived objects once each and in order, then serves until the user quits
// or a signal arrives.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/options.h"
#include "app/program.h"
#include "app/self_test.h"
#include "app/ui_desktop.h"
#ifdef ZEDAD_WINDOW_HANDOFF
#include "app/window_handoff.h"
#endif
#include "base/files.h"
#include "base/log.h"
#include "desktop/host.h"
#include "desktop/server.h"
#include "core/core.h"
#include "platform/platform.h"

#ifndef ZEDAD_DEFAULT_ORIGIN
#define ZEDAD_DEFAULT_ORIGIN "https://vezev.velmora.ai"
#endif

namespace app {
namespace {

// A fatal end: one log line, status 1, no clean-ups (the system drops the
// instance lock with the process).
[[noreturn]] void Fatal(const std::string& message) {
  base::Log(message);
  std::fflush(nullptr);
  std::_Exit(1);
}

std::string StateFolder(const Options& o) {
  if (!o.StateDir.empty()) return o.StateDir;
  auto config = platform::UserConfigDir();
  if (!config.ok()) Fatal(config.error().message());
  return base::JoinPath(*config, "Tandrel", "AI Velmora Zedad");
}

// The thread that takes SIGINT and SIGTERM in headless mode.
pthread_t signal_waiter;

// Libraries start threads of their own before main runs (the web engine's
// among them) with every signal open. A stop signal the kernel hands to one of
// them would take its default action there and end the process without the
// exit order; this handler passes it on to the waiting thread instead, which
// has it blocked and takes it with sigwait.
extern "C" void forwardStopSignal(int sig) { pthread_kill(signal_waiter, sig); }

// Headless mode: serves the pages on 127.0.0.1, prints the page's address and
// returns when SIGINT or SIGTERM arrives.
void serveLoopback(desktop::Server& server, const std::string& listen) {
  auto host = desktop::LoopbackHost::Listen(
      listen, [&server](const desktop::Request& req, desktop::Responder done) {
        server.ServeHTTP(req, std::move(done));
      });
  if (!host.ok()) Fatal(host.error().message());

  // The signals are taken synchronously below; blocking them before the
  // serving threads start keeps every thread from being interrupted by them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  (*host)->Start();
  std::cout << "AI Velmora 玩法社区 " << kVersion << " http://" << (*host)->address() << "/"
            << std::endl;
  int sig = 0;
  while (sigwait(&signals, &sig) != 0) {
  }
  // The listener is not shut down gracefully: it ends with the process.
  host.value().release();
}

int Run(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::string program = argc > 0 ? argv[0] : "ai-velmora-zedad";
  ParseResult parsed = ParseOptions(args, ZEDAD_DEFAULT_ORIGIN);
  if (parsed.status != ParseStatus::kOk) {
    if (!parsed.message.empty()) std::cerr << parsed.message << "\n";
    std::cerr << Usage(program, ZEDAD_DEFAULT_ORIGIN);
    return parsed.status == ParseStatus::kHelp ? 0 : 2;
  }
  const Options& opts = parsed.options;
  if (opts.SelfTest) return RunSelfTest(std::cout, std::cerr);
#ifdef ZEDAD_WINDOW_HANDOFF
  // Before anything is opened or started: the window program starts over.
  if (!opts.Headless) Fatal(HandOffToWindow(argv).message());
#endif

  ProgramOptions po;
  po.Version = kVersion;
  po.StateDir = StateFolder(opts);
  po.Origin = opts.Origin.empty() ? ZEDAD_DEFAULT_ORIGIN : opts.Origin;
  po.Shell = HeadlessShell();
  if (!opts.Headless) {
    po.Shell.OpenURL = nullptr;  // the window's: the system browser
    po.Shell = WindowShell(std::move(po.Shell));
  }
  const std::string state_dir = po.StateDir;

  // Headless serving takes SIGINT and SIGTERM synchronously. They are
  // blocked before the program starts any thread (the server's work queues
  // among them), since a thread that left them open would take the default
  // action and end the process without the exit order.
  if (opts.Headless) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal_waiter = pthread_self();
    struct sigaction forward {};
    forward.sa_handler = forwardStopSignal;
    forward.sa_flags = SA_RESTART;
    sigemptyset(&forward.sa_mask);
    sigaction(SIGINT, &forward, nullptr);
    sigaction(SIGTERM, &forward, nullptr);
  }

  // The program lives until the process ends; it is never destroyed, so a
  // running job or download never holds up the exit.
  auto built = Program::Build(std::move(po));
  if (!built.ok()) Fatal(built.error().message());
  Program* running = built->release();
  running->Start();
  if (opts.Headless) {
    serveLoopback(running->Server(), opts.Listen);
  } else {
    core::Core& c = running->Core();
    WindowHooks hooks{[&c] { return c.DeviceJobActive(); }, [&c] { c.CancelSync(); }};
    // The web view keeps its storage beside the settings: one per state
    // folder, guarded by the same instance lock.
    WindowOptions window{base::JoinPath(state_dir, "webview"), opts.Automation};
    if (base::Error err = RunUI(running->Server(), hooks, window)) Fatal(err.message());
  }

  running->Close();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace
}  // namespace app

int main(int argc, char** argv) { return app::Run(argc, argv); }
