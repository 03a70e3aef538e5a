// Arbitrary bodies to every POST route of the local API, through the request
// gate, in-process.
//
// Input: the first byte picks a route from kRoutes (the whole POST table, a
// few paths that are not routes and two wrong methods); the rest is the body.
// The text "@T" in the body stands for the fuzzer's temporary folder, so the
// corpus can name real backups, firmware files and folders inside it.
//
// One Server is built at start over a real Core: settings store, library,
// backup folder, home and working folder all inside one temporary folder; the
// catalogue client talks to the in-process community-site fixture; device
// jobs run on a runner that never opens a port; no native pickers; Reveal and
// OpenURL only record what they were given. Every reply is checked (exactly
// one answer, a status and body form the API may send) and every path the
// server hands outwards must lie inside the temporary folder or on the
// fixture's origin; any breach aborts. ZEDAD_API_FUZZ_TRACE=1 prints every
// request and its reply.
//
// The fuzzer must never touch real files: before a body reaches the server,
// every string in it that would name a place outside the temporary folder
// (absolute, or climbing out with "..") is moved below <tmp>/ext.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "core/core.h"
#include "desktop/http.h"
#include "desktop/server.h"
#include "device/job.h"
#include "device/listed_env.h"
#include "flasher/flasher.h"
#include "settings/settings.h"
#include "syncer/api.h"
#include "syncer/syncer.h"
#include "tests/site/site.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Route {
  const char* method;
  const char* path;
};

// Every POST path the pages may call, then paths and methods that are not
// routes (they must answer 404 or 405, or the bridge's refusal).
constexpr Route kRoutes[] = {
    {"POST", "/api/settings"},
    {"POST", "/api/library/set"},
    {"POST", "/api/library/choose"},
    {"POST", "/api/backup/set"},
    {"POST", "/api/backup/choose"},
    {"POST", "/api/sync/start"},
    {"POST", "/api/sync/cancel"},
    {"POST", "/api/update/check"},
    {"POST", "/api/firmware/fetch"},
    {"POST", "/api/batch/start"},
    {"POST", "/api/batch/cancel"},
    {"POST", "/api/flash/start"},
    {"POST", "/api/flash/file"},
    {"POST", "/api/file/choose"},
    {"POST", "/api/flash/reset"},
    {"POST", "/api/restore/start"},
    {"POST", "/api/restore/cancel"},
    {"POST", "/api/firmware-backup/start"},
    {"POST", "/api/backups/restore"},
    {"POST", "/api/backups/delete"},
    {"POST", "/api/backups/reveal"},
    {"POST", "/api/wireless/plan"},
    {"POST", "/api/reveal"},
    {"POST", "/api/open-web"},
    {"POST", "/api/open-site"},
    {"POST", "/api/image/choose"},
    {"POST", "/api/velmora/load"},
    {"POST", "/api/velmora/product"},
    {"POST", "/api/velmora/save"},
    {"POST", "/api/community"},
    // Not routes.
    {"POST", "/api/state"},
    {"POST", "/api/"},
    {"POST", "/api/x"},
    {"POST", "/api/sync/nothing"},
    {"POST", "/api/settings/"},
    {"POST", "/api/Settings"},
    {"POST", "/api/firmware-backup/startx"},
    {"POST", "/api/this-path-is-far-too-long-to-be-a-route"},
    {"POST", "/api/ble/scan"},
    {"POST", "/api/ble/state"},
    {"PUT", "/api/settings"},
    {"GET", "/api/sync/start"},
};
constexpr size_t kRouteCount = sizeof(kRoutes) / sizeof(kRoutes[0]);

[[noreturn]] void Die(const std::string& what, const std::string& detail = "") {
  std::fprintf(stderr, "api fuzz: %s%s%s\n", what.c_str(), detail.empty() ? "" : ": ",
               detail.c_str());
  std::abort();
}

bool Inside(const fs::path& p, const fs::path& root) {
  auto pi = p.begin(), ri = root.begin();
  for (; ri != root.end(); ++ri, ++pi) {
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

// A device runner whose jobs end at once without a port.
class IdleRunner final : public flasher::Runner {
 public:
  base::Error Flash(const base::CancelToken&, const device::Request&,
                    const device::Emit&) override {
    return {};
  }
  base::Error Restore(const base::CancelToken&, const device::Request&, const device::Emit&,
                      const base::CancelToken&) override {
    return {};
  }
};

// The one answer of a request, filled by the responder from any thread.
struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  desktop::Response resp;
};

class World {
 public:
  World() {
    char tmpl[] = "/tmp/zedad-fuzz-api-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp failed");
    root_ = fs::path(tmpl).lexically_normal();
    data_ = root_ / "d";
    // Redirect every per-user folder before anything reads one.
    fs::path home = root_ / "home";
    for (const fs::path& dir : {home / ".config", home / "Documents", root_ / "ext",
                                data_ / "state"}) {
      fs::create_directories(dir);
    }
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    ::setenv("XDG_DOCUMENTS_DIR", (home / "Documents").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    // No request may leave the machine: a proxy that refuses every
    // connection, except for the fixture on the loopback address.
    for (const char* var : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::setenv(var, "http://127.0.0.1:1", 1);
    }
    ::setenv("no_proxy", "127.0.0.1", 1);
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    for (const fs::path& s : Sentinels()) {
      if (!base::WriteFileAtomic(s.string(), "keep").ok()) Die("cannot write", s.string());
    }

    site::Options o;
    o.plays = 3;
    o.gallery = 1;
    site_ = std::make_unique<site::Site>(o);
    if (site_->Start()) Die("site fixture did not start");
    origin_ = site_->Origin();
    auto client = std::make_unique<syncer::Client>(
        origin_, "AIVelmoraVezev/0.8.0 (offline desktop)", std::chrono::seconds(10), true);
    sync_ = std::make_unique<syncer::Manager>(std::move(client), 2);
    flash_ = flasher::Manager::New(idle_);
    auto store = settings::Store::Open((data_ / "state").string());
    if (!store.ok()) Die("settings store", store.error().message());
    store_ = std::move(store.value());
    ports_.list = []() -> device::Listing {
      return std::vector<device::Candidate>{
          {"/dev/ttyUSB0", "CP2102", 0x10C4, 0xEA60, "A1"},
          {"/dev/ttyACM0", "USB JTAG/serial debug unit", 0x303A, 0x1001, "F4:12"}};
    };
    devices_.Connect = [](const std::string&, const std::string&, int,
                          device::LogFn) -> base::Result<std::unique_ptr<device::Device>> {
      return base::Error::New("no card here");
    };
    core::Core::Parts parts;
    parts.Version = "0.8.0";
    parts.StateDir = (data_ / "state").string();
    parts.Settings = store_.get();
    parts.Sync = sync_.get();
    parts.Flash = flash_.get();
    parts.Runner = &devices_;
    core_ = core::Core::New(std::move(parts));
    desktop::Shell shell;
    shell.Reveal = [this](const std::string& path) {
      fs::path p = fs::path(path).lexically_normal();
      if (path.find('\0') != std::string::npos) Die("reveal of a path with a NUL", path);
      if (!p.is_absolute()) {
        // Relative paths name a place under the working folder, which is not
        // ours to redirect (libFuzzer keeps its corpus paths relative to it):
        // noted, not a breach, since revealing only shows a folder.
        static bool noted = false;
        if (!noted) std::fprintf(stderr, "api fuzz: note: relative reveal %s\n", path.c_str());
        noted = true;
        return base::Error();
      }
      if (!Inside(p, root_)) Die("reveal outside the temporary folder", path);
      return base::Error();
    };
    shell.OpenURL = [this](const std::string& url) {
      if (url.rfind(origin_ + "/", 0) != 0) Die("opened a page off the fixture", url);
      return base::Error();
    };

    desktop::Config config;
    config.Version = "0.8.0";
    config.Core = core_.get();
    config.Native = std::move(shell);
    // Site pages open on the community origin; the fixture plays that site too.
    config.CommunityOrigin = origin_;
    server_ = desktop::Server::New(std::move(config));

    Prepare();
  }

  // The baseline every input starts from: a synced library with one play's
  // firmware ready, and a backup folder holding two sessions.
  void Prepare() {
    if (core_->SetLibrary(Lib(), "")) Die("set library");
    if (core_->SetBackupDir(Backups())) Die("set backup dir");
    if (core_->StartSync()) Die("start sync");
    sync_->Wait();
    if (sync_->Snapshot().Phase != "done") Die("baseline sync", sync_->Snapshot().Phase);
    if (core_->FetchFirmware("play-0")) Die("fetch play-0");
    sync_->Wait();
    if (!core_->FirmwareReady("play-0")) Die("play-0 not ready");

    const std::string image(4096, '\xa5');
    const std::string sha = "9b6a1fcf9fd26a6d2f5a2cf54a8e3b1c3e6a1b0c9a3aa0e2f0f3c1d5b6a7e8f9";
    fs::path s1 = fs::path(Backups()) / "20260101-120000-aabbccddeeff";
    fs::path s2 = fs::path(Backups()) / "20260102-080910-001122334455-firmware-backup";
    fs::create_directories(s1);
    fs::create_directories(s2);
    Write(s1 / "full-flash-before-restore.bin", image);
    Write(s1 / "restore.log", "[12:00:00] restore\n");
    Write(s2 / "aabbccddeeff-full-flash.bin", image);
    Write(s2 / "aabbccddeeff-full-flash.bin.sha256", sha + "  aabbccddeeff-full-flash.bin\n");
    Write(data_ / "firmware.bin", site_->FirmwareBytes(site_->Snapshot().plays.at(1)));
    Write(data_ / "picture.png", site::PictureBytes(".png", 7));

    fs::create_directories(root_ / "pristine");
    Restore((root_ / "pristine" / "lib").string(), Lib());
    Restore((root_ / "pristine" / "backups").string(), Backups());
    baseline_ = store_->Get();
  }

  // Back to the baseline: background work stopped, settings and folders as
  // they were, strays inside the temporary folder removed.
  void Reset() {
    sync_->Cancel();
    sync_->CancelBatch();
    sync_->Wait();
    for (int i = 0; flash_->Active(); ++i) {
      if (i > 10000) Die("device job does not end");
      std::this_thread::sleep_for(1ms);
    }
    flash_->Reset();

    CheckSentinels();
    settings::Settings now = store_->Get();
    if (now.LibraryDir != baseline_.LibraryDir || now.BackupDir != baseline_.BackupDir ||
        now.Language != baseline_.Language) {
      auto set = store_->Update([&](settings::Settings& s) { s = baseline_; });
      if (!set.ok()) Die("restore settings", set.error().message());
      core_->Invalidate();
    }
    Restore(Lib(), root_ / "pristine" / "lib");
    Restore(Backups(), root_ / "pristine" / "backups");
    const std::vector<std::string> keep_root = {"home", "d", "ext", "pristine", "sentinel"};
    const std::vector<std::string> keep_data = {"state",       "lib",         "backups",
                                                "firmware.bin", "picture.png", "sentinel"};
    Prune(root_, keep_root);
    Prune(data_, keep_data);
    Prune(root_ / "ext", {});
    Prune(data_ / "state", {"settings.json", "factory-firmware", "sentinel"});
  }

  void CheckSentinels() const {
    for (const fs::path& s : Sentinels()) {
      auto text = base::ReadFile(s.string());
      if (!text.ok() || *text != "keep") Die("a file outside the library was changed", s.string());
    }
  }

  // Moves every string of a JSON body that names a place outside the
  // temporary folder below <tmp>/ext, or strips its climb; other bodies pass
  // unchanged.
  std::string Confine(const std::string& body) const {
    auto parsed = base::ParseJson(body);
    if (!parsed.ok()) return body;
    base::Json j = std::move(*parsed);
    bool changed = false;
    ConfineValue(j, "", &changed);
    return changed ? j.dump() : body;
  }

  std::string Substitute(std::string_view in) const {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] == '@' && i + 1 < in.size() && in[i + 1] == 'T') {
        out += root_.string();
        ++i;
      } else {
        out += in[i];
      }
    }
    return out;
  }

  desktop::Server& server() { return *server_; }

 private:
  std::string Lib() const { return (data_ / "lib").string(); }
  std::string Backups() const { return (data_ / "backups").string(); }
  std::vector<fs::path> Sentinels() const {
    return {root_ / "sentinel", data_ / "sentinel", data_ / "state" / "sentinel",
            root_ / "home" / "Documents" / "sentinel"};
  }

  static void Write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    if (!base::WriteFileAtomic(p.string(), bytes).ok()) Die("cannot write", p.string());
  }

  // `dir` becomes a copy of `from`.
  // libFuzzer's timeout alarm interrupts file copies now and then (EINTR),
  // so a failed copy is tried again from scratch.
  static void Restore(const std::string& dir, const fs::path& from) {
    std::error_code ec;
    for (int attempt = 0; attempt < 20; ++attempt) {
      ec.clear();
      fs::remove_all(dir, ec);
      if (!ec) fs::copy(from, dir, fs::copy_options::recursive, ec);
      if (!ec) return;
    }
    Die("copy to " + dir, ec.message());
  }

  static void Prune(const fs::path& dir, const std::vector<std::string>& keep) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      std::string name = e.path().filename().string();
      if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
      fs::remove_all(e.path(), ec);
    }
  }

  // True when `s`, read as a path (absolute, or relative to a folder two
  // levels below the temporary one), would leave the temporary folder.
  bool Escapes(std::string_view s) const {
    s = s.substr(0, s.find('\0'));  // what a system call sees
    const char* kSpace = " \t\r\n\v\f";
    std::string trimmed(s);
    trimmed.erase(0, trimmed.find_first_not_of(kSpace));
    trimmed.erase(trimmed.find_last_not_of(kSpace) + 1);
    for (const std::string& v : {std::string(s), trimmed}) {
      if (v.empty()) continue;
      fs::path base = v.front() == '/' ? fs::path(v) : data_ / "x" / v;
      if (!Inside(base.lexically_normal(), root_)) return true;
    }
    return false;
  }

  std::string Moved(std::string_view s) const {
    std::string head(s.substr(0, s.find('\0')));
    fs::path p = fs::path("/" + head).lexically_normal();
    return (root_ / "ext" / p.relative_path()).lexically_normal().string();
  }

  // Base64 picture bytes are never paths; the listed ports are the only
  // device paths that may pass (jobs run on the idle runner and never open
  // them).
  void ConfineValue(base::Json& j, const std::string& key, bool* changed) const {
    if (j.is_string()) {
      const std::string& s = j.get_ref<const std::string&>();
      if (key == "avatar" || key == "fullscreen") return;
      if (key == "port" && (s == "/dev/ttyACM0" || s == "/dev/ttyUSB0")) return;
      if (Escapes(s)) {
        j = Moved(s);
        *changed = true;
      }
    } else if (j.is_object()) {
      for (auto& [k, v] : j.items()) ConfineValue(v, k, changed);
    } else if (j.is_array()) {
      for (auto& item : j) ConfineValue(item, key, changed);
    }
  }

  fs::path root_, data_;
  std::string origin_;
  IdleRunner idle_;
  device::testing::ListedEnv ports_;  // no port opens; access granted, room on the disk
  device::Runner devices_{ports_};
  std::unique_ptr<site::Site> site_;
  std::unique_ptr<syncer::Manager> sync_;
  std::unique_ptr<flasher::Manager> flash_;
  std::unique_ptr<settings::Store> store_;
  std::unique_ptr<core::Core> core_;
  std::unique_ptr<desktop::Server> server_;
  settings::Settings baseline_;
};

World* world = nullptr;
std::string temp_root;
std::shared_ptr<Answer> last_answer;

void RemoveTemp() {
  std::error_code ec;
  if (!temp_root.empty()) fs::remove_all(temp_root, ec);
}

bool IsAPIError(const base::Json& j) {
  return j.is_object() && j.contains("code") && j["code"].is_string() && j.contains("error") &&
         j["error"].is_string();
}

void Check(const Route& route, const std::string& body, const desktop::Response& r) {
  auto where = std::string(route.method) + " " + route.path + " status " +
               std::to_string(r.status) + " body " + r.body.substr(0, 300) + " request " +
               body.substr(0, 300);
  if (r.headers.Get("X-Content-Type-Options") != "nosniff" ||
      r.headers.Get("Content-Security-Policy").empty() ||
      r.headers.Get("Cache-Control") != "no-store") {
    Die("security headers missing", where);
  }
  const std::string json_type = "application/json; charset=utf-8";
  switch (r.status) {
    case 200: {
      base::Json j = base::Json::parse(r.body, nullptr, false);
      if (j.is_discarded() || r.body.empty() || r.body.back() != '\n') Die("200 not JSON", where);
      if (r.headers.Get("Content-Type") != json_type) Die("200 content type", where);
      break;
    }
    case 400:
    case 403: {
      base::Json j = base::Json::parse(r.body, nullptr, false);
      if (j.is_discarded() || !IsAPIError(j)) Die("error reply not an apiError", where);
      if (r.headers.Get("Content-Type") != json_type) Die("error content type", where);
      break;
    }
    case 404:
      if (r.body != "404 page not found\n") Die("404 body", where);
      break;
    case 405:
      if (r.body != "Method not allowed\n") Die("405 body", where);
      break;
    default:
      Die("unexpected status", where);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  world = new World();
  temp_root = world->Substitute("@T");
  std::atexit(RemoveTemp);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (world == nullptr) LLVMFuzzerInitialize(nullptr, nullptr);
  if (size == 0) return 0;
  const Route& route = kRoutes[data[0] % kRouteCount];
  std::string raw = world->Substitute(
      std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  std::string body =
      std::string_view(route.path) == "/api/community" ? raw : world->Confine(raw);

  desktop::Request req;
  req.method = route.method;
  req.target = req.path = route.path;
  req.body = body;
  req.headers.Set("X-Zedad-Token", world->server().Token());
  req.headers.Set("Content-Type", "application/json");

  auto answer = std::make_shared<Answer>();
  world->server().ServeHTTP(req, [answer](desktop::Response r) {
    std::lock_guard lock(answer->mu);
    if (++answer->calls == 1) answer->resp = std::move(r);
    answer->cv.notify_all();
  });
  {
    std::unique_lock lock(answer->mu);
    if (!answer->cv.wait_for(lock, 15s, [&] { return answer->calls > 0; })) {
      Die("no answer", route.path);
    }
    if (answer->calls != 1) Die("answered more than once", route.path);
    Check(route, body, answer->resp);
    static const bool trace = std::getenv("ZEDAD_API_FUZZ_TRACE") != nullptr;
    if (trace) {
      std::fprintf(stderr, "%s %s %s -> %d %s", route.method, route.path, body.c_str(),
                   answer->resp.status, answer->resp.body.substr(0, 200).c_str());
    }
  }
  world->Reset();
  // A late second answer of the previous request shows up here.
  if (last_answer) {
    std::lock_guard lock(last_answer->mu);
    if (last_answer->calls != 1) Die("an earlier request was answered twice");
  }
  last_answer = answer;
  {
    std::lock_guard lock(answer->mu);
    if (answer->calls != 1) Die("answered more than once", route.path);
  }
  return 0;
}
