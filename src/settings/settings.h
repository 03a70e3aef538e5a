// The user's three choices (library folder, interface language, backup
// folder), kept in settings.json in the state folder.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"

namespace settings {

struct Settings {
  std::string LibraryDir;        // absolute; empty = not chosen yet
  std::string Language = "auto";  // "auto", "zh" or "en"
  std::string BackupDir;         // empty = the default backup folder

  // BackupDir when set, else DefaultBackupDir().
  std::string Backups() const;
};

// {"libraryDir", "language", "backupDir" (only when set)} in that order.
base::Json ToJson(const Settings& s);

// Serialises reads and changes of settings.json. Get/Update may be called from
// any thread; Update holds the lock across the file write so the file always
// matches what Get returns.
class Store {
 public:
  // Creates `dir` (0700) and loads settings.json from it. A missing or
  // unparsable file gives the defaults; only an unreadable file is an error.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& dir);

  Settings Get() const;

  // Applies `change` to a copy, validates and saves it. Returns the settings
  // now in force; on an error the old ones stay in force (see Get).
  base::Result<Settings> Update(const std::function<void(Settings&)>& change);

  const std::string& path() const { return path_; }

 private:
  explicit Store(std::string path) : path_(std::move(path)) {}
  std::string path_;
  mutable std::mutex mu_;
  Settings cur_;
};

// home/Documents/"AI Velmora Zedad"; empty when home is unknown.
std::string DefaultLibraryDir();
// (home/Documents if it is a folder, else home)/"Tandrel恢复出厂备份"; empty when home is unknown.
std::string DefaultBackupDir();

// "zh", "en" or empty, from the system's preferred language.
std::string SystemLanguage();
// "zh" for a tag beginning with zh (any case), "en" for any other non-empty tag.
std::string languageFrom(std::string_view tag);

// The atomic JSON writer shared by settings, the index and the meta files.
using base::WriteJSONAtomic;

}  // namespace settings
