// The one object through which the API routes reach the settings, the
// library, the catalogue sync and the device jobs. It decides which requests
// are refused while other work runs, keeps the library index in memory with
// its JSON encoding, builds flash, restore and backup jobs, and assembles the
// state snapshot the pages poll.
//
// Errors: every operation that can be refused returns a base::Error whose own
// code (the outermost one) is what the API sends; an empty code is sent as
// "other". The lower layer's error travels inside, so its text is the
// message and its identity can still be tested with Is().
//
// Thread-safety: every operation may be called from any task. Two locks:
// `start_mu_` makes "may this start?" and "start it" one step for every
// operation that starts or reconfigures work, so two conflicting requests
// arriving together start exactly one; `mu_` guards the index cache and the
// callback list and is held during an index load (two requests never load
// the same index twice). Neither is held while a callback runs or while
// waiting on the network, a device or a file hash.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "core/snapshot.h"
#include "device/job.h"
#include "device/permission_fix.h"
#include "flasher/flasher.h"
#include "library/library.h"
#include "settings/settings.h"
#include "syncer/syncer.h"

namespace core {

// An error whose own code is `code` (the one the API sends) around `err`,
// with the same text.
base::Error fail(std::string code, const base::Error& err);
base::Error fail(std::string code, std::string message);
// The error's own code, or "other" when it has none.
std::string Code(const base::Error& err);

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

// The plays whose firmware is ready, and the version of that set.
struct ReadySet {
  std::vector<std::string> Slugs;
  int64_t Version = 0;
};
base::Json ToJson(const ReadySet& ready);

// What the library folder holds and the room left beside it.
struct LibraryUsage {
  int64_t Bytes = 0;  // regular files below the library folder
  int64_t Files = 0;
  uint64_t Free = 0;  // 0 when unknown
};
base::Json ToJson(const LibraryUsage& usage);

// The job baud rate of a flash started from the library.
inline constexpr int kFlashBaud = 460800;
// How long a background update check may take.
inline constexpr std::chrono::seconds kUpdateCheckLimit{30};
// A port listing that takes longer than this is given up.
inline constexpr std::chrono::seconds kPortListLimit{20};

class Core {
 public:
  // Everything a core is built from; the managers, the store and the runner
  // must outlive it.
  struct Parts {
    std::string Version;
    // The private state folder; the factory firmware is unpacked below it.
    std::string StateDir;
    settings::Store* Settings = nullptr;
    syncer::Manager* Sync = nullptr;
    flasher::Manager* Flash = nullptr;
    device::Runner* Runner = nullptr;  // lists ports; none: listing fails
    // The system the port permission fix works on; the real one by default.
    device::FixEnv PermissionFix;
  };

  // Points the sync manager's OnIndex hook at Invalidate, so every index
  // write and library move drops the cached index.
  static std::unique_ptr<Core> New(Parts parts);
  ~Core();  // stops and waits for a running background update check
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  const std::string& Version() const { return parts_.Version; }
  const std::string& StateDir() const { return parts_.StateDir; }

  // ---- the state snapshot ----

  // Reads every part one after another, each under its owner's lock, in
  // the documented order; `host` fills in what only the server knows.
  core::Snapshot Snapshot(const HostFacts& host);

  // ---- the library and its index ----

  // The cached index and its compact JSON form (markup characters escaped,
  // a line feed at the end, as every reply); shared and read-only until the
  // next Invalidate. Without a library folder: kErrNotExist.
  struct Loaded {
    std::shared_ptr<const library::Index> index;
    std::shared_ptr<const std::string> json;
  };
  base::Result<Loaded> Index();
  void Invalidate();
  void OnIndexChange(std::function<void()> callback);

  // The library folder in force (empty when none is chosen).
  std::string LibraryDir() const;
  library::Library Library() const;
  core::LibraryInfo LibraryInfo();
  LibraryUsage Usage() const;
  bool HasLibraryData() const;
  // A picture below the library folder named by the part of a /media/ path
  // after "/media/": the folder and the cleaned relative path to open in it
  // (without following links); none when it names nothing the library may
  // serve.
  struct MediaFile {
    std::string Root, Rel;
  };
  std::optional<MediaFile> Media(const std::string& rel) const;
  base::Result<library::Play> Play(const std::string& slug);
  base::Result<std::string> PlayURL(const std::string& slug);
  bool FirmwareReady(const std::string& slug) const;
  ReadySet Ready() const;
  int64_t ReadyVersion() const;
  // Starts a check against the catalogue unless one is running already;
  // returns at once either way.
  void CheckUpdatesInBackground();

  // ---- starting and stopping work ----

  base::Error StartSync();
  void CancelSync();
  base::Error FetchFirmware(const std::string& slug);
  base::Error StartBatch(const std::vector<std::string>& slugs);
  void CancelBatch();
  base::Error StartFlash(const std::string& slug, const std::string& port);
  base::Error StartRestore(bool full_backup);
  base::Error StartBackup();
  base::Error CancelRestore();
  // Back to "idle" when no device job runs.
  void ResetFlash();
  bool DeviceJobActive() const;

  // The serial ports that may be a card, recommended ones first. Blocks up
  // to kPortListLimit: call it off the request threads.
  base::Result<std::vector<device::Port>> Ports();

  // For a card's port that exists but cannot be opened: installs the udev
  // rule through the system's administrator prompt and tries the port again,
  // or says which command to run. Blocks while the prompt is open: call it
  // off the request threads.
  base::Result<device::PermissionFix> FixPortPermission(const std::string& port);

  // ---- backups and files from outside the library ----

  // Newest first; an absent backup folder lists nothing.
  base::Result<std::vector<Backup>> ListBackups() const;
  // Writes a listed backup back onto the card it was read from.
  base::Error StartRestoreBackup(const std::string& path, const std::string& port);
  // Removes a listed image and its .sha256 file; the rest of its session stays.
  base::Error DeleteBackup(const std::string& path);
  // Flashes a file the user picked; reads it whole first (call it off the
  // request threads).
  base::Error StartFlashFile(const std::string& path, const std::string& port);

  // The instruction for an installation over Wi-Fi; the downloaded firmware
  // is inspected in full first.
  base::Result<WirelessPlan> PlanWireless(const std::string& slug);

  // ---- settings ----

  base::Error SetLibrary(const std::string& folder, const std::string& mode);
  base::Error SetBackupDir(const std::string& folder);
  base::Error SetLanguage(const std::string& language);
  // The backup folder: the settings' BackupDir, or the default one.
  std::string BackupDir() const;

  // The folder the pages' reveal actions open; `target` is "backup",
  // "restore-session", "play" or anything else (the library folder). Plain
  // errors; "backup" gives its path with the creation error.
  base::Result<std::string> RevealPath(const std::string& target, const std::string& slug);

 private:
  explicit Core(Parts parts) : parts_(std::move(parts)) {}
  bool hasData(const std::string& dir) const;
  // Saves a settings change; the store's error unchanged.
  base::Error saveSettings(const std::function<void(settings::Settings&)>& change);
  // The listed backup at `path` (lexically cleaned); a fresh listing each time.
  base::Result<Backup> findBackup(const std::string& path) const;
  // The flash job for a file outside the library, hashed already.
  base::Error startFileJob(const std::string& image, const std::string& sha256, int64_t size,
                           const std::string& port, const std::string& expect_mac);

  const Parts parts_;

  // Held across every "may this start?" check and the start it allows.
  std::mutex start_mu_;

  mutable std::mutex mu_;
  std::shared_ptr<const std::string> catalog_;
  std::shared_ptr<const library::Index> index_;
  std::string indexDir_;
  std::vector<std::function<void()>> onIndex_;

  std::mutex update_mu_;
  std::thread update_task_;
  std::shared_ptr<std::atomic<bool>> update_running_ = std::make_shared<std::atomic<bool>>(false);
  base::CancelToken::Cancel update_cancel_;
};

// Streams a file that is to be written to a card through SHA-256 (the 64
// lower-case hex digits and the number of bytes read): refused unless it is
// a regular file of at most the card's flash size, opened without blocking.
base::Result<std::pair<std::string, int64_t>> imageSHA256(const std::string& path);

// The pages' port record.
base::Json ToJson(const device::Port& port);
base::Json ToJson(const device::PermissionFix& fix);

// The folder that holds `path` (lexically cleaned first): what the file
// manager is shown for a file, since the desktop's opener would open (and
// might run) the file itself. Plain errors: "not a folder" for a relative
// path, a NUL, or a parent that is not an existing folder.
base::Result<std::string> ParentFolder(const std::string& path);

// A folder path from the pages: trimmed, absolute, lexically cleaned, no
// trailing separator; none when empty or relative.
std::optional<std::string> cleanFolder(const std::string& folder);

}  // namespace core
