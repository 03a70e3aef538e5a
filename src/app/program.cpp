/*
 * Builds the program's long-lived objects from its options, each handed to the next: the settings
 * store and instance lock of the state folder, the sync manager over a catalogue client, the job
 * manager over a device runner, then the Core, the Bluetooth bridge and the Server. Build is the
 * only way to make a Program; Start and Close follow, and the destructor tears down in reverse.
 */
#include "app/program.h"

#include "base/log.h"
#include "ble/bridge.h"
#include "ble/native/bluez.h"
#include "core/core.h"
#include "flasher/flasher.h"
#include "instance/instance.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "syncer/api.h"
#include "syncer/syncer.h"

namespace app {

// Only Reveal and OpenURL are filled; OpenURL returns an empty error after logging, so callers see
// success.
desktop::Shell HeadlessShell() {
  desktop::Shell shell;
  // Only whether the opener started counts.
  shell.Reveal = [](const std::string& path) { return platform::Open(path); };
  shell.OpenURL = [](const std::string& url) {
    base::Log("open " + url);
    return base::Error();
  };
  return shell;
}

Program::Program(ProgramOptions options) : options_(std::move(options)) {}

// The Program is on the heap before build runs, because the Core and runners keep pointers into
// its members; a failed build destroys it, and the destructor tolerates members never made.
base::Result<std::unique_ptr<Program>> Program::Build(ProgramOptions options) {
  std::unique_ptr<Program> p(new Program(std::move(options)));
  if (base::Error err = p->build()) return err;
  return p;
}

base::Error Program::build() {
  const ProgramOptions& o = options_;
  // The store opens before the lock is taken, so a store failure leaves the lock untouched.
  auto store = settings::Store::Open(o.StateDir);
  if (!store.ok()) return store.error();
  store_ = std::move(*store);
  auto lock = instance::Acquire(o.StateDir);
  if (!lock.ok()) return lock.error();
  lock_ = std::make_unique<instance::Lock>(std::move(*lock));

  sync_ = std::make_unique<syncer::Manager>(
      std::make_unique<syncer::Client>(o.Origin,
                                       "AIVelmoraVezev/" + o.Version + " (offline desktop)",
                                       o.CatalogTimeout, o.AllowPlainHTTP),
      o.CatalogWorkers);
  // Devices, when set, is copied out of the options; otherwise a default Runner.
  runner_ = std::make_unique<device::Runner>(o.Devices ? *o.Devices : device::Runner{});
  // The device runner keeps a reference to runner_, so runner_ must outlive it and the job
  // manager, as the destructor's order ensures.
  device_runner_ = std::make_unique<flasher::DeviceRunner>(*runner_);
  jobs_ = flasher::Manager::New(*device_runner_);

  core::Core::Parts parts;
  parts.Version = o.Version;
  parts.StateDir = o.StateDir;
  parts.Settings = store_.get();
  parts.Sync = sync_.get();
  parts.Flash = jobs_.get();
  parts.Runner = runner_.get();
  // The Core holds raw pointers to the store, sync manager, job manager and runner; it is
  // destroyed before each of them.
  core_ = core::Core::New(std::move(parts));

  desktop::Config config;
  config.Version = o.Version;
  config.Core = core_.get();
  config.Native = o.Shell;
  config.SystemLanguage = settings::SystemLanguage();
  // The Bluetooth radio and bridge (the radio is switched on by the pages'
  // first scan or connect, not here).
  bridge_ = ble::Bridge::New(o.Radio ? o.Radio() : native::NewBlueZ());
  config.BLE = ble::HandlerOf(bridge_);
  // The community client (which gives CommunityOrigin) joins here when its
  // module lands.
  server_ = desktop::Server::New(std::move(config));
  return {};
}

void Program::Start() { core_->CheckUpdatesInBackground(); }

void Program::Close() {
  // The Bluetooth bridge first: it stops a scan and takes the link down.
  if (bridge_) bridge_->Close();
  if (lock_) lock_->Release();
}

// The Server goes first since its configuration points at the Core and the bridge's handler; the
// rest go in reverse order of building, the store last.
Program::~Program() {
  if (bridge_) bridge_->Close();
  server_.reset();
  bridge_.reset();
  core_.reset();
  jobs_.reset();
  device_runner_.reset();
  runner_.reset();
  sync_.reset();
  lock_.reset();
  store_.reset();
}

}  // namespace app
