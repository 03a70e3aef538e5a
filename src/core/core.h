// The one object through which the API routes reach the settings, the
// library, the catalogue sync and the device jobs. It decides which requests
// are refused while other work runs, keeps the library index in memory with
// its JSON encoding, and builds flash, restore and backup jobs.
//
// Thread-safety: every operation may be called from any task. The lock guards
// only the index cache and the callback list; it is held during an index load
// (so that two requests never load the same index twice) and never while a
// callback runs or another manager is asked.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "device/job.h"
#include "flasher/flasher.h"
#include "library/library.h"
#include "settings/settings.h"
#include "syncer/syncer.h"

namespace core {

// A refusal or failure of the core: the code the routes send and the
// underlying error, whose text is the message. An empty Code means the
// routes report "other".
struct [[nodiscard]] Error {
  std::string Code;
  base::Error Err;

  bool ok() const { return Err.ok(); }
  explicit operator bool() const { return !Err.ok(); }
  const std::string& message() const { return Err.message(); }
  // True when `target` is the underlying error or anything it wraps.
  bool Is(const base::Error& target) const { return Err.Is(target); }
};

Error fail(std::string code, base::Error err);
Error fail(std::string code, std::string message);
// The error's code, or "other" when it has none.
std::string Code(const Error& err);

// The library summary of the state snapshot ("library").
struct LibraryInfo {
  std::string Dir;
  std::string DefaultDir;
  bool Configured = false;
  bool HasIndex = false;
  base::Time SyncedAt;
  bool Complete = false;
  int64_t Zedad = 0;  // JSON key "vezev"
  int64_t Ready = 0;
  uint64_t Free = 0;
};
base::Json ToJson(const LibraryInfo& info);

// One whole-flash image found in a session folder of the backup folder.
struct Backup {
  std::string Path;     // full path of the image
  std::string Name;     // the file name
  std::string Session;  // the session folder's name
  std::string MAC;      // 12 lower-case hex digits, from the session name
  int64_t Size = 0;
  base::Time Time;   // the session's time stamp, read as local time
  std::string Kind;  // "backup" or "restore"
};
base::Json ToJson(const Backup& backup);

// What the card's installer needs to fetch a play's firmware by itself.
struct WirelessPlan {
  std::string URL;
  int64_t Size = 0;
  std::string SHA256;
  int64_t AppOffset = 0;
};
base::Json ToJson(const WirelessPlan& plan);

// The job baud rate of a flash started from the library.
inline constexpr int kFlashBaud = 460800;
// How long a background update check may take.
inline constexpr std::chrono::seconds kUpdateCheckLimit{30};

class Core {
 public:
  // Points the sync manager's OnIndex hook at Invalidate, so every index
  // write and library move drops the cached index. The managers, the store
  // and the runner must outlive the core.
  static std::unique_ptr<Core> New(std::string version, settings::Store* settings,
                                   syncer::Manager* sync, flasher::Manager* flash,
                                   device::Runner* runner);
  ~Core();  // waits for a running background update check
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  std::string Version;
  settings::Store* Settings = nullptr;
  syncer::Manager* Sync = nullptr;
  flasher::Manager* Flash = nullptr;
  device::Runner* Runner = nullptr;
  // The private state folder; written once at start-up before serving.
  std::string StateDir;

  // ---- the library and its index ----

  // The cached index and its compact JSON form; shared and read-only until
  // the next Invalidate. Without a library folder: kErrNotExist.
  struct Loaded {
    std::shared_ptr<const library::Index> index;
    std::shared_ptr<const std::string> json;
  };
  base::Result<Loaded> Index();
  void Invalidate();
  void OnIndexChange(std::function<void()> callback);

  library::Library Library() const;
  core::LibraryInfo LibraryInfo();
  bool HasLibraryData() const;
  base::Result<library::Play> Play(const std::string& slug);
  base::Result<std::string> PlayURL(const std::string& slug);
  bool FirmwareReady(const std::string& slug) const;
  int64_t ReadyVersion() const;
  void CheckUpdatesInBackground();

  // ---- starting work ----

  Error StartSync();
  Error FetchFirmware(const std::string& slug);
  Error StartFlash(const std::string& slug, const std::string& port);
  Error StartRestore(bool full_backup);
  Error StartBackup();
  Error CancelRestore();

  // ---- backups and files from outside the library ----

  // Newest first; an absent backup folder lists nothing.
  std::pair<std::vector<Backup>, Error> ListBackups() const;
  // Writes a listed backup back onto the card it was read from.
  Error StartRestoreBackup(const std::string& path, const std::string& port);
  // Removes a listed image and its .sha256 file; the rest of its session stays.
  Error DeleteBackup(const std::string& path);
  Error StartFlashFile(const std::string& path, const std::string& port);
  Error StartBatch(const std::vector<std::string>& slugs);

  // The instruction for an installation over Wi-Fi; the downloaded firmware
  // is inspected in full first.
  std::pair<WirelessPlan, Error> PlanWireless(const std::string& slug);

  // ---- settings ----

  Error SetLibrary(const std::string& folder, const std::string& mode);
  Error SetBackupDir(const std::string& folder);
  Error SetLanguage(const std::string& language);

  // The folder the pages' reveal actions open; `target` is "backup",
  // "restore-session", "play" or anything else (the library folder).
  std::pair<std::string, base::Error> RevealPath(const std::string& target,
                                                 const std::string& slug);

  // The backup folder: the settings' BackupDir, or the default one.
  std::string BackupDir() const;

 private:
  Core() = default;
  std::string libraryDir() const;
  bool hasData(const std::string& dir) const;
  // The listed backup at `path` (lexically cleaned); a fresh listing each time.
  std::pair<Backup, Error> findBackup(const std::string& path) const;

  mutable std::mutex mu_;
  std::shared_ptr<const std::string> catalog_;
  std::shared_ptr<const library::Index> index_;
  std::string indexDir_;
  std::vector<std::function<void()>> onIndex_;

  std::mutex update_mu_;
  std::thread update_task_;
};

// Streams a file through SHA-256: the 64 lower-case hex digits and the
// number of bytes read.
base::Result<std::pair<std::string, int64_t>> fileSHA256(const std::string& path);

// A folder path from the pages: trimmed, absolute, lexically cleaned, no
// trailing separator; none when empty or relative.
std::optional<std::string> cleanFolder(const std::string& folder);

}  // namespace core
