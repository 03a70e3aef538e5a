// Process entry: reads the command line, decides the state folder, builds the
// long-lived objects once each and in order, then serves until the user quits
// or a signal arrives.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "app/options.h"
#include "app/self_test.h"
#include "base/files.h"
#include "core/core.h"
#include "device/job.h"
#include "flasher/flasher.h"
#include "syncer/api.h"
#include "syncer/syncer.h"
#include "base/log.h"
#include "desktop/host.h"
#include "desktop/server.h"
#include "instance/instance.h"
#include "platform/platform.h"
#include "settings/settings.h"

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

// Shows a path in the file manager; only whether the opener started counts.
base::Error reveal(const std::string& path) { return platform::Open(path); }

// Headless mode: serves the pages on 127.0.0.1, prints the page's address and
// returns when SIGINT or SIGTERM arrives.
void serveLoopback(desktop::Server& server, const std::string& listen) {
  auto host = desktop::LoopbackHost::Listen(
      listen, [&server](const desktop::Request& req, desktop::Responder done) {
        server.ServeHTTP(req, std::move(done));
      });
  if (!host.ok()) Fatal(host.error().message());
  if (!server.OpenURL) {
    server.OpenURL = [](const std::string& url) {
      base::Log("open " + url);
      return base::Error();
    };
  }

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

  const std::string state_dir = StateFolder(opts);
  auto store = settings::Store::Open(state_dir);
  if (!store.ok()) Fatal(store.error().message());
  auto lock = instance::Acquire(state_dir);
  if (!lock.ok()) Fatal(lock.error().message());

  // Every object below lives until the process ends; none is destroyed, so
  // a running job or download never holds up the exit.
  const std::string origin = opts.Origin.empty() ? ZEDAD_DEFAULT_ORIGIN : opts.Origin;
  auto* sync = new syncer::Manager(
      std::make_unique<syncer::Client>(origin, std::string("AIVelmoraVezev/") + kVersion +
                                                   " (offline desktop)",
                                       std::chrono::seconds(180)),
      /*catalog_workers=*/8);
  auto* runner = new device::Runner();  // the device layer's own defaults
  auto* jobs = new flasher::Manager(*new flasher::DeviceRunner(*runner));
  core::Core* facade = core::Core::New(kVersion, store->get(), sync, jobs, runner).release();
  desktop::Server* server = desktop::New(kVersion, store->get(), facade).release();
  server->Reveal = reveal;
  facade->StateDir = state_dir;
  // The community client (from the raw -origin value) and the Bluetooth radio
  // and bridge join here when their modules land.
  facade->CheckUpdatesInBackground();

  if (!opts.Headless) {
    Fatal("this build has no native window yet; start it with -headless");
  }
  serveLoopback(*server, opts.Listen);

  // Exit order: the Bluetooth bridge closes first, the instance lock last;
  // then the process ends without waiting for background work.
  lock->Release();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace
}  // namespace app

int main(int argc, char** argv) { return app::Run(argc, argv); }
