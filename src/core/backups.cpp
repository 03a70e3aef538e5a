// The whole-flash images the device jobs leave in the backup folder, and the
// flash jobs that do not come from the library: writing a backup back and
// writing a file the user picked. Every path a page sends is looked up in a
// fresh listing, so only files the listing itself finds are written or removed.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <memory>
#include <regex>

#include "base/files.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "core/core.h"
#include "firmware/digest.h"

namespace core {

namespace {

// The session folder names the backup and restore jobs create.
const std::regex& sessionPattern() {
  static const std::regex pattern("^(\\d{8}-\\d{6})-([0-9a-f]{12})(-firmware-backup)?$");
  return pattern;
}

constexpr std::string_view kBackupSuffix = "-full-flash.bin";
constexpr std::string_view kRestoreImage = "full-flash-before-restore.bin";

// The kind of a recognised image name; empty for every other file.
std::string imageKind(std::string_view name) {
  if (name == kRestoreImage) return "restore";
  if (name.size() >= kBackupSuffix.size() &&
      name.substr(name.size() - kBackupSuffix.size()) == kBackupSuffix) {
    return "backup";
  }
  return "";
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// "YYYYMMDD-HHMMSS" read as local time; the zero time when it names no
// real date or clock time.
base::Time sessionTime(const std::string& stamp) {
  auto num = [&](size_t at, size_t len) { return std::stoi(stamp.substr(at, len)); };
  const int year = num(0, 4), month = num(4, 2), day = num(6, 2);
  const int hour = num(9, 2), minute = num(11, 2), second = num(13, 2);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (year < 1 || month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) {
    return {};
  }
  const int days = kDays[month - 1] + (month == 2 && leapYear(year) ? 1 : 0);
  if (day > days) return {};
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && !(year == 1969 && month == 12 && day == 31)) return {};
  base::Time out;
  out.unix_seconds = static_cast<int64_t>(t);
  return out;
}

// Entry names of a folder in name order; errno is kept for the caller when
// the folder cannot be opened.
bool folderNames(const std::string& dir, std::vector<std::string>* names) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names->push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names->begin(), names->end());
  return true;
}

}  // namespace

base::Json ToJson(const Backup& b) {
  base::Json j = base::Json::object();
  j["path"] = b.Path;
  j["name"] = b.Name;
  j["session"] = b.Session;
  j["mac"] = b.MAC;
  j["size"] = b.Size;
  j["time"] = syncer::FormatLocalTime(b.Time);
  j["kind"] = b.Kind;
  return j;
}

base::Result<std::pair<std::string, int64_t>> imageSHA256(const std::string& path) {
  // Non-blocking, so that opening a named pipe or a device cannot hold the
  // caller; only a regular file of at most the flash's size is read at all
  // (a device such as /dev/zero would never end).
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return base::OsError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::OsError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return base::Error::New(path + ": not a regular file");
  if (st.st_size > device::kMaxImage) {
    return base::Error::New("Firmware is larger than the 8 MB AI Velmora flash");
  }
  auto digest = firmware::FileSHA256(fd.get(), path);
  if (!digest.ok()) return digest.error();
  return std::make_pair(std::move(digest->sha256), digest->size);
}

base::Result<std::vector<Backup>> Core::ListBackups() const {
  std::vector<Backup> list;
  const std::string root = BackupDir();
  std::vector<std::string> sessions;
  if (!folderNames(root, &sessions)) {
    if (errno == ENOENT) return list;
    return fail("backup_dir", base::OsError("open", root, errno));
  }
  for (const std::string& session : sessions) {
    std::smatch m;
    if (!std::regex_match(session, m, sessionPattern())) continue;
    const std::string folder = base::JoinPath(root, session);
    struct stat st {};
    // A link that looks like a session is not one of the jobs' folders.
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const base::Time time = sessionTime(m[1].str());
    const std::string mac = m[2].str();
    std::vector<std::string> files;
    if (!folderNames(folder, &files)) continue;
    for (const std::string& name : files) {
      std::string kind = imageKind(name);
      if (kind.empty()) continue;
      const std::string path = library::CleanPath(base::JoinPath(folder, name));
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) continue;
      list.push_back(Backup{path, name, session, mac, static_cast<int64_t>(st.st_size), time,
                            std::move(kind)});
    }
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const Backup& a, const Backup& b) { return a.Time > b.Time; });
  return list;
}

base::Result<Backup> Core::findBackup(const std::string& path) const {
  auto list = ListBackups();
  if (!list.ok()) return list.error();
  const std::string wanted = library::CleanPath(path);
  for (Backup& b : *list) {
    if (b.Path == wanted) return std::move(b);
  }
  return fail("not_found", "backup not found");
}

base::Error Core::startFileJob(const std::string& image, const std::string& sha256, int64_t size,
                               const std::string& port, const std::string& expect_mac) {
  flasher::Job job;
  job.Port = port;
  job.Image = image;
  job.SHA256 = sha256;
  job.Size = size;
  job.Baud = kFlashBaud;
  job.BackupDir = BackupDir();
  job.ExpectMAC = expect_mac;
  std::lock_guard start(start_mu_);
  if (base::Error err = parts_.Flash->Start(job)) return fail("busy", err);
  return {};
}

base::Error Core::StartRestoreBackup(const std::string& path, const std::string& port) {
  auto found = findBackup(path);
  if (!found.ok()) return found.error();
  const Backup& backup = *found;
  if (port.empty()) return fail("port", "choose a serial port");
  auto digest = imageSHA256(backup.Path);
  if (!digest.ok()) return fail("image", digest.error());
  if (auto recorded = base::ReadFile(backup.Path + ".sha256"); recorded.ok()) {
    std::string first = recorded->substr(0, recorded->find_first_of(" \r\n"));
    std::transform(first.begin(), first.end(), first.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (first != digest->first) {
      return fail("checksum", "the backup no longer matches its .sha256 file");
    }
  }
  return startFileJob(backup.Path, digest->first, digest->second, port, backup.MAC);
}

base::Error Core::DeleteBackup(const std::string& path) {
  auto found = findBackup(path);
  if (!found.ok()) return found.error();
  const Backup& backup = *found;
  if (::unlink(backup.Path.c_str()) != 0) {
    return fail("backup_dir", base::OsError("remove", backup.Path, errno));
  }
  // The checksum only describes the image; without the image it is noise.
  ::unlink((backup.Path + ".sha256").c_str());
  return {};
}

base::Error Core::StartFlashFile(const std::string& path, const std::string& port) {
  if (path.empty()) return fail("image", "choose a firmware file");
  if (port.empty()) return fail("port", "choose a serial port");
  if (path.find('\0') != std::string::npos) {
    return fail("image", base::OsError("open", path, EINVAL));
  }
  auto digest = imageSHA256(path);
  if (!digest.ok()) return fail("image", digest.error());
  return startFileJob(path, digest->first, digest->second, port, "");
}

}  // namespace core
