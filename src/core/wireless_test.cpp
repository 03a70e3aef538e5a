#include <gtest/gtest.h>

#include <optional>

#include "base/files.h"
#include "core/core.h"
#include "core/core_fixture.h"
#include "firmware/digest.h"
#include "firmware/test_images.h"

namespace core {
namespace {

using testing_support::CoreTest;
using testing_support::Split;
namespace images = firmware::testing;

// The catalogue origin of the plans below; firmware links are on it.
constexpr char kHttpsOrigin[] = "https://vezev.example.com";
constexpr char kHttpsURL[] = "https://vezev.example.com/files/play.bin";

class WirelessTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    Synced();
    auto index = core_->Index();
    ASSERT_TRUE(index.ok());
    slug_ = index->index->Vezev.front().Slug;
    other_ = index->index->Vezev.back().Slug;
    Fetched(slug_);
    // The fixture only speaks plain http; a second core whose catalogue
    // client is on an https origin reads the same library. Planning never
    // goes to the network.
    https_sync_ = std::make_unique<syncer::Manager>(
        std::make_unique<syncer::Client>(kHttpsOrigin, "AIVelmoraVezev/0.8.0 (offline desktop)",
                                         std::chrono::seconds(30)),
        1);
    Core::Parts parts = Parts();
    parts.Sync = https_sync_.get();
    https_core_ = Core::New(parts);
  }
  // Puts `bytes` in place of the play's firmware as if they had been
  // downloaded from `url`; `recorded` overrides the SHA-256 recorded at
  // download (the file's own by default).
  void Plant(const std::string& bytes, const std::string& url,
             std::optional<std::string> recorded = std::nullopt, bool available = true) {
    library::Library lib{CoreTest::lib()};
    ASSERT_FALSE(base::WriteFileAtomic(lib.FirmwarePath(slug_), bytes));
    const std::string meta_path = lib.PlayDir(slug_) + "/meta.json";
    auto text = base::ReadFile(meta_path);
    ASSERT_TRUE(text.ok());
    auto meta = base::ParseJson(*text);
    ASSERT_TRUE(meta.ok());
    base::Json m = *meta;
    m["local"]["sha256"] = recorded.value_or(firmware::Sha256Hex(bytes));
    m["local"]["firmwareSize"] = static_cast<int64_t>(bytes.size());
    m["remote"]["firmware"]["url"] = url;
    m["remote"]["firmware"]["available"] = available;
    ASSERT_FALSE(base::WriteFileAtomic(meta_path, base::EncodeCompact(m)));
  }
  std::string slug_, other_;
  std::unique_ptr<syncer::Manager> https_sync_;
  std::unique_ptr<Core> https_core_;
};

TEST_F(WirelessTest, PlanOfAMergedAndABareImage) {
  const std::string merged = images::Merged(images::PlayTable(), images::App({4096, 512}));
  Plant(merged, kHttpsURL);
  auto [plan, err] = Split(https_core_->PlanWireless(slug_));
  ASSERT_TRUE(err.ok()) << err.code() << ": " << err.message();
  EXPECT_EQ(plan.URL, kHttpsURL);
  EXPECT_EQ(plan.Size, static_cast<int64_t>(merged.size()));
  EXPECT_EQ(plan.SHA256, firmware::Sha256Hex(merged));
  EXPECT_EQ(plan.AppOffset, 65536);
  EXPECT_EQ(base::EncodeCompact(ToJson(plan)), "{\"url\":\"" + std::string(kHttpsURL) +
                                                   "\",\"size\":" + std::to_string(merged.size()) +
                                                   ",\"sha256\":\"" + plan.SHA256 +
                                                   "\",\"appOffset\":65536}");

  const std::string bare = images::App({2048});
  Plant(bare, kHttpsURL);
  auto [bare_plan, bare_err] = Split(https_core_->PlanWireless(slug_));
  ASSERT_TRUE(bare_err.ok()) << bare_err.message();
  EXPECT_EQ(bare_plan.AppOffset, 0);
  EXPECT_EQ(bare_plan.Size, static_cast<int64_t>(bare.size()));
}

TEST_F(WirelessTest, TheDownloadedFixtureImageOverPlainHttpIsRefused) {
  // The fixture serves its files over http: downloaded and valid, but the
  // card is never sent to a plain-web address.
  auto [plan, err] = Split(core_->PlanWireless(slug_));
  EXPECT_EQ(err.code(), "wireless_image");
  EXPECT_EQ(err.message(), "the firmware URL is not HTTPS");
  EXPECT_TRUE(plan.URL.empty());

  // The address is refused before the bytes are looked at.
  Plant(std::string(4096, 'x'), "/files/other.bin");
  auto [plan2, err2] = Split(core_->PlanWireless(slug_));
  EXPECT_EQ(err2.code(), "wireless_image");
  EXPECT_EQ(err2.message(), "the firmware URL is not HTTPS");
}

TEST_F(WirelessTest, CodesFollowTheOrderOfTheChecks) {
  const std::string merged = images::Merged(images::PlayTable(), images::App({4096}));
  std::string same_size_other = merged;
  // Still a valid image: one byte of the erased gap before the application.
  same_size_other[0xC000] = '\x00';
  std::string big_bare = images::App({100}) + std::string(0x600000, '\xFF');

  struct Case {
    const char* name;
    std::string bytes;
    std::string url = kHttpsURL;
    std::optional<std::string> recorded;
    bool available = true;
    std::string code;
  };
  const Case cases[] = {
      {"other bytes of the same size", same_size_other, kHttpsURL, firmware::Sha256Hex(merged),
       true, "checksum"},
      {"bare file over 6 MiB", big_bare, kHttpsURL, std::nullopt, true, "wireless_space"},
      {"application over 6 MiB", images::App({0x600000}), kHttpsURL, std::nullopt, true,
       "wireless_app_big"},
      {"not an image", std::string(4096, 'x'), kHttpsURL, std::nullopt, true, "wireless_image"},
      {"no usable offer", merged, kHttpsURL, std::nullopt, false, "no_firmware"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plant(c.bytes, c.url, c.recorded, c.available);
    auto [plan, err] = Split(https_core_->PlanWireless(slug_));
    EXPECT_EQ(err.code(), c.code) << err.message();
    EXPECT_FALSE(err.message().empty());
  }
}

TEST_F(WirelessTest, UnknownPlaysAndMissingFirmware) {
  auto [a, unknown] = Split(https_core_->PlanWireless("community-00000000"));
  EXPECT_EQ(Code(unknown), "other");
  auto [b, invalid] = Split(core_->PlanWireless("../etc"));
  EXPECT_EQ(Code(invalid), "other");
  auto [c, not_fetched] = Split(core_->PlanWireless(other_));
  EXPECT_EQ(not_fetched.code(), "not_ready");
  EXPECT_EQ(not_fetched.message(), "firmware not downloaded");
  // A firmware file that went missing after the download is not ready either.
  ASSERT_EQ(::unlink(library::Library{lib()}.FirmwarePath(slug_).c_str()), 0);
  auto [d, gone] = Split(core_->PlanWireless(slug_));
  EXPECT_EQ(gone.code(), "not_ready");
}

}  // namespace
}  // namespace core
