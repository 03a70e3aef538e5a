/*
 * Implements the core by handing each request to the settings store, the sync manager or the flash
 * manager held in parts_, and wrapping each refusal in an error whose outer code the API reads.
 * The index cache is filled lazily by Index under mu_ and dropped by Invalidate. The sync
 * manager's OnIndex hook, wired in New, calls Invalidate, and so do library changes. Operations
 * that start or reconfigure work take start_mu_ first, then check what runs, then start, so no
 * other such request can slip between check and start. Background update checks run on a single
 * thread tracked by update_task_ and a shared running flag.
 */
#include "core/core.h"

#include <sys/stat.h>

#include <utility>

#include "base/files.h"
#include "base/os_error.h"
#include "factory/factory.h"
#include "platform/platform.h"

namespace core {

// Keeps err's message as the text and err as the cause, so Is() still matches the lower layer's
// identity while the outer code is the new one.
base::Error fail(std::string code, const base::Error& err) {
  return base::Error::WithCause(std::move(code), err.message(), err);
}

base::Error fail(std::string code, std::string message) {
  return base::Error::New(std::move(code), std::move(message));
}

// An error built by fail("", x) has an empty code and is therefore reported as "other".
std::string Code(const base::Error& err) { return err.code().empty() ? "other" : err.code(); }

namespace {

// A lower layer's error passed on without a code of the core's (the API
// reports it as "other", whatever code the layer gave it).
base::Error plain(const base::Error& err) { return err.ok() ? err : fail("", err); }

// stat follows symbolic links, so a link to a folder counts as a folder; any stat failure, such as
// a missing path or no permission, gives false.
bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

base::Json ToJson(const ReadySet& ready) {
  base::Json j = base::Json::object();
  // Set to an empty array first so that "slugs" is sent as [] rather than left out when no play is
  // ready.
  j["slugs"] = base::Json::array();
  for (const auto& s : ready.Slugs) j["slugs"].push_back(s);
  j["version"] = ready.Version;
  return j;
}

base::Json ToJson(const LibraryUsage& usage) {
  base::Json j = base::Json::object();
  j["bytes"] = usage.Bytes;
  j["files"] = usage.Files;
  j["free"] = usage.Free;
  return j;
}

base::Json ToJson(const device::Port& port) { return device::ToJson(port); }
base::Json ToJson(const device::PermissionFix& fix) { return device::ToJson(fix); }

base::Result<std::string> ParentFolder(const std::string& path) {
  std::string clean = library::CleanPath(path);
  // A NUL would make the check below look at another folder than the one shown.
  if (clean.empty() || clean.front() != '/' || clean.find('\0') != std::string::npos) {
    return base::Error::New("not a folder");
  }
  // clean starts with '/', so find_last_of never fails here; for "/a/b/c" the last slash is at 4,
  // giving "/a/b", and for "/file" it is at 0, where the max with 1 keeps "/" instead of an empty
  // string.
  std::string folder = clean.substr(0, std::max<size_t>(clean.find_last_of('/'), 1));
  // The parent must exist as a folder right now; a missing parent or a file is refused, with the
  // folder named in the message.
  if (!isDir(folder)) return base::Error::New("not a folder: " + folder);
  return folder;
}

std::optional<std::string> cleanFolder(const std::string& folder) {
  // The system would read the path only up to a NUL: another folder than the
  // one named and stored.
  if (folder.find('\0') != std::string::npos) return std::nullopt;
  const char* kSpace = " \t\r\n\v\f";
  size_t first = folder.find_first_not_of(kSpace);
  if (first == std::string::npos) return std::nullopt;
  size_t last = folder.find_last_not_of(kSpace);
  // For "  /srv/lib/ \n", first is 2 and last is 10, so substr(2, 9) gives "/srv/lib/".
  std::string trimmed = folder.substr(first, last - first + 1);
  // trimmed cannot be empty here because first found a non-space character; a relative path is
  // refused.
  if (trimmed.front() != '/') return std::nullopt;
  // The loop after this strips any trailing separator but keeps a bare "/" for the root.
  std::string cleaned = library::CleanPath(trimmed);
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return cleaned;
}

std::unique_ptr<Core> Core::New(Parts parts) {
  std::unique_ptr<Core> c(new Core(std::move(parts)));
  // Without a sync manager no hook is set, and the cache is then dropped only by direct Invalidate
  // calls.
  if (c->parts_.Sync != nullptr) {
    Core* raw = c.get();
    // The hook holds a plain pointer to this Core, not ownership of it.
    c->parts_.Sync->OnIndex = [raw] { raw->Invalidate(); };
  }
  return c;
}

Core::~Core() {
  // Holding update_mu_ stops CheckUpdatesInBackground from starting a new thread between the
  // cancel and the join.
  std::lock_guard lock(update_mu_);
  // Cancelling first lets a running check stop at its token instead of lasting up to
  // kUpdateCheckLimit; the join then waits for it.
  if (update_cancel_) update_cancel_();
  if (update_task_.joinable()) update_task_.join();
}

std::string Core::LibraryDir() const { return parts_.Settings->Get().LibraryDir; }

std::string Core::BackupDir() const { return parts_.Settings->Get().Backups(); }

base::Error Core::saveSettings(const std::function<void(settings::Settings&)>& change) {
  return parts_.Settings->Update(change).error();
}

// ---- the state snapshot ------------------------------------------------------

core::Snapshot Core::Snapshot(const HostFacts& host) {
  core::Snapshot s;
  // Settings are read once, so Language and the backup folder come from the same version of them.
  const settings::Settings set = parts_.Settings->Get();
  s.Batch = parts_.Sync->Batch();
  s.Library = LibraryInfo();
  s.Sync = parts_.Sync->Snapshot();
  s.Update = parts_.Sync->Update();
  s.Fetch = parts_.Sync->Fetch();
  s.Ready = ReadyVersion();
  s.Flash = parts_.Flash->Snapshot();

  s.Version = parts_.Version;
  s.Platform = platform::Name();
  s.Worker = true;
  s.Host = host;
  s.Language = set.Language;
  s.Installer = kInstallerSlug;
  // The default folder comes from the user's folder settings file: read it
  // once per snapshot.
  s.Restore.DefaultBackupDir = settings::DefaultBackupDir();
  // An empty BackupDir setting means the default folder.
  s.Restore.BackupDir = set.BackupDir.empty() ? s.Restore.DefaultBackupDir : set.BackupDir;
  s.Restore.Firmware = factory::kFirmwareName;
  return s;
}

// ---- index cache ---------------------------------------------------------------

base::Result<Core::Loaded> Core::Index() {
  // Read before taking mu_; the cache below is reused only when it was built for this same folder,
  // so a changed library setting forces a reload even without Invalidate.
  std::string dir = LibraryDir();
  std::lock_guard lock(mu_);
  if (index_ && indexDir_ == dir) return Loaded{index_, catalog_};
  if (dir.empty()) return base::Error::Wrap("no library folder", base::kErrNotExist);
  // The load runs with mu_ held, so concurrent callers wait and then find the cache filled instead
  // of loading it again.
  auto loaded = library::Library{dir}.LoadIndex();
  if (!loaded.ok()) return loaded.error();
  std::string bytes;
  try {
    // Encoded once in the form of every reply, so /api/catalog can send
    // these very bytes.
    bytes = base::EncodeReply(library::ToJson(*loaded));
  } catch (const std::exception& e) {
    // Encoding failed: the cache is left as it was and the exception becomes an error.
    return base::Error::New(std::string("encode index: ") + e.what());
  }
  // Both pointers are replaced together; a Loaded handed out earlier keeps its own index and bytes
  // alive.
  index_ = std::make_shared<const library::Index>(std::move(*loaded));
  catalog_ = std::make_shared<const std::string>(std::move(bytes));
  indexDir_ = dir;
  return Loaded{index_, catalog_};
}

void Core::Invalidate() {
  std::vector<std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    index_.reset();
    catalog_.reset();
    indexDir_.clear();
    // The callbacks are copied under the lock and run after it is released, so a callback may call
    // Index or OnIndexChange without deadlocking on mu_.
    callbacks = onIndex_;
  }
  for (const auto& cb : callbacks) cb();
}

void Core::OnIndexChange(std::function<void()> callback) {
  std::lock_guard lock(mu_);
  onIndex_.push_back(std::move(callback));
}

// ---- library queries ---------------------------------------------------------

library::Library Core::Library() const { return library::Library{LibraryDir()}; }

bool Core::hasData(const std::string& dir) const {
  if (dir.empty()) return false;
  // A folder holds data when it has an index or a "vezev" subfolder, even one without an index.
  return library::Library{dir}.HasIndex() || isDir(base::JoinPath(dir, "vezev"));
}

bool Core::HasLibraryData() const { return hasData(LibraryDir()); }

std::optional<Core::MediaFile> Core::Media(const std::string& rel) const {
  const std::string root = LibraryDir();
  if (root.empty()) return std::nullopt;
  // For root "/lib", JoinPath gives "/lib/x", and 6 − 1 = 5, so "/lib/pics/a.png" yields Rel
  // "pics/a.png"; for root "/", the offset is 1.
  auto full = library::Library{root}.Resolve(rel);
  if (!full) return std::nullopt;
  // Resolve gave root + "/" + a clean relative path.
  return MediaFile{root, full->substr(base::JoinPath(root, "x").size() - 1)};
}

LibraryInfo Core::LibraryInfo() {
  core::LibraryInfo info;
  info.Dir = LibraryDir();
  info.Configured = !info.Dir.empty();
  info.DefaultDir = settings::DefaultLibraryDir();
  // A failed load is not an error here: HasIndex stays false and the counts stay zero.
  auto loaded = Index();
  if (loaded.ok()) {
    const library::Index& idx = *loaded->index;
    info.HasIndex = true;
    info.SyncedAt = idx.SyncedAt;
    info.Complete = idx.Complete;
    for (const auto& p : idx.Vezev) {
      // Removed plays are not counted, and Ready counts only among the plays that remain.
      if (p.Removed) continue;
      info.Vezev++;
      if (p.Ready) info.Ready++;
    }
  }
  // Free space is measured at the configured folder, or at the default one when none is chosen.
  std::string where = info.Configured ? info.Dir : info.DefaultDir;
  if (!where.empty()) {
    if (auto free = syncer::freeSpace(where)) info.Free = *free;
  }
  return info;
}

LibraryUsage Core::Usage() const {
  LibraryUsage usage;
  library::Library lib = Library();
  // Without a library folder every field stays zero.
  if (lib.Root.empty()) return usage;
  std::tie(usage.Bytes, usage.Files) = lib.Usage();
  if (auto free = syncer::freeSpace(lib.Root)) usage.Free = *free;
  return usage;
}

base::Result<library::Play> Core::Play(const std::string& slug) {
  if (!library::ValidSlug(slug)) return base::Error::New("invalid play");
  auto loaded = Index();
  // An index failure passes on with no core code, so the API reports it as "other".
  if (!loaded.ok()) return plain(loaded.error());
  // The scan takes the first play with this slug, whether or not it is marked Removed.
  for (const auto& p : loaded->index->Vezev) {
    if (p.Slug == slug) return p;
  }
  return base::Error::New("play not found");
}

base::Result<std::string> Core::PlayURL(const std::string& slug) {
  auto play = Play(slug);
  if (!play.ok()) return play.error();
  // The URL uses the play's numeric ID, not its slug: ID 42 gives the origin followed by
  // "/vezev/42/".
  return parts_.Sync->client().Origin() + "/vezev/" + std::to_string(play->ID) + "/";
}

bool Core::FirmwareReady(const std::string& slug) const {
  std::string dir = LibraryDir();
  if (dir.empty() || !library::ValidSlug(slug)) return false;
  return syncer::LocalFirmware(dir, slug).has_value();
}

ReadySet Core::Ready() const {
  auto [slugs, version] = parts_.Sync->Ready();
  return ReadySet{std::move(slugs), version};
}

int64_t Core::ReadyVersion() const { return parts_.Sync->Ready().second; }

void Core::CheckUpdatesInBackground() {
  // Without an index no check starts; the index is loaded before update_mu_ is taken, so a file
  // load never holds that lock.
  auto loaded = Index();
  if (!loaded.ok()) return;
  std::lock_guard lock(update_mu_);
  // One check at a time, and a caller never waits for a running one.
  if (update_running_->load()) return;
  if (update_task_.joinable()) update_task_.join();  // finished: returns at once
  // The token expires after kUpdateCheckLimit; its cancel is kept so the destructor can stop the
  // check sooner.
  auto [token, cancel] = base::CancelToken::WithTimeout(base::CancelToken(), kUpdateCheckLimit);
  update_cancel_ = cancel;
  update_running_->store(true);
  update_task_ = std::thread(
      [sync = parts_.Sync, index = loaded->index, token = token, running = update_running_] {
        sync->CheckUpdates(token, index.get());
        // Clearing the flag is what lets the next call start a new check; that call joins this
        // finished thread first.
        running->store(false);
      });
}

// ---- starting work -------------------------------------------------------------

bool Core::DeviceJobActive() const { return parts_.Flash->Active(); }

base::Error Core::StartSync() {
  std::lock_guard start(start_mu_);
  // Checked under start_mu_, so a flash cannot start between this check and the sync start.
  if (parts_.Flash->Active()) return fail("busy", "flashing in progress");
  std::string dir = LibraryDir();
  if (dir.empty()) return fail("no_library", "choose a library folder first");
  // The sync manager's refusal text becomes the code the API sends.
  if (base::Error err = parts_.Sync->Start(dir)) return fail(err.message(), err);
  return {};
}

void Core::CancelSync() { parts_.Sync->Cancel(); }

base::Error Core::FetchFirmware(const std::string& slug) {
  // The sync manager decides alone: its own lock keeps a fetch apart from
  // syncs, moves and batches.
  base::Error err = parts_.Sync->FetchOne(LibraryDir(), slug);
  if (err.ok()) return {};
  // Only a missing firmware maps to "no_firmware"; any other refusal uses its own message as the
  // code.
  if (err.Is(syncer::kErrFirmwareNotAvailable)) return fail("no_firmware", err);
  return fail(err.message(), err);
}

base::Error Core::StartBatch(const std::vector<std::string>& slugs) {
  const std::string dir = LibraryDir();
  if (dir.empty()) return fail("target", "no library folder");
  // Any refusal from the sync manager is reported as "busy".
  if (base::Error err = parts_.Sync->StartBatch(dir, slugs)) return fail("busy", err);
  return {};
}

void Core::CancelBatch() { parts_.Sync->CancelBatch(); }

base::Error Core::StartFlash(const std::string& slug, const std::string& port) {
  std::lock_guard start(start_mu_);
  // Only a library move blocks flashing; a running sync of any other kind does not.
  if (parts_.Sync->Running() && parts_.Sync->Snapshot().Kind == "move") {
    return fail("busy", "library is being moved");
  }
  auto play = Play(slug);
  if (!play.ok()) return fail("not_found", play.error());
  std::string dir = LibraryDir();
  auto firmware = syncer::LocalFirmware(dir, slug);
  if (!firmware) return fail("not_ready", "firmware not downloaded");
  if (port.empty()) return fail("port", "choose a serial port");
  flasher::Job job;
  job.Slug = slug;
  job.Port = port;
  job.Image = library::Library{dir}.FirmwarePath(slug);
  // The pair from LocalFirmware is the hash first and the size second, and both are copied into
  // the job.
  job.SHA256 = firmware->first;
  job.Size = firmware->second;
  job.Baud = kFlashBaud;
  job.BackupDir = BackupDir();
  if (base::Error err = parts_.Flash->Start(job)) return fail("busy", err);
  return {};
}

base::Error Core::StartRestore(bool full_backup) {
  // Checked before the lock, since it depends only on the fixed parts_.
  if (parts_.StateDir.empty()) return fail("firmware", "no folder for the factory firmware");
  // Under the start lock: two restores asked at once must not unpack into
  // the same folder together.
  std::lock_guard start(start_mu_);
  if (parts_.Flash->Active()) return fail("busy", base::Error::New("busy"));
  auto firmware_dir = factory::Extract(base::JoinPath(parts_.StateDir, "factory-firmware"));
  if (!firmware_dir.ok()) return fail("firmware", firmware_dir.error());
  std::string backups = BackupDir();
  // The backup folder is created before the job starts, so the flasher writes into an existing
  // folder.
  if (base::Error err = base::MkdirAll(backups, 0755)) return fail("backup_dir", err);
  flasher::RestoreJob job;
  job.FirmwareDir = *firmware_dir;
  job.BackupDir = backups;
  job.FullBackup = full_backup;
  // false marks a restore; StartBackup sets true for a read-only backup job.
  job.Backup = false;
  if (base::Error err = parts_.Flash->StartRestore(job)) return fail("busy", err);
  return {};
}

base::Error Core::StartBackup() {
  std::lock_guard start(start_mu_);
  std::string backups = BackupDir();
  // No Active check here; a refusal from the flash manager while a job runs is reported as "busy".
  if (base::Error err = base::MkdirAll(backups, 0755)) return fail("backup_dir", err);
  flasher::RestoreJob job;
  job.BackupDir = backups;
  job.Backup = true;
  if (base::Error err = parts_.Flash->StartRestore(job)) return fail("busy", err);
  return {};
}

base::Error Core::CancelRestore() {
  // Cancel returns false once the restore has passed the point where it can be stopped.
  if (!parts_.Flash->Cancel()) {
    return fail("not_cancellable", "the restore can no longer be stopped");
  }
  return {};
}

void Core::ResetFlash() { parts_.Flash->Reset(); }

base::Result<device::PermissionFix> Core::FixPortPermission(const std::string& port) {
  return device::FixPortPermission(port, parts_.PermissionFix);
}

base::Result<std::vector<device::Port>> Core::Ports() {
  if (parts_.Runner == nullptr) return fail("worker", "no device runner");
  auto [ctx, cancel] = base::CancelToken::WithTimeout(kPortListLimit);
  auto ports = parts_.Runner->Ports(ctx);
  // Called as soon as the listing returns, so the timeout token ends either way.
  cancel();
  if (!ports.ok()) return fail("worker", ports.error());
  return ports;
}

// ---- settings ------------------------------------------------------------------

base::Error Core::SetLibrary(const std::string& folder, const std::string& mode) {
  std::lock_guard start(start_mu_);
  // Changing the library is refused while any sync, move, batch or device job runs.
  if (parts_.Sync->Running() || parts_.Flash->Active()) {
    return fail("busy", "another task is running");
  }
  auto target = cleanFolder(folder);
  if (!target) return fail("path", "choose an absolute folder path");
  std::string current = LibraryDir();
  // A move happens only when asked for, when the current folder holds data and when the target
  // differs; otherwise the target is created and adopted without moving anything.
  if (mode == "move" && hasData(current) && *target != current) {
    std::string to = *target;
    // Handed to Move, which decides when to run it: it stores the new folder, drops the cached
    // index and resets the ready set.
    auto save = [this, to]() -> base::Error {
      base::Error err = saveSettings([&](settings::Settings& s) { s.LibraryDir = to; });
      Invalidate();
      parts_.Sync->ResetReady();
      return err;
    };
    base::Error err = parts_.Sync->Move(current, to, save);
    if (err.ok()) return {};
    if (err.Is(syncer::kErrNotEmpty)) return fail("not_empty", err);
    return fail("path", err);
  }
  // A move of a folder with no data, or a move to the same folder, falls through to here.
  if (base::Error err = base::MkdirAll(*target, 0755)) return fail("path", err);
  base::Error err = saveSettings([&](settings::Settings& s) { s.LibraryDir = *target; });
  // The cache and the ready set are reset even if saving failed, so neither can keep describing
  // the old folder.
  Invalidate();
  parts_.Sync->ResetReady();
  if (err) return fail("other", err);
  return {};
}

base::Error Core::SetBackupDir(const std::string& folder) {
  std::lock_guard start(start_mu_);
  if (parts_.Flash->Active()) return fail("busy", "a device job is running");
  auto target = cleanFolder(folder);
  if (!target) return fail("path", "choose an absolute folder path");
  std::string stored = *target;
  auto default_dir = cleanFolder(settings::DefaultBackupDir());
  // Choosing the default folder stores an empty setting, so the backup folder keeps following the
  // default (see Snapshot) if the default changes later.
  if (default_dir && *default_dir == stored) stored.clear();
  if (base::Error err = saveSettings([&](settings::Settings& s) { s.BackupDir = stored; })) {
    return fail("other", err);
  }
  return {};
}

base::Error Core::SetLanguage(const std::string& language) {
  return plain(saveSettings([&](settings::Settings& s) { s.Language = language; }));
}

base::Result<std::string> Core::RevealPath(const std::string& target, const std::string& slug) {
  if (target == "backup") {
    std::string backups = BackupDir();
    // The backup folder is created first, so the reveal opens a folder that exists.
    if (base::Error err = base::MkdirAll(backups, 0755)) return plain(err);
    return backups;
  }
  if (target == "restore-session") {
    std::string session = parts_.Flash->Snapshot().Session;
    if (session.empty()) return base::Error::New("no restore backup yet");
    return session;
  }
  std::string dir = LibraryDir();
  if (dir.empty()) return base::Error::New("no library");
  if (target == "play") {
    if (!library::ValidSlug(slug)) return base::Error::New("invalid play");
    // The play's folder path is built without checking that it exists.
    return base::JoinPath(dir, "vezev", slug);
  }
  // Any other target, such as "library", gives the library folder itself.
  return dir;
}

}  // namespace core
