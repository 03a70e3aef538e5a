// Shared by the core's tests: a temporary folder, a device runner whose jobs
// wait at a gate, and a core over the real managers with the community-site
// fixture as origin.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "core/core.h"
#include "tests/site/site.h"

namespace core {
namespace testing_support {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A result as its value (default-made when it failed) and its error, so that
// tests can check both side by side.
template <typename T>
std::pair<T, base::Error> Split(base::Result<T> r) {
  if (!r.ok()) return {T{}, r.error()};
  return {std::move(r).value(), base::Error()};
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = "/tmp/core-test-XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A device runner whose jobs wait at a gate until the test opens it (or the
// job is stopped), so a test can hold a job active while it asks the core.
class GatedRunner final : public flasher::Runner {
 public:
  base::Error Flash(const base::CancelToken& ctx, const device::Request& req,
                    const device::Emit&) override {
    return hold(ctx, req, base::CancelToken());
  }
  base::Error Restore(const base::CancelToken& ctx, const device::Request& req, const device::Emit&,
                      const base::CancelToken& stop) override {
    return hold(ctx, req, stop);
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void WaitStarted() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_; });
  }
  // Closes the gate again for the next job.
  void Reset() {
    std::lock_guard lock(mu_);
    open_ = false;
    started_ = false;
  }
  device::Request last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  base::Error hold(const base::CancelToken& ctx, const device::Request& req,
                   const base::CancelToken& stop) {
    std::unique_lock lock(mu_);
    last_ = req;
    started_ = true;
    cv_.notify_all();
    while (!open_) {
      if (stop.Fired() || ctx.Fired()) return device::coded("cancelled", "Stopped");
      cv_.wait_for(lock, 1ms);
    }
    return {};
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  bool started_ = false;
  device::Request last_;
};

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(site::Generate(Options(6))); }
  void TearDown() override {
    runner_.Open();
    while (flash_ && flash_->Active()) std::this_thread::sleep_for(1ms);
    if (sync_) sync_->Wait();
  }

  static site::Options Options(int plays) {
    site::Options o;
    o.plays = plays;
    o.gallery = 1;
    return o;
  }
  void Build(site::Catalogue catalogue) {
    site_ = std::make_unique<site::Site>(std::move(catalogue), Options(6));
    ASSERT_FALSE(site_->Start());
    auto client = std::make_unique<syncer::Client>(
        site_->Origin(), "AIVelmoraVezev/0.8.0 (offline desktop)", std::chrono::seconds(30), true);
    client->SetSleeper([](const base::CancelToken& t, syncer::Millis) { return t.Err(); });
    sync_ = std::make_unique<syncer::Manager>(std::move(client), 4);
    flash_ = flasher::Manager::New(runner_);
    auto store = settings::Store::Open(state_.path() + "/state");
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_ = std::move(*store);
    core_ = Core::New(Parts());
  }
  Core::Parts Parts() {
    Core::Parts parts;
    parts.Version = "0.8.0";
    parts.StateDir = state_.path() + "/state";
    parts.Settings = store_.get();
    parts.Sync = sync_.get();
    parts.Flash = flash_.get();
    return parts;
  }
  std::string lib() const { return lib_.path() + "/library"; }
  // Chooses the library folder and syncs it.
  void Synced() {
    ASSERT_TRUE(core_->SetLibrary(lib(), "").ok());
    ASSERT_TRUE(core_->StartSync().ok());
    sync_->Wait();
    ASSERT_EQ(sync_->Snapshot().Phase, "done") << sync_->Snapshot().Error;
  }
  void Fetched(const std::string& slug) {
    ASSERT_TRUE(core_->FetchFirmware(slug).ok());
    sync_->Wait();
    ASSERT_TRUE(core_->FirmwareReady(slug)) << sync_->Fetch().Error;
  }

  TempDir state_, lib_;
  GatedRunner runner_;
  std::unique_ptr<site::Site> site_;
  std::unique_ptr<syncer::Manager> sync_;
  std::unique_ptr<flasher::Manager> flash_;
  std::unique_ptr<settings::Store> store_;
  std::unique_ptr<Core> core_;
};

}  // namespace testing_support
}  // namespace core
