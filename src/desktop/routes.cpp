// The JSON GET routes of the local API and the state snapshot the pages poll.
#include <chrono>
#include <string>

#include "base/json.h"
#include "core/core.h"
#include "desktop/server.h"
#include "device/cancel.h"
#include "device/serial.h"
#include "factory/factory.h"
#include "flasher/flasher.h"
#include "settings/settings.h"
#include "syncer/syncer.h"

namespace desktop {

namespace {

// The installer play: the install dialog warns before flashing it.
constexpr char kInstallerSlug[] = "community-bc6850b5";
// A port listing that takes longer than this is given up.
constexpr std::chrono::seconds kPortListLimit{20};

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

  base::Json restore = base::Json::object();
  restore["backupDir"] = set.Backups();
  restore["defaultBackupDir"] = settings::DefaultBackupDir();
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
  // The community account client is not part of this server yet.
  j["origin"] = "";
  j["platform"] = "darwin";
  j["ready"] = ready;
  j["restore"] = restore;
  j["sync"] = syncer::ToJson(sync);
  j["systemLanguage"] = system_language_;
  j["update"] = syncer::ToJson(update);
  j["version"] = c.Version;
  j["worker"] = true;
  return j;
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
    r.body = *loaded->json;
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

}  // namespace desktop
