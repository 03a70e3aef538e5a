// The program's long-lived objects, built once each and in start-up order:
// the settings store and the instance lock of the state folder, the
// catalogue client and sync manager, the device job manager over the device
// runner, then the Core and the Server together. The process entry, the
// window and the test harness all build the program here, so there is one
// wiring; they differ only in the options they pass.
//
// Every object lives as long as the Program. Its configuration is written
// during Build and only read afterwards, so serving may start as soon as
// Build returns.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "ble/radio.h"
#include "desktop/server.h"
#include "device/job.h"

namespace settings {
class Store;
}
namespace instance {
class Lock;
}
namespace syncer {
class Manager;
}
namespace flasher {
class Manager;
class DeviceRunner;
}  // namespace flasher
namespace core {
class Core;
}
namespace ble {
class Bridge;
}

namespace app {

struct ProgramOptions {
  std::string Version;
  // The private state folder (created 0700 when missing).
  std::string StateDir;
  // The community site's origin, "https://host[:port]".
  std::string Origin;
  // Lets the catalogue client use a plain-HTTP origin: local fixtures only.
  bool AllowPlainHTTP = false;
  int CatalogWorkers = 8;
  std::chrono::seconds CatalogTimeout{180};
  // How device jobs reach cards; none: the system's serial ports.
  std::optional<device::Runner> Devices;
  // What the shell around the pages offers: the window's pickers and
  // openers, or the headless ones.
  desktop::Shell Shell;
  // Makes the radio the Bluetooth bridge uses; none: BlueZ on the system
  // bus. Nothing is switched on at start: the pages' first scan or connect
  // does that.
  std::function<std::unique_ptr<ble::Radio>()> Radio;
};

class Program {
 public:
  // Opens the settings store and takes the instance lock of the state
  // folder (its "already running" error unchanged), then builds the rest.
  static base::Result<std::unique_ptr<Program>> Build(ProgramOptions options);
  // Stops in the reverse order of building; waits for running jobs.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Starts the background work of start-up (the update check).
  void Start();
  // The exit order: the Bluetooth bridge first, the instance lock last.
  // Background work is not waited for; the process may end right after.
  void Close();

  const ProgramOptions& options() const { return options_; }
  settings::Store& Settings() { return *store_; }
  syncer::Manager& Sync() { return *sync_; }
  flasher::Manager& Jobs() { return *jobs_; }
  core::Core& Core() { return *core_; }
  desktop::Server& Server() { return *server_; }
  ble::Bridge& Bridge() { return *bridge_; }

 private:
  explicit Program(ProgramOptions options);
  base::Error build();

  ProgramOptions options_;
  std::unique_ptr<settings::Store> store_;
  std::unique_ptr<instance::Lock> lock_;
  std::unique_ptr<syncer::Manager> sync_;
  std::unique_ptr<device::Runner> runner_;
  std::unique_ptr<flasher::DeviceRunner> device_runner_;
  std::unique_ptr<flasher::Manager> jobs_;
  std::unique_ptr<core::Core> core_;
  std::shared_ptr<ble::Bridge> bridge_;
  std::unique_ptr<desktop::Server> server_;
};

// The shell of headless serving: no pickers; Reveal opens the folder with
// the desktop's opener; OpenURL only logs the address (nothing is opened
// from a listener that may run without a desktop).
desktop::Shell HeadlessShell();

}  // namespace app
