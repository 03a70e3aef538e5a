// The state snapshot: the one record the pages poll at /api/state for
// everything that changes in the background, and the library summary inside
// it. Its JSON form is an object with exactly these 17 keys, written in
// sorted order:
//
//   batch           BatchState of the sync manager (batch download)
//   ble             whether the server has a Bluetooth bridge
//   fetch           FetchState of the sync manager (single firmware fetch)
//   flash           State of the device job manager
//   installer       the installer play's slug (the install dialog warns)
//   language        "auto", "zh" or "en" from the settings
//   library         LibraryInfo below
//   native          whether the pages run in the native window (pickers)
//   origin          the community client's origin; empty without one
//   platform        "linux" or "darwin": the pages pick words by it
//   ready           version of the ready set (pages reload /api/ready on change)
//   restore         {backupDir, defaultBackupDir, firmware}
//   sync            State of the sync manager (sync or library move)
//   systemLanguage  "zh", "en" or empty
//   update          UpdateInfo of the sync manager (update check)
//   version         the application version
//   worker          always true: the flashing component is in the process
//
// The parts are read one after another, each under its own owner's lock, in
// this order: settings, batch, library, sync, update, fetch, ready, flash.
// The snapshot as a whole is not one instant.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "base/time.h"
#include "flasher/flasher.h"
#include "syncer/syncer.h"

namespace core {

// The library summary of the snapshot ("library").
struct LibraryInfo {
  std::string Dir;         // "dir": the chosen folder, empty when none
  std::string DefaultDir;  // "defaultDir"
  bool Configured = false;  // "configured": Dir is not empty
  bool HasIndex = false;    // "hasIndex": the index could be loaded
  base::Time SyncedAt;      // "syncedAt", left out when zero
  bool Complete = false;    // "complete"
  int64_t Vezev = 0;        // "vezev": plays not marked removed
  int64_t Ready = 0;        // "ready": of those, the ready ones
  uint64_t Free = 0;        // "free", left out when 0
};
base::Json ToJson(const LibraryInfo& info);

// The snapshot's "restore" object.
struct RestoreInfo {
  std::string BackupDir;         // the backup folder in force
  std::string DefaultBackupDir;  // the platform's default
  std::string Firmware;          // the factory firmware's name
};

// What only the server knows about itself.
struct HostFacts {
  bool Native = false;         // a native window with pickers
  bool BLE = false;            // a Bluetooth bridge
  std::string Origin;          // the community client's origin
  std::string SystemLanguage;  // "zh", "en" or empty
};

struct Snapshot {
  std::string Version;
  std::string Platform;
  bool Worker = true;
  HostFacts Host;
  std::string Language;
  std::string Installer;
  LibraryInfo Library;
  syncer::State Sync;
  syncer::UpdateInfo Update;
  syncer::FetchState Fetch;
  syncer::BatchState Batch;
  int64_t Ready = 0;
  flasher::State Flash;
  RestoreInfo Restore;
};
base::Json ToJson(const Snapshot& snapshot);

// The installer play: the install dialog warns before flashing it.
inline constexpr char kInstallerSlug[] = "community-bc6850b5";

}  // namespace core
