// The JSON GET routes of the local API and the state snapshot the pages poll.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "core/core.h"
#include "desktop/compress.h"
#include "desktop/server.h"
#include "device/cancel.h"
#include "device/serial.h"
#include "factory/factory.h"
#include "flasher/flasher.h"
#include "library/library.h"
#include "platform/platform.h"
#include "settings/settings.h"
#include "syncer/syncer.h"

namespace desktop {

namespace {

// The installer play: the install dialog warns before flashing it.
constexpr char kInstallerSlug[] = "community-bc6850b5";
// A port listing that takes longer than this is given up.
constexpr std::chrono::seconds kPortListLimit{20};
// Largest picture the picture picker hands to the pages.
constexpr int64_t kMaxPictureBytes = 41943040;

// The community site's fixed pages, by the key the pages send.
constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kSitePages{{
    {"terms", "/legal/terms/"},
    {"privacy", "/legal/privacy/"},
    {"terms-en", "/en/legal/terms/"},
    {"privacy-en", "/en/legal/privacy/"},
    {"account", "/account/"},
    {"creator", "/creators/"},
}};

// A card serial number: twelve hex digits, either case.
bool validSN(const std::string& sn) {
  static const std::regex pattern("^[0-9a-fA-F]{12}$");
  return std::regex_match(sn, pattern);
}

// The one record of the plain POST routes; every key optional.
struct apiRequest {
  std::string Language, Dir, Mode, Slug, Port, Target, Path, SN;
  std::optional<bool> FullBackup;
  std::vector<std::string> Slugs;
};

base::Result<apiRequest> decodeRequest(const std::string& body) {
  apiRequest r;
  if (body.empty()) return r;
  auto parsed = base::ParseJson(body);
  if (!parsed.ok()) return parsed.error();
  const base::Json& j = *parsed;
  if (j.is_null()) return r;
  if (!j.is_object()) return base::Error::New("json: cannot decode a non-object into the request");
  auto text = [&](const char* key, std::string* out) -> base::Error {
    if (!j.contains(key) || j[key].is_null()) return {};
    if (!j[key].is_string())
      return base::Error::New(std::string("json: ") + key + " is not a string");
    *out = j[key].get<std::string>();
    return {};
  };
  const std::pair<const char*, std::string*> texts[] = {
      {"language", &r.Language}, {"dir", &r.Dir},       {"mode", &r.Mode}, {"slug", &r.Slug},
      {"port", &r.Port},         {"target", &r.Target}, {"path", &r.Path}, {"sn", &r.SN}};
  for (const auto& [key, out] : texts) {
    if (base::Error err = text(key, out)) return err;
  }
  if (j.contains("fullBackup") && !j["fullBackup"].is_null()) {
    if (!j["fullBackup"].is_boolean()) return base::Error::New("json: fullBackup is not a boolean");
    r.FullBackup = j["fullBackup"].get<bool>();
  }
  if (j.contains("slugs") && !j["slugs"].is_null()) {
    if (!j["slugs"].is_array()) return base::Error::New("json: slugs is not a list");
    for (const auto& s : j["slugs"]) {
      if (!s.is_string()) return base::Error::New("json: slugs holds a non-string");
      r.Slugs.push_back(s.get<std::string>());
    }
  }
  return r;
}

// The picked picture as the pages want it: its base name and its bytes.
// An empty path (the picker was cancelled) gives an empty object.
base::Result<base::Json> readImage(const std::string& path) {
  if (path.empty()) return base::Json::object();
  // Non-blocking, so that a named pipe cannot hold the request forever.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return base::OsError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::OsError("stat", path, errno);
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxPictureBytes) {
    return base::Error::New("the picture is too large");
  }
  std::string bytes;
  bytes.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::OsError("read", path, errno);
    if (n == 0) break;  // the file shrank while it was read
    got += static_cast<size_t>(n);
  }
  bytes.resize(got);
  base::Json j = base::Json::object();
  j["name"] = path.substr(path.find_last_of('/') + 1);
  j["data"] = base::Base64Encode(bytes);
  return j;
}

// Checks the shape of a profile save: every profile field is text when it
// is there, the pictures are Base64 text.
base::Error checkProfileSave(const std::string& body) {
  auto parsed = base::ParseJson(body);
  if (!parsed.ok()) return parsed.error();
  const base::Json& j = *parsed;
  if (!j.is_object()) return base::Error::New("json: cannot decode a non-object into the profile");
  for (const char* key : {"name", "title", "intro", "sleepMin", "volume", "score", "quendaAvatar",
                          "sn", "avatar", "fullscreen"}) {
    if (!j.contains(key) || j[key].is_null()) continue;
    if (!j[key].is_string())
      return base::Error::New(std::string("json: ") + key + " is not a string");
  }
  for (const char* key : {"avatar", "fullscreen"}) {
    if (!j.contains(key) || !j[key].is_string()) continue;
    auto bytes = base::Base64Decode(j[key].get<std::string>());
    if (!bytes.ok()) return base::Error::Wrap(std::string("json: ") + key, bytes.error());
  }
  return {};
}

Response okReply() { return reply(200, base::Json{{"ok", true}}); }

Response coreReply(const core::Error& err) {
  if (err.ok()) return okReply();
  return fail(core::Code(err), err.Err);
}

Response plainReply(const base::Error& err) {
  if (err.ok()) return okReply();
  return fail("other", err);
}

base::Json readyJson(const std::vector<std::string>& slugs, int64_t version) {
  base::Json j = base::Json::object();
  j["slugs"] = base::Json::array();
  for (const auto& s : slugs) j["slugs"].push_back(s);
  j["version"] = version;
  return j;
}

}  // namespace

base::Json Server::state() const {
  core::Core& c = *core_;
  // Each part is read under its own owner's lock, one after another; the
  // snapshot as a whole is not one instant.
  settings::Settings set = settings_ ? settings_->Get() : c.Settings->Get();
  syncer::BatchState batch = c.Sync->Batch();
  core::LibraryInfo library = c.LibraryInfo();
  syncer::State sync = c.Sync->Snapshot();
  syncer::UpdateInfo update = c.Sync->Update();
  syncer::FetchState fetch = c.Sync->Fetch();
  int64_t ready = c.ReadyVersion();
  flasher::State flash = c.Flash->Snapshot();

  // The default folder comes from the user's folder settings file: read it
  // once per snapshot.
  const std::string default_backups = settings::DefaultBackupDir();
  base::Json restore = base::Json::object();
  restore["backupDir"] = set.BackupDir.empty() ? default_backups : set.BackupDir;
  restore["defaultBackupDir"] = default_backups;
  restore["firmware"] = std::string(factory::kFirmwareName);

  // Keys in sorted order.
  base::Json j = base::Json::object();
  j["batch"] = syncer::ToJson(batch);
  j["ble"] = static_cast<bool>(BLE);
  j["fetch"] = syncer::ToJson(fetch);
  j["flash"] = flasher::ToJson(flash);
  j["installer"] = kInstallerSlug;
  j["language"] = set.Language;
  j["library"] = core::ToJson(library);
  j["native"] = static_cast<bool>(ChooseDir);
  j["origin"] = CommunityOrigin;
  j["platform"] = platform::Name();
  j["ready"] = ready;
  j["restore"] = restore;
  j["sync"] = syncer::ToJson(sync);
  j["systemLanguage"] = system_language_;
  j["update"] = syncer::ToJson(update);
  j["version"] = c.Version;
  j["worker"] = true;
  return j;
}

base::Error Server::openSite(const std::string& key) const {
  if (!OpenURL || CommunityOrigin.empty()) return base::Error::New("not available");
  for (const auto& [name, page] : kSitePages) {
    if (name == key) return OpenURL(CommunityOrigin + std::string(page));
  }
  return base::Error::New("not available");
}

base::Error Server::revealFolderOf(const std::string& path) const {
  // Only a folder is handed to the file manager: the desktop's opener would
  // open (and might run) a file given to it.
  std::string clean = library::CleanPath(path);
  // A NUL would make the check below look at another folder than the one shown.
  if (clean.empty() || clean.front() != '/' || clean.find('\0') != std::string::npos) {
    return base::Error::New("not a folder");
  }
  std::string folder = clean.substr(0, std::max<size_t>(clean.find_last_of('/'), 1));
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Error::New("not a folder: " + folder);
  }
  return Reveal(folder);
}

bool Server::getRoute(const Request& req, const Responder& done) const {
  core::Core& c = *core_;
  const std::string& path = req.path;
  if (path == "/api/state") {
    done(reply(200, state()));
    return true;
  }
  if (path == "/api/catalog") {
    auto loaded = c.Index();
    if (!loaded.ok()) {
      done(fail(404, "no_index", "library has no index"));
      return true;
    }
    Response r;
    r.status = 200;
    r.headers.Set("Content-Type", "application/json; charset=utf-8");
    r.headers.Set("Vary", "Accept-Encoding");
    r.shared = loaded->json;
    if (AcceptsGzip(req.headers.Get("Accept-Encoding"))) {
      if (auto packed = catalog_gzip_.Get(loaded->json)) {
        r.shared = std::move(packed);
        r.headers.Set("Content-Encoding", "gzip");
      }
    }
    done(std::move(r));
    return true;
  }
  if (path == "/api/ready") {
    auto [slugs, version] = c.Sync->Ready();
    done(reply(200, readyJson(slugs, version)));
    return true;
  }
  if (path == "/api/ports") {
    if (c.Runner == nullptr) {
      done(fail(400, "worker", "no device runner"));
      return true;
    }
    auto [ctx, cancel] = device::Context::WithTimeout(kPortListLimit);
    auto ports = c.Runner->Ports(ctx);
    cancel();
    if (!ports.ok()) {
      done(fail("worker", ports.error()));
      return true;
    }
    base::Json list = base::Json::array();
    for (const auto& p : *ports) list.push_back(device::ToJson(p));
    done(reply(200, list));
    return true;
  }
  if (path == "/api/backups") {
    auto [list, err] = c.ListBackups();
    if (err) {
      done(fail(core::Code(err), err.Err));
      return true;
    }
    base::Json j = base::Json::array();
    for (const auto& b : list) j.push_back(core::ToJson(b));
    done(reply(200, j));
    return true;
  }
  if (path == "/api/library/usage") {
    library::Library lib = c.Library();
    int64_t bytes = 0, files = 0;
    uint64_t free = 0;
    if (!lib.Root.empty()) {
      std::tie(bytes, files) = lib.Usage();
      if (auto f = syncer::freeSpace(lib.Root)) free = *f;
    }
    base::Json j = base::Json::object();
    j["bytes"] = bytes;
    j["files"] = files;
    j["free"] = free;
    done(reply(200, j));
    return true;
  }
  return false;
}

bool Server::postRoute(const Request& req, const Responder& done) const {
  core::Core& c = *core_;
  const std::string& path = req.path;
  if (req.body_too_large || req.body.size() > kMaxBodyBytes) {
    done(fail(400, "request", "http: request body too large"));
    return true;
  }
  if (path == "/api/community") {
    // The account proxy; this server carries no community client.
    done(fail(400, "network", "community account unavailable"));
    return true;
  }
  if (path == "/api/velmora/save") {
    if (base::Error err = checkProfileSave(req.body)) {
      done(fail("request", err));
      return true;
    }
    // Profiles are kept in the state folder, which this server has none of.
    done(fail("other", base::Error::New("invalid SN")));
    return true;
  }
  if (path.size() < 11 || path.size() > 26) return false;
  auto decoded = decodeRequest(req.body);
  if (!decoded.ok()) {
    done(fail("request", decoded.error()));
    return true;
  }
  const apiRequest& r = *decoded;
  if (path == "/api/settings") {
    done(coreReply(c.SetLanguage(r.Language)));
  } else if (path == "/api/library/set") {
    done(coreReply(c.SetLibrary(r.Dir, r.Mode)));
  } else if (path == "/api/library/choose") {
    if (!ChooseDir) {
      done(fail(400, "no_picker", "native folder picker unavailable"));
      return true;
    }
    auto dir = ChooseDir("选择玩法存储目录 / Choose library folder", c.Settings->Get().LibraryDir);
    if (!dir.ok()) {
      done(fail("other", dir.error()));
      return true;
    }
    done(reply(200, base::Json{{"dir", *dir}}));
  } else if (path == "/api/backup/set") {
    done(coreReply(c.SetBackupDir(r.Dir)));
  } else if (path == "/api/backup/choose") {
    if (!ChooseDir) {
      done(fail(400, "no_picker", "native folder picker unavailable"));
      return true;
    }
    auto dir = ChooseDir("选择备份目录 / Choose backup folder", c.Settings->Get().Backups());
    if (!dir.ok()) {
      done(fail("other", dir.error()));
      return true;
    }
    done(dir->empty() ? okReply() : coreReply(c.SetBackupDir(*dir)));
  } else if (path == "/api/sync/start") {
    done(coreReply(c.StartSync()));
  } else if (path == "/api/sync/cancel") {
    c.Sync->Cancel();
    done(okReply());
  } else if (path == "/api/update/check") {
    c.CheckUpdatesInBackground();
    done(okReply());
  } else if (path == "/api/firmware/fetch") {
    done(coreReply(c.FetchFirmware(r.Slug)));
  } else if (path == "/api/batch/cancel") {
    c.Sync->CancelBatch();
    done(okReply());
  } else if (path == "/api/flash/start") {
    done(coreReply(c.StartFlash(r.Slug, r.Port)));
  } else if (path == "/api/file/choose") {
    if (!ChooseFile) {
      done(fail(400, "no_picker", "native file picker unavailable"));
      return true;
    }
    auto file = ChooseFile("选择固件文件 / Choose a firmware file");
    if (!file.ok()) {
      done(fail("other", file.error()));
      return true;
    }
    done(reply(200, base::Json{{"path", *file}}));
  } else if (path == "/api/flash/file") {
    done(coreReply(c.StartFlashFile(r.Path, r.Port)));
  } else if (path == "/api/batch/start") {
    done(coreReply(c.StartBatch(r.Slugs)));
  } else if (path == "/api/flash/reset") {
    c.Flash->Reset();
    done(okReply());
  } else if (path == "/api/restore/start") {
    done(coreReply(c.StartRestore(r.FullBackup.value_or(true))));
  } else if (path == "/api/restore/cancel") {
    done(coreReply(c.CancelRestore()));
  } else if (path == "/api/firmware-backup/start") {
    done(coreReply(c.StartBackup()));
  } else if (path == "/api/backups/restore") {
    done(coreReply(c.StartRestoreBackup(r.Path, r.Port)));
  } else if (path == "/api/backups/delete") {
    done(coreReply(c.DeleteBackup(r.Path)));
  } else if (path == "/api/backups/reveal") {
    if (!Reveal) {
      done(plainReply(base::Error::New("not available")));
      return true;
    }
    done(plainReply(revealFolderOf(r.Path)));
  } else if (path == "/api/wireless/plan") {
    auto [plan, err] = c.PlanWireless(r.Slug);
    done(err ? coreReply(err) : reply(200, core::ToJson(plan)));
  } else if (path == "/api/image/choose") {
    if (!ChooseImage) {
      done(fail(400, "no_picker", "native file picker unavailable"));
      return true;
    }
    auto file = ChooseImage("选择图片 / Choose a picture");
    if (!file.ok()) {
      done(fail("other", file.error()));
      return true;
    }
    auto image = readImage(*file);
    done(image.ok() ? reply(200, *image) : fail("other", image.error()));
  } else if (path == "/api/velmora/load") {
    // Profiles are kept in the state folder, which this server has none of.
    done(plainReply(base::Error::New("invalid SN")));
  } else if (path == "/api/velmora/product") {
    if (!validSN(r.SN)) {
      done(fail(400, "request", "invalid SN"));
      return true;
    }
    // No product service is configured: the edition is unknown.
    done(reply(200, base::Json{{"product", "unknown"}}));
  } else if (path == "/api/reveal") {
    if (!Reveal) {
      done(plainReply(base::Error::New("not available")));
      return true;
    }
    auto [where, err] = c.RevealPath(r.Target, r.Slug);
    done(plainReply(err ? err : Reveal(where)));
  } else if (path == "/api/open-web") {
    if (!OpenURL) {
      done(plainReply(base::Error::New("not available")));
      return true;
    }
    auto url = c.PlayURL(r.Slug);
    done(plainReply(url.ok() ? OpenURL(*url) : url.error()));
  } else if (path == "/api/open-site") {
    done(plainReply(openSite(r.Target)));
  } else {
    return false;
  }
  return true;
}

}  // namespace desktop
