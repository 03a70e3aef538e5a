// Shared helpers of this module's tests: a scratch folder and a manager wired
// to the community-site fixture.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "syncer/syncer.h"
#include "tests/site/site.h"

namespace syncer::testing {

class TempDir {
 public:
  explicit TempDir(const char* base = "/tmp") {
    std::string tmpl = std::string(base) + "/syncer-test-XXXXXX";
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::unique_ptr<Manager> NewManager(const site::Site& s, int workers = 8) {
  auto client = std::make_unique<Client>(s.Origin(), "AIVelmoraVezev/0.8.0 (offline desktop)",
                                         std::chrono::seconds(30), true);
  // Back-off waits are the client's own tests' business; here they pass at once.
  client->SetSleeper([](const base::CancelToken& t, Millis) { return t.Err(); });
  return std::make_unique<Manager>(std::move(client), workers);
}

inline bool Exists(const std::string& p) { return std::filesystem::exists(p); }

}  // namespace syncer::testing
