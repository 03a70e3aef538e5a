/*
 * Loads, validates and saves the user's settings, and derives default folders and the interface
 * language from the platform layer. Store::Open reads settings.json once into memory, turning
 * anything unusable into defaults; Get and Update then work on that copy under one mutex, and
 * Update writes the whole file before new values take effect. ToJson is the one serialiser, so a
 * corrupt or foreign file is replaced whole by the first successful Update.
 */
#include "settings/settings.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "base/os_error.h"
#include "platform/platform.h"

namespace settings {

namespace {

// The only languages accepted; Open and Update both enforce this set.
bool ValidLanguage(const std::string& l) { return l == "auto" || l == "zh" || l == "en"; }

// Byte-wise case-insensitive comparison of ASCII letters; strings of different lengths never
// match.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Decodes settings.json the way a lenient struct decoder does: unknown keys are
// ignored, keys match without regard to letter case, null leaves a field
// empty, and any other non-text value makes the whole file unusable.
bool Decode(const base::Json& doc, Settings* out) {
  Settings s;
  // Language starts empty so a file without a language key leaves it empty; Open then turns that
  // into "auto".
  s.Language.clear();
  if (doc.is_null()) {
    *out = s;
    return true;
  }
  if (!doc.is_object()) return false;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    std::string* field = nullptr;
    if (EqualFold(it.key(), "libraryDir")) field = &s.LibraryDir;
    else if (EqualFold(it.key(), "language")) field = &s.Language;
    else if (EqualFold(it.key(), "backupDir")) field = &s.BackupDir;
    // A key matching none of the three names is skipped, as is a null value for a known one.
    if (field == nullptr || it.value().is_null()) continue;
    // A number, array or object in a known field rejects the file; Open then keeps the defaults,
    // so {"libraryDir":5,"language":"en"} loads with no library and "auto".
    if (!it.value().is_string()) return false;
    *field = it.value().get<std::string>();
  }
  *out = s;
  return true;
}

}  // namespace

std::string Settings::Backups() const { return BackupDir.empty() ? DefaultBackupDir() : BackupDir; }

base::Json ToJson(const Settings& s) {
  base::Json j = base::Json::object();
  j["libraryDir"] = s.LibraryDir;
  j["language"] = s.Language;
  // An empty BackupDir is left out, so the file does not pin the default backup folder.
  if (!s.BackupDir.empty()) j["backupDir"] = s.BackupDir;
  return j;
}

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& dir) {
  // The folder is created with mode 0700 before any read; a failure to create it is returned as
  // is.
  if (base::Error err = base::MkdirAll(dir, 0700)) return err;
  std::unique_ptr<Store> store(new Store(base::JoinPath(dir, "settings.json")));
  auto text = base::ReadFile(store->path_);
  if (!text.ok()) {
    // Only a read failure other than not-existing is an error; a missing file means defaults.
    if (!text.error().Is(base::kErrNotExist)) return text.error();
  } else if (auto doc = base::ParseJson(*text); doc.ok()) {
    Settings loaded;
    // A file that parses but fails to decode is ignored whole, not merged field by field.
    if (Decode(*doc, &loaded)) store->cur_ = loaded;
  }
  // After Open, cur_.Language is always one of the valid values, including when the file had none.
  if (!ValidLanguage(store->cur_.Language)) store->cur_.Language = "auto";
  return store;
}

Settings Store::Get() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cur_;
}

base::Result<Settings> Store::Update(const std::function<void(Settings&)>& change) {
  std::lock_guard<std::mutex> lock(mu_);
  // The change works on a copy, so a rejected value or a failed write leaves cur_ untouched.
  Settings next = cur_;
  change(next);
  if (!ValidLanguage(next.Language)) return base::Error::New("invalid language");
  // The lock is still held, so no other Update can write between this save and the assignment
  // below.
  if (base::Error err = base::WriteJSONAtomic(path_, ToJson(next))) return err;
  cur_ = next;
  return cur_;
}

std::string DefaultLibraryDir() {
  std::string docs = platform::DocumentsDir();
  return docs.empty() ? "" : base::JoinPath(docs, "AI Velmora Zedad");
}

std::string DefaultBackupDir() {
  std::string home = platform::HomeDir();
  if (home.empty()) return "";
  std::string docs = platform::DocumentsDir();
  struct stat st{};
  // Documents is used only when it exists as a folder; otherwise the backup folder sits directly
  // in home.
  std::string base = (!docs.empty() && ::stat(docs.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                         ? docs
                         : home;
  return base::JoinPath(base, "Tandrel恢复出厂备份");
}

// Whitespace is trimmed and the tag lowercased before the prefix test. Example: " ZH_cn " gives
// "zh", "ja-JP" gives "en", "   " gives "".
std::string languageFrom(std::string_view tag) {
  size_t b = 0, e = tag.size();
  while (b < e && std::isspace(static_cast<unsigned char>(tag[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(tag[e - 1]))) --e;
  std::string t(tag.substr(b, e - b));
  std::transform(t.begin(), t.end(), t.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (t.rfind("zh", 0) == 0) return "zh";
  return t.empty() ? "" : "en";
}

std::string SystemLanguage() { return languageFrom(platform::PreferredLanguageTag()); }

}  // namespace settings
