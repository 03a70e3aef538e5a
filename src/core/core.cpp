#include "core/core.h"

#include <sys/stat.h>

#include <utility>

#include "base/files.h"
#include "base/os_error.h"
#include "factory/factory.h"

namespace core {

Error fail(std::string code, base::Error err) { return Error{std::move(code), std::move(err)}; }

Error fail(std::string code, std::string message) {
  return Error{std::move(code), base::Error::New(std::move(message))};
}

std::string Code(const Error& err) { return err.Code.empty() ? "other" : err.Code; }

base::Json ToJson(const LibraryInfo& info) {
  base::Json j = base::Json::object();
  j["dir"] = info.Dir;
  j["defaultDir"] = info.DefaultDir;
  j["configured"] = info.Configured;
  j["hasIndex"] = info.HasIndex;
  if (!info.SyncedAt.IsZero()) j["syncedAt"] = syncer::FormatLocalTime(info.SyncedAt);
  j["complete"] = info.Complete;
  j["vezev"] = info.Zedad;
  j["ready"] = info.Ready;
  if (info.Free != 0) j["free"] = info.Free;
  return j;
}

std::optional<std::string> cleanFolder(const std::string& folder) {
  // The system would read the path only up to a NUL: another folder than the
  // one named and stored.
  if (folder.find('\0') != std::string::npos) return std::nullopt;
  const char* kSpace = " \t\r\n\v\f";
  size_t first = folder.find_first_not_of(kSpace);
  if (first == std::string::npos) return std::nullopt;
  size_t last = folder.find_last_not_of(kSpace);
  std::string trimmed = folder.substr(first, last - first + 1);
  if (trimmed.front() != '/') return std::nullopt;
  std::string cleaned = library::CleanPath(trimmed);
  while (cleaned.size() > 1 && cleaned.back() == '/') cleaned.pop_back();
  return cleaned;
}

namespace {

bool isDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::unique_ptr<Core> Core::New(std::string version, settings::Store* settings,
                                syncer::Manager* sync, flasher::Manager* flash,
                                device::Runner* runner) {
  std::unique_ptr<Core> c(new Core());
  c->Version = std::move(version);
  c->Settings = settings;
  c->Sync = sync;
  c->Flash = flash;
  c->Runner = runner;
  if (sync != nullptr) {
    Core* raw = c.get();
    sync->OnIndex = [raw] { raw->Invalidate(); };
  }
  return c;
}

Core::~Core() {
  std::lock_guard lock(update_mu_);
  if (update_task_.joinable()) update_task_.join();
}

std::string Core::libraryDir() const { return Settings->Get().LibraryDir; }

std::string Core::BackupDir() const { return Settings->Get().Backups(); }

// ---- index cache ---------------------------------------------------------------

base::Result<Core::Loaded> Core::Index() {
  std::string dir = libraryDir();
  std::lock_guard lock(mu_);
  if (index_ && indexDir_ == dir) return Loaded{index_, catalog_};
  if (dir.empty()) return base::Error::Wrap("no library folder", base::kErrNotExist);
  auto loaded = library::Library{dir}.LoadIndex();
  if (!loaded.ok()) return loaded.error();
  std::string bytes;
  try {
    bytes = library::ToJson(*loaded).dump();
  } catch (const std::exception& e) {
    return base::Error::New(std::string("encode index: ") + e.what());
  }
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
    callbacks = onIndex_;
  }
  for (const auto& cb : callbacks) cb();
}

void Core::OnIndexChange(std::function<void()> callback) {
  std::lock_guard lock(mu_);
  onIndex_.push_back(std::move(callback));
}

// ---- library queries ---------------------------------------------------------

library::Library Core::Library() const { return library::Library{libraryDir()}; }

bool Core::hasData(const std::string& dir) const {
  if (dir.empty()) return false;
  return library::Library{dir}.HasIndex() || isDir(base::JoinPath(dir, "vezev"));
}

bool Core::HasLibraryData() const { return hasData(libraryDir()); }

LibraryInfo Core::LibraryInfo() {
  core::LibraryInfo info;
  info.Dir = libraryDir();
  info.Configured = !info.Dir.empty();
  info.DefaultDir = settings::DefaultLibraryDir();
  auto loaded = Index();
  if (loaded.ok()) {
    const library::Index& idx = *loaded->index;
    info.HasIndex = true;
    info.SyncedAt = idx.SyncedAt;
    info.Complete = idx.Complete;
    for (const auto& p : idx.Zedad) {
      if (p.Removed) continue;
      info.Zedad++;
      if (p.Ready) info.Ready++;
    }
  }
  std::string where = info.Configured ? info.Dir : info.DefaultDir;
  if (!where.empty()) {
    if (auto free = syncer::freeSpace(where)) info.Free = *free;
  }
  return info;
}

base::Result<library::Play> Core::Play(const std::string& slug) {
  if (!library::ValidSlug(slug)) return base::Error::New("invalid play");
  auto loaded = Index();
  if (!loaded.ok()) return loaded.error();
  for (const auto& p : loaded->index->Zedad) {
    if (p.Slug == slug) return p;
  }
  return base::Error::New("play not found");
}

base::Result<std::string> Core::PlayURL(const std::string& slug) {
  auto play = Play(slug);
  if (!play.ok()) return play.error();
  return Sync->client().Origin() + "/vezev/" + std::to_string(play->ID) + "/";
}

bool Core::FirmwareReady(const std::string& slug) const {
  std::string dir = libraryDir();
  if (dir.empty() || !library::ValidSlug(slug)) return false;
  return syncer::LocalFirmware(dir, slug).has_value();
}

int64_t Core::ReadyVersion() const { return Sync->Ready().second; }

void Core::CheckUpdatesInBackground() {
  auto loaded = Index();
  if (!loaded.ok()) return;
  std::lock_guard lock(update_mu_);
  // One check at a time: a finished task is joined before the next starts.
  if (update_task_.joinable()) update_task_.join();
  update_task_ = std::thread([sync = Sync, index = loaded->index] {
    auto [token, cancel] =
        syncer::CancelToken::WithTimeout(syncer::CancelToken(), kUpdateCheckLimit);
    sync->CheckUpdates(token, index.get());
    cancel();
  });
}

// ---- starting work -------------------------------------------------------------

Error Core::StartSync() {
  if (Flash->Active()) return fail("busy", "flashing in progress");
  std::string dir = libraryDir();
  if (dir.empty()) return fail("no_library", "choose a library folder first");
  if (base::Error err = Sync->Start(dir)) return fail(err.message(), err);
  return {};
}

Error Core::FetchFirmware(const std::string& slug) {
  base::Error err = Sync->FetchOne(libraryDir(), slug);
  if (err.ok()) return {};
  if (err.Is(syncer::kErrFirmwareNotAvailable)) return fail("no_firmware", err);
  return fail(err.message(), err);
}

Error Core::StartFlash(const std::string& slug, const std::string& port) {
  if (Sync->Running() && Sync->Snapshot().Kind == "move") {
    return fail("busy", "library is being moved");
  }
  auto play = Play(slug);
  if (!play.ok()) return fail("not_found", play.error());
  std::string dir = libraryDir();
  auto firmware = syncer::LocalFirmware(dir, slug);
  if (!firmware) return fail("not_ready", "firmware not downloaded");
  if (port.empty()) return fail("port", "choose a serial port");
  flasher::Job job;
  job.Slug = slug;
  job.Port = port;
  job.Image = library::Library{dir}.FirmwarePath(slug);
  job.SHA256 = firmware->first;
  job.Size = firmware->second;
  job.Baud = kFlashBaud;
  job.BackupDir = BackupDir();
  if (base::Error err = Flash->Start(job)) return fail("busy", err);
  return {};
}

Error Core::StartRestore(bool full_backup) {
  if (StateDir.empty()) return fail("firmware", "no folder for the factory firmware");
  auto firmware_dir = factory::Extract(base::JoinPath(StateDir, "factory-firmware"));
  if (!firmware_dir.ok()) return fail("firmware", firmware_dir.error());
  std::string backups = BackupDir();
  if (base::Error err = base::MkdirAll(backups, 0755)) return fail("backup_dir", err);
  flasher::RestoreJob job;
  job.FirmwareDir = *firmware_dir;
  job.BackupDir = backups;
  job.FullBackup = full_backup;
  job.Backup = false;
  if (base::Error err = Flash->StartRestore(job)) return fail("busy", err);
  return {};
}

Error Core::StartBackup() {
  std::string backups = BackupDir();
  if (base::Error err = base::MkdirAll(backups, 0755)) return fail("backup_dir", err);
  flasher::RestoreJob job;
  job.BackupDir = backups;
  job.Backup = true;
  if (base::Error err = Flash->StartRestore(job)) return fail("busy", err);
  return {};
}

Error Core::CancelRestore() {
  if (!Flash->Cancel()) return fail("not_cancellable", "the restore can no longer be stopped");
  return {};
}

// ---- settings ------------------------------------------------------------------

Error Core::SetLibrary(const std::string& folder, const std::string& mode) {
  if (Sync->Running() || Flash->Active()) return fail("busy", "another task is running");
  auto target = cleanFolder(folder);
  if (!target) return fail("path", "choose an absolute folder path");
  std::string current = libraryDir();
  if (mode == "move" && hasData(current) && *target != current) {
    std::string to = *target;
    auto save = [this, to]() -> base::Error {
      auto [now, err] = Settings->Update([&](settings::Settings& s) { s.LibraryDir = to; });
      (void)now;
      Invalidate();
      Sync->ResetReady();
      return err;
    };
    base::Error err = Sync->Move(current, to, save);
    if (err.ok()) return {};
    if (err.Is(syncer::kErrNotEmpty)) return fail("not_empty", err);
    return fail("path", err);
  }
  if (base::Error err = base::MkdirAll(*target, 0755)) return fail("path", err);
  auto [now, err] = Settings->Update([&](settings::Settings& s) { s.LibraryDir = *target; });
  (void)now;
  Invalidate();
  Sync->ResetReady();
  if (err) return fail("other", err);
  return {};
}

Error Core::SetBackupDir(const std::string& folder) {
  if (Flash->Active()) return fail("busy", "a device job is running");
  auto target = cleanFolder(folder);
  if (!target) return fail("path", "choose an absolute folder path");
  std::string stored = *target;
  auto default_dir = cleanFolder(settings::DefaultBackupDir());
  if (default_dir && *default_dir == stored) stored.clear();
  auto [now, err] = Settings->Update([&](settings::Settings& s) { s.BackupDir = stored; });
  (void)now;
  if (err) return fail("other", err);
  return {};
}

Error Core::SetLanguage(const std::string& language) {
  auto [now, err] = Settings->Update([&](settings::Settings& s) { s.Language = language; });
  (void)now;
  return Error{"", err};
}

std::pair<std::string, base::Error> Core::RevealPath(const std::string& target,
                                                     const std::string& slug) {
  if (target == "backup") {
    std::string backups = BackupDir();
    return {backups, base::MkdirAll(backups, 0755)};
  }
  if (target == "restore-session") {
    std::string session = Flash->Snapshot().Session;
    if (session.empty()) return {"", base::Error::New("no restore backup yet")};
    return {session, {}};
  }
  std::string dir = libraryDir();
  if (dir.empty()) return {"", base::Error::New("no library")};
  if (target == "play") {
    if (!library::ValidSlug(slug)) return {"", base::Error::New("invalid play")};
    return {base::JoinPath(dir, "vezev", slug), {}};
  }
  return {dir, {}};
}

}  // namespace core
