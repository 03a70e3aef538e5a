// Shared by the desktop tests: a real Core in a temporary folder (settings
// store, sync manager, an idle device job manager and a device runner the
// test can point at fake ports), and servers built over it.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/core.h"
#include "desktop/server.h"
#include "device/listed_env.h"
#include "flasher/flasher.h"
#include "settings/settings.h"
#include "syncer/api.h"
#include "syncer/syncer.h"
#include "tests/site/site.h"

namespace desktop {
namespace testing_support {

// A device job runner for tests whose jobs never reach a card.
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

class World {
 public:
  // `plays` > 0 starts the community-site fixture with that catalogue;
  // otherwise the catalogue client points at a closed local port.
  // `permission_fix` is the system the port permission fix works on.
  explicit World(int plays = 0, device::FixEnv permission_fix = {}) {
    char tmpl[] = "/tmp/zedad-desktop-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) ADD_FAILURE() << "mkdtemp";
    root_ = tmpl;
    std::string origin = "http://127.0.0.1:9";
    if (plays > 0) {
      site::Options o;
      o.plays = plays;
      o.gallery = 1;
      site_ = std::make_unique<site::Site>(o);
      if (base::Error err = site_->Start()) ADD_FAILURE() << err.message();
      origin = site_->Origin();
    }
    sync_ = std::make_unique<syncer::Manager>(
        std::make_unique<syncer::Client>(origin, "AIVelmoraVezev/0.8.0 (offline desktop)",
                                         std::chrono::seconds(30), true),
        4);
    flash_ = flasher::Manager::New(idle_);
    auto store = settings::Store::Open(root_ + "/state");
    if (!store.ok()) ADD_FAILURE() << store.error().message();
    store_ = std::move(*store);
    core::Core::Parts parts;
    parts.Version = "0.8.0";
    parts.StateDir = root_ + "/state";
    parts.Settings = store_.get();
    parts.Sync = sync_.get();
    parts.Flash = flash_.get();
    parts.Runner = &devices_;
    parts.PermissionFix = std::move(permission_fix);
    core_ = core::Core::New(std::move(parts));
  }
  ~World() {
    sync_->Wait();
    core_.reset();
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  std::unique_ptr<Server> NewServer(Shell native = {}, std::string community_origin = "") {
    Config config;
    config.Version = "0.8.0";
    config.Core = core_.get();
    config.Native = std::move(native);
    config.CommunityOrigin = std::move(community_origin);
    return Server::New(std::move(config));
  }
  // Sets the library folder in the settings, as a user's earlier choice.
  void UseLibrary(const std::string& dir) {
    auto now = store_->Update([&](settings::Settings& s) { s.LibraryDir = dir; });
    ASSERT_TRUE(now.ok()) << now.error().message();
  }

  const std::string& root() const { return root_; }
  site::Site* site() { return site_.get(); }
  syncer::Manager& sync() { return *sync_; }
  flasher::Manager& flash() { return *flash_; }
  settings::Store& store() { return *store_; }
  core::Core& core() { return *core_; }
  // The ports behind Core::Ports; set their list before asking.
  device::testing::ListedEnv& ports() { return ports_; }

 private:
  std::string root_;
  std::unique_ptr<site::Site> site_;
  std::unique_ptr<syncer::Manager> sync_;
  IdleRunner idle_;
  std::unique_ptr<flasher::Manager> flash_;
  std::unique_ptr<settings::Store> store_;
  device::testing::ListedEnv ports_;
  device::Runner devices_{ports_};
  std::unique_ptr<core::Core> core_;
};

}  // namespace testing_support
}  // namespace desktop
