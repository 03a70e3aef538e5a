// The route table of the local JSON API: every GET and POST route with the
// kind of work it does (whether it may block, and on which queue), and the
// small operations only the routes use.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/os_error.h"
#include "base/unique_fd.h"
#include "core/core.h"
#include "desktop/compress.h"
#include "desktop/server.h"

namespace desktop {

namespace {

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
  // The pattern is compiled once, on the first call, and shared by every later call; regex_match
  // must cover the whole string, so "a0B1c2D3e4F5" passes while "12345", "a0b1" or "../x" fail.
  static const std::regex pattern("^[0-9a-fA-F]{12}$");
  return std::regex_match(sn, pattern);
}

// The one record of the plain POST routes; every key optional.
struct apiRequest {
  // Each text field stays empty when its key is missing or null, so a route cannot tell an absent
  // key from an empty string.
  std::string Language, Dir, Mode, Slug, Port, Target, Path, SN;
  // Optional, so that "not sent" differs from false; the restore route reads an absent value as
  // true.
  std::optional<bool> FullBackup;
  std::vector<std::string> Slugs;
};

// An empty body and a JSON null both give the all-empty record, so routes that read no field
// accept a bare POST. Keys not listed here, such as "x", are ignored, and only a known key of the
// wrong type is an error.
base::Result<apiRequest> decodeRequest(const std::string& body) {
  apiRequest r;
  if (body.empty()) return r;
  auto parsed = base::ParseJson(body);
  if (!parsed.ok()) return parsed.error();
  const base::Json& j = *parsed;
  if (j.is_null()) return r;
  // An array such as "[1]" or a bare number lands here, and withRecord turns that into a "request"
  // failure.
  if (!j.is_object()) return base::Error::New("json: cannot decode a non-object into the request");
  // Returns an ok (empty) error and leaves *out untouched for a missing or null key; a non-string
  // value such as {"language":5} stops the whole decode.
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
  // Keys are checked in table order, and the first bad one is the error reported.
  for (const auto& [key, out] : texts) {
    if (base::Error err = text(key, out)) return err;
  }
  if (j.contains("fullBackup") && !j["fullBackup"].is_null()) {
    if (!j["fullBackup"].is_boolean()) return base::Error::New("json: fullBackup is not a boolean");
    r.FullBackup = j["fullBackup"].get<bool>();
  }
  if (j.contains("slugs") && !j["slugs"].is_null()) {
    if (!j["slugs"].is_array()) return base::Error::New("json: slugs is not a list");
    // One non-string element rejects the whole list; "slugs" sent as a bare string fails the array
    // check just above instead.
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
  // The picker reports a cancel as an empty path, which answers {} rather than an error.
  if (path.empty()) return base::Json::object();
  // Non-blocking, so that a named pipe cannot hold the request forever.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return base::OsError("open", path, errno);
  struct stat st {};
  // fstat runs on the descriptor already open, so the checks below apply to the very file that is
  // read, not to whatever the path names later.
  if (::fstat(fd.get(), &st) != 0) return base::OsError("stat", path, errno);
  // A folder or a named pipe fails S_ISREG and gets the same message as an oversized file; a file
  // of exactly kMaxPictureBytes is still accepted, and one byte more is refused.
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxPictureBytes) {
    return base::Error::New("the picture is too large");
  }
  std::string bytes;
  // The buffer is sized from fstat up front, so a file that grows afterwards is read only up to
  // that size.
  bytes.resize(static_cast<size_t>(st.st_size));
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    // A read cut short by a signal is simply retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::OsError("read", path, errno);
    if (n == 0) break;  // the file shrank while it was read
    got += static_cast<size_t>(n);
  }
  // Trims the buffer when the file shrank, so the Base64 below covers only the bytes actually
  // read.
  bytes.resize(got);
  base::Json j = base::Json::object();
  // find_last_of gives npos when there is no slash, and npos + 1 wraps to 0, so a bare "img.png"
  // is kept whole; "/tmp/a.png" gives "a.png".
  j["name"] = path.substr(path.find_last_of('/') + 1);
  j["data"] = base::Base64Encode(bytes);
  return j;
}

// Checks the shape of a profile save: every profile field is text when it
// is there, the pictures are Base64 text.
base::Error checkProfileSave(const std::string& body) {
  // Only the shape is checked and nothing is stored; keys outside the list below are not looked
  // at.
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
  // The pictures are decoded only to prove they are valid Base64, and the decoded bytes are
  // dropped; a value such as "%%" fails, and the save route answers "request".
  for (const char* key : {"avatar", "fullscreen"}) {
    if (!j.contains(key) || !j[key].is_string()) continue;
    auto bytes = base::Base64Decode(j[key].get<std::string>());
    if (!bytes.ok()) return base::Error::Wrap(std::string("json: ") + key, bytes.error());
  }
  return {};
}

// The shared success body {"ok": true} for every route with nothing else to return.
Response okReply() { return reply(200, base::Json{{"ok", true}}); }

// The reply of an operation that returns only an error: its own code, or
// "other" when it has none.
Response errorReply(const base::Error& err) {
  // An ok error maps to the success reply, so any operation returning base::Error can be passed
  // straight in.
  if (err.ok()) return okReply();
  return fail(core::Code(err), err);
}

// The reply of an operation outside the core (opener, file manager): "other"
// whatever code the failure has.
Response plainReply(const base::Error& err) {
  if (err.ok()) return okReply();
  return fail("other", err);
}

// Decodes the plain POST record and runs `op` with it; a body that is not
// such a record answers "request".
template <typename Op>
Response withRecord(const Request& req, Op op) {
  // Every plain POST route goes through here, so even a route that reads no field, such as
  // sync/cancel, answers "request" for a malformed body like "{".
  auto decoded = decodeRequest(req.body);
  if (!decoded.ok()) return fail("request", decoded.error());
  return op(*decoded);
}

core::Core& coreOf(const Server& s) { return *s.core(); }

// ---- GET ----------------------------------------------------------------------

Response getState(const Server& s, const Request&) { return reply(200, s.State()); }

// The reply points at the index's cached JSON bytes instead of copying them; any failure to load
// the index answers 404 "no_index", whatever its cause.
Response getCatalog(const Server& s, const Request& req) {
  auto loaded = coreOf(s).Index();
  if (!loaded.ok()) return fail(404, "no_index", "library has no index");
  Response r;
  r.status = 200;
  r.headers.Set("Content-Type", "application/json; charset=utf-8");
  // Set on the plain reply too, so an HTTP cache keeps the plain and gzip forms apart.
  r.headers.Set("Vary", "Accept-Encoding");
  r.shared = loaded->json;
  if (AcceptsGzip(req.headers.Get("Accept-Encoding"))) {
    // The compressed form is looked up by the index's byte buffer, so repeated requests share one
    // gzip buffer and a new index gets a new one; when Get gives nothing, the plain bytes already
    // in r.shared go out unencoded.
    if (auto packed = s.CatalogGzip().Get(loaded->json)) {
      r.shared = std::move(packed);
      r.headers.Set("Content-Encoding", "gzip");
    }
  }
  return r;
}

Response getReady(const Server& s, const Request&) {
  return reply(200, core::ToJson(coreOf(s).Ready()));
}

Response getPorts(const Server& s, const Request&) {
  auto ports = coreOf(s).Ports();
  // A listing failure goes through errorReply and so keeps the core's code; the tests see "worker"
  // with status 400.
  if (!ports.ok()) return errorReply(ports.error());
  base::Json list = base::Json::array();
  for (const auto& p : *ports) list.push_back(core::ToJson(p));
  return reply(200, list);
}

Response getBackups(const Server& s, const Request&) {
  auto list = coreOf(s).ListBackups();
  if (!list.ok()) return errorReply(list.error());
  base::Json j = base::Json::array();
  for (const auto& b : *list) j.push_back(core::ToJson(b));
  return reply(200, j);
}

Response getUsage(const Server& s, const Request&) {
  return reply(200, core::ToJson(coreOf(s).Usage()));
}

// ---- POST: settings and the library ------------------------------------------------

Response postSettings(const Server& s, const Request& req) {
  return withRecord(req, [&](const apiRequest& r) {
    // Only "language" is read; a value the core does not know comes back with the core's code and
    // text.
    return errorReply(coreOf(s).SetLanguage(r.Language));
  });
}

Response postLibrarySet(const Server& s, const Request& req) {
  return withRecord(req, [&](const apiRequest& r) {
    return errorReply(coreOf(s).SetLibrary(r.Dir, r.Mode));
  });
}

Response postLibraryChoose(const Server& s, const Request& req) {
  return withRecord(req, [&](const apiRequest&) {
    // A headless host leaves the picker unset, which answers 400 "no_picker" before the core is
    // touched.
    const auto& pick = s.config().Native.ChooseDir;
    if (!pick) return fail(400, "no_picker", "native folder picker unavailable");
    // The dialog opens at the current library folder; its answer, even an empty one, goes back
    // unchanged as "dir", and nothing is stored by this route.
    auto dir = pick("选择玩法存储目录 / Choose library folder", coreOf(s).LibraryDir());
    if (!dir.ok()) return fail("other", dir.error());
    return reply(200, base::Json{{"dir", *dir}});
  });
}

Response postBackupSet(const Server& s, const Request& req) {
  return withRecord(req, [&](const apiRequest& r) {
    return errorReply(coreOf(s).SetBackupDir(r.Dir));
  });
}

Response postBackupChoose(const Server& s, const Request& req) {
  return withRecord(req, [&](const apiRequest&) {
    const auto& pick = s.config().Native.ChooseDir;
    if (!pick) return fail(400, "no_picker", "native folder picker unavailable");
    auto dir = pick("选择备份目录 / Choose backup folder", coreOf(s).BackupDir());
    if (!dir.ok()) return fail("other", dir.error());
    // An empty answer is a cancelled dialog: it replies ok and leaves the backup folder as it was;
    // otherwise the folder is stored through the core, whose error becomes the reply.
    return dir->empty() ? okReply() : errorReply(coreOf(s).SetBackupDir(*dir));
  });
}

// ---- POST: sync, downloads and the update check --------------------------------------

Response postSyncStart(const Server& s, const Request& req) {
  return withRecord(req, [&](const apiRequest&) { return errorReply(coreOf(s).StartSync()); });
}

Response postSyncCancel(const Server& s, const Request& req) {
  return withRecord(req, [&](const apiRequest&) {
    // Answers ok whether or not a sync was running.
    coreOf(s).CancelSync();
    return okReply();
  });
}

Response postUpdateCheck(const Server& s, const Request& req) {
  return withRecord(req, [&](const apiRequest&) {
    // The check runs in the background; the reply does not wait for its result.
    coreOf(s).CheckUpdatesInBackground();
    return okReply();
  });
}

Response postFirmwareFetch(const Server& s, const Request& req) {
  return withRecord(req, [&](const apiRequest& r) {
    return errorReply(coreOf(s).FetchFirmware(r.Slug));
  });
}

Response postBatchStart(const Server& s, const Request& req) {
  return withRecord(req, [&](const apiRequest& r) {
    // Slugs go to the core as sent and in order; a missing list arrives as an empty vector.
    return errorReply(coreOf(s).StartBatch(r.Slugs));
  });
}

Response postBatchCancel(const Server& s, const Request& req) {
  return withRecord(req, [&](const apiRequest&) {
    coreOf(s).CancelBatch();
    return okReply();
  });
}

// ---- POST: device jobs ----------------------------------------------------------------

Response postFlashStart(const Server& s, const Request& req) {
  return withRecord(req, [&](const apiRequest& r) {
    return errorReply(coreOf(s).StartFlash(r.Slug, r.Port));
  });
}

Response postPortsFixPermission(const Server& s, const Request& req) {
  return withRecord(req, [&](const apiRequest& r) {
    auto fix = coreOf(s).FixPortPermission(r.Port);
    // On success the core's result is the whole body; failures keep the core's code, such as
    // "cancelled" or "request".
    return fix.ok() ? reply(200, core::ToJson(*fix)) : errorReply(fix.error());
  });
}

Response postFileChoose(const Server& s, const Request& req) {
  return withRecord(req, [&](const apiRequest&) {
    const auto& pick = s.config().Native.ChooseFile;
    if (!pick) return fail(400, "no_picker", "native file picker unavailable");
    auto file = pick("选择固件文件 / Choose a firmware file");
    if (!file.ok()) return fail("other", file.error());
    return reply(200, base::Json{{"path", *file}});
  });
}

Response postFlashFile(const Server& s, const Request& req) {
  return withRecord(req, [&](const apiRequest& r) {
    return errorReply(coreOf(s).StartFlashFile(r.Path, r.Port));
  });
}

Response postFlashReset(const Server& s, const Request& req) {
  return withRecord(req, [&](const apiRequest&) {
    coreOf(s).ResetFlash();
    return okReply();
  });
}

Response postRestoreStart(const Server& s, const Request& req) {
  return withRecord(req, [&](const apiRequest& r) {
    // A missing fullBackup means true.
    return errorReply(coreOf(s).StartRestore(r.FullBackup.value_or(true)));
  });
}

Response postRestoreCancel(const Server& s, const Request& req) {
  return withRecord(req, [&](const apiRequest&) { return errorReply(coreOf(s).CancelRestore()); });
}

Response postBackupStart(const Server& s, const Request& req) {
  return withRecord(req, [&](const apiRequest&) { return errorReply(coreOf(s).StartBackup()); });
}

// ---- POST: backups and wireless plans --------------------------------------------------

Response postBackupsRestore(const Server& s, const Request& req) {
  return withRecord(req, [&](const apiRequest& r) {
    return errorReply(coreOf(s).StartRestoreBackup(r.Path, r.Port));
  });
}

Response postBackupsDelete(const Server& s, const Request& req) {
  return withRecord(req, [&](const apiRequest& r) {
    return errorReply(coreOf(s).DeleteBackup(r.Path));
  });
}

Response postBackupsReveal(const Server& s, const Request& req) {
  return withRecord(req, [&](const apiRequest& r) {
    // This test must come first, because RevealFolderOf calls the reveal function without checking
    // that it is set.
    if (!s.config().Native.Reveal) return plainReply(base::Error::New("not available"));
    return plainReply(s.RevealFolderOf(r.Path));
  });
}

Response postWirelessPlan(const Server& s, const Request& req) {
  return withRecord(req, [&](const apiRequest& r) {
    auto plan = coreOf(s).PlanWireless(r.Slug);
    return plan.ok() ? reply(200, core::ToJson(*plan)) : errorReply(plan.error());
  });
}

// ---- POST: showing things outside the program ----------------------------------------

Response postReveal(const Server& s, const Request& req) {
  return withRecord(req, [&](const apiRequest& r) {
    const auto& reveal = s.config().Native.Reveal;
    if (!reveal) return plainReply(base::Error::New("not available"));
    // The core turns target and slug into a path and refuses ones like "../x"; that refusal and
    // the reveal's own failure both answer "other".
    auto where = coreOf(s).RevealPath(r.Target, r.Slug);
    return plainReply(where.ok() ? reveal(*where) : where.error());
  });
}

Response postOpenWeb(const Server& s, const Request& req) {
  return withRecord(req, [&](const apiRequest& r) {
    const auto& open = s.config().Native.OpenURL;
    if (!open) return plainReply(base::Error::New("not available"));
    // An unknown slug fails in the core and comes back as "other", and the opener is not called.
    auto url = coreOf(s).PlayURL(r.Slug);
    return plainReply(url.ok() ? open(*url) : url.error());
  });
}

Response postOpenSite(const Server& s, const Request& req) {
  // Only keys of kSitePages open anything; see OpenSite below.
  return withRecord(req, [&](const apiRequest& r) { return plainReply(s.OpenSite(r.Target)); });
}

Response postImageChoose(const Server& s, const Request& req) {
  return withRecord(req, [&](const apiRequest&) {
    const auto& pick = s.config().Native.ChooseImage;
    if (!pick) return fail(400, "no_picker", "native file picker unavailable");
    auto file = pick("选择图片 / Choose a picture");
    if (!file.ok()) return fail("other", file.error());
    // Any failure to read the chosen file, including the size and regular-file checks, answers
    // "other".
    auto image = readImage(*file);
    return image.ok() ? reply(200, *image) : fail("other", image.error());
  });
}

// ---- POST: card profiles and the community (their back ends are absent) ------------------

// Until the card profile store lands, a well-formed SN is answered "not
// available" (not "invalid SN", which would blame the card).
Response postVelmoraLoad(const Server&, const Request& req) {
  return withRecord(req, [&](const apiRequest& r) {
    // A malformed SN answers "other" here, unlike the product route, which answers 400 "request".
    if (!validSN(r.SN)) return fail("other", base::Error::New("invalid SN"));
    return fail("other", base::Error::New("not available"));
  });
}

Response postVelmoraProduct(const Server&, const Request& req) {
  return withRecord(req, [&](const apiRequest& r) {
    if (!validSN(r.SN)) return fail(400, "request", "invalid SN");
    // No product service is configured: the edition is unknown.
    return reply(200, base::Json{{"product", "unknown"}});
  });
}

Response postVelmoraSave(const Server&, const Request& req) {
  // The save route skips withRecord: the body is checked against the profile shape, then parsed a
  // second time to pull out sn.
  if (base::Error err = checkProfileSave(req.body)) return fail("request", err);
  auto parsed = base::ParseJson(req.body);
  std::string sn;
  // A missing or non-string sn leaves sn empty, which validSN rejects.
  if (parsed.ok() && parsed->contains("sn") && (*parsed)["sn"].is_string()) {
    sn = (*parsed)["sn"].get<std::string>();
  }
  if (!validSN(sn)) return fail("other", base::Error::New("invalid SN"));
  return fail("other", base::Error::New("not available"));
}

Response postCommunity(const Server&, const Request&) {
  // The account proxy; this server carries no community client.
  return fail(400, "network", "community account unavailable");
}

}  // namespace

// The table is built once, on first use, and every caller gets the same vector; each row names the
// method, the path, the kind of work and the handler.
const std::vector<Server::Route>& Server::Routes() {
  using R = Runs;
  // A function-local static is initialised only once, even when several threads call Routes at the
  // same moment.
  static const std::vector<Route> kRoutes = {
      {"GET", "/api/state", R::kInline, getState},
      {"GET", "/api/catalog", R::kInline, getCatalog},
      {"GET", "/api/ready", R::kInline, getReady},
      {"GET", "/api/ports", R::kPorts, getPorts},
      {"GET", "/api/backups", R::kFiles, getBackups},
      {"GET", "/api/library/usage", R::kFiles, getUsage},

      {"POST", "/api/settings", R::kInline, postSettings},
      {"POST", "/api/library/set", R::kFiles, postLibrarySet},
      {"POST", "/api/library/choose", R::kPicker, postLibraryChoose},
      {"POST", "/api/backup/set", R::kInline, postBackupSet},
      {"POST", "/api/backup/choose", R::kPicker, postBackupChoose},
      {"POST", "/api/sync/start", R::kInline, postSyncStart},
      {"POST", "/api/sync/cancel", R::kInline, postSyncCancel},
      {"POST", "/api/update/check", R::kFiles, postUpdateCheck},
      {"POST", "/api/firmware/fetch", R::kInline, postFirmwareFetch},
      {"POST", "/api/batch/start", R::kInline, postBatchStart},
      {"POST", "/api/batch/cancel", R::kInline, postBatchCancel},
      {"POST", "/api/flash/start", R::kInline, postFlashStart},
      {"POST", "/api/flash/file", R::kFiles, postFlashFile},
      {"POST", "/api/file/choose", R::kPicker, postFileChoose},
      // Waits on the system's administrator prompt.
      {"POST", "/api/ports/fix-permission", R::kPicker, postPortsFixPermission},
      {"POST", "/api/flash/reset", R::kInline, postFlashReset},
      {"POST", "/api/restore/start", R::kFiles, postRestoreStart},
      {"POST", "/api/restore/cancel", R::kInline, postRestoreCancel},
      {"POST", "/api/firmware-backup/start", R::kInline, postBackupStart},
      {"POST", "/api/backups/restore", R::kFiles, postBackupsRestore},
      {"POST", "/api/backups/delete", R::kFiles, postBackupsDelete},
      {"POST", "/api/backups/reveal", R::kSystem, postBackupsReveal},
      {"POST", "/api/wireless/plan", R::kFiles, postWirelessPlan},
      {"POST", "/api/reveal", R::kSystem, postReveal},
      {"POST", "/api/open-web", R::kSystem, postOpenWeb},
      {"POST", "/api/open-site", R::kSystem, postOpenSite},
      {"POST", "/api/image/choose", R::kPicker, postImageChoose},
      {"POST", "/api/velmora/load", R::kInline, postVelmoraLoad},
      {"POST", "/api/velmora/product", R::kInline, postVelmoraProduct},
      {"POST", "/api/velmora/save", R::kInline, postVelmoraSave},
      {"POST", "/api/community", R::kInline, postCommunity},
  };
  return kRoutes;
}

// Gathers the host's facts, namely the native shell, whether BLE is configured, the community
// origin and the system language, and hands them to the core, whose snapshot becomes the state
// JSON.
base::Json Server::State() const {
  core::HostFacts host;
  host.Native = Native();
  // True exactly when config_.BLE is set.
  host.BLE = static_cast<bool>(config_.BLE);
  host.Origin = config_.CommunityOrigin;
  host.SystemLanguage = config_.SystemLanguage;
  return core::ToJson(config_.Core->Snapshot(host));
}

base::Error Server::OpenSite(const std::string& key) const {
  const auto& open = config_.Native.OpenURL;
  // Both an opener and a non-empty origin are needed; without either, every key answers "not
  // available".
  if (!open || config_.CommunityOrigin.empty()) return base::Error::New("not available");
  for (const auto& [name, page] : kSitePages) {
    if (name == key) return open(config_.CommunityOrigin + std::string(page));
  }
  return base::Error::New("not available");
}

base::Error Server::RevealFolderOf(const std::string& path) const {
  // Only a folder is handed to the file manager: the desktop's opener would
  // open (and might run) a file given to it.
  auto folder = core::ParentFolder(path);
  // The tests show ParentFolder refusing relative paths, paths below a file and folders that do
  // not exist; its error returns without calling the file manager.
  if (!folder.ok()) return folder.error();
  return config_.Native.Reveal(*folder);
}

}  // namespace desktop
